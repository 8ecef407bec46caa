// macOS: renameatx_np, F_NOCACHE, the thread's own name call.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "orrery/platform/native.h"

namespace orrery {

int flush_to_medium(int fd) {
  return ::fsync(fd);
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL);
}

void read_uncached(int fd) {
  (void)::fcntl(fd, F_NOCACHE, 1);
}

// The system reads ahead on its own; uncached descriptors are read in large pieces instead.
void advise_sequential(int) {}

void set_thread_name(std::string_view name) {
  // macOS names only the calling thread, up to 63 bytes.
  const std::string kept(name.substr(0, 63));
  (void)::pthread_setname_np(kept.c_str());
}

}  // namespace orrery
