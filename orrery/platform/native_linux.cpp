// Linux: renameat2, posix_fadvise, the thread's comm name.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>

#include "orrery/platform/native.h"

namespace orrery {

int flush_to_medium(int fd) {
  return ::fsync(fd);
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

void read_uncached(int fd) {
  // tmpfs and ramfs keep every page in memory: there is no device to read instead, and asking
  // costs a drain of every processor's page lists.
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 && (fs.f_type == 0x01021994 || fs.f_type == 0x858458f6)) return;
  // Clean pages go at once (dirty ones stay until flushed, which is why the copy drops a file's
  // pages right after its flush).
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

void advise_sequential(int fd) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void set_thread_name(std::string_view name) {
  // The kernel refuses longer names outright rather than cutting them.
  const std::string kept(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace orrery
