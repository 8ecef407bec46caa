// One copy job: plan, space test, the copy pass (one reading of every source, one writer thread
// per destination), the verification pass (one reader per destination), records and events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "orrery/config/config.h"
#include "orrery/copier/copier.h"
#include "orrery/copier/copy_io.h"
#include "orrery/copier/fan_out.h"
#include "orrery/db/db.h"
#include "orrery/drives/drives.h"
#include "orrery/indexer/indexer.h"
#include "orrery/platform/native.h"
#include "orrery/util/errors.h"
#include "orrery/util/fs.h"
#include "orrery/util/hash.h"
#include "orrery/util/text.h"
#include "orrery/util/time.h"
#include "orrery/util/units.h"
#include "orrery/util/uuid.h"

namespace orrery {
namespace {

using copier::Buffer;
using copier::Cancelled;
using copier::FanOut;
using copier::hash_with;
using copier::make_buffer;
using copier::throw_sys;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kIoPiece = kMiB;

std::vector<std::string> resolve_all(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(real_path(p));
  return out;
}

// Creates `path` and its missing parents, noting every folder it made (their entries must reach
// the disk before the job may say "done").
void make_dirs_noting(FileOps& files, const std::string& path, std::vector<std::string>& made) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (files.mkdir(AT_FDCWD, p.c_str(), 0777) == 0) {
    made.push_back(p);
    return;
  }
  int err = errno;
  if (err == ENOENT) {
    const std::string parent = dir_name(p);
    if (!parent.empty() && parent != p) {
      make_dirs_noting(files, parent, made);
      if (files.mkdir(AT_FDCWD, p.c_str(), 0777) == 0) {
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
void sync_dir(FileOps& files, const std::string& dir) {
  OpsFd fd(files, files.open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd) throw_sys(errno, dir);
  if (files.flush(fd.get()) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
    throw_sys(errno, dir);
}

// Reads every destination's copies on a thread of its own, in plan order, and keeps their
// digests for the job thread, which compares them in order. `fresh` names the copies this job
// wrote, whose pages left the cache right after their flush.
class Verifiers {
 public:
  Verifiers(FileOps& files, std::vector<std::vector<std::string>> paths, std::size_t chunk,
            const std::unordered_set<std::string>* fresh)
      : files_(files), paths_(std::move(paths)), fresh_(fresh), results_(paths_.size()) {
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
  std::string get(std::size_t d, std::size_t i) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    while (!results_[d][i].ready) cv_.wait(lk);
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

  void loop(std::size_t d, std::size_t chunk) EXCLUDES(mu_) {
    Buffer buf;
    try {
      buf = make_buffer(chunk);
    } catch (...) {
      MutexLock g(mu_);
      for (auto& r : results_[d]) r.ready = true, r.error = std::current_exception();
      cv_.notify_all();
      return;
    }
    for (std::size_t i = 0; i < paths_[d].size(); ++i) {
      Result r;
      r.ready = true;
      try {
        r.digest =
            hash_with(files_, paths_[d][i], buf.get(), chunk, &stop_, !fresh_->count(paths_[d][i]));
      } catch (const Cancelled&) {
        return;
      } catch (...) {
        r.error = std::current_exception();
      }
      const bool failed = static_cast<bool>(r.error);
      {
        MutexLock g(mu_);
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

  FileOps& files_;
  const std::vector<std::vector<std::string>> paths_;
  const std::unordered_set<std::string>* const fresh_;  // not changed while the threads run
  std::atomic<bool> stop_{false};
  Mutex mu_;
  CondVar cv_;
  std::vector<std::vector<Result>> results_ GUARDED_BY(mu_);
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

struct CopyJob::Pass {
  std::size_t chunk = 0;  // the setting, in bytes
  std::size_t io = 0;     // bytes per read, and per slot of the ring
  std::vector<PlanItem> items;
  std::int64_t total = 0;
  std::vector<DestIdentity> ids;  // each destination folder as the job found it
  // Folders this job made and folders that received final names: their entries are flushed
  // before the job can end "done", so a power cut cannot take back a finished copy.
  std::vector<std::string> made;
  std::set<std::string> to_sync;
  double t0 = 0;  // steady seconds at the start of the copy pass
  std::unordered_map<std::string, std::optional<std::string>> checks;
  std::map<std::pair<std::string, std::string>, std::string> saved;
  std::unordered_set<std::string> fresh;  // final paths of the copies written by this job
  std::int64_t done = 0;
  std::optional<FanOut> fan;  // made for the first file that needs writing
  bool verified = false;
};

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
  MutexLock g(mu_);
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
      items.push_back({src, std::string(base_name(src)), static_cast<std::int64_t>(st.st_size),
                       stat_mtime(st)});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const std::string base = contents_only ? src : dir_name(src);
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
      (void)e.files->unlink(AT_FDCWD, p.c_str());
    _tmps.erase(p);
  }
}

void CopyJob::run() {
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
    run_steps();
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

void CopyJob::run_steps() {
  Pass p;
  prepare(p);
  for (std::size_t i = 0; i < p.items.size(); ++i) copy_item(p, i);
  p.fan.reset();
  make_durable(p);
  if (e.cfg->flag("verify_copies", true)) verify(p);
  finish(p);
}

void CopyJob::prepare(Pass& p) {
  // Whole MiB; the ring holds a few chunks per destination, so an absurd setting must not
  // become an absurd allocation (nor a zero-byte read that would copy nothing).
  const std::int64_t mb = std::clamp<std::int64_t>(e.cfg->integer("copy_chunk_mb", 8), 1, 256);
  p.chunk = static_cast<std::size_t>(mb) * kMiB;
  // Uncached reads go to the device as they are asked for: keep them large. Otherwise the page
  // cache reads ahead whatever the size of a read, and a piece that fits the processor's cache
  // is still there when it is hashed and written.
  p.io = kUncachedIsAMode ? p.chunk : std::min(p.chunk, kIoPiece);

  for (const auto& d : dest_dirs) e.ctx.ignore_path(d, true);

  p.items = plan();
  for (const auto& it : p.items) p.total += it.size;
  update([&](JobRecord& j) {
    j.total_files = static_cast<std::int64_t>(p.items.size());
    j.total_bytes = p.total;
    j.status = "copying";
  });
  save(true);
  if (p.items.empty())
    throw std::runtime_error("Nothing to copy \xE2\x80\x94 the source is empty.");

  for (const auto& d : dest_dirs) {
    make_dirs_noting(*e.files, d, p.made);
    const auto space = disk_space(d);
    if (!space) throw_sys(errno, d);
    if (space->free < p.total)
      throw std::runtime_error("Not enough space on " + d + ": needs " +
                               gb_text(static_cast<double>(p.total)) + ", has " +
                               gb_text(static_cast<double>(space->free)) + " free.");
    p.ids.push_back(identity_of(d));
  }
  p.t0 = steady_seconds();
}

void CopyJob::check_dests(const Pass& p) const {
  for (std::size_t k = 0; k < dest_dirs.size(); ++k) {
    const DestIdentity now = identity_of(dest_dirs[k]);
    if (now.dev != p.ids[k].dev || now.ino != p.ids[k].ino) throw_sys(ENODEV, dest_dirs[k]);
  }
}

void CopyJob::copy_item(Pass& p, std::size_t i) {
  const PlanItem& it = p.items[i];
  if (cancel) throw Cancelled{};
  update([&](JobRecord& j) { j.current_file = it.rel; });
  check_dests(p);
  std::vector<std::string> wanted;
  for (const auto& d : dest_dirs) {
    wanted.push_back(join_path(d, it.rel));
    make_dirs_noting(*e.files, dir_name(wanted.back()), p.made);
  }
  std::vector<std::size_t> todo;
  for (std::size_t k = 0; k < dest_dirs.size(); ++k) {
    if (auto found = existing_copy(wanted[k], it.size, it.mtime))
      p.saved[{it.src, wanted[k]}] = *found;
    else
      todo.push_back(k);
  }

  if (todo.empty()) {
    p.checks[it.src] = std::nullopt;
    p.done += it.size;
  } else {
    write_copies(p, it, wanted, todo);
  }

  std::vector<std::string> dests;
  for (const auto& w : wanted) dests.push_back(p.saved.at({it.src, w}));
  record_item(p, it, dests);
  update([&](JobRecord& j) {
    j.done_files = static_cast<std::int64_t>(i + 1);
    j.done_bytes = p.done;
  });
  save(false);
}

void CopyJob::write_copies(Pass& p, const PlanItem& it, const std::vector<std::string>& wanted,
                           const std::vector<std::size_t>& todo) {
  FileOps& files = *e.files;
  const std::size_t n_dest = dest_dirs.size();
  const std::size_t io = p.io;
  // Two chunks per destination: deep enough that a writer held up for a moment does not stop
  // the reader, small enough to stay a few chunks whatever the file size.
  if (!p.fan)
    p.fan.emplace(files, n_dest, std::max<std::size_t>(4, 2 * n_dest * (p.chunk / io)), io);
  std::vector<std::string> tmps;
  std::vector<OpsFd> fds;
  for (std::size_t k : todo) {
    tmps.push_back(tmp_path(wanted[k]));
    OpsFd fd(files, files.open(AT_FDCWD, tmps.back().c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) throw_sys(errno, tmps.back());
    _tmps.insert(tmps.back());
    fds.push_back(std::move(fd));
  }
  OpsFd src(files, files.open(AT_FDCWD, it.src.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!src) throw_sys(errno, it.src);
  // Read around the cache where that is a mode of the descriptor; else let the cache read ahead.
  if (kUncachedIsAMode)
    read_uncached(src.get());
  else
    advise_sequential(src.get());
  std::vector<FanOut::Target> targets(n_dest);
  for (std::size_t j = 0; j < todo.size(); ++j)
    targets[todo[j]] = {fds[j].get(), tmps[j], it.mtime};
  Xxh128 hasher;
  std::int64_t file_bytes = 0;
  FanOut& fan = *p.fan;
  fan.begin(targets);
  try {
    for (;;) {
      if (cancel) throw Cancelled{};
      char* buf = fan.acquire();
      std::size_t got = 0;
      while (got < io) {
        const ssize_t n = files.read(src.get(), buf + got, io - got);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw_sys(errno, it.src);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == 0) break;
      fan.publish(got);
      hasher.update(buf, got);
      p.done += static_cast<std::int64_t>(got);
      file_bytes += static_cast<std::int64_t>(got);
      const auto speed =
          static_cast<std::int64_t>(p.done / std::max(0.001, steady_seconds() - p.t0));
      update([&](JobRecord& j) {
        j.done_bytes = p.done;
        j.speed_bps = speed;
      });
      save(false);
      if (e.chunk_hook) e.chunk_hook(*this, it.rel, file_bytes);
      if (got < io) break;  // end of file
    }
    fan.finish();
  } catch (...) {
    fan.abort();
    throw;
  }
  for (std::size_t j = 0; j < fds.size(); ++j)
    if (!fds[j].close()) throw_sys(errno, tmps[j]);

  for (std::size_t j = 0; j < todo.size(); ++j) {
    const std::string& want = wanted[todo[j]];
    const std::string final_path = free_name(want);
    if (final_path != want) renamed.emplace_back(want, final_path);
    _link_or_rename(tmps[j], final_path, files);
    _tmps.erase(tmps[j]);
    p.saved[{it.src, want}] = final_path;
    p.fresh.insert(final_path);
    p.to_sync.insert(dir_name(final_path));
  }
  p.checks[it.src] = hasher.hex_digest();
}

void CopyJob::record_item(Pass& p, const PlanItem& it, const std::vector<std::string>& dests) {
  const std::size_t n_dest = dest_dirs.size();
  const std::optional<std::string>& digest = p.checks[it.src];
  for (std::size_t k = 0; k < n_dest; ++k) {
    const auto& drive = dest_drives[k];
    _copied.push_back(CopiedFile{it.src, dests[k], it.size, digest, it.mtime,
                                 drive ? drive->id : std::string(),
                                 drive ? rel_path(dests[k], *drive) : std::string()});
  }
}

void CopyJob::make_durable(Pass& p) {
  for (const auto& dir : p.made) p.to_sync.insert(dir_name(dir));
  for (const auto& dir : p.to_sync) sync_dir(*e.files, dir);
  e.db.add_copied(id, _copied);
  _copied.clear();
}

void CopyJob::verify(Pass& p) {
  const std::size_t n_dest = dest_dirs.size();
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
    for (const auto& it : p.items)
      paths[k].push_back(p.saved.at({it.src, join_path(dest_dirs[k], it.rel)}));
  Verifiers readers(*e.files, paths, p.io, &p.fresh);
  Buffer src_buf;
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    const PlanItem& it = p.items[i];
    if (cancel) throw Cancelled{};
    std::string want;
    if (const auto& c = p.checks[it.src]) {
      want = *c;
    } else {
      // No copy of it was written by this job: the source is read now.
      if (!src_buf) src_buf = make_buffer(p.io);
      want = hash_with(*e.files, it.src, src_buf.get(), p.io, &cancel, /*uncached=*/false);
    }
    for (std::size_t k = 0; k < n_dest; ++k) {
      if (readers.get(k, i) != want)
        throw std::runtime_error("VERIFY FAILED: " + paths[k][i] + " does not match the source.");
    }
    checked += it.size;
    const auto speed = static_cast<std::int64_t>(checked / std::max(0.001, steady_seconds() - t1));
    update([&](JobRecord& j) {
      j.done_files = static_cast<std::int64_t>(i + 1);
      j.done_bytes = checked;
      j.current_file = it.rel;
      j.speed_bps = speed;
    });
    save(false);
  }
  p.verified = true;
  update([&](JobRecord& j) { j.verified = true; });
  e.db.verify_copy_items(id);
}

void CopyJob::finish(Pass& p) {
  const std::vector<PlanItem>& items = p.items;
  const std::int64_t total = p.total;
  if (!renamed.empty()) {
    update([&](JobRecord& j) {
      j.error = std::to_string(renamed.size()) +
                " file(s) with the same name but different content were already there. Nothing "
                "was replaced: the new copies were saved as \"\xE2\x80\xA6 (2)\", e.g. " +
                std::string(base_name(renamed.front().second));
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
      const std::string& path = p.saved.at({it.src, join_path(dest_dirs.front(), it.rel)});
      thumbs->queue_file(path, std::string(base_name(path)), it.size, 1);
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
  if (p.verified) message += " (verified)";
  std::optional<std::string> first_drive;
  if (!dest_drives.empty() && dest_drives.front()) first_drive = dest_drives.front()->id;
  e.db.event("job_done", message, first_drive, total, static_cast<std::int64_t>(items.size()),
             e.ctx.machine_name());
}

}  // namespace orrery
