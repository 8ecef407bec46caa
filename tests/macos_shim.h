// Lets the macOS system calls of the platform layer (orrery/platform/native_macos.cpp) build and
// run here for their tests: the constants and calls only macOS has are given stand-ins, and the
// calls the tests watch are recorded instead of made. Force-included into that one source with
// ORRERY_MACOS_SHIM_CALLS defined; the test includes it plainly to read the record.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orrery::macos_shim {

// One call that reached the shim: its name ("fcntl F_FULLFSYNC", "fsync", ...) and descriptor.
struct Call {
  std::string name;
  int fd = -1;
};

// Every call so far, in order.
std::vector<Call>& calls();
// The errno that each named call fails with (0: it succeeds).
int& fails(const std::string& name);
// What fstatfs reports as the flags of every file system.
unsigned& fs_flags();
void reset();

}  // namespace orrery::macos_shim

// macOS's values.
#define F_NOCACHE 48
#define F_FULLFSYNC 51
#define F_BARRIERFSYNC 85
#define RENAME_EXCL 0x00000004
#define MNT_LOCAL 0x00001000
#define IOPOL_TYPE_DISK 0
#define IOPOL_SCOPE_THREAD 1
#define IOPOL_THROTTLE 3

int shim_fcntl(int fd, int cmd, ...);
int shim_fsync(int fd);
int shim_fstatfs(int fd, struct statfs* st);
int renameatx_np(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int shim_setname(const char* name);
int setiopolicy_np(int type, int scope, int policy);

#ifdef ORRERY_MACOS_SHIM_CALLS
#define fcntl shim_fcntl
#define fsync shim_fsync
#define fstatfs shim_fstatfs
#define pthread_setname_np(name) shim_setname(name)
#endif
