// One copy job: plan, space test, the copy pass (one reading of every source, one writer thread
// per destination), the verification pass (one reader per destination), records and events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "orrery/config/config.h"
#include "orrery/copier/copier.h"
#include "orrery/db/db.h"
#include "orrery/drives/drives.h"
#include "orrery/indexer/indexer.h"
#include "orrery/util/errors.h"
#include "orrery/util/fs.h"
#include "orrery/util/hash.h"
#include "orrery/util/text.h"
#include "orrery/util/uuid.h"

namespace orrery {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kIoPiece = kMiB;

[[noreturn]] void throw_sys(int err, const std::string& path) {
  throw std::system_error(err, std::generic_category(), path);
}

// The cancellation flag was seen.
struct Cancelled {};

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string dirname_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string basename_of(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

std::vector<std::string> resolve_all(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(real_path(p));
  return out;
}

// Creates `path` and its missing parents, noting every folder it made (their entries must reach
// the disk before the job may say "done").
void make_dirs_noting(const std::string& path, std::vector<std::string>& made) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (::mkdir(p.c_str(), 0777) == 0) {
    made.push_back(p);
    return;
  }
  int err = errno;
  if (err == ENOENT) {
    const std::string parent = dirname_of(p);
    if (!parent.empty() && parent != p) {
      make_dirs_noting(parent, made);
      if (::mkdir(p.c_str(), 0777) == 0) {
        made.push_back(p);
        return;
      }
      err = errno;
    }
  }
  if (err == EEXIST && is_dir(p)) return;
  throw_sys(err, path);
}

// Forces a folder's entries to the device. File systems that cannot sync a folder say so with
// EINVAL (or similar) and have nothing more to offer.
void sync_dir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_sys(errno, dir);
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
    throw_sys(errno, dir);
}

// Reads a whole file into the digest in reads of `cap` bytes, stopping when `stop` turns true
// (throws Cancelled then). `uncached`: the file's cached pages are dropped first, so the read
// comes from the device (copies this job wrote had theirs dropped right after their flush).
std::string hash_with(const std::string& path, char* buf, std::size_t cap,
                      const std::atomic<bool>* stop, bool uncached) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_sys(errno, path);
#if defined(__APPLE__)
  (void)uncached;
  _nocache(fd.get());
#else
  if (uncached) _nocache(fd.get());
#endif
#ifdef __linux__
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  Xxh128 h;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) throw Cancelled{};
    const ssize_t n = ::read(fd.get(), buf, cap);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_sys(errno, path);
    }
    if (n == 0) break;
    h.update(buf, static_cast<std::size_t>(n));
  }
  return h.hex_digest();
}

struct FreeBuf {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeBuf>;

Buffer make_buffer(std::size_t size) {
  void* p = nullptr;
  if (::posix_memalign(&p, 4096, std::max<std::size_t>(size, 4096)) != 0) throw std::bad_alloc();
  return Buffer(static_cast<char*>(p));
}

// Hands each chunk the reading thread produces to one writer thread per destination. The ring
// holds `slots` chunks; a slot is reused only after every writer of the current file has written
// it, so memory stays at slots × chunk whatever the file sizes. Used by the job thread alone.
class FanOut {
 public:
  struct Target {
    int fd = -1;  // -1: this writer sits the file out
    std::string path;
    double mtime = 0;
  };

  FanOut(std::size_t writers, std::size_t slots, std::size_t slot_size)
      : slot_size_(slot_size), lens_(slots), w_(writers) {
    for (std::size_t i = 0; i < slots; ++i) bufs_.push_back(make_buffer(slot_size));
    try {
      for (std::size_t k = 0; k < writers; ++k) threads_.emplace_back([this, k] { loop(k); });
    } catch (...) {
      shut_down();
      throw;
    }
  }
  ~FanOut() { shut_down(); }
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  std::size_t slot_size() const { return slot_size_; }

  // Starts a file: writer k writes to targets[k].
  void begin(const std::vector<Target>& targets) {
    std::lock_guard g(mu_);
    ++gen_;
    published_ = 0;
    eof_ = abort_ = false;
    for (std::size_t k = 0; k < w_.size(); ++k) {
      w_[k] = W{};
      w_[k].t = targets[k];
      w_[k].st = targets[k].fd >= 0 ? St::working : St::idle;
    }
    writer_cv_.notify_all();
  }

  // The next free slot, waiting while every slot is still being written; throws the first
  // failure of a writer.
  char* acquire() {
    std::unique_lock lk(mu_);
    reader_cv_.wait(lk, [&] { return failed() || published_ - slowest() < bufs_.size(); });
    if (failed()) throw_failure();
    return bufs_[published_ % bufs_.size()].get();
  }

  void publish(std::size_t len) {
    std::lock_guard g(mu_);
    lens_[published_ % bufs_.size()] = len;
    ++published_;
    writer_cv_.notify_all();
  }

  // After the last chunk: waits until every writer has written everything, given its file the
  // source's times, flushed it to the device and dropped its cached pages.
  void finish() {
    std::unique_lock lk(mu_);
    eof_ = true;
    writer_cv_.notify_all();
    reader_cv_.wait(lk, [&] { return !working(); });
    if (failed()) throw_failure();
  }

  // Stops the file's writes; returns once no writer touches its file any more.
  void abort() {
    std::unique_lock lk(mu_);
    abort_ = true;
    writer_cv_.notify_all();
    reader_cv_.wait(lk, [&] { return !working(); });
  }

 private:
  enum class St { idle, working, done, failed };
  struct W {
    St st = St::idle;
    Target t;
    std::uint64_t written = 0;  // chunks of this file written
    int err = 0;
    std::string err_path;
  };

  bool failed() const {
    return std::any_of(w_.begin(), w_.end(), [](const W& w) { return w.st == St::failed; });
  }
  bool working() const {
    return std::any_of(w_.begin(), w_.end(), [](const W& w) { return w.st == St::working; });
  }
  std::uint64_t slowest() const {
    std::uint64_t m = published_;
    for (const W& w : w_)
      if (w.st == St::working) m = std::min(m, w.written);
    return m;
  }
  [[noreturn]] void throw_failure() const {
    for (const W& w : w_)
      if (w.st == St::failed) throw_sys(w.err, w.err_path);
    throw std::logic_error("no failed writer");
  }

  void shut_down() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
      writer_cv_.notify_all();
    }
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // The last steps of a written file; 0 or the errno of the failure.
  static int close_out(int fd, double mtime) {
    const auto sec = static_cast<time_t>(mtime >= 0 ? mtime : mtime - 1);
    long nsec = static_cast<long>((mtime - static_cast<double>(sec)) * 1e9);
    nsec = std::clamp(nsec, 0L, 999'999'999L);
    // Times before the flush, so that they reach the device with the data.
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    if (::futimens(fd, times) != 0) return errno;
    if (::fsync(fd) != 0) return errno;
    // The verification must read the device, not these pages.
    _nocache(fd);
    return 0;
  }

  void loop(std::size_t k) {
    std::unique_lock lk(mu_);
    std::uint64_t seen = 0;
    for (;;) {
      writer_cv_.wait(lk, [&] { return stop_ || (gen_ != seen && w_[k].st == St::working); });
      if (stop_) return;
      seen = gen_;
      W& w = w_[k];
      for (;;) {
        writer_cv_.wait(lk, [&] { return stop_ || abort_ || eof_ || w.written < published_; });
        if (stop_ || abort_) {
          w.st = St::done;
          reader_cv_.notify_all();
          break;
        }
        if (w.written < published_) {
          const std::size_t slot = w.written % bufs_.size();
          const char* data = bufs_[slot].get();
          const std::size_t len = lens_[slot];
          const int fd = w.t.fd;
          lk.unlock();
          const bool ok = write_all(fd, std::string_view(data, len));
          const int err = errno;
          lk.lock();
          if (!ok) {
            w.st = St::failed;
            w.err = err;
            w.err_path = w.t.path;
            reader_cv_.notify_all();
            break;
          }
          ++w.written;
          reader_cv_.notify_all();
          continue;
        }
        const int fd = w.t.fd;
        const double mtime = w.t.mtime;
        lk.unlock();
        const int err = close_out(fd, mtime);
        lk.lock();
        if (err) {
          w.st = St::failed;
          w.err = err;
          w.err_path = w.t.path;
        } else {
          w.st = St::done;
        }
        reader_cv_.notify_all();
        break;
      }
    }
  }

  const std::size_t slot_size_;
  std::vector<Buffer> bufs_;  // the ring; slot i is written by the reader only when free

  std::mutex mu_;
  std::condition_variable reader_cv_, writer_cv_;
  std::vector<std::size_t> lens_;  // guarded by mu_
  std::vector<W> w_;               // guarded by mu_
  std::uint64_t gen_ = 0;          // guarded by mu_: one per file
  std::uint64_t published_ = 0;    // guarded by mu_: chunks of this file handed out
  bool eof_ = false, abort_ = false, stop_ = false;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// Reads every destination's copies on a thread of its own, in plan order, and keeps their
// digests for the job thread, which compares them in order. `fresh` names the copies this job
// wrote, whose pages left the cache right after their flush.
class Verifiers {
 public:
  Verifiers(std::vector<std::vector<std::string>> paths, std::size_t chunk,
            const std::unordered_set<std::string>* fresh)
      : paths_(std::move(paths)), fresh_(fresh), results_(paths_.size()) {
    for (auto& r : results_) r.resize(paths_.empty() ? 0 : paths_.front().size());
    try {
      for (std::size_t d = 0; d < paths_.size(); ++d)
        threads_.emplace_back([this, d, chunk] { loop(d, chunk); });
    } catch (...) {
      shut_down();
      throw;
    }
  }
  ~Verifiers() { shut_down(); }
  Verifiers(const Verifiers&) = delete;
  Verifiers& operator=(const Verifiers&) = delete;

  // Destination d's digest of item i; rethrows the failure to read it.
  std::string get(std::size_t d, std::size_t i) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return results_[d][i].ready; });
    if (results_[d][i].error) std::rethrow_exception(results_[d][i].error);
    return results_[d][i].digest;
  }

 private:
  struct Result {
    bool ready = false;
    std::string digest;
    std::exception_ptr error;
  };

  void shut_down() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  void loop(std::size_t d, std::size_t chunk) {
    Buffer buf;
    try {
      buf = make_buffer(chunk);
    } catch (...) {
      std::lock_guard g(mu_);
      for (auto& r : results_[d]) r.ready = true, r.error = std::current_exception();
      cv_.notify_all();
      return;
    }
    for (std::size_t i = 0; i < paths_[d].size(); ++i) {
      Result r;
      r.ready = true;
      try {
        r.digest = hash_with(paths_[d][i], buf.get(), chunk, &stop_, !fresh_->count(paths_[d][i]));
      } catch (const Cancelled&) {
        return;
      } catch (...) {
        r.error = std::current_exception();
      }
      const bool failed = static_cast<bool>(r.error);
      {
        std::lock_guard g(mu_);
        results_[d][i] = std::move(r);
        // The job stops at the first failure; the rest of this destination is not needed.
        if (failed)
          for (std::size_t j = i + 1; j < paths_[d].size(); ++j)
            results_[d][j].ready = true, results_[d][j].error = results_[d][i].error;
      }
      cv_.notify_all();
      if (failed) return;
    }
  }

  const std::vector<std::vector<std::string>> paths_;
  const std::unordered_set<std::string>* const fresh_;  // not changed while the threads run
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<Result>> results_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// The destination folders as they were when the job created them: a folder that is gone, or
// that is now another file system (its drive was ejected and the mount point is a bare folder
// again), must never receive the next file.
struct DestIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

DestIdentity identity_of(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw_sys(errno, dir);
  return {st.st_dev, st.st_ino};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CopyJob::CopyJob(CopyEngine& e, const std::vector<std::string>& sources_in,
                 const std::vector<std::string>& dest_dirs_in, std::string title, std::string mode,
                 bool contents_only, std::optional<Snapshot> snapshot)
    : e(e),
      id("job-" + random_hex(12)),
      sources(resolve_all(sources_in)),
      dest_dirs(resolve_all(dest_dirs_in)),
      contents_only(contents_only) {
  const Snapshot snap = snapshot ? std::move(*snapshot) : e.ctx.volumes_snapshot();
  if (!sources.empty()) src_drive = drive_for_path(sources.front(), snap.first, snap.second);
  for (const auto& d : dest_dirs) dest_drives.push_back(drive_for_path(d, snap.first, snap.second));

  job_.id = id;
  job_.mode = std::move(mode);
  job_.title = std::move(title);
  job_.operator_name = e.ctx.operator_name();
  std::string joined;
  for (const auto& s : sources) joined += (joined.empty() ? "" : " + ") + s;
  job_.source_path = joined;
  if (src_drive) job_.source_drive = src_drive->id;
  job_.dest_paths = dest_dirs;
  for (const auto& d : dest_drives) job_.dest_drives.push_back(d ? d->id : std::string());
  job_.status = "queued";
  job_.started_at = e.db.now();
}

JobRecord CopyJob::record() const {
  std::lock_guard g(mu_);
  return job_;
}

std::string CopyJob::tmp_path(const std::string& final_path) const {
  const auto slash = final_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : final_path.substr(0, slash + 1);
  return dir + "." + final_path.substr(slash + 1) + "." + id + ".dbpart";
}

void CopyJob::save(bool force) {
  const double now = steady_seconds();
  if (!force && now - _last_save <= 1.0) return;
  _last_save = now;
  JobRecord copy = record();
  {
    // The files copied since the last save land with the record that counts them.
    const std::string& machine_id = e.ctx.machine_id();
    const std::string& machine_name = e.ctx.machine_name();
    auto tx = e.db.write();
    e.db.add_copied(id, _copied);
    e.db.save_job(copy, machine_id, machine_name);
  }
  _copied.clear();
  update([&](JobRecord& j) { j.updated_at = copy.updated_at; });
}

std::vector<PlanItem> CopyJob::plan() {
  std::vector<PlanItem> items;
  for (const auto& src : sources) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) continue;  // gone since the request
    if (S_ISREG(st.st_mode)) {
      items.push_back({src, basename_of(src), static_cast<std::int64_t>(st.st_size), mtime_of(st)});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const std::string base = contents_only ? src : dirname_of(src);
    const std::size_t cut = base == "/" ? 1 : base.size() + 1;
    auto w = walk(src, *e.cfg, /*skip_cache_dirs=*/false);
    while (auto entry = w.next()) {
      if (entry->path.size() <= cut) continue;
      items.push_back({entry->path, entry->path.substr(cut), entry->size, entry->mtime});
    }
  }
  return items;
}

void CopyJob::_cleanup_tmp() {
  const std::string suffix = "." + id + ".dbpart";
  const std::set<std::string> tmps = _tmps;
  for (const auto& p : tmps) {
    struct stat st {};
    if (p.size() >= suffix.size() &&
        p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      (void)::unlink(p.c_str());
    _tmps.erase(p);
  }
}

void CopyJob::run() {
  std::vector<PlanItem> items;
  const std::string title = record().title.value_or("");
  auto guarded = [&](const char* what, auto&& step) {
    try {
      step();
    } catch (const std::exception& ex) {
      e.ctx.log("copy " + id + ": " + what + " failed: " + describe_error(ex));
    } catch (...) {
      e.ctx.log("copy " + id + ": " + what + " failed");
    }
  };
  auto end_with = [&](const std::string& status, const std::string& error,
                      const std::string& message) {
    guarded("clean-up", [&] { _cleanup_tmp(); });
    const std::string finished = e.db.now();
    update([&](JobRecord& j) {
      j.status = status;
      j.finished_at = finished;
      j.error = error;
    });
    guarded("save", [&] { save(true); });
    guarded("event", [&] {
      e.db.event("job_failed", message, std::nullopt, std::nullopt, std::nullopt,
                 e.ctx.machine_name());
    });
  };

  try {
    run_steps(items);
  } catch (const Cancelled&) {
    end_with("cancelled", "Cancelled by user", "\xE2\x9C\x96 Cancelled: " + title);
  } catch (const std::exception& ex) {
    const std::string message = ex.what();
    e.ctx.log("copy " + id + " failed: " + message);
    end_with("failed", message, "\xE2\x9C\x96 FAILED: " + title + " \xE2\x80\x94 " + message);
  } catch (...) {
    end_with("failed", "unknown error",
             "\xE2\x9C\x96 FAILED: " + title + " \xE2\x80\x94 unknown error");
  }

  // Finishing steps, whatever the outcome.
  guarded("commit", [&] {
    e.db.add_copied(id, _copied);
    _copied.clear();
  });
  std::vector<std::string> seen;
  for (const auto& d : dest_drives) {
    if (!d || std::find(seen.begin(), seen.end(), d->id) != seen.end()) continue;
    seen.push_back(d->id);
    guarded("drive totals", [&] {
      e.db.refresh_drive_totals(d->id);
      e.db.push_drive(d->id, e.ctx.machine_id());
    });
  }
  for (const auto& d : dest_dirs) guarded("watcher", [&] { e.ctx.ignore_path(d, false); });
  e.remove_active(id);
}

void CopyJob::run_steps(std::vector<PlanItem>& items) {
  // Whole MiB; the ring holds a few chunks per destination, so an absurd setting must not
  // become an absurd allocation (nor a zero-byte read that would copy nothing).
  const std::int64_t mb = std::clamp<std::int64_t>(e.cfg->integer("copy_chunk_mb", 8), 1, 256);
  const std::size_t chunk = static_cast<std::size_t>(mb) * kMiB;
#if defined(__APPLE__)
  // Uncached reads go to the device as they are asked for: keep them large.
  const std::size_t io = chunk;
#else
  // The page cache reads ahead whatever the size of a read, and a piece that fits the
  // processor's cache is still there when it is hashed and written.
  const std::size_t io = std::min(chunk, kIoPiece);
#endif

  for (const auto& d : dest_dirs) e.ctx.ignore_path(d, true);

  items = plan();
  std::int64_t total = 0;
  for (const auto& it : items) total += it.size;
  update([&](JobRecord& j) {
    j.total_files = static_cast<std::int64_t>(items.size());
    j.total_bytes = total;
    j.status = "copying";
  });
  save(true);
  if (items.empty()) throw std::runtime_error("Nothing to copy \xE2\x80\x94 the source is empty.");

  // Folders this job made and folders that received final names: their entries are flushed
  // before the job can end "done", so a power cut cannot take back a finished copy.
  std::vector<std::string> made;
  std::set<std::string> to_sync;
  std::vector<DestIdentity> ids;
  for (const auto& d : dest_dirs) {
    make_dirs_noting(d, made);
    const auto space = disk_space(d);
    if (!space) throw_sys(errno, d);
    if (space->free < total) {
      char msg[64];
      std::snprintf(msg, sizeof msg, "needs %.1f GB, has %.1f GB free.", total / 1e9,
                    space->free / 1e9);
      throw std::runtime_error("Not enough space on " + d + ": " + msg);
    }
    ids.push_back(identity_of(d));
  }
  auto check_dests = [&] {
    for (std::size_t k = 0; k < dest_dirs.size(); ++k) {
      const DestIdentity now = identity_of(dest_dirs[k]);
      if (now.dev != ids[k].dev || now.ino != ids[k].ino) throw_sys(ENODEV, dest_dirs[k]);
    }
  };

  // Copy pass.
  const std::size_t n_dest = dest_dirs.size();
  const double t0 = steady_seconds();
  std::unordered_map<std::string, std::optional<std::string>> checks;
  std::map<std::pair<std::string, std::string>, std::string> saved;
  std::unordered_set<std::string> fresh;  // final paths of the copies written by this job
  std::int64_t done = 0;
  std::optional<FanOut> fan;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PlanItem& it = items[i];
    if (cancel) throw Cancelled{};
    update([&](JobRecord& j) { j.current_file = it.rel; });
    check_dests();
    std::vector<std::string> wanted;
    for (const auto& d : dest_dirs) {
      wanted.push_back(join_path(d, it.rel));
      make_dirs_noting(dirname_of(wanted.back()), made);
    }
    std::vector<std::size_t> todo;
    for (std::size_t k = 0; k < n_dest; ++k) {
      if (auto found = existing_copy(wanted[k], it.size, it.mtime))
        saved[{it.src, wanted[k]}] = *found;
      else
        todo.push_back(k);
    }

    if (todo.empty()) {
      checks[it.src] = std::nullopt;
      done += it.size;
    } else {
      // Two chunks per destination: deep enough that a writer held up for a moment does not
      // stop the reader, small enough to stay a few chunks whatever the file size.
      if (!fan) fan.emplace(n_dest, std::max<std::size_t>(4, 2 * n_dest * (chunk / io)), io);
      std::vector<std::string> tmps;
      std::vector<UniqueFd> fds;
      for (std::size_t k : todo) {
        tmps.push_back(tmp_path(wanted[k]));
        UniqueFd fd(::open(tmps.back().c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) throw_sys(errno, tmps.back());
        _tmps.insert(tmps.back());
        fds.push_back(std::move(fd));
      }
      UniqueFd src(::open(it.src.c_str(), O_RDONLY | O_CLOEXEC));
      if (!src) throw_sys(errno, it.src);
#if defined(__APPLE__)
      _nocache(src.get());
#elif defined(__linux__)
      (void)::posix_fadvise(src.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
      std::vector<FanOut::Target> targets(n_dest);
      for (std::size_t j = 0; j < todo.size(); ++j)
        targets[todo[j]] = {fds[j].get(), tmps[j], it.mtime};
      Xxh128 hasher;
      std::int64_t file_bytes = 0;
      fan->begin(targets);
      try {
        for (;;) {
          if (cancel) throw Cancelled{};
          char* buf = fan->acquire();
          std::size_t got = 0;
          while (got < io) {
            const ssize_t n = ::read(src.get(), buf + got, io - got);
            if (n < 0) {
              if (errno == EINTR) continue;
              throw_sys(errno, it.src);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
          }
          if (got == 0) break;
          fan->publish(got);
          hasher.update(buf, got);
          done += static_cast<std::int64_t>(got);
          file_bytes += static_cast<std::int64_t>(got);
          const auto speed =
              static_cast<std::int64_t>(done / std::max(0.001, steady_seconds() - t0));
          update([&](JobRecord& j) {
            j.done_bytes = done;
            j.speed_bps = speed;
          });
          save(false);
          if (e.chunk_hook) e.chunk_hook(*this, it.rel, file_bytes);
          if (got < io) break;  // end of file
        }
        fan->finish();
      } catch (...) {
        fan->abort();
        throw;
      }
      for (std::size_t j = 0; j < fds.size(); ++j)
        if (!fds[j].close()) throw_sys(errno, tmps[j]);

      for (std::size_t j = 0; j < todo.size(); ++j) {
        const std::string& want = wanted[todo[j]];
        const std::string final_path = free_name(want);
        if (final_path != want) renamed.emplace_back(want, final_path);
        _link_or_rename(tmps[j], final_path);
        _tmps.erase(tmps[j]);
        saved[{it.src, want}] = final_path;
        fresh.insert(final_path);
        to_sync.insert(dirname_of(final_path));
      }
      checks[it.src] = hasher.hex_digest();
    }

    std::vector<std::string> dests;
    for (const auto& w : wanted) dests.push_back(saved.at({it.src, w}));
    const std::optional<std::string>& digest = checks[it.src];
    for (std::size_t k = 0; k < n_dest; ++k) {
      const auto& drive = dest_drives[k];
      _copied.push_back(CopiedFile{it.src, dests[k], it.size, digest, it.mtime,
                                   drive ? drive->id : std::string(),
                                   drive ? rel_path(dests[k], *drive) : std::string()});
    }
    update([&](JobRecord& j) {
      j.done_files = static_cast<std::int64_t>(i + 1);
      j.done_bytes = done;
    });
    save(false);
  }
  fan.reset();

  for (const auto& dir : made) to_sync.insert(dirname_of(dir));
  for (const auto& dir : to_sync) sync_dir(dir);
  e.db.add_copied(id, _copied);
  _copied.clear();

  // Verification pass.
  bool verified = false;
  if (e.cfg->flag("verify_copies", true)) {
    update([&](JobRecord& j) {
      j.status = "verifying";
      j.done_files = 0;
      j.done_bytes = 0;
    });
    save(true);
    const double t1 = steady_seconds();
    std::int64_t checked = 0;
    std::vector<std::vector<std::string>> paths(n_dest);
    for (std::size_t k = 0; k < n_dest; ++k)
      for (const auto& it : items)
        paths[k].push_back(saved.at({it.src, join_path(dest_dirs[k], it.rel)}));
    Verifiers readers(paths, io, &fresh);
    Buffer src_buf;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const PlanItem& it = items[i];
      if (cancel) throw Cancelled{};
      std::string want;
      if (const auto& c = checks[it.src]) {
        want = *c;
      } else {
        // No copy of it was written by this job: the source is read now.
        if (!src_buf) src_buf = make_buffer(io);
        want = hash_with(it.src, src_buf.get(), io, &cancel, /*uncached=*/false);
      }
      for (std::size_t k = 0; k < n_dest; ++k) {
        if (readers.get(k, i) != want)
          throw std::runtime_error("VERIFY FAILED: " + paths[k][i] + " does not match the source.");
      }
      checked += it.size;
      const auto speed =
          static_cast<std::int64_t>(checked / std::max(0.001, steady_seconds() - t1));
      update([&](JobRecord& j) {
        j.done_files = static_cast<std::int64_t>(i + 1);
        j.done_bytes = checked;
        j.current_file = it.rel;
        j.speed_bps = speed;
      });
      save(false);
    }
    verified = true;
    update([&](JobRecord& j) { j.verified = true; });
    e.db.verify_copy_items(id);
  }

  if (!renamed.empty()) {
    update([&](JobRecord& j) {
      j.error = std::to_string(renamed.size()) +
                " file(s) with the same name but different content were already there. Nothing "
                "was replaced: the new copies were saved as \"\xE2\x80\xA6 (2)\", e.g. " +
                basename_of(renamed.front().second);
    });
  }
  const std::string finished = e.db.now();
  update([&](JobRecord& j) {
    j.status = "done";
    j.finished_at = finished;
    j.current_file = std::nullopt;
    j.done_files = static_cast<std::int64_t>(items.size());
    j.done_bytes = total;
  });
  save(true);

  if (auto thumbs = e.ctx.thumbs(); thumbs && !dest_dirs.empty()) {
    for (const auto& it : items) {
      const std::string& path = saved.at({it.src, join_path(dest_dirs.front(), it.rel)});
      thumbs->queue_file(path, basename_of(path), it.size, 1);
    }
  }

  std::string names;
  for (const auto& d : dest_drives) {
    if (!names.empty()) names += ", ";
    names += d ? e.ctx.drive_name(*d) : std::string();
  }
  const std::string title = record().title.value_or("");
  std::string message = "\xE2\x9C\x94 " + title + ": " + std::to_string(items.size()) + " files, " +
                        human(total) + " \xE2\x86\x92 " + names;
  if (verified) message += " (verified)";
  std::optional<std::string> first_drive;
  if (!dest_drives.empty() && dest_drives.front()) first_drive = dest_drives.front()->id;
  e.db.event("job_done", message, first_drive, total, static_cast<std::int64_t>(items.size()),
             e.ctx.machine_name());
}

}  // namespace orrery
