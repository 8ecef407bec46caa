// The index worker: one drive at a time from the index queue, seeded from the cloud's listing
// the first time, walked by the indexer, with what disappeared handed to deletion tracking.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "orrery/agent/agent.h"
#include "orrery/agent/seed.h"
#include "orrery/indexer/indexer.h"
#include "orrery/util/errors.h"
#include "orrery/util/fs.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

// A seed listing's field that must be a number and is not.
struct SeedValueError : KindedError {
  explicit SeedValueError(const std::string& message) : KindedError("ValueError", message) {}
};

// Reads a whole number from a seed field after stripping it, so blank text gives 0. The parse must
// consume all of the stripped text, must not overflow, and the text must end in a digit. For
// example, " 42 " gives 42, while "42k" and "+" both throw.
std::int64_t parse_whole(const std::string& field) {
  std::string t = strip(field);
  if (t.empty()) return 0;
  char* end = nullptr;
  // Cleared first, so an ERANGE left over from an earlier call is not read as this parse's
  // overflow.
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  bool digits = !t.empty() && (std::isdigit(static_cast<unsigned char>(t.back())) != 0);
  if (end != t.c_str() + t.size() || errno == ERANGE || !digits)
    throw SeedValueError("invalid literal for int() with base 10: '" + field + "'");
  return v;
}

// Blank text gives 0; otherwise strtod must consume the whole stripped text. For example, "1712.5"
// gives 1712.5, and "1.5s" throws.
double parse_real(const std::string& field) {
  std::string t = strip(field);
  if (t.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // strtod also accepts hexadecimal text such as "0x1p3", so any x or X in the text refuses the
  // field.
  bool hex = t.find_first_of("xX") != std::string::npos;
  if (end != t.c_str() + t.size() || hex)
    throw SeedValueError("could not convert string to float: '" + field + "'");
  return v;
}

// A seed row's `part`: a whole number or its decimal text, below the largest the catalogue
// holds (the folder's count of parts is one more).
std::int64_t parse_part(const Json& v) {
  // The largest value is refused because the caller adds one to get the folder's part count, and
  // that would overflow.
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
  std::int64_t part;
  if (v.is_number_integer()) {
    part = v.get<std::int64_t>();
  } else if (v.is_number_float() && std::isfinite(v.get<double>())) {
    // Converting a double past the range of the integer is undefined: refuse it first.
    const double d = v.get<double>();
    // Both bounds are powers of two that are exact as doubles. 2^63 itself is already past the
    // largest int64, so it is refused.
    if (d < -0x1p63 || d >= 0x1p63) throw SeedValueError("seed row part number out of range");
    // Truncates toward zero, so 2.9 gives part 2.
    part = static_cast<std::int64_t>(d);
  } else if (v.is_string()) {
    // A string part goes through the same whole-number rules as a size field. Blank text therefore
    // gives part 0.
    part = parse_whole(v.get<std::string>());
  } else {
    throw SeedValueError("seed row without a part number");
  }
  if (part == top) throw SeedValueError("seed row part number out of range");
  return part;
}

}  // namespace

// A page read whole before anything of it is written, so a malformed page writes nothing.
std::vector<SeedFolder> parse_seed_page(const std::vector<Json>& page) {
  // Rows are collected here and returned only once every row has parsed, so any throw discards the
  // whole page.
  std::vector<SeedFolder> out;
  for (const Json& row : page) {
    if (!row.is_object()) throw SeedValueError("seed row is not an object");
    SeedFolder f;
    auto p = row.find("path");
    // A missing or non-string path leaves the folder empty, which places the row's files at the
    // drive's root.
    if (p != row.end() && p->is_string()) f.folder = p->get<std::string>();
    // Rows name places on the drive; one that leaves it is refused with its page.
    if (!f.folder.empty() && !stays_inside(f.folder))
      throw SeedValueError("seed row with a folder outside the drive");
    auto part = row.find("part");
    // A row with no part key passes null and so throws. Part 0 gives a folder of 1 part.
    f.parts = parse_part(part == row.end() ? Json(nullptr) : *part) + 1;
    auto listing = row.find("listing");
    if (listing != row.end() && listing->is_string()) {
      // The listing has one file per line and tab-separated fields: name, size, mtime. Lines with
      // fewer than three fields or an empty name, such as a trailing blank line, are skipped.
      for (const auto& line : split(listing->get<std::string>(), '\n')) {
        auto fields = split(line, '\t');
        if (fields.size() < 3 || fields[0].empty()) continue;
        SeedFile file;
        file.name = fields[0];
        // A slash, "." or ".." would let the joined path below name something other than a file in
        // this folder.
        if (file.name == "." || file.name == ".." || file.name.find('/') != std::string::npos)
          throw SeedValueError("seed row with a file name that is a path");
        file.size = parse_whole(fields[1]);
        file.mtime = parse_real(fields[2]);
        // For example, folder "A/B" and name "x.JPG" give "A/B/x.JPG"; a root-level row gives just
        // "x.JPG".
        file.path = f.folder.empty() ? file.name : f.folder + "/" + file.name;
        auto dot = file.name.rfind('.');
        // Takes the text after the last dot, in lower case: "clip.tar.MOV" gives "mov". A name
        // with no dot leaves ext unset.
        if (dot != std::string::npos) file.ext = unicode_lower(file.name.substr(dot + 1));
        f.files.push_back(std::move(file));
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

std::string mount_base(const DriveRecord& drive) {
  // Trailing slashes are trimmed so that joining base, "/" and a relative path does not double the
  // separator.
  return rstrip_char(drive.mount_point, '/');
}

}  // namespace

// Each call appends, so calling twice queues two runs of the drive. The notify comes after the
// lock is released.
void Agent::_queue_index(const std::string& drive_id) {
  {
    std::lock_guard lk(state_mu);
    queued.insert(drive_id);
    index_q.push_back(drive_id);
  }
  index_cv.notify_all();
}

void Agent::reindex(const std::optional<std::string>& drive_id) {
  std::vector<std::string> ids;
  // Works on a copy, so the state lock is not held while queuing.
  std::map<std::string, std::shared_ptr<DriveRecord>> connected = volumes_copy();
  if (drive_id) {
    ids.push_back(*drive_id);
  } else {
    for (const auto& [id, _] : connected) ids.push_back(id);
    ids.push_back(internal->id);
  }
  for (const auto& id : ids) {
    auto it = connected.find(id);
    // A connected card is never queued. An id that is not connected is still queued, and
    // _begin_run passes over it.
    if (it != connected.end() && it->second->kind == "card") continue;
    _queue_index(id);
  }
}

void Agent::_index_worker() {
  while (!stop.is_set()) _index_one(2);
}

bool Agent::run_cancelled(const std::string& drive_id) {
  std::lock_guard lk(state_mu);
  // The removing set also covers a removal that began before this drive's run started or was
  // dequeued.
  return (run_id_ == drive_id && run_cancelled_) || removing.count(drive_id) > 0;
}

std::shared_ptr<std::mutex> Agent::run_write_lock(const std::string& drive_id) {
  std::lock_guard lk(state_mu);
  // Outside this drive's run, the caller gets a fresh mutex that no one else holds, so locking it
  // excludes nothing.
  if (run_id_ == drive_id && run_write_mu_) return run_write_mu_;
  return std::make_shared<std::mutex>();
}

void Agent::set_problem(const std::string& drive_id, Problem problem) {
  std::lock_guard lk(state_mu);
  // The check is on the current run's flag for any drive, so once a removal cancels the run, no
  // new problem is stored.
  if (!run_cancelled_) problems[drive_id] = std::move(problem);
}

// Returns false when nothing was taken within the wait or the agent is stopping. It returns true
// once an id was dequeued, even if the drive was passed over.
bool Agent::_index_one(double wait_seconds) {
  std::string id;
  {
    std::unique_lock lk(state_mu);
    // The predicate guards against spurious wakeups and lets a stop end the wait early.
    index_cv.wait_for(lk, std::chrono::duration<double>(wait_seconds),
                      [&] { return !index_q.empty() || stop.is_set(); });
    if (index_q.empty() || stop.is_set()) return false;
    id = index_q.front();
    index_q.pop_front();
  }
  std::optional<IndexRun> run = _begin_run(id);
  if (!run) return true;  // passed over
  try {
    // Seeding runs first, under stage "seeding" set by _begin_run; a seeding failure is only
    // logged, so the walk still runs.
    _seed_from_cloud(id);
    {
      std::lock_guard lk(state_mu);
      stage[id] = "scanning";
    }
    _walk_and_record(*run);
  } catch (const AccessBlocked& e) {
    set_problem(id,
                {"blocked", std::string("macOS is not letting CORVIDA read ") + e.what() + "."});
    log("index blocked " + id + ": " + e.what());
  } catch (const std::exception& e) {
    set_problem(id, {"error", "Scan failed: " + describe_error(e)});
    log("index error " + id + ": " + e.what());
  }
  {
    // Clears the run's state so run_cancelled and run_write_lock stop matching this drive. Then
    // run_end_cv wakes a remove_drive that is waiting for the id to leave `indexing`.
    std::lock_guard lk(state_mu);
    indexing.erase(id);
    stage.erase(id);
    run_id_.clear();
    run_cancelled_ = false;
    run_write_mu_.reset();
  }
  run_end_cv.notify_all();
  return true;
}

std::optional<Agent::IndexRun> Agent::_begin_run(const std::string& id) {
  IndexRun run;
  run.id = id;
  const bool is_internal = id == internal->id;
  if (is_internal) {
    // The internal disk is walked below its configured roots; with none configured there is
    // nothing to index.
    auto r = internal_roots();
    if (r.empty()) return std::nullopt;  // stays in `queued`
    run.roots = std::move(r);
  }
  {
    std::lock_guard lk(state_mu);
    if (is_internal) {
      run.drive = internal;
    } else {
      auto it = volumes.find(id);
      if (it == volumes.end()) return std::nullopt;  // not connected
      run.drive = it->second;
    }
    // The record is shared and its label changes in place, so the walk works on a copy taken under
    // the lock.
    run.snapshot = *run.drive;
    queued.erase(id);
    indexing[id] = 0;
    stage[id] = "seeding";
    run_id_ = id;
    // A removal that began before the run still cancels it.
    run_cancelled_ = removing.count(id) > 0;
    // A new mutex per run, which remove_drive takes from run_write_mu_ to wait out the run's
    // writes.
    run_write_mu_ = std::make_shared<std::mutex>();
  }
  run.began = seconds_clock();
  return run;
}

void Agent::_walk_and_record(const IndexRun& run) {
  const std::string& id = run.id;
  std::vector<GoneEntry> gone;
  const std::string base = mount_base(run.snapshot);
  // The walk reports its running file count here, and that count is what `indexing` shows for the
  // drive.
  auto progress = [&](std::int64_t total) {
    std::lock_guard lk(state_mu);
    indexing[id] = total;
  };
  auto stop_test = [&] { return stop.is_set() || run_cancelled(id); };
  auto on_removed = [&](const std::string& rel, std::int64_t size) {
    // For example, base "/Volumes/X" and rel "DCIM/a.jpg" give "/Volumes/X/DCIM/a.jpg", as one
    // file of that size.
    gone.push_back({run.drive, base + "/" + rel, rel, "file", 1, size});
  };

  auto write_mu = run_write_lock(id);
  // The lock is held through the walk and _record_run, so remove_drive's deletion waits until this
  // run's writes end.
  std::lock_guard write(*write_mu);
  IndexResult result;
  try {
    result = index_drive(*db, run.snapshot, *cfg, run.roots, progress, stop_test, on_removed);
    std::lock_guard lk(state_mu);
    // Problems are cleared only after a complete walk. Exceptions other than _Partial skip
    // _record_run and reach _index_one.
    problems.erase(id);
  } catch (const _Partial& p) {
    // A partial walk still records what it found, and the problem message gives how many folders
    // were blocked.
    result = p.result;
    set_problem(id, {"partial",
                     "macOS blocked " + std::to_string(p.n_blocked) + " folder(s) on this drive."});
  }
  _record_run(run, result, gone);
}

void Agent::_record_run(const IndexRun& run, const IndexResult& result,
                        const std::vector<GoneEntry>& gone) {
  const std::string& id = run.id;
  // Every step first asks whether a removal began: the removal deletes what the walk wrote, and
  // nothing more of this run may be recorded for the drive.
  if (!run_cancelled(id)) db->mark_indexed(id);
  // The gone list is folded first, so a folder that lost many files is recorded as one entry.
  if (!gone.empty() && watcher && !run_cancelled(id)) {
    try {
      watcher->record_gone(_fold_gone(gone), "missing");
    } catch (const std::exception& e) {
      log(std::string("could not record removed files: ") + e.what());
    }
  }
  if (thumbs && !run_cancelled(id)) thumbs->queue_drive(run.snapshot);
  if (!run_cancelled(id)) {
    db->refresh_drive_totals(id);
    db->push_drive(id, machine_id);
  }
  if ((result.changed || result.removed) && !run_cancelled(id)) {
    std::string name;
    {
      std::lock_guard lk(state_mu);
      name = run.drive->display_name();
    }
    // Elapsed seconds are rounded to the nearest whole number: 12.6 s is reported as 13s.
    auto seconds = static_cast<long long>(std::nearbyint(seconds_clock() - run.began));
    db->event("index_done",
              "Indexed " + name + ": " + std::to_string(result.total) + " files (" +
                  std::to_string(result.changed) + " new/changed, " +
                  std::to_string(result.removed) + " removed) in " + std::to_string(seconds) + "s",
              id, std::nullopt, result.total, machine_name);
  }
}

// Groups the entries by their parent folder, in order of first appearance. A folder with more than
// 20 entries becomes one "files" entry holding the count and summed bytes; a folder with 20 or
// fewer keeps its entries as they are. For example, 25 files gone from "DCIM/100" give one entry
// with rel_path "DCIM/100" and files 25.
std::vector<GoneEntry> Agent::_fold_gone(const std::vector<GoneEntry>& entries) {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<const GoneEntry*>> groups;
  for (const auto& e : entries) {
    auto slash = e.rel_path.rfind('/');
    // Files at the drive root fall into the group "", which gives the folded path base + "/".
    std::string folder = slash == std::string::npos ? std::string() : e.rel_path.substr(0, slash);
    auto [it, fresh] = groups.try_emplace(folder);
    if (fresh) order.push_back(folder);
    it->second.push_back(&e);
  }
  std::vector<GoneEntry> out;
  for (const auto& folder : order) {
    const auto& group = groups[folder];
    if (group.size() > 20) {
      GoneEntry folded;
      folded.drive = group.front()->drive;
      // The folded entry takes the first entry's drive; with no drive, the path is just "/" plus
      // the folder.
      folded.path = (folded.drive ? mount_base(*folded.drive) : std::string()) + "/" + folder;
      folded.rel_path = folder;
      folded.item = "files";
      folded.files = static_cast<std::int64_t>(group.size());
      folded.bytes = 0;
      for (const auto* e : group) folded.bytes += e->bytes;
      out.push_back(std::move(folded));
    } else {
      for (const auto* e : group) out.push_back(*e);
    }
  }
  return out;
}

void Agent::_seed_from_cloud(const std::string& drive_id) {
  if (!cloud_enabled()) return;
  // Seeding only fills a drive that has no files recorded here; otherwise the walk alone brings it
  // up to date.
  if (db->has_files(drive_id)) return;
  try {
    std::int64_t count = 0;
    auto write_mu = run_write_lock(drive_id);
    auto next = sync->pull_drive_files(drive_id);
    // Pages stop being fetched once the drive is being removed or the agent stops.
    while (!run_cancelled(drive_id) && !stop.is_set()) {
      auto page = next();
      if (!page) break;
      // Parsed before taking the lock, so a malformed page throws without writing anything. The
      // exception ends seeding, and it is logged below.
      auto folders = parse_seed_page(*page);
      std::lock_guard write(*write_mu);
      // Checked under the write lock: a removal deletes rows only while holding it.
      if (run_cancelled(drive_id)) break;
      db->seed_files(drive_id, folders);
      for (const auto& f : folders) count += static_cast<std::int64_t>(f.files.size());
    }
    if (count > 0)
      log("seeded " + std::to_string(count) + " files for " + drive_id + " from cloud");
  } catch (const std::exception& e) {
    log("seed from cloud failed for " + drive_id + ": " + e.what());
  }
}

}  // namespace orrery
