// Detected copies: a run of files arriving on one drive from another application becomes a job
// record of mode "detected", saved at most every 2 seconds while it runs and closed with one feed
// line once the drive has been quiet for QUIET_SECONDS.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "orrery/db/db.h"
#include "orrery/util/text.h"
#include "orrery/util/time.h"
#include "orrery/util/units.h"
#include "orrery/util/uuid.h"
#include "orrery/watcher/watcher.h"

namespace orrery {
namespace {

// close_burst also strips this prefix back out of the title to get the drive name for the feed
// line.
constexpr const char* kTitlePrefix = "Files arriving on ";

// Searching resumes at the erase point, so a match formed where the text closes up is removed as
// well. An empty `what` returns at once.
std::string replace_all(std::string s, std::string_view what) {
  if (what.empty()) return s;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at))
    s.erase(at, what.size());
  return s;
}

}  // namespace

// Only a new file can start a burst, and updates to paths the burst has not seen are ignored.
// sizes keeps the last known size of each path, so a growing file adds only the difference to
// bytes. The save runs after the lock is released, because _save_burst takes bursts_mu_ itself.
void DriveWatcher::_burst(const std::shared_ptr<DriveRecord>& drive, const std::string& rel_path,
                          std::int64_t size, bool is_new) {
  const double t = now();
  std::shared_ptr<Burst> b;
  bool save = false;
  {
    std::lock_guard g(bursts_mu_);
    auto it = bursts_.find(drive->id);
    if (it == bursts_.end()) {
      if (!is_new) return;
      b = std::make_shared<Burst>();
      JobRecord& j = b->job;
      j.id = "det-" + random_hex(12);
      j.mode = "detected";
      j.title = kTitlePrefix + ctx_.drive_name(*drive);
      j.operator_name = ctx_.operator_name();
      j.source_path = "(copied outside CORVIDA \xe2\x80\x94 Finder or another app)";
      j.source_drive = std::nullopt;
      auto slash = rel_path.find('/');
      // This is the first path component. For a file at the drive's top it is empty, so the
      // destination is the mount point with a trailing slash.
      std::string top = slash == std::string::npos ? std::string() : rel_path.substr(0, slash);
      const std::string& mount = drive->mount_point;
      j.dest_paths = {(!mount.empty() && mount.back() == '/') ? mount + top : mount + "/" + top};
      j.dest_drives = {drive->id};
      j.status = "copying";
      j.verified = false;
      j.started_at = iso_from_seconds(t);
      b->last = t;
      b->t0 = t;
      // saved starts at 0, so the first update passes the 2-second check in the comparison below.
      b->saved = 0;
      bursts_[drive->id] = b;
    } else {
      b = it->second;
    }
    auto s = b->sizes.find(rel_path);
    if (!is_new && s == b->sizes.end()) return;
    if (s == b->sizes.end()) {
      b->sizes.emplace(rel_path, size);
      b->bytes += size;
    } else {
      b->bytes += size - s->second;
      s->second = size;
    }
    b->last = t;
    JobRecord& j = b->job;
    j.done_files = j.total_files = static_cast<std::int64_t>(b->sizes.size());
    j.done_bytes = j.total_bytes = b->bytes;
    // Divides by at least one second. Example: 3,000,000 bytes seen 0.4 s after the start reports
    // 3,000,000 bytes per second.
    j.speed_bps = static_cast<std::int64_t>(
        std::floor(static_cast<double>(j.done_bytes) / std::max(1.0, t - b->t0)));
    j.current_file = rel_path;
    save = t - b->saved > 2;
  }
  if (save) _save_burst(b);
}

void DriveWatcher::_save_burst(const std::shared_ptr<Burst>& burst) {
  // Saves are made one at a time and each copies the burst as it is then, so an older state
  // never overwrites a newer one (nor a closed burst's final row).
  std::lock_guard s(save_mu_);
  JobRecord copy;
  {
    std::lock_guard g(bursts_mu_);
    // A closed burst has already stored its final row, so this save is dropped.
    if (burst->closed) return;
    burst->saved = now();
    copy = burst->job;
  }
  db_.save_job(copy, ctx_.machine_id(), ctx_.machine_name());
}

// Closes only if this burst is still the drive's current one and is not already closed. A second
// close, from the quiet sweep or at shutdown, therefore writes no second row or feed line.
void DriveWatcher::close_burst(const std::string& drive_id, const std::shared_ptr<Burst>& burst) {
  std::lock_guard s(save_mu_);
  JobRecord copy;
  {
    std::lock_guard g(bursts_mu_);
    auto it = bursts_.find(drive_id);
    if (burst->closed || it == bursts_.end() || it->second != burst) return;
    const double t = now();
    burst->job.status = "detected";
    burst->job.finished_at = iso_from_seconds(t);
    burst->job.current_file = std::nullopt;
    burst->saved = t;
    copy = burst->job;
  }
  db_.save_job(copy, ctx_.machine_id(), ctx_.machine_name());
  const std::string name = replace_all(copy.title.value_or(""), kTitlePrefix);
  db_.event("files_arrived",
            std::to_string(copy.done_files) + " files (" + _gb(copy.done_bytes) + ") arrived on " +
                name + " outside the app",
            drive_id, copy.done_bytes, copy.done_files, ctx_.machine_name());
  // closed is set only after the final row and event are written. Since save_mu_ is held
  // throughout, no periodic save can slip in between.
  std::lock_guard g(bursts_mu_);
  burst->closed = true;
  auto it = bursts_.find(drive_id);
  // Removes the map entry only if it still points at this burst.
  if (it != bursts_.end() && it->second == burst) bursts_.erase(it);
}

// Works on a copy of the map, so close_burst, which locks bursts_mu_ itself, is called with that
// lock released. last is read under the lock because _burst updates it.
void DriveWatcher::_close_quiet_bursts(bool force) {
  std::map<std::string, std::shared_ptr<Burst>> open;
  {
    std::lock_guard g(bursts_mu_);
    open = bursts_;
  }
  const double t = now();
  for (const auto& [id, b] : open) {
    double last;
    {
      std::lock_guard g(bursts_mu_);
      last = b->last;
    }
    // force closes every open burst whatever its quiet time.
    if (force || t - last > QUIET_SECONDS) close_burst(id, b);
  }
}

void DriveWatcher::close_bursts() {
  std::map<std::string, std::shared_ptr<Burst>> open;
  {
    std::lock_guard g(bursts_mu_);
    open = bursts_;
  }
  // The program is quitting: each burst gets its chance, whatever happened to the one before.
  for (const auto& [id, b] : open) {
    try {
      close_burst(id, b);
    } catch (...) {
    }
  }
}

// Builds the JSON of each open burst's job under the lock, so the records are consistent with
// concurrent updates.
std::vector<Json> DriveWatcher::open_bursts() {
  std::vector<Json> out;
  std::lock_guard g(bursts_mu_);
  out.reserve(bursts_.size());
  for (const auto& [id, b] : bursts_) out.push_back(b->job.to_json());
  return out;
}

}  // namespace orrery
