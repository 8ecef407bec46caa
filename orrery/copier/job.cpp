// One copy job: plan, space test, the copy pass (one reading of every source, one writer thread
// per destination, batches made durable on a thread of their own and read back by one reader
// per destination while later ones are copied), the verification's tail, records and events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "orrery/config/config.h"
#include "orrery/copier/copier.h"
#include "orrery/copier/copy_io.h"
#include "orrery/copier/dest_tree.h"
#include "orrery/copier/fan_out.h"
#include "orrery/db/db.h"
#include "orrery/drives/drives.h"
#include "orrery/indexer/indexer.h"
#include "orrery/mhl/mhl.h"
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
using copier::DestTree;
using copier::DirCache;
using copier::FanOut;
using copier::hash_at;
using copier::hash_with;
using copier::make_buffer;
using copier::split_rel;
using copier::throw_sys;

using copier::kIoPiece;
using copier::Via;

constexpr std::size_t kMiB = 1024 * 1024;
// Files up to this size are written by the job's thread itself (far below any read size).
constexpr std::size_t kSmallFile = 64 * 1024;
// How far ahead of its reads a larger source is asked for, so that the device always has reads
// queued while the destinations' writes and read-backs share it.
constexpr std::int64_t kReadAhead = 32 * 1024 * 1024;
static_assert(kSmallFile < kIoPiece, "a small file read whole must fit one slot of the ring");

std::vector<std::string> resolve_all(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(real_path(p));
  return out;
}

// Flushes each destination's batch (files or folders), a file system at a time: everything on
// one file system (the folders of one drive) shares its flush, which covers it all, and
// different drives flush on threads of their own, so that drives that flush slowly wait side by
// side. Throws the first failure in destination order, naming the file or folder concerned (or
// the destination, for its file system as a whole).
void flush_side_by_side(FileOps& files, const std::vector<std::vector<int>>& fds,
                        const std::vector<std::vector<std::string>>& names,
                        const std::vector<std::string>& roots) {
  struct Group {
    std::optional<dev_t> dev;  // none: unknown, and flushed on its own
    std::vector<int> fds;
    std::vector<std::pair<std::size_t, std::size_t>> whose;  // destination, index in its batch
    int err = 0;
    std::size_t bad = 0;  // index in `fds`, or its size for the file system as a whole
  };
  std::vector<Group> groups;
  for (std::size_t k = 0; k < fds.size(); ++k) {
    for (std::size_t j = 0; j < fds[k].size(); ++j) {
      struct stat st {};
      std::optional<dev_t> dev;
      if (::fstat(fds[k][j], &st) == 0) dev = st.st_dev;
      Group* g = nullptr;
      for (auto& other : groups)
        if (dev && other.dev == dev) g = &other;
      if (!g) g = &groups.emplace_back(Group{dev, {}, {}});
      g->fds.push_back(fds[k][j]);
      g->whose.emplace_back(k, j);
    }
  }
  auto flush_one = [&files](Group& g) {
    g.bad = g.fds.size();
    if (files.flush_batch(g.fds.data(), g.fds.size(), &g.bad) != 0) g.err = errno;
  };
  if (groups.size() <= 1) {
    for (auto& g : groups) flush_one(g);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(groups.size());
    std::size_t i = 0;
    try {
      for (; i < groups.size(); ++i) threads.emplace_back(flush_one, std::ref(groups[i]));
    } catch (const std::system_error&) {
      // No thread to be had (threads started are still joined below): the rest flush here.
    }
    for (; i < groups.size(); ++i) flush_one(groups[i]);
    for (auto& t : threads) t.join();
  }
  std::vector<int> errs(fds.size(), 0);
  std::vector<std::string> where(fds.size());
  for (const auto& g : groups) {
    if (!g.err) continue;
    if (g.bad < g.whose.size()) {
      const auto [k, j] = g.whose[g.bad];
      if (errs[k]) continue;
      errs[k] = g.err;
      where[k] = j < names[k].size() ? names[k][j] : roots[k];
    } else {
      // The file system as a whole: every destination on it shares the failure.
      for (const auto& [k, j] : g.whose) {
        if (errs[k]) continue;
        errs[k] = g.err;
        where[k] = roots[k];
      }
    }
  }
  for (std::size_t k = 0; k < fds.size(); ++k)
    if (errs[k]) throw_sys(errs[k], where[k]);
}

// Reads every destination's copies on a thread of its own, in plan order, as their items are
// handed over (a batch at a time, once durable and named, while later batches are copied), and
// keeps their digests for the job thread, which compares them in order once the copying is over.
class Verifiers {
 public:
  // One copy of an item below each destination, and whether this job wrote it (its pages left
  // the cache right after its flush; any other copy's are dropped before it is read).
  struct Item {
    std::vector<std::string> rels;
    std::vector<bool> written;
  };

  Verifiers(FileOps& files, const std::vector<std::unique_ptr<DestTree>>& trees, std::size_t items,
            std::size_t chunk, const std::atomic<bool>& cancel)
      : files_(files),
        trees_(trees),
        cancel_(cancel),
        count_(items),
        items_(items),
        results_(trees.size(), std::vector<Result>(items)) {
    try {
      for (std::size_t d = 0; d < trees_.size(); ++d)
        threads_.emplace_back([this, d, chunk] { loop(d, chunk); });
    } catch (...) {
      shut_down();
      throw;
    }
  }
  ~Verifiers() { shut_down(); }
  Verifiers(const Verifiers&) = delete;
  Verifiers& operator=(const Verifiers&) = delete;

  // Hands over the next item in plan order (`i` is its position).
  void add(std::size_t i, Item item) EXCLUDES(mu_) {
    {
      MutexLock g(mu_);
      if (i == 0) started_ = steady_seconds();
      items_[i] = std::move(item);
      added_ = i + 1;
    }
    cv_.notify_all();
  }

  // When the first item was handed over (steady seconds).
  double started() EXCLUDES(mu_) {
    MutexLock g(mu_);
    return started_;
  }

  // Destination d's digest of item i; rethrows the failure to read it (Cancelled when the job
  // was cancelled before it was read).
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

  void shut_down() EXCLUDES(mu_) {
    {
      // Under the lock, so that a reader about to wait cannot miss it.
      MutexLock g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // Destination d's results from i on are this failure (mu_ held).
  void fail_from(std::size_t d, std::size_t i, const std::exception_ptr& error) REQUIRES(mu_) {
    for (std::size_t j = i; j < results_[d].size(); ++j)
      results_[d][j].ready = true, results_[d][j].error = error;
  }

  void loop(std::size_t d, std::size_t chunk) EXCLUDES(mu_) {
    Buffer buf;
    try {
      buf = make_buffer(chunk);
    } catch (...) {
      MutexLock g(mu_);
      fail_from(d, 0, std::current_exception());
      cv_.notify_all();
      return;
    }
    // Every copy is found again from the destination folder down, one folder at a time.
    DirCache dirs(*trees_[d]);
    for (std::size_t i = 0; i < count_; ++i) {
      std::string rel;
      bool written = false;
      {
        MutexLock lk(mu_);
        while (!stop_ && added_ <= i && !cancel_) cv_.wait(lk);
        if (stop_) return;
        if (cancel_) {
          // Nothing more is read; the job thread meets the cancellation at its next item.
          fail_from(d, i, std::make_exception_ptr(Cancelled{}));
          cv_.notify_all();
          return;
        }
        rel = items_[i].rels[d];
        written = items_[i].written[d];
      }
      Result r;
      r.ready = true;
      try {
        const auto [rel_dir, name] = split_rel(rel);
        r.digest = hash_at(files_, dirs.get(rel_dir), name, trees_[d]->path(rel), buf.get(), chunk,
                           &stop_, written ? Via::kDeviceDropped : Via::kDevice);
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
        if (failed) fail_from(d, i + 1, results_[d][i].error);
      }
      cv_.notify_all();
      if (failed) return;
    }
  }

  FileOps& files_;
  const std::vector<std::unique_ptr<DestTree>>& trees_;
  const std::atomic<bool>& cancel_;
  const std::size_t count_;        // items in the plan
  std::atomic<bool> stop_{false};  // the job is ending: a read under way stops too
  Mutex mu_;
  CondVar cv_;
  std::size_t added_ GUARDED_BY(mu_) = 0;
  double started_ GUARDED_BY(mu_) = 0;
  std::vector<Item> items_ GUARDED_BY(mu_);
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

// A copy written whole under its temporary name, waiting with the rest of its batch to be made
// durable and named.
struct PendingFile {
  std::size_t k = 0;    // destination
  std::string rel_dir;  // its folder below the destination
  std::string tmp;      // names in that folder
  std::string want;
  std::string src;  // with the wanted path: its key in `saved`
  std::string want_path;
  OpsFd fd;
};

// Files are made durable, named and recorded a batch at a time: one flush of the batch, then
// its names, then one flush of the folders that received them, then its rows.
struct Batch {
  std::vector<PendingFile> files;
  std::vector<std::size_t> items;  // plan positions, in order, recorded when the batch is
  // Per item, the copy already found in each destination ("" where the batch writes one).
  std::vector<std::vector<std::string>> found;
  std::int64_t bytes = 0;
  std::set<std::string> wanted;                        // wanted paths of the files
  std::set<std::pair<std::size_t, std::string>> dirs;  // folders whose entries changed
};

// The batch being made durable and named on a thread of its own while the next one is copied.
struct CopyJob::InFlight {
  Batch batch;
  std::vector<std::pair<std::size_t, std::string>> made_above;
  // What the commit did, kept apart from the job thread's state while it runs, and merged by
  // the job thread when it waits for it.
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> saved;
  std::vector<std::string> named_tmps;  // temporary names that are names no more
  std::vector<std::pair<std::string, std::string>> renamed;
  // Handed the batch's items once they are durable and named; the plan does not change.
  Verifiers* verifier = nullptr;
  const std::vector<PlanItem>* plan = nullptr;
  std::exception_ptr error;
  std::thread thread;
  ~InFlight() {
    if (thread.joinable()) thread.join();
  }
};

struct CopyJob::Pass {
  std::size_t chunk = 0;  // the setting, in bytes
  std::size_t io = 0;     // bytes per read, and per slot of the ring
  std::vector<PlanItem> items;
  std::int64_t total = 0;
  std::vector<DestIdentity> ids;  // each destination folder as the job found it
  std::vector<DirCache> dirs;     // the job thread's folder of each destination
  // Folders made above and at the destination folders, whose parents' entries must reach the
  // device with the first batch.
  std::vector<std::pair<std::size_t, std::string>> made_above;
  double t0 = 0;  // steady seconds at the start of the copy pass
  std::unordered_map<std::string, std::optional<std::string>> checks;
  std::map<std::pair<std::string, std::string>, std::string> saved;
  std::int64_t done = 0;
  std::optional<FanOut> fan;  // made for the first file that needs writing
  std::size_t current = 0;    // the item being copied
  // One past the larger item last asked for ahead: one at a time, so a run of small files
  // does not send the read-ahead further and further on.
  std::size_t hinted = 0;
  Buffer small;  // a small file, read whole (job thread)
  // The readers of the copies (when they are verified), handed each batch as soon as it is
  // durable and named, so that they read back earlier batches while later ones are copied.
  std::unique_ptr<Verifiers> verifier;
  Batch batch;
  // The committing thread's folders (one commit runs at a time), and the batch before the open
  // one, committing on that thread; declared in this order so that it is joined first.
  std::vector<DirCache> commit_dirs;
  std::unique_ptr<InFlight> inflight;
  bool committing = false;  // a batch's commit failed half-way: it is not tried again
  bool verified = false;
  std::vector<std::string> digests;  // each item's verified digest, once verified
  std::string mhl_note;              // the hash lists that could not be written
};

namespace {

// `path` below the folder `root`, relative.
std::string below(const std::string& root, const std::string& path) {
  return path.substr(root == "/" ? 1 : root.size() + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CopyJob::CopyJob(CopyEngine& e, const std::vector<std::string>& sources_in,
                 const std::vector<std::string>& dest_dirs_in, std::string title, std::string mode,
                 bool contents_only, std::optional<Snapshot> snapshot)
    : e(e),
      id("job-" + random_hex(12)),
      sources(resolve_all(sources_in)),
      dest_dirs(unique_folders(dest_dirs_in)),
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

CopyJob::~CopyJob() = default;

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
    _tmps.erase(p);
    if (p.size() < suffix.size() || p.compare(p.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // Found again from its destination down, never through a link.
    for (const auto& tree : trees_) {
      if (!tree || p.rfind(tree->root() + "/", 0) != 0) continue;
      const auto [rel_dir, name] = split_rel(below(tree->root(), p));
      try {
        const OpsFd dir = tree->open_dir(rel_dir, nullptr);
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
          (void)e.files->unlink(dir.get(), name.c_str());
      } catch (const std::exception& ex) {
        e.ctx.log("copy " + id + ": could not remove " + p + ": " + ex.what());
      }
      break;
    }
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
  if (e.cfg->flag("verify_copies", true)) {
    p.verifier = std::make_unique<Verifiers>(*e.files, trees_, p.items.size(), p.chunk, cancel);
  }
  try {
    for (std::size_t i = 0; i < p.items.size(); ++i) copy_item(p, i);
  } catch (...) {
    // The files of the open batch are whole: they keep their place (a cancelled job keeps the
    // files it finished), unless their own commit is what failed.
    p.fan.reset();
    try {
      wait_commit(p);
    } catch (...) {
    }
    if (!p.committing) {
      try {
        commit_batch(p);
        wait_commit(p);
      } catch (...) {
      }
    }
    throw;
  }
  p.fan.reset();
  make_durable(p);
  if (p.verifier) verify(p);
  if (p.verified && e.cfg->flag("write_mhl", false)) write_histories(p);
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

  for (std::size_t k = 0; k < dest_dirs.size(); ++k) {
    const std::string& d = dest_dirs[k];
    std::vector<std::string> made;
    trees_.push_back(std::make_unique<DestTree>(*e.files, d, &made));
    for (const auto& m : made) p.made_above.emplace_back(k, dir_name(m));
    const auto space = disk_space(d);
    if (!space) throw_sys(errno, d);
    if (space->free < p.total)
      throw std::runtime_error("Not enough space on " + d + ": needs " +
                               gb_text(static_cast<double>(p.total)) + ", has " +
                               gb_text(static_cast<double>(space->free)) + " free.");
    p.ids.push_back(identity_of(d));
    p.dirs.emplace_back(*trees_.back());
    p.commit_dirs.emplace_back(*trees_.back());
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
  p.current = i;
  update([&](JobRecord& j) { j.current_file = it.rel; });
  check_dests(p);
  std::vector<std::string> wanted;
  for (const auto& d : dest_dirs) wanted.push_back(join_path(d, it.rel));
  // The same name twice (two sources' files of one name): the first is named before the second
  // looks for its copy.
  for (const auto& w : wanted)
    if (p.batch.wanted.count(w) || (p.inflight && p.inflight->batch.wanted.count(w))) {
      commit_batch(p);
      wait_commit(p);
      break;
    }
  const auto [rel_dir, name] = split_rel(it.rel);
  std::vector<int> dirs;
  std::vector<std::size_t> todo;
  std::vector<std::string> known(dest_dirs.size());
  for (std::size_t k = 0; k < dest_dirs.size(); ++k) {
    std::vector<std::string> made;
    dirs.push_back(p.dirs[k].get(rel_dir, &made));
    for (const auto& m : made) p.batch.dirs.emplace(k, split_rel(m).first);
    if (auto found = existing_copy_at(dirs.back(), name, it.size, it.mtime)) {
      known[k] = join_path(dir_name(wanted[k]), *found);
      p.saved[{it.src, wanted[k]}] = known[k];
    } else {
      todo.push_back(k);
    }
  }

  if (todo.empty()) {
    p.checks[it.src] = std::nullopt;
    p.done += it.size;
  } else {
    write_copies(p, it, wanted, todo, dirs);
    for (std::size_t k : todo) p.batch.wanted.insert(wanted[k]);
  }
  p.batch.items.push_back(i);
  p.batch.found.push_back(std::move(known));
  update([&](JobRecord& j) { j.done_bytes = p.done; });

  auto limits = flush_batch_limits();
  if (e.batch_files) limits.files = e.batch_files;
  if (p.batch.files.size() >= limits.files || p.batch.bytes >= limits.bytes ||
      p.batch.items.size() >= limits.files)
    commit_batch(p);
  save(false);
}

void CopyJob::write_copies(Pass& p, const PlanItem& it, const std::vector<std::string>& wanted,
                           const std::vector<std::size_t>& todo, const std::vector<int>& dirs) {
  FileOps& files = *e.files;
  const std::size_t n_dest = dest_dirs.size();
  const std::size_t io = p.io;
  // Two chunks per destination: deep enough that a writer held up for a moment does not stop
  // the reader, small enough to stay a few chunks whatever the file size.
  if (!p.fan)
    p.fan.emplace(files, n_dest, std::max<std::size_t>(4, 2 * n_dest * (p.chunk / io)), io);
  const auto [rel_dir, name] = split_rel(it.rel);
  const std::string tmp = "." + name + "." + id + ".dbpart";
  std::vector<std::string> tmps;
  std::vector<OpsFd> fds;
  for (std::size_t k : todo) {
    tmps.push_back(tmp_path(wanted[k]));
    // Private while it is written; the source's permission bits come with its end.
    OpsFd fd(files, files.open(dirs[k], tmp.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw_sys(errno, tmps.back());
    _tmps.insert(tmps.back());
    fds.push_back(std::move(fd));
  }
  OpsFd src(files, files.open(AT_FDCWD, it.src.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!src) throw_sys(errno, it.src);
  struct stat src_st {};
  if (::fstat(src.get(), &src_st) != 0) throw_sys(errno, it.src);
  // The permission bits, not the bits that make a program run as its owner or group.
  const mode_t mode = src_st.st_mode & 0777;
  // Read around the cache where that is a mode of the descriptor; else let the cache read ahead.
  if (kUncachedIsAMode)
    read_uncached(src.get());
  else
    advise_sequential(src.get());
  std::vector<FanOut::Target> targets(n_dest);
  for (std::size_t j = 0; j < todo.size(); ++j)
    targets[todo[j]] = {fds[j].get(), tmps[j], it.mtime, mode};
  Xxh128 hasher;
  std::int64_t file_bytes = 0;
  FanOut& fan = *p.fan;
  // Reads from the source into `buf`, which holds `got` bytes, until it holds `cap` or the file
  // ends.
  auto fill = [&](char* buf, std::size_t got, std::size_t cap) {
    while (got < cap) {
      const ssize_t n = files.read(src.get(), buf + got, cap - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_sys(errno, it.src);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  };
  // The next stretch of a larger source is asked for ahead of its reads, half a stretch at a
  // time.
  std::int64_t asked = 0;
  auto ask_ahead = [&](std::int64_t at) {
    if (kUncachedIsAMode || it.size <= static_cast<std::int64_t>(kSmallFile) ||
        asked - at > kReadAhead / 2 || asked >= it.size)
      return;
    read_ahead(src.get(), asked, at + kReadAhead - asked);
    asked = at + kReadAhead;
  };
  ask_ahead(0);
  // And the start of the next larger source, so that the device has it queued when this one
  // ends. Only a hint: a source it cannot open now fails, if at all, when it is copied.
  if (!kUncachedIsAMode && p.hinted <= p.current + 1) {
    std::size_t j = p.current + 1;
    while (j < p.items.size() && p.items[j].size <= static_cast<std::int64_t>(kSmallFile)) ++j;
    if (j < p.items.size()) {
      const UniqueFd next(::open(p.items[j].src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      if (next) read_ahead(next.get(), 0, std::min(p.items[j].size, kReadAhead));
    }
    p.hinted = j + 1;
  }
  // `got` more bytes were read and handed to the destinations.
  auto advanced = [&](const char* buf, std::size_t got) {
    hasher.update(buf, got);
    p.done += static_cast<std::int64_t>(got);
    file_bytes += static_cast<std::int64_t>(got);
    ask_ahead(file_bytes);
    const auto speed = static_cast<std::int64_t>(p.done / std::max(0.001, steady_seconds() - p.t0));
    update([&](JobRecord& j) {
      j.done_bytes = p.done;
      j.speed_bps = speed;
    });
    save(false);
    if (e.chunk_hook) e.chunk_hook(*this, it.rel, file_bytes);
  };
  // A small file is read whole and written by this thread: waking the writers would cost more
  // than the writing. One that has grown past that since the plan goes on through the ring.
  std::size_t ahead = 0;  // bytes read into p.small, not yet handed out
  bool written = false;
  if (it.size <= static_cast<std::int64_t>(kSmallFile)) {
    if (cancel) throw Cancelled{};
    if (!p.small) p.small = make_buffer(kSmallFile + 1);
    ahead = fill(p.small.get(), 0, kSmallFile + 1);
    if (ahead <= kSmallFile) {
      fan.write_here(targets, p.small.get(), ahead);
      if (ahead) advanced(p.small.get(), ahead);
      written = true;
    }
  }
  if (!written) {
    fan.begin(targets);
    try {
      for (;;) {
        if (cancel) throw Cancelled{};
        char* buf = fan.acquire();
        std::size_t got = std::exchange(ahead, 0);
        if (got) std::memcpy(buf, p.small.get(), got);
        got = fill(buf, got, io);
        if (got == 0) break;
        fan.publish(got);
        advanced(buf, got);
        if (got < io) break;  // end of file
      }
      fan.finish();
    } catch (...) {
      fan.abort();
      throw;
    }
  }
  for (std::size_t j = 0; j < todo.size(); ++j)
    p.batch.files.push_back(
        PendingFile{todo[j], rel_dir, tmp, name, it.src, wanted[todo[j]], std::move(fds[j])});
  p.batch.bytes += file_bytes * static_cast<std::int64_t>(todo.size());
  p.checks[it.src] = hasher.hex_digest();
}

void CopyJob::commit_batch(Pass& p) {
  wait_commit(p);
  if (p.batch.files.empty() && p.batch.dirs.empty() && p.batch.items.empty() &&
      p.made_above.empty())
    return;
  auto f = std::make_unique<InFlight>();
  f->batch = std::exchange(p.batch, Batch{});
  f->made_above = std::exchange(p.made_above, {});
  f->verifier = p.verifier.get();
  f->plan = &p.items;
  InFlight& in = *f;
  p.inflight = std::move(f);
  // Flushes wait on the device: the next batch is read and written meanwhile. A thread that
  // cannot start is the batch's failure, met by the next wait like any other.
  try {
    in.thread = std::thread([this, &p, &in] {
      try {
        write_batch(p.commit_dirs, in);
      } catch (...) {
        in.error = std::current_exception();
      }
    });
  } catch (...) {
    in.error = std::current_exception();
  }
}

void CopyJob::write_batch(std::vector<DirCache>& dirs, InFlight& in) {
  Batch& b = in.batch;
  InFlight& out = in;
  FileOps& files = *e.files;
  const std::size_t n_dest = dest_dirs.size();
  if (!b.files.empty()) {
    // 1. The data, times and bits of every file on its device, one flush per destination.
    std::vector<std::vector<int>> fds(n_dest);
    std::vector<std::vector<std::string>> names(n_dest);
    for (const auto& f : b.files) {
      fds[f.k].push_back(f.fd.get());
      names[f.k].push_back(tmp_path(f.want_path));
    }
    flush_side_by_side(files, fds, names, dest_dirs);
    // The verification must read the device, not these pages (clean now).
    for (auto& f : b.files) {
      read_uncached(f.fd.get());
      if (!f.fd.close()) throw_sys(errno, tmp_path(f.want_path));
    }
    // 2. Their names.
    for (auto& f : b.files) {
      const std::string where = trees_[f.k]->path(f.rel_dir);
      const std::string given = e.give_name(files, dirs[f.k].get(f.rel_dir), f.tmp, f.want, where);
      const std::string final_path = join_path(where, given);
      if (given != f.want) out.renamed.emplace_back(f.want_path, final_path);
      out.named_tmps.push_back(tmp_path(f.want_path));
      out.saved.push_back({{f.src, f.want_path}, final_path});
      b.dirs.emplace(f.k, f.rel_dir);
    }
  }
  // 3. The folders that received names or new folders, one flush per destination.
  if (!b.dirs.empty() || !in.made_above.empty()) {
    std::vector<OpsFd> held;
    std::vector<std::vector<int>> fds(n_dest);
    std::vector<std::vector<std::string>> names(n_dest);
    auto add = [&](std::size_t k, OpsFd fd, const std::string& path) {
      fds[k].push_back(fd.get());
      names[k].push_back(path);
      held.push_back(std::move(fd));
    };
    for (const auto& [k, path] : in.made_above) {
      OpsFd fd(files, files.open(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
      if (!fd) throw_sys(errno, path);
      add(k, std::move(fd), path);
    }
    for (const auto& [k, rel] : b.dirs)
      add(k, trees_[k]->open_dir(rel, nullptr), trees_[k]->path(rel));
    try {
      flush_side_by_side(files, fds, names, dest_dirs);
    } catch (const std::system_error& ex) {
      // File systems that cannot flush a folder say so, and have nothing more to offer.
      const int err = ex.code().value();
      if (err != EINVAL && err != EROFS && err != ENOTSUP) throw;
      for (std::size_t k = 0; k < n_dest; ++k)
        for (std::size_t j = 0; j < fds[k].size(); ++j)
          if (files.flush(fds[k][j]) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
            throw_sys(errno, names[k][j]);
    }
  }
  // 4. Durable and named: their copies can be read back from the devices now.
  if (!in.verifier) return;
  std::map<std::pair<std::string, std::string>, std::string> named(out.saved.begin(),
                                                                   out.saved.end());
  for (std::size_t j = 0; j < b.items.size(); ++j) {
    const PlanItem& it = (*in.plan)[b.items[j]];
    Verifiers::Item v;
    for (std::size_t k = 0; k < n_dest; ++k) {
      const bool written = b.found[j][k].empty();
      const std::string& path =
          written ? named.at({it.src, join_path(dest_dirs[k], it.rel)}) : b.found[j][k];
      v.rels.push_back(below(dest_dirs[k], path));
      v.written.push_back(written);
    }
    in.verifier->add(b.items[j], std::move(v));
  }
}

void CopyJob::wait_commit(Pass& p) {
  if (!p.inflight) return;
  p.committing = true;
  InFlight& in = *p.inflight;
  if (in.thread.joinable()) in.thread.join();
  // What was named is named, whether or not the rest of the batch followed.
  InFlight& c = in;
  for (auto& [key, path] : c.saved) p.saved[key] = std::move(path);
  for (const auto& t : c.named_tmps) _tmps.erase(t);
  for (auto& r : c.renamed) renamed.push_back(std::move(r));
  if (in.error) {
    const std::exception_ptr error = in.error;
    p.inflight.reset();
    std::rethrow_exception(error);
  }
  // 4. Their rows, with the next save.
  for (std::size_t i : in.batch.items) {
    const PlanItem& it = p.items[i];
    std::vector<std::string> dests;
    for (const auto& d : dest_dirs) dests.push_back(p.saved.at({it.src, join_path(d, it.rel)}));
    record_item(p, it, dests);
    update([&](JobRecord& j) { j.done_files = static_cast<std::int64_t>(i + 1); });
  }
  p.inflight.reset();
  p.committing = false;
}

void CopyJob::record_item(Pass& p, const PlanItem& it, const std::vector<std::string>& dests) {
  const std::size_t n_dest = dest_dirs.size();
  const std::optional<std::string>& digest = p.checks[it.src];
  for (std::size_t k = 0; k < n_dest; ++k) {
    const auto& drive = dest_drives[k];
    _copied.push_back(CopiedFile{it.src, dests[k], it.size, digest, it.mtime,
                                 drive ? drive->id : std::string(),
                                 drive ? rel_path(dests[k], *drive) : std::string(),
                                 src_drive ? rel_path(it.src, *src_drive) : std::string()});
  }
}

void CopyJob::make_durable(Pass& p) {
  commit_batch(p);
  wait_commit(p);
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
  std::int64_t checked = 0;
  std::vector<std::vector<std::string>> paths(n_dest);
  for (std::size_t k = 0; k < n_dest; ++k)
    for (const auto& it : p.items)
      paths[k].push_back(p.saved.at({it.src, join_path(dest_dirs[k], it.rel)}));
  // Every item was handed to the readers as its batch was named: what is left to read is the
  // tail. The speed counts from the first batch named, when the reading began.
  Verifiers& readers = *p.verifier;
  const double t1 = readers.started();
  Buffer src_buf;
  std::vector<std::pair<std::string, std::string>> learned;  // digests of copies found there
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    const PlanItem& it = p.items[i];
    if (cancel) throw Cancelled{};
    std::string want;
    if (const auto& c = p.checks[it.src]) {
      want = *c;
    } else {
      // No copy of it was written by this job: the source is read now.
      if (!src_buf) src_buf = make_buffer(p.io);
      want = hash_with(*e.files, it.src, src_buf.get(), p.io, &cancel, Via::kCache);
      learned.emplace_back(it.src, want);
    }
    for (std::size_t k = 0; k < n_dest; ++k) {
      if (readers.get(k, i) != want)
        throw std::runtime_error("VERIFY FAILED: " + paths[k][i] + " does not match the source.");
    }
    p.digests.push_back(want);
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
  // A copy found already there was verified too: its row keeps the digest that proved it.
  auto tx = e.db.write();
  e.db.record_verified_digests(id, learned);
  e.db.verify_copy_items(id);
}

void CopyJob::write_histories(Pass& p) {
  const MhlCreator creator{wall_seconds(), e.ctx.machine_name(), ORRERY_APP_VERSION,
                           e.ctx.operator_name()};
  std::vector<std::string> failures;
  for (std::size_t k = 0; k < dest_dirs.size(); ++k) {
    try {
      std::vector<MhlFile> files;
      for (std::size_t i = 0; i < p.items.size(); ++i) {
        const PlanItem& it = p.items[i];
        const std::string& path = p.saved.at({it.src, join_path(dest_dirs[k], it.rel)});
        files.push_back(MhlFile{below(dest_dirs[k], path), it.size, it.mtime, p.digests.at(i)});
      }
      const std::string manifest = mhl_manifest(creator, files);
      // Found from the destination down like every other write of the job.
      std::vector<std::string> made;
      const OpsFd dir = trees_[k]->open_dir("ascmhl", &made);
      if (!made.empty() && e.files->flush(trees_[k]->fd()) != 0 && errno != EINVAL &&
          errno != EROFS && errno != ENOTSUP)
        throw_sys(errno, dest_dirs[k]);
      add_mhl_generation(*e.files, dir.get(), trees_[k]->path("ascmhl"),
                         std::string(base_name(dest_dirs[k])), creator.created, manifest);
    } catch (const std::exception& ex) {
      e.ctx.log("copy " + id + ": ASC MHL history in " + dest_dirs[k] + " failed: " + ex.what());
      failures.push_back(dest_dirs[k] + " (" + ex.what() + ")");
    }
  }
  if (failures.empty()) return;
  // The copies are verified and stay so; the note says which history is missing its generation.
  std::string note = "The ASC MHL history could not be written in ";
  for (std::size_t i = 0; i < failures.size(); ++i) note += (i ? ", " : "") + failures[i];
  p.mhl_note = note + ".";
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
  if (!p.mhl_note.empty())
    update([&](JobRecord& j) { j.error = j.error ? *j.error + " " + p.mhl_note : p.mhl_note; });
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
