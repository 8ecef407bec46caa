/*
 * Implements the system's table of file operations by handing each call to the matching *at()
 * system call, or to the native flush and exclusive-rename helpers, and provides a loop that
 * writes a whole buffer through any table. `system_file_ops` returns one function-local instance,
 * which holds no state, so every caller shares it. `write_all` goes through whatever table it is
 * given, so a wrapper's injected faults and short writes reach its loop.
 */
#include "orrery/platform/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

#include "orrery/platform/native.h"

namespace orrery {
namespace {

class SystemFileOps final : public FileOps {
 public:
  int open(int dir, const char* name, int flags, mode_t mode) override {
    return ::openat(dir, name, flags, mode);
  }
  ssize_t read(int fd, void* buf, std::size_t n) override { return ::read(fd, buf, n); }
  ssize_t write(int fd, const void* buf, std::size_t n) override { return ::write(fd, buf, n); }
  int close(int fd) override { return ::close(fd); }
  int flush(int fd) override { return flush_to_medium(fd); }
  int flush_batch(const int* fds, std::size_t n, std::size_t* failed) override {
    return flush_batch_to_medium(fds, n, failed);
  }
  int set_mode(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int set_times(int fd, double mtime) override {
    // Whole seconds rounded down, so that times before 1970 keep a fraction in [0, 1).
    const double whole = std::floor(mtime);
    // Worked example: mtime -1.25 gives whole -2, sec -2 and nsec 750000000. The clamp keeps nsec
    // in the 0 to 999999999 range that futimens accepts.
    const auto nsec = std::clamp(static_cast<long>((mtime - whole) * 1e9), 0L, 999'999'999L);
    const auto sec = static_cast<time_t>(whole);
    // The first entry is the access time and the second the modification time, so both get the
    // same value.
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    return ::futimens(fd, times);
  }
  int mkdir(int dir, const char* name, mode_t mode) override { return ::mkdirat(dir, name, mode); }
  int link(int from_dir, const char* from, int to_dir, const char* to) override {
    return ::linkat(from_dir, from, to_dir, to, 0);
  }
  int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) override {
    return orrery::rename_noreplace(from_dir, from, to_dir, to);
  }
  int rename(int from_dir, const char* from, int to_dir, const char* to) override {
    return ::renameat(from_dir, from, to_dir, to);
  }
  int unlink(int dir, const char* name) override { return ::unlinkat(dir, name, 0); }
};

}  // namespace

FileOps& system_file_ops() {
  // A function-local static is built once, on the first call, with thread-safe initialisation, and
  // then lives until the process exits.
  static SystemFileOps ops;
  return ops;
}

bool write_all(FileOps& ops, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ops.write(fd, data.data(), data.size());
    // An interrupted write retries the same remaining bytes. Any other failure returns false with
    // the errno that write set.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // no progress: report it rather than spin
      return false;
    }
    // A short write keeps only the unwritten rest for the next pass. For example, 10 bytes with 4
    // written leaves 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace orrery
