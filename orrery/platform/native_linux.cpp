// Linux: renameat2, posix_fadvise, O_DIRECT, sync_file_range and syncfs, statx's mount id, the
// thread's comm name.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "orrery/platform/native.h"

namespace orrery {
namespace {

// File systems whose syncfs commits every file's data and metadata and every name in one go and
// reports the writeback errors since the file was opened. Others (FUSE, vfat, network shares)
// may answer syncfs without reaching their device: their files are flushed one by one.
bool one_commit_covers_all(long type) {
  return type == 0xEF53 /* ext2/3/4 */ || type == 0x58465342 /* XFS */ ||
         type == static_cast<long>(0x9123683E) /* btrfs */;
}

}  // namespace

int flush_to_medium(int fd) {
  return ::fsync(fd);
}

int flush_batch_to_medium(const int* fds, std::size_t n, std::size_t* failed) {
  // One syncfs per file system that allows it, after the data of each of its files is written
  // (which also tells the files' own write errors apart).
  std::vector<std::pair<dev_t, std::size_t>> committed;  // file system, one of its files
  for (std::size_t i = 0; i < n; ++i) {
    struct statfs fs {};
    struct stat st {};
    const bool batched = ::fstatfs(fds[i], &fs) == 0 && one_commit_covers_all(fs.f_type) &&
                         ::fstat(fds[i], &st) == 0;
    if (!batched) {
      if (::fsync(fds[i]) != 0) return *failed = i, -1;
      continue;
    }
    if (S_ISREG(st.st_mode) &&
        ::sync_file_range(
            fds[i], 0, 0,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
      return *failed = i, -1;
    bool seen = false;
    for (const auto& c : committed) seen = seen || c.first == st.st_dev;
    if (!seen) committed.emplace_back(st.st_dev, i);
  }
  for (const auto& [dev, i] : committed)
    if (::syncfs(fds[i]) != 0) return *failed = n, -1;
  return 0;
}

void start_writeback(int fd, std::int64_t offset, std::int64_t length) {
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

FlushBatch flush_batch_limits() {
  return {256, std::int64_t{512} << 20};
}

std::optional<std::uint64_t> mount_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
    return std::nullopt;
  return sx.stx_mnt_id;
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

void read_uncached(int fd) {
  // tmpfs and ramfs keep every page in memory: there is no device to read instead, and asking
  // costs a drain of every processor's page lists.
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 && (fs.f_type == 0x01021994 || fs.f_type == 0x858458f6)) return;
  // Clean pages go at once (dirty ones stay until flushed, which is why the copy drops its
  // files' pages right after their batch is flushed).
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

bool read_direct(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
}

void read_through_cache(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) (void)::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
}

void advise_sequential(int fd) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void read_ahead(int fd, std::int64_t offset, std::int64_t length) {
  (void)::posix_fadvise(fd, offset, length, POSIX_FADV_WILLNEED);
}

bool lower_io_priority() {
  // <linux/ioprio.h>: the class sits above the 13 bits of the level; "who" 1 is a thread id,
  // and 0 names the calling thread.
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  return ::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift) == 0;
}

void set_thread_name(std::string_view name) {
  // The kernel refuses longer names outright rather than cutting them.
  const std::string kept(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace orrery
