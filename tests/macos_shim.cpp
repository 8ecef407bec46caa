/*
 * Records each replaced system call in process-wide state instead of making it. Every call appends
 * its name and descriptor to calls(), then fails with the errno set in fails() for that name, or
 * returns 0. fstatfs also fills in fs_flags() as the file system's flags. reset() empties the
 * record and puts the listed failures and the flags back to their start values.
 */
#include "tests/macos_shim.h"

#include <cerrno>
#include <cstdarg>
#include <map>

namespace orrery::macos_shim {

std::vector<Call>& calls() {
  static std::vector<Call> c;
  return c;
}

int& fails(const std::string& name) {
  static std::map<std::string, int> f;
  // operator[] inserts 0 for a name not seen before, so a call nobody set to fail succeeds.
  return f[name];
}

unsigned& fs_flags() {
  static unsigned flags = MNT_LOCAL;
  return flags;
}

void reset() {
  calls().clear();
  for (const char* name :
       {"fcntl F_FULLFSYNC", "fcntl F_BARRIERFSYNC", "fcntl F_NOCACHE", "fsync", "renameatx_np"})
    fails(name) = 0;
  fs_flags() = MNT_LOCAL;
}

namespace {

int record(const std::string& name, int fd) {
  calls().push_back({name, fd});
  if (const int err = fails(name)) {
    errno = err;
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace orrery::macos_shim

using orrery::macos_shim::record;

int shim_fcntl(int fd, int cmd, ...) {
  switch (cmd) {
    case F_FULLFSYNC:
      return record("fcntl F_FULLFSYNC", fd);
    case F_BARRIERFSYNC:
      return record("fcntl F_BARRIERFSYNC", fd);
    case F_NOCACHE:
      return record("fcntl F_NOCACHE", fd);
    default:
      return record("fcntl " + std::to_string(cmd), fd);
  }
}

int shim_fsync(int fd) {
  return record("fsync", fd);
}

int shim_fstatfs(int fd, struct statfs* st) {
  *st = {};
  st->f_flags = orrery::macos_shim::fs_flags();
  return record("fstatfs", fd);
}

int renameatx_np(int, const char*, int, const char*, unsigned) {
  return record("renameatx_np", -1);
}

int shim_setname(const char*) {
  return record("pthread_setname_np", -1);
}

int setiopolicy_np(int type, int scope, int policy) {
  const bool throttled_thread =
      type == IOPOL_TYPE_DISK && scope == IOPOL_SCOPE_THREAD && policy == IOPOL_THROTTLE;
  return record(throttled_thread ? "setiopolicy_np throttle thread" : "setiopolicy_np other", -1);
}
