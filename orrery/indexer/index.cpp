// index_drive: the walk runs on a thread of its own and hands files over in batches, so that on
// two cores the walk overlaps the loading of the known map and the catalogue writes. Every
// decision (compare, write, commit, progress, stop, removal) stays on the caller's thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/drives/drives.h"
#include "orrery/indexer/indexer.h"
#include "orrery/indexer/walk.h"
#include "orrery/platform/native.h"
#include "orrery/util/text.h"
#include "orrery/util/thread_annotations.h"

namespace orrery {

namespace detail {
namespace {
std::function<void(const std::string&)>& folder_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}
}  // namespace

void set_index_folder_hook(std::function<void(const std::string& folder)> hook) {
  folder_hook() = std::move(hook);
}
}  // namespace detail

namespace {

constexpr auto kCommitEvery = std::chrono::seconds(2);
// Changed files wait in memory for their write unit: a commit flushes the catalogue to disk, so
// it pays to write many rows in one (a few megabytes of paths at most).
constexpr std::size_t kWriteFiles = 65536;
constexpr double kMtimeTolerance = 1.0;
// A batch is a few hundred kilobytes; the queue holds about half a million files, enough for
// the walk to run on while a million-row known map loads, and a bound on the memory it takes.
constexpr std::size_t kBatchFiles = 2048;
constexpr std::size_t kQueueBatches = 256;

bool permission_error(int err) {
  return err == EACCES || err == EPERM;
}

// What a folder answers when the volume under it went away (unplugged, unmounted, failing).
bool volume_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EIO:
    case ENXIO:
    case ENODEV:
    case ESTALE:
    case ENOTCONN:
      return true;
    default:
      return false;
  }
}

std::uint64_t path_hash(std::string_view p) {
  return XXH3_64bits(p.data(), p.size());
}

// relative_to_mount without a copy: `mount` has no trailing "/".
std::string_view relative_view(std::string_view path, std::string_view mount) {
  if (path.size() <= mount.size()) return {};
  std::size_t start = mount.size();
  while (start < path.size() && path[start] == '/') ++start;
  return path.substr(start);
}

// True when `path` is the top folder of a mounted file system.
bool is_mount_root(const std::string& path) {
#ifdef STATX_ATTR_MOUNT_ROOT
  // Exact, bind mounts of the same file system included.
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
  // Elsewhere: a mount point lies on another device than its parent.
  struct stat self, parent;
  if (::stat(path.c_str(), &self) != 0 || ::stat((path + "/..").c_str(), &parent) != 0)
    return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Whether the drive is still there. An unplugged drive must not look like a drive whose files
// were all deleted: its mount point vanishes, or stays behind as an empty folder of the disk
// below, and either way its folders stop listing. Once lost, always lost.
class VolumeWatch {
 public:
  VolumeWatch(const DriveRecord& drive, std::string mount_path) : path_(std::move(mount_path)) {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      lost_ = true;
      return;
    }
    dev_ = st.st_dev;
    // A record that came from a mounted volume (it has a file system) must find one there;
    // plain folders standing in for drives have none.
    if (drive.kind != "internal" && !drive.filesystem.empty() && path_ != "/" &&
        !is_mount_root(path_))
      lost_ = true;
  }

  // False when the mount point is gone or is another device than at the start.
  bool check() {
    if (lost_) return false;
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != dev_) lost_ = true;
    return !lost_;
  }
  bool lost() const { return lost_; }

 private:
  const std::string path_;
  dev_t dev_ = 0;
  std::atomic<bool> lost_{false};
};

// The known map: every present row of the drive, in the query's order, with a flag for "seen in
// this walk". Paths live in one buffer and an open-addressed table of indexes finds them, so a
// million rows cost a few allocations instead of a million.
class KnownFiles {
 public:
  struct Entry {
    std::size_t off;
    std::uint32_t len;
    bool has_mtime;
    bool seen;
    std::int64_t size;
    double mtime;
    std::uint64_t hash;
  };

  void load(DB& db, std::string_view drive_id) {
    db.each_known_file(
        drive_id, [this](std::string_view path, std::int64_t size, std::optional<double> m) {
          entries_.push_back(Entry{bytes_.size(), static_cast<std::uint32_t>(path.size()),
                                   m.has_value(), false, size, m.value_or(0.0), path_hash(path)});
          bytes_.append(path);
        });
    std::size_t cap = 16;
    while (cap < entries_.size() * 2) cap <<= 1;
    mask_ = cap - 1;
    slots_.assign(cap, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t s = entries_[i].hash & mask_;
      while (slots_[s]) s = (s + 1) & mask_;
      slots_[s] = static_cast<std::uint32_t>(i + 1);
    }
  }

  Entry* find(std::string_view path, std::uint64_t hash) {
    for (std::size_t s = hash & mask_; slots_[s]; s = (s + 1) & mask_) {
      Entry& e = entries_[slots_[s] - 1];
      if (e.hash == hash && e.len == path.size() &&
          std::memcmp(bytes_.data() + e.off, path.data(), path.size()) == 0)
        return &e;
    }
    return nullptr;
  }

  std::string_view path(const Entry& e) const { return {bytes_.data() + e.off, e.len}; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // entry index + 1; 0 is free
  std::size_t mask_ = 0;
};

// Files handed from the walk to the index, drive-relative, their paths in one buffer.
struct Batch {
  struct Item {
    std::size_t off;
    std::uint32_t len;
    std::uint64_t hash;
    std::int64_t size;
    double mtime;
  };
  std::string bytes;
  std::vector<Item> items;
  std::exception_ptr error;  // the walk ended with this; it follows the items

  void add(std::string_view rel, std::int64_t size, double mtime) {
    items.push_back(
        Item{bytes.size(), static_cast<std::uint32_t>(rel.size()), path_hash(rel), size, mtime});
    bytes.append(rel);
  }
  std::string_view path(const Item& it) const { return {bytes.data() + it.off, it.len}; }
};

// A bounded queue from the walking thread to the index; batches are recycled, keeping their
// buffers' capacity.
class BatchQueue {
 public:
  // Blocks while the queue is full; false (the batch dropped) once the index stopped reading.
  bool push(std::unique_ptr<Batch> b) {
    MutexLock l(mu_);
    while (full_.size() >= kQueueBatches && !cancelled_) not_full_.wait(l);
    if (cancelled_) return false;
    full_.push_back(std::move(b));
    not_empty_.notify_one();
    return true;
  }
  // The next batch; null once the walk is over and everything was taken.
  std::unique_ptr<Batch> pop() {
    MutexLock l(mu_);
    while (full_.empty() && !closed_) not_empty_.wait(l);
    return take_front();
  }
  // The same, waiting at most until `deadline`: then null with `timed_out` set.
  std::unique_ptr<Batch> pop_until(std::chrono::steady_clock::time_point deadline,
                                   bool& timed_out) {
    MutexLock l(mu_);
    while (full_.empty() && !closed_)
      if (!not_empty_.wait_until(l, deadline)) break;
    timed_out = full_.empty() && !closed_;
    return take_front();
  }
  void close() {
    MutexLock l(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }
  void cancel() {
    MutexLock l(mu_);
    cancelled_ = true;
    stop_.store(true, std::memory_order_relaxed);
    not_full_.notify_all();
  }
  bool cancelled() const { return stop_.load(std::memory_order_relaxed); }

  std::unique_ptr<Batch> spare() {
    MutexLock l(mu_);
    if (free_.empty()) return std::make_unique<Batch>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void recycle(std::unique_ptr<Batch> b) {
    b->bytes.clear();
    b->items.clear();
    b->error = nullptr;
    MutexLock l(mu_);
    free_.push_back(std::move(b));
  }

 private:
  std::unique_ptr<Batch> take_front() REQUIRES(mu_) {
    if (full_.empty()) return nullptr;
    auto b = std::move(full_.front());
    full_.pop_front();
    not_full_.notify_one();
    return b;
  }

  Mutex mu_;
  CondVar not_full_, not_empty_;
  std::deque<std::unique_ptr<Batch>> full_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Batch>> free_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::atomic<bool> stop_{false};  // cancelled_, readable without the lock
};

// The walking thread: every root in order, files into batches. A root that refuses to be listed
// ends the walk with its error, after the files of the roots before it.
void produce(const std::vector<std::string>& roots, const std::string& mount,
             const SkipRules& rules, VolumeWatch& volume, BatchQueue& queue,
             std::vector<std::string>& blocked) {
  auto batch = queue.spare();
  bool open = true;
  auto flush = [&] {
    if (batch->items.empty() && !batch->error) return;
    open = queue.push(std::move(batch));
    batch = queue.spare();
  };
  try {
    const auto hook = detail::folder_hook();
    WalkEntry entry;
    for (const std::string& root : roots) {
      if (!open || queue.cancelled() || volume.lost()) break;
      struct stat st;
      if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      WalkCore core(root, rules, true, &blocked);
      core.on_folder = hook;
      core.on_error = [&](const std::string&, int err) {
        // A folder that was listed a moment ago and is gone now: if the volume went with it,
        // nothing further can be seen.
        if (volume_error(err) && !volume.check()) core.stop();
      };
      if (int err = core.open_root()) {
        if (permission_error(err)) throw AccessBlocked(root);
        if (volume_error(err) && !volume.check()) break;
        throw std::system_error(err, std::generic_category(), root);
      }
      while (core.next(entry)) {
        if (queue.cancelled()) return;
        batch->add(relative_view(entry.path, mount), entry.size, entry.mtime);
        if (batch->items.size() >= kBatchFiles) {
          flush();
          if (!open) return;
        }
      }
    }
    volume.check();
  } catch (...) {
    batch->error = std::current_exception();
  }
  if (open) flush();
}

// The files the index found new or changed, written to the catalogue in one write unit when
// flushed. No callback of the caller runs inside the unit, and the unit never waits for the walk.
class PendingWrites {
 public:
  PendingWrites(DB& db, std::string_view drive_id) : db_(db), drive_id_(drive_id) {}

  void add(std::string_view rel, std::int64_t size, double mtime) {
    items_.push_back(Item{bytes_.size(), rel.size(), size, mtime});
    bytes_.append(rel);
  }
  std::size_t size() const { return items_.size(); }

  void flush() {
    if (items_.empty()) return;
    {
      auto tx = db_.write();
      for (const Item& it : items_) {
        db_.put_file(drive_id_, std::string_view(bytes_).substr(it.off, it.len), it.size, it.mtime);
        if (tx.others_waiting()) tx.checkpoint();
      }
    }
    items_.clear();
    bytes_.clear();
  }

 private:
  struct Item {
    std::size_t off, len;
    std::int64_t size;
    double mtime;
  };
  DB& db_;
  const std::string_view drive_id_;
  std::string bytes_;
  std::vector<Item> items_;
};

// Stops the walking thread and waits for it, however the index ends.
struct WalkerGuard {
  BatchQueue& queue;
  std::thread& thread;
  ~WalkerGuard() {
    queue.cancel();
    if (thread.joinable()) thread.join();
  }
};

bool starts_with_dir(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path[dir.size()] == '/' && path.starts_with(dir);
}

}  // namespace

IndexResult index_drive(DB& db, const DriveRecord& drive, const Settings& settings,
                        const std::optional<std::vector<std::string>>& roots,
                        const ProgressFn& progress, const StopFn& stop,
                        const RemovedFn& on_removed) {
  const std::string mount = rstrip_char(drive.mount_point, '/');
  const std::string mount_path = mount.empty() ? "/" : mount;
  const std::vector<std::string> root_list = roots ? *roots : std::vector<std::string>{mount_path};
  auto last_commit = std::chrono::steady_clock::now();

  VolumeWatch volume(drive, mount_path);
  const SkipRules rules(settings);
  BatchQueue queue;
  std::vector<std::string> blocked;  // the walker's until it has ended
  std::thread walker([&] {
    set_thread_name("index-walk");
    try {
      produce(root_list, mount, rules, volume, queue, blocked);
    } catch (...) {
      // Only the queue's own failures land here; the index then sees an early end.
    }
    queue.close();
  });
  WalkerGuard guard{queue, walker};

  KnownFiles known;
  known.load(db, drive.id);

  IndexResult r;
  PendingWrites writes(db, drive.id);
  auto commit = [&] {
    writes.flush();
    last_commit = std::chrono::steady_clock::now();
    if (progress) progress(r.total);
  };
  while (true) {
    // Written files reach the catalogue within kCommitEvery even while the walk is slow.
    bool timed_out = false;
    auto batch =
        writes.size() ? queue.pop_until(last_commit + kCommitEvery, timed_out) : queue.pop();
    if (timed_out) {
      commit();
      continue;
    }
    if (!batch) break;
    for (const Batch::Item& it : batch->items) {
      if (stop && stop()) {
        writes.flush();
        r.removed = 0;
        return r;
      }
      const std::string_view rel = batch->path(it);
      ++r.total;
      KnownFiles::Entry* e = known.find(rel, it.hash);
      if (e) e->seen = true;
      if (!e || e->size != it.size ||
          std::fabs((e->has_mtime ? e->mtime : 0.0) - it.mtime) > kMtimeTolerance) {
        writes.add(rel, it.size, it.mtime);
        ++r.changed;
      }
      if (std::chrono::steady_clock::now() - last_commit > kCommitEvery) commit();
    }
    if (batch->error) {
      writes.flush();
      std::rethrow_exception(batch->error);
    }
    queue.recycle(std::move(batch));
    if (writes.size() >= kWriteFiles) commit();
  }
  writes.flush();
  walker.join();

  // Removal pass, unless the drive went away under the walk: then the files it could not reach
  // are not gone, only out of sight.
  if (volume.check()) {
    std::vector<std::string> root_forms, blocked_forms;
    for (const std::string& root : root_list)
      root_forms.push_back(relative_to_mount(root, drive.mount_point));
    bool top_blocked = false;
    for (const std::string& b : blocked) {
      blocked_forms.push_back(relative_to_mount(rstrip_char(b, '/'), drive.mount_point) + "/");
      if (blocked_forms.back() == "/") top_blocked = true;
    }
    std::vector<const KnownFiles::Entry*> unseen;
    for (const KnownFiles::Entry& e : known.entries()) {
      if (e.seen || top_blocked) continue;
      const std::string_view path = known.path(e);
      bool under_blocked = false;
      for (const std::string& b : blocked_forms)
        if (path.starts_with(b)) under_blocked = true;
      if (under_blocked) continue;
      bool under_root = false;
      for (const std::string& f : root_forms)
        if (f.empty() || path == f || starts_with_dir(path, f)) under_root = true;
      if (!under_root) continue;
      unseen.push_back(&e);
    }
    // Recorded as gone in one unit; the caller hears of them once it is committed.
    std::vector<const KnownFiles::Entry*> gone;
    if (!unseen.empty()) {
      auto tx = db.write();
      for (const KnownFiles::Entry* e : unseen) {
        if (db.remove_file(drive.id, known.path(*e))) gone.push_back(e);
        if (tx.others_waiting()) tx.checkpoint();
      }
    }
    r.removed = static_cast<std::int64_t>(gone.size());
    if (on_removed)
      for (const KnownFiles::Entry* e : gone) on_removed(std::string(known.path(*e)), e->size);
  }

  if (!blocked.empty()) {
    if (r.total == 0) throw AccessBlocked(blocked.front());
    throw _Partial(r, static_cast<std::int64_t>(blocked.size()));
  }
  return r;
}

}  // namespace orrery
