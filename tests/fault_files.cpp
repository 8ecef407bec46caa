/*
 * Wraps another FileOps table and injects file-system faults for tests: a disk that fills after a
 * byte budget, failing reads, closes and flushes, short writes, periodic EINTR, and a simulated
 * power cut. Every call first consults shared state under mu_, passes the real work to
 * FileOpsWrapper, then records what became durable. track() snapshots each root's directory
 * listings, and flushes of folders and files update those listings and the saved file images.
 * keep() and open() save a file's old data before it is replaced or truncated. cut_power_after()
 * allows a set number of changing calls, after which all calls fail with EIO; power_cut() then
 * rebuilds every tracked root from the durable state and tracks it afresh.
 */
#include "tests/fault_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "orrery/util/fs.h"

namespace orrery::test {
namespace {

// Uses the errno current at the call, so callers must throw straight after the failing system
// call.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// pread from offset 0 leaves the descriptor's own file position untouched. Reading stops at the
// first zero-length read.
std::string read_all(int fd, const std::string& what) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) fail(what);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// The data of an open descriptor, whatever its access mode.
std::string content_of_fd(int fd) {
  // Opening through /proc gives a new read-only description, so even a write-only descriptor can
  // be read, and its offset is left alone.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd r(::open(proc.c_str(), O_RDONLY | O_CLOEXEC));
  if (!r) fail(proc);
  return read_all(r.get(), proc);
}

std::string content_of(const std::string& path) {
  // O_NOFOLLOW makes a symlink at path fail rather than read its target.
  UniqueFd r(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!r) fail(path);
  return read_all(r.get(), path);
}

// Any open that can write, create or truncate counts as a change, so O_RDONLY | O_TRUNC does too.
bool writes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC));
}

}  // namespace

// Matches test the path as path_at built it, not a resolved path.
FaultyFiles::Match FaultyFiles::any() {
  return [](const std::string&) { return true; };
}

FaultyFiles::Match FaultyFiles::containing(std::string part) {
  return [part = std::move(part)](const std::string& p) { return p.find(part) != p.npos; };
}

FaultyFiles::Match FaultyFiles::exactly(std::string path) {
  return [path = std::move(path)](const std::string& p) { return p == path; };
}

FaultyFiles::FaultyFiles(FileOps& target) : FileOpsWrapper(target) {}

// written_ counts bytes over all matching files together, and is reset here, so the budget starts
// at this call.
void FaultyFiles::disk_full_at(std::int64_t bytes, Match where) {
  std::lock_guard g(mu_);
  full_ = Rule{std::move(where), ENOSPC, bytes};
  written_ = 0;
}

// after is a per-descriptor budget of bytes read; once it is used up, every read on that
// descriptor fails with err.
void FaultyFiles::fail_reads(Match where, int err, std::int64_t after) {
  std::lock_guard g(mu_);
  reads_ = Rule{std::move(where), err, after};
}

void FaultyFiles::fail_close(Match where, int err) {
  std::lock_guard g(mu_);
  closes_ = Rule{std::move(where), err, 0};
}

void FaultyFiles::fail_flush(Match where, int err) {
  std::lock_guard g(mu_);
  flushes_ = Rule{std::move(where), err, 0};
}

// Caps every write on any descriptor; 0 leaves writes uncapped.
void FaultyFiles::short_writes(std::size_t bytes) {
  std::lock_guard g(mu_);
  short_ = bytes;
}

// One counter serves reads and writes alike: with n = 3, the third, sixth and later such calls
// fail with EINTR. n at or below 0 turns this off.
void FaultyFiles::interrupt_every(int n) {
  std::lock_guard g(mu_);
  every_ = n;
  calls_ = 0;
}

// Counts only successful flushes of descriptors opened through this wrapper.
int FaultyFiles::flushes(const Match& where) const {
  std::lock_guard g(mu_);
  return static_cast<int>(std::count_if(flushed_.begin(), flushed_.end(), where));
}

// ---------------------------------------------------------------------------------------------
// Bookkeeping

FaultyFiles::Key FaultyFiles::key_of(const struct stat& st, bool fresh) {
  // gen_ holds one generation per device and inode pair. A fresh object whose pair was seen before
  // gets the next generation, so saved state for an earlier file with that inode number no longer
  // applies to it.
  auto [it, inserted] = gen_.try_emplace({st.st_dev, st.st_ino}, 0);
  if (fresh && !inserted) ++it->second;  // an inode number given out again
  return {st.st_dev, st.st_ino, it->second};
}

FaultyFiles::Listing FaultyFiles::list(const std::string& dir) {
  Listing out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) fail(dir);
  // lstat keeps symlinks as links with their targets. Regular files keep Entry's default kind, and
  // other file types are left out.
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail(path);
    Entry entry;
    entry.key = key_of(st, false);
    if (S_ISDIR(st.st_mode)) {
      entry.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = 'l';
      entry.target = std::filesystem::read_symlink(path).string();
    } else if (!S_ISREG(st.st_mode)) {
      continue;
    }
    out.emplace(name, std::move(entry));
  }
  return out;
}

// The caller holds mu_. Walks depth first and records each folder's present listing as durable;
// links to folders are not followed, since list marks them 'l'.
void FaultyFiles::track_locked(const std::string& root) {
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    const std::string dir = stack.back();
    stack.pop_back();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) fail(dir);
    Listing entries = list(dir);
    for (const auto& [name, entry] : entries)
      if (entry.kind == 'd') stack.push_back(dir + "/" + name);
    durable_dirs_[key_of(st, false)] = std::move(entries);
  }
}

void FaultyFiles::track(const std::string& root) {
  std::lock_guard g(mu_);
  // The resolved path is what path_at and power_cut compare against later.
  const std::string real = real_path(root);
  track_locked(real);
  roots_.push_back(real);
}

void FaultyFiles::cut_power_after(int changes) {
  std::lock_guard g(mu_);
  // A negative count never reaches 0 in change(), so it means no limit.
  changes_left_ = changes;
}

std::string FaultyFiles::path_at(int dir, const char* name) {
  // Absolute names and names relative to the working directory are returned as they stand.
  if (dir == AT_FDCWD || name[0] == '/') return name;
  std::lock_guard g(mu_);
  auto it = open_.find(dir);
  // A descriptor not opened through this wrapper gives the parent "?". For a folder opened as
  // "/t/a", name "b" gives "/t/a/b".
  const std::string parent = it == open_.end() ? "?" : it->second.path;
  return parent + (parent.back() == '/' ? "" : "/") + name;
}

bool FaultyFiles::change() {
  std::lock_guard g(mu_);
  // off_ stays set once tripped, so every later call fails until power_cut. With
  // cut_power_after(2), two changes pass and the third fails with EIO.
  if (!off_ && changes_left_ == 0) off_ = true;
  if (off_) {
    errno = EIO;
    return false;
  }
  if (changes_left_ > 0) --changes_left_;
  return true;
}

void FaultyFiles::keep(int dir, const char* name) {
  // errno is saved so this bookkeeping does not disturb the caller's error state.
  const int saved = errno;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    const std::string path = path_at(dir, name);
    std::lock_guard g(mu_);
    const Key key = key_of(st, false);
    // Only the first image is kept, because it holds the data that was last durable.
    if (!durable_files_.count(key))
      durable_files_[key] = Image{content_of(path), st.st_mtim, st.st_mode & 07777};
  }
  errno = saved;
}

bool FaultyFiles::interrupted() {
  std::lock_guard g(mu_);
  if (every_ > 0 && ++calls_ % static_cast<std::uint64_t>(every_) == 0) {
    errno = EINTR;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The calls

int FaultyFiles::open(int dir, const char* name, int flags, mode_t mode) {
  // A changing open uses up one allowed change; read-only opens fail only once power is off.
  const std::string path = path_at(dir, name);
  const bool changing = writes(flags);
  if (changing) {
    if (!change()) return -1;
  } else {
    std::lock_guard g(mu_);
    if (off_) {
      errno = EIO;
      return -1;
    }
  }
  // A file about to be written keeps, until its first flush, the data it has now.
  struct stat before {};
  const bool existed = ::fstatat(dir, name, &before, 0) == 0;
  std::optional<Image> kept;
  // The old data is read before the real open, because O_TRUNC would destroy it.
  if (changing && existed && S_ISREG(before.st_mode)) {
    std::lock_guard g(mu_);
    if (!durable_files_.count(key_of(before, false)))
      kept = Image{content_of(path), before.st_mtim, before.st_mode & 07777};
  }
  const int fd = FileOpsWrapper::open(dir, name, flags, mode);
  if (fd < 0) return fd;
  const int saved = errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(path);
  std::lock_guard g(mu_);
  // A file that did not exist before is fresh, so a reused inode number gets a new generation.
  const Key key = key_of(st, !existed);
  if (changing && S_ISREG(st.st_mode)) {
    // A new file is durable only as empty data until its first flush, and then only if its
    // folder's listing was flushed too.
    if (!existed)
      durable_files_[key] = Image{"", st.st_mtim, st.st_mode & 07777};
    else if (kept)
      durable_files_[key] = std::move(*kept);
  }
  // The byte count starts at 0 for the fail_reads budget.
  open_[fd] = Open{path, key, S_ISDIR(st.st_mode), 0};
  errno = saved;
  return fd;
}

ssize_t FaultyFiles::read(int fd, void* buf, std::size_t n) {
  {
    std::lock_guard g(mu_);
    if (off_) {
      errno = EIO;
      return -1;
    }
  }
  if (interrupted()) return -1;
  std::optional<std::int64_t> room;
  {
    std::lock_guard g(mu_);
    auto it = open_.find(fd);
    if (reads_ && it != open_.end() && reads_->where(it->second.path)) {
      // With after = 100 and 64 bytes already read, a 64-byte request is clipped to 36 and the
      // next read fails.
      room = reads_->after - it->second.read;
      if (*room <= 0) {
        errno = reads_->err;
        return -1;
      }
      n = std::min<std::size_t>(n, static_cast<std::size_t>(*room));
    }
  }
  const ssize_t got = FileOpsWrapper::read(fd, buf, n);
  if (got > 0) {
    std::lock_guard g(mu_);
    if (auto it = open_.find(fd); it != open_.end()) it->second.read += got;
  }
  return got;
}

ssize_t FaultyFiles::write(int fd, const void* buf, std::size_t n) {
  // change() runs first, so a write that then returns EINTR has still used one allowed change.
  if (!change() || interrupted()) return -1;
  bool counted = false;
  {
    std::lock_guard g(mu_);
    if (short_ > 0) n = std::min(n, short_);
    auto it = open_.find(fd);
    if (full_ && it != open_.end() && full_->where(it->second.path)) {
      const std::int64_t room = full_->after - written_;
      if (room <= 0) {
        errno = ENOSPC;
        return -1;
      }
      n = std::min<std::size_t>(n, static_cast<std::size_t>(room));
      counted = true;
    }
  }
  const ssize_t put = FileOpsWrapper::write(fd, buf, n);
  // Only bytes actually written count toward the disk-full budget.
  if (put > 0 && counted) {
    std::lock_guard g(mu_);
    written_ += put;
  }
  return put;
}

int FaultyFiles::close(int fd) {
  std::optional<int> err;
  {
    std::lock_guard g(mu_);
    auto it = open_.find(fd);
    if (off_)
      err = EIO;
    else if (closes_ && it != open_.end() && closes_->where(it->second.path))
      err = closes_->err;
    // The entry is dropped and the real close still happens when an injected error is returned.
    if (it != open_.end()) open_.erase(it);
  }
  const int r = FileOpsWrapper::close(fd);
  if (err) {
    errno = *err;
    return -1;
  }
  return r;
}

int FaultyFiles::flush(int fd) {
  if (!change()) return -1;
  Open what;
  {
    std::lock_guard g(mu_);
    auto it = open_.find(fd);
    // A copy is taken, so the real flush runs without holding mu_.
    if (it != open_.end()) what = it->second;
    if (flushes_ && it != open_.end() && flushes_->where(what.path)) {
      errno = flushes_->err;
      return -1;
    }
  }
  const int r = FileOpsWrapper::flush(fd);
  // Descriptors unknown to this wrapper have an empty path, and their flush leaves no durable
  // record.
  if (r != 0 || what.path.empty()) return r;
  const int saved = errno;
  if (what.dir) {
    Listing entries;
    {
      std::lock_guard g(mu_);
      // A folder's flush makes its present listing durable, which is how new, renamed and removed
      // names survive a cut.
      entries = list(what.path);
      durable_dirs_[what.key] = std::move(entries);
      flushed_.push_back(what.path);
    }
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(what.path);
    std::string data = content_of_fd(fd);
    std::lock_guard g(mu_);
    // Only files that already have an image are updated; others are read live during power_cut.
    if (durable_files_.count(what.key))
      durable_files_[what.key] = Image{std::move(data), st.st_mtim, st.st_mode & 07777};
    flushed_.push_back(what.path);
  }
  errno = saved;
  return r;
}

// Stops at the first failure and reports its index; descriptors before it stay flushed.
int FaultyFiles::flush_batch(const int* fds, std::size_t n, std::size_t* failed) {
  for (std::size_t i = 0; i < n; ++i) {
    if (flush(fds[i]) != 0) {
      *failed = i;
      return -1;
    }
  }
  return 0;
}

int FaultyFiles::set_mode(int fd, mode_t mode) {
  if (!change()) return -1;
  return FileOpsWrapper::set_mode(fd, mode);
}

int FaultyFiles::set_times(int fd, double mtime) {
  if (!change()) return -1;
  return FileOpsWrapper::set_times(fd, mtime);
}

int FaultyFiles::mkdir(int dir, const char* name, mode_t mode) {
  if (!change()) return -1;
  const int r = FileOpsWrapper::mkdir(dir, name, mode);
  if (r == 0) {
    const int saved = errno;
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      std::lock_guard g(mu_);
      // A folder whose inode number was used before gets a new generation, so an old durable
      // listing is not applied to it.
      key_of(st, true);  // a new folder: no entries are durable yet
    }
    errno = saved;
  }
  return r;
}

int FaultyFiles::link(int from_dir, const char* from, int to_dir, const char* to) {
  if (!change()) return -1;
  return FileOpsWrapper::link(from_dir, from, to_dir, to);
}

int FaultyFiles::rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (!change()) return -1;
  return FileOpsWrapper::rename_noreplace(from_dir, from, to_dir, to);
}

int FaultyFiles::rename(int from_dir, const char* from, int to_dir, const char* to) {
  if (!change()) return -1;
  // The file about to be replaced at the target keeps its durable data.
  keep(to_dir, to);
  return FileOpsWrapper::rename(from_dir, from, to_dir, to);
}

int FaultyFiles::unlink(int dir, const char* name) {
  if (!change()) return -1;
  // The file's durable data is kept before its name goes, since another durable listing may still
  // name it.
  keep(dir, name);
  return FileOpsWrapper::unlink(dir, name);
}

// ---------------------------------------------------------------------------------------------
// The power cut

void FaultyFiles::power_cut() {
  // For each root: rebuild the tree from the durable listings, take file data from saved images or
  // from live inodes of the same generation, wipe the root's contents and recreate them.
  // Afterwards all state is reset as if the new tree were fully flushed.
  std::lock_guard g(mu_);
  struct Node {
    std::string rel;
    Entry entry;
  };
  for (const std::string& root : roots_) {
    // Where each live file can still be read, for files no call of this table wrote.
    std::map<std::pair<dev_t, ino_t>, std::string> live;
    // Maps live inodes to one readable path each, for durable files that have no saved image.
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
        live.try_emplace({st.st_dev, st.st_ino}, it->path().string());
    }

    // The durable tree, from the root's last flushed entries down.
    struct stat root_st {};
    if (::stat(root.c_str(), &root_st) != 0) fail(root);
    std::vector<Node> nodes;
    std::vector<std::pair<std::string, Key>> dirs{{"", key_of(root_st, false)}};
    while (!dirs.empty()) {
      const auto [rel, key] = dirs.back();
      dirs.pop_back();
      const auto listing = durable_dirs_.find(key);
      if (listing == durable_dirs_.end()) continue;  // made, never flushed: empty
      for (const auto& [name, entry] : listing->second) {
        const std::string child = rel.empty() ? name : rel + "/" + name;
        nodes.push_back({child, entry});
        if (entry.kind == 'd') dirs.emplace_back(child, entry.key);
      }
    }
    std::map<Key, Image> images;
    for (const Node& n : nodes) {
      // Only regular files need data, and a hard-linked file is imaged once.
      if (n.entry.kind != 'f' || images.count(n.entry.key)) continue;
      if (auto d = durable_files_.find(n.entry.key); d != durable_files_.end()) {
        images[n.entry.key] = d->second;
        continue;
      }
      const auto l = live.find({n.entry.key.dev, n.entry.key.ino});
      // A durable file with no image and no live inode of the same generation cannot be rebuilt,
      // so this throws rather than make up content.
      if (l == live.end() || gen_[{n.entry.key.dev, n.entry.key.ino}] != n.entry.key.gen)
        throw std::logic_error("the data of " + root + "/" + n.rel + " is gone");
      struct stat st {};
      ::lstat(l->second.c_str(), &st);
      images[n.entry.key] = Image{content_of(l->second), st.st_mtim, st.st_mode & 07777};
    }

    // The machine starts again: only the durable tree is there.
    for (const auto& e : std::filesystem::directory_iterator(root))
      std::filesystem::remove_all(e.path());
    // Sorting by relative path puts every folder before its contents, because a prefix sorts
    // first.
    std::sort(nodes.begin(), nodes.end(),
              [](const Node& a, const Node& b) { return a.rel < b.rel; });
    std::map<Key, std::string> made;
    for (const Node& n : nodes) {
      const std::string path = root + "/" + n.rel;
      if (n.entry.kind == 'd') {
        if (::mkdir(path.c_str(), 0755) != 0) fail(path);
      } else if (n.entry.kind == 'l') {
        if (::symlink(n.entry.target.c_str(), path.c_str()) != 0) fail(path);
      } else if (auto m = made.find(n.entry.key); m != made.end()) {
        if (::link(m->second.c_str(), path.c_str()) != 0) fail(path);
      } else {
        const Image& img = images.at(n.entry.key);
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, img.mode));
        if (!fd || !write_all(fd.get(), img.data)) fail(path);
        // Both access and modification times are set to the saved mtime.
        const timespec times[2] = {img.mtime, img.mtime};
        if (::futimens(fd.get(), times) != 0) fail(path);
        made[n.entry.key] = path;
      }
    }
  }
  // Power is back: what is there now is durable.
  durable_dirs_.clear();
  durable_files_.clear();
  gen_.clear();
  open_.clear();
  // The rebuilt trees become the new durable baseline.
  for (const std::string& root : roots_) track_locked(root);
  off_ = false;
  // No limit on changes until cut_power_after is called again.
  changes_left_ = -1;
}

}  // namespace orrery::test
