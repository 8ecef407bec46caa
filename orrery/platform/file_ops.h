// The file operations of a copy as a table of calls that a test can wrap: open, read, write,
// close, flush, times, folders and names. `system_file_ops()` is the system's table;
// `FileOpsWrapper` hands every call on to another table, so a double overrides only the calls
// it changes (a fault injector, a file system without hard links).
//
// The calls mirror the system's *at() calls: names are relative to the folder handle `dir`
// (AT_FDCWD: the working folder, which absolute names ignore), so that callers can work below a
// folder they hold open. Each returns what the system call returns: -1 with errno set on
// failure. Tables are safe for concurrent use from any thread; descriptors they return are
// ordinary descriptors of the process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace orrery {

class FileOps {
 public:
  virtual ~FileOps() = default;

  virtual int open(int dir, const char* name, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buf, std::size_t n) = 0;
  virtual ssize_t write(int fd, const void* buf, std::size_t n) = 0;
  // The descriptor is gone whatever the answer; a late write error shows here.
  virtual int close(int fd) = 0;
  // Forces the file's data and metadata, or a folder's entries, to the storage device.
  virtual int flush(int fd) = 0;
  // Makes every file or folder of the batch durable, as `flush` on each would, in as few waits
  // for the device as the system allows. On failure `*failed` is the index of the descriptor
  // concerned, or `n` when the failure belongs to none in particular.
  virtual int flush_batch(const int* fds, std::size_t n, std::size_t* failed) = 0;
  // Gives the open file the permission bits `mode`.
  virtual int set_mode(int fd, mode_t mode) = 0;
  // Gives the open file the modification and access time `mtime` (seconds since the epoch,
  // with fraction).
  virtual int set_times(int fd, double mtime) = 0;
  virtual int mkdir(int dir, const char* name, mode_t mode) = 0;
  // A hard link `to` for the file `from` (fails with EEXIST when `to` exists).
  virtual int link(int from_dir, const char* from, int to_dir, const char* to) = 0;
  // Never replaces: EEXIST when `to` exists; EINVAL, ENOSYS or ENOTSUP when the file system
  // cannot rename exclusively.
  virtual int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) = 0;
  // Replaces whatever `to` names: callers look first.
  virtual int rename(int from_dir, const char* from, int to_dir, const char* to) = 0;
  virtual int unlink(int dir, const char* name) = 0;
};

// The system's table; lives as long as the process.
FileOps& system_file_ops();

// Hands every call on to `target`, which must outlive the wrapper.
class FileOpsWrapper : public FileOps {
 public:
  explicit FileOpsWrapper(FileOps& target) : target_(target) {}

  FileOps& target() const { return target_; }

  int open(int dir, const char* name, int flags, mode_t mode) override {
    return target_.open(dir, name, flags, mode);
  }
  ssize_t read(int fd, void* buf, std::size_t n) override { return target_.read(fd, buf, n); }
  ssize_t write(int fd, const void* buf, std::size_t n) override {
    return target_.write(fd, buf, n);
  }
  int close(int fd) override { return target_.close(fd); }
  int flush(int fd) override { return target_.flush(fd); }
  int flush_batch(const int* fds, std::size_t n, std::size_t* failed) override {
    return target_.flush_batch(fds, n, failed);
  }
  int set_mode(int fd, mode_t mode) override { return target_.set_mode(fd, mode); }
  int set_times(int fd, double mtime) override { return target_.set_times(fd, mtime); }
  int mkdir(int dir, const char* name, mode_t mode) override {
    return target_.mkdir(dir, name, mode);
  }
  int link(int from_dir, const char* from, int to_dir, const char* to) override {
    return target_.link(from_dir, from, to_dir, to);
  }
  int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) override {
    return target_.rename_noreplace(from_dir, from, to_dir, to);
  }
  int rename(int from_dir, const char* from, int to_dir, const char* to) override {
    return target_.rename(from_dir, from, to_dir, to);
  }
  int unlink(int dir, const char* name) override { return target_.unlink(dir, name); }

 private:
  FileOps& target_;
};

// One descriptor opened through a table, closed through it at the end of its life.
class OpsFd {
 public:
  OpsFd() = default;
  OpsFd(FileOps& ops, int fd) : ops_(&ops), fd_(fd) {}
  ~OpsFd() { reset(); }
  OpsFd(const OpsFd&) = delete;
  OpsFd& operator=(const OpsFd&) = delete;
  OpsFd(OpsFd&& o) noexcept : ops_(o.ops_), fd_(o.fd_) { o.fd_ = -1; }
  OpsFd& operator=(OpsFd&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = o.ops_;
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) (void)ops_->close(fd_);
    fd_ = -1;
  }
  // Closes now and reports whether the close succeeded (errno set when not).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ops_->close(fd) == 0;
  }

 private:
  FileOps* ops_ = nullptr;
  int fd_ = -1;
};

// Writes all of `data` through `ops`, going on after interruptions and short writes. False, with
// errno set, when the system refuses part of it.
bool write_all(FileOps& ops, int fd, std::string_view data);

}  // namespace orrery
