// macOS: F_FULLFSYNC and F_BARRIERFSYNC, renameatx_np, F_NOCACHE, the thread's own name call.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "orrery/platform/native.h"

namespace orrery {
namespace {

// A file system that cannot do what was asked (some network shares, FAT through some drivers)
// says so with one of these; it gets the plain fsync it can do.
bool unsupported(int err) {
  return err == ENOTSUP || err == EINVAL || err == ENOTTY;
}

int fcntl_or_fsync(int fd, int cmd) {
  if (::fcntl(fd, cmd) == 0) return 0;
  if (!unsupported(errno)) return -1;
  return ::fsync(fd);
}

}  // namespace

// fsync only hands the data to the drive, whose own cache may still lose it when the power goes;
// F_FULLFSYNC waits until the drive has it on the medium.
int flush_to_medium(int fd) {
  return fcntl_or_fsync(fd, F_FULLFSYNC);
}

// Every file but the last is written behind a barrier (F_BARRIERFSYNC: in order, without
// emptying the drive's cache); the last one's F_FULLFSYNC then empties the whole cache, which
// puts everything before it on the medium too.
int flush_batch_to_medium(const int* fds, std::size_t n, std::size_t* failed) {
  for (std::size_t i = 0; i < n; ++i) {
    if (fcntl_or_fsync(fds[i], i + 1 < n ? F_BARRIERFSYNC : F_FULLFSYNC) != 0) {
      *failed = i;
      return -1;
    }
  }
  return 0;
}

// The system writes back on its own; nothing to ask for.
void start_writeback(int, std::int64_t, std::int64_t) {}

// USB drives flush slowly under F_FULLFSYNC: the batch is the same size as on Linux, where the
// flush is cheaper, since what one flush covers does not depend on the count.
FlushBatch flush_batch_limits() {
  return {256, std::int64_t{512} << 20};
}

// Each mount has a device number of its own here.
std::optional<std::uint64_t> mount_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL);
}

void read_uncached(int fd) {
  (void)::fcntl(fd, F_NOCACHE, 1);
}

// F_NOCACHE (above) already reads around the cache, at any alignment.
bool read_direct(int) {
  return false;
}

void read_through_cache(int) {}

// The system reads ahead on its own; uncached descriptors are read in large pieces instead.
void advise_sequential(int) {}

// Reading ahead would fill the cache that the sources' reads go around.
void read_ahead(int, std::int64_t, std::int64_t) {}

bool lower_io_priority() {
  return ::setiopolicy_np(IOPOL_TYPE_DISK, IOPOL_SCOPE_THREAD, IOPOL_THROTTLE) == 0;
}

void set_thread_name(std::string_view name) {
  // macOS names only the calling thread, up to 63 bytes.
  const std::string kept(name.substr(0, 63));
  (void)::pthread_setname_np(kept.c_str());
}

}  // namespace orrery
