// The scrub's worker, one drive's check, and the reading back of one copy.
#include "orrery/scrub/scrub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "orrery/platform/native.h"
#include "orrery/util/errors.h"
#include "orrery/util/fs.h"
#include "orrery/util/hash.h"
#include "orrery/util/text.h"
#include "orrery/util/time.h"

namespace orrery {
namespace {

// "1,204"
std::string with_commas(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// The part of `path` below `mount`, or nullopt when it does not lie below it.
std::optional<std::string> below(const std::string& path, const std::string& mount) {
  if (mount == "/") {
    if (path.size() > 1 && path[0] == '/') return path.substr(1);
    return std::nullopt;
  }
  if (path.size() > mount.size() + 1 && path.compare(0, mount.size(), mount) == 0 &&
      path[mount.size()] == '/')
    return path.substr(mount.size() + 1);
  return std::nullopt;
}

// The drive of that id among the connected ones (or this computer's disk); null when absent.
std::shared_ptr<DriveRecord> connected(AgentServices& ctx, const std::string& id) {
  auto [vols, internal] = ctx.volumes_snapshot();
  for (const auto& v : vols)
    if (v && v->id == id) return v;
  if (internal && internal->id == id) return internal;
  return nullptr;
}

}  // namespace

struct Scrub::Run {
  std::string id, name, mount;
  dev_t dev = 0;
  // The mount point a job's destination folder had on the day it copied: (job, folder) -> it,
  // nullopt when the catalogue cannot tell.
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> mounts;
  std::int64_t files = 0, bytes = 0, files_done = 0, bytes_done = 0;
  bool paused = false;
  std::vector<char> buf;
};

Scrub::Scrub(DB& db, std::shared_ptr<Settings> settings, AgentServices& ctx)
    : db_(db), settings_(std::move(settings)), ctx_(ctx) {}

Scrub::~Scrub() {
  stop();
  join();
}

void Scrub::start() {
  MutexLock lk(mu_);
  if (worker_.joinable() || stop_) return;
  worker_ = std::thread([this] { loop(); });
}

void Scrub::stop() {
  MutexLock lk(mu_);
  stop_ = true;
  cv_.notify_all();
}

void Scrub::join() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void Scrub::enqueue(const std::string& drive_id, bool asked) {
  if (current_ == drive_id && !current_gone_) return;
  for (auto& [id, was_asked] : queue_)
    if (id == drive_id) {
      was_asked = was_asked || asked;
      return;
    }
  queue_.emplace_back(drive_id, asked);
  cv_.notify_all();
}

void Scrub::drive_plugged(const std::string& drive_id) {
  if (!settings_->flag("scrub_on_plug")) return;
  MutexLock lk(mu_);
  enqueue(drive_id, false);
}

void Scrub::drive_gone(const std::string& drive_id) {
  MutexLock lk(mu_);
  for (auto it = queue_.begin(); it != queue_.end();)
    it = it->first == drive_id ? queue_.erase(it) : it + 1;
  if (current_ == drive_id) current_gone_ = true;
  cv_.notify_all();
}

bool Scrub::request(const std::string& drive_id) {
  auto drive = connected(ctx_, drive_id);
  if (!drive || drive->kind == "card") return false;
  MutexLock lk(mu_);
  enqueue(drive_id, true);
  return true;
}

std::map<std::string, Json> Scrub::progress() {
  MutexLock lk(mu_);
  std::map<std::string, Json> out;
  for (const auto& q : queue_) out[q.first] = Json{{"state", "queued"}};
  if (!current_.empty() && !current_gone_ && current_progress_.is_object())
    out[current_] = current_progress_;
  return out;
}

void Scrub::set_progress(const std::string& drive_id, const Json& p) {
  MutexLock lk(mu_);
  if (current_ == drive_id) current_progress_ = p;
}

void Scrub::loop() {
  set_thread_name("scrub");
  // Reading a whole drive back must never slow the studio's own work down.
  if (!lower_io_priority()) ctx_.log("scrub: the system kept its reads at normal priority");
  for (;;) {
    std::string id;
    bool asked = false;
    {
      MutexLock lk(mu_);
      while (!stop_ && queue_.empty()) cv_.wait(lk);
      if (stop_) return;
      std::tie(id, asked) = queue_.front();
      queue_.pop_front();
      current_ = id;
      current_gone_ = false;
      current_progress_ = Json();
    }
    try {
      check_drive(id, asked);
    } catch (const std::exception& e) {
      ctx_.log("scrub failed for " + id + ": " + describe_error(e));
    }
  }
}

bool Scrub::copying() {
  auto engine = ctx_.engine();
  try {
    return engine && engine->busy();
  } catch (const std::exception&) {
    return false;
  }
}

bool Scrub::cancelled(const std::string& drive_id) {
  MutexLock lk(mu_);
  return stop_ || (current_ == drive_id && current_gone_);
}

bool Scrub::hold_back_while_copying(Run& run) {
  while (copying()) {
    if (!run.paused) {
      run.paused = true;
      set_progress(run.id, Json{{"state", "paused"},
                                {"files", run.files},
                                {"files_done", run.files_done},
                                {"bytes", run.bytes},
                                {"bytes_done", run.bytes_done}});
    }
    MutexLock lk(mu_);
    if (stop_ || (current_ == run.id && current_gone_)) return false;
    cv_.wait_for(lk, std::chrono::duration<double>(pause_poll_seconds.load()));
  }
  run.paused = false;
  return !cancelled(run.id);
}

bool Scrub::still_there(const Run& run) {
  if (cancelled(run.id)) return false;
  struct stat st {};
  if (::stat(run.mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != run.dev)
    return false;
  auto drive = connected(ctx_, run.id);
  return drive && drive->mount_point == run.mount;
}

std::string Scrub::place_of(Run& run, const RecordedCopy& copy) {
  std::optional<std::string> rel = below(copy.dest, run.mount);
  if (!rel) {
    // Mounted elsewhere that day ("Backup A 1" beside another "Backup A"): the job recorded
    // the copy in the catalogue under its drive-relative path, which tells that day's mount.
    auto key = std::make_pair(copy.job_id, copy.dest_root);
    auto it = run.mounts.find(key);
    if (it == run.mounts.end()) {
      std::optional<std::string> found;
      for (auto pos = copy.dest.find('/', 1);
           pos != std::string::npos && pos + 1 < copy.dest.size();
           pos = copy.dest.find('/', pos + 1)) {
        if (db_.has_file_row(run.id, std::string_view(copy.dest).substr(pos + 1))) {
          found = copy.dest.substr(0, pos);
          break;
        }
      }
      it = run.mounts.emplace(key, found).first;
    }
    if (it->second) rel = below(copy.dest, *it->second);
  }
  return rel && stays_inside(*rel) ? *rel : std::string();
}

Scrub::Outcome Scrub::check_drive(const std::string& drive_id, bool asked) {
  Outcome out;
  {
    MutexLock lk(mu_);
    if (current_ != drive_id) {
      current_ = drive_id;
      current_gone_ = false;
    }
  }
  // However the check ends, the drive is no longer being checked.
  struct Clear {
    Scrub& s;
    ~Clear() {
      MutexLock lk(s.mu_);
      s.current_.clear();
      s.current_gone_ = false;
      s.current_progress_ = Json();
    }
  } clear{*this};

  auto drive = connected(ctx_, drive_id);
  if (!drive || drive->kind == "card") return out;
  // Drives already there when the program starts count as plugged in: one checked whole within
  // the last day is not read through again for that, or every start would read every backup.
  if (!asked) {
    const auto last = db_.last_check(drive_id);
    const auto then = last ? seconds_from_iso(last->verified_at) : std::nullopt;
    const auto now = seconds_from_iso(db_.now());
    if (then && now && *now - *then < RECHECK_AFTER_SECONDS) {
      out.finished = true;
      return out;
    }
  }
  Run run;
  run.id = drive_id;
  run.name = ctx_.drive_name(*drive);
  run.mount = drive->mount_point;
  struct stat st {};
  if (::stat(run.mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  run.dev = st.st_dev;

  // One check per file however many jobs copied it; the newest job's digest is the one its
  // bytes must have.
  std::map<std::string, RecordedCopy> latest;
  std::int64_t unplaced = 0;
  for (RecordedCopy& c : db_.recorded_copies(drive_id)) {
    std::string rel = place_of(run, c);
    if (rel.empty()) {
      ++unplaced;
      continue;
    }
    latest[rel] = std::move(c);
  }
  if (unplaced)
    ctx_.log("scrub of " + run.name + ": " + std::to_string(unplaced) +
             " recorded copies could not be placed on the drive");
  if (latest.empty() && !asked) {
    out.finished = true;
    return out;
  }
  for (const auto& [rel, c] : latest) {
    ++run.files;
    run.bytes += c.size;
  }
  run.buf.resize(CHUNK);
  auto show = [&](const char* state) {
    set_progress(run.id, Json{{"state", state},
                              {"files", run.files},
                              {"files_done", run.files_done},
                              {"bytes", run.bytes},
                              {"bytes_done", run.bytes_done}});
  };
  show("checking");

  auto stopped = [&] {
    ctx_.log("scrub of " + run.name + " stopped: the drive went away or the program is closing");
    return out;
  };
  for (const auto& [rel, copy] : latest) {
    if (!hold_back_while_copying(run)) return stopped();
    std::string error;
    const std::int64_t before = run.bytes_done;
    const Verdict v = check_file(run, join_path(run.mount, rel), copy, &error);
    if (v == Verdict::stopped) return stopped();
    // A read that failed because the drive was pulled out is no finding.
    if (v != Verdict::same && !still_there(run)) return stopped();
    if (v == Verdict::changed) ++out.changed;
    if (v == Verdict::missing) ++out.missing;
    if (v == Verdict::unreadable) ++out.unreadable;
    if (v != Verdict::same) report(run, v, rel, copy, error);
    ++run.files_done;
    run.bytes_done = before + copy.size;
    show("checking");
  }

  // Gone (or taken out of the catalogue) as the last file was read: not a whole check.
  if (cancelled(run.id)) return stopped();
  out.finished = true;
  out.copies = run.files;
  db_.record_check(drive_id,
                   DriveCheck{db_.now(), out.copies, out.changed, out.missing, out.unreadable});
  std::string message = "Checked " + run.name + ": " + with_commas(out.copies) +
                        (out.copies == 1 ? " copy, " : " copies, ") + with_commas(out.changed) +
                        " changed, " + with_commas(out.missing) + " missing";
  if (out.unreadable) message += ", " + with_commas(out.unreadable) + " unreadable";
  db_.event("scrub_done", message, drive_id, run.bytes, out.copies, ctx_.machine_name());
  return out;
}

Scrub::Verdict Scrub::check_file(Run& run, const std::string& path, const RecordedCopy& copy,
                                 std::string* error) {
  // Never through a link, and never blocking on something that is not a file.
  const int fd =
      files->open(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return Verdict::missing;
    if (e == ELOOP) return Verdict::changed;  // a link has taken the copy's name
    *error = std::strerror(e);
    return Verdict::unreadable;
  }
  OpsFd file(*files, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    return Verdict::unreadable;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != copy.size) return Verdict::changed;
  // The device's bytes, not what the cache kept of the copy.
  read_uncached(fd);
  advise_sequential(fd);
  Xxh128 digest;
  for (;;) {
    if (cancelled(run.id)) return Verdict::stopped;
    if (copying() && !hold_back_while_copying(run)) return Verdict::stopped;
    const ssize_t n = files->read(fd, run.buf.data(), run.buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      return Verdict::unreadable;
    }
    if (n == 0) break;
    digest.update(run.buf.data(), static_cast<std::size_t>(n));
    run.bytes_done += n;
    set_progress(run.id, Json{{"state", "checking"},
                              {"files", run.files},
                              {"files_done", run.files_done},
                              {"bytes", run.bytes},
                              {"bytes_done", run.bytes_done}});
  }
  // What a check read is nobody's working set: it leaves the cache as it found it.
  read_uncached(fd);
  return digest.hex_digest() == ascii_lower(copy.checksum) ? Verdict::same : Verdict::changed;
}

void Scrub::report(const Run& run, Verdict verdict, const std::string& rel,
                   const RecordedCopy& copy, const std::string& error) {
  const std::string day = copy.copied_at.substr(0, 10);
  const std::string job = copy.title.empty() ? copy.job_id : copy.title + " (" + copy.job_id + ")";
  const std::string what = rel + " on " + run.name;
  std::string message;
  switch (verdict) {
    case Verdict::changed:
      message = what + " changed since it was copied on " + day + ": " + job;
      break;
    case Verdict::missing:
      message = what + " is missing since it was copied on " + day + ": " + job;
      break;
    default:
      message =
          what + " could not be read back (" + error + "); it was copied on " + day + ": " + job;
      break;
  }
  db_.event("scrub_problem", message, run.id, copy.size, 1, ctx_.machine_name());
}

}  // namespace orrery
