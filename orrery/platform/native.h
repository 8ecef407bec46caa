// The system calls whose form differs between macOS and Linux, one implementation per system
// chosen by the build (native_linux.cpp, native_macos.cpp). They work on open descriptors, or on
// names relative to a folder handle (AT_FDCWD for the working folder), and may be called from
// any thread.
#pragma once

#include <string_view>

namespace orrery {

// True where `read_uncached` puts the descriptor into a mode that reads around the cache
// (macOS's F_NOCACHE): its reads go to the device as they are asked for, so they are best made
// large, and a source streamed that way costs no cache. False where `read_uncached` only drops
// what is cached now (Linux): the page cache reads ahead whatever the size of a read.
#if defined(__APPLE__)
inline constexpr bool kUncachedIsAMode = true;
#else
inline constexpr bool kUncachedIsAMode = false;
#endif

// Forces the file's data and metadata, or a folder's entries, to the storage device. 0, or -1
// with errno set.
int flush_to_medium(int fd);

// Renames `from` to `to` only when nothing is at `to`: fails with EEXIST when something is
// (a dangling link included), and with EINVAL, ENOSYS or ENOTSUP when the file system cannot
// rename exclusively. 0, or -1 with errno set.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to);

// The next reads of this open file come from the device, not from pages cached earlier. macOS
// switches caching off for the descriptor; Linux drops the file's clean cached pages now (dirty
// ones stay until flushed) and leaves tmpfs and ramfs alone, which have no device to read
// instead. Failures are ignored: the reads still happen, from the cache.
void read_uncached(int fd);

// The file will be read from start to end: the system may read ahead. Failures are ignored.
void advise_sequential(int fd);

// Names the calling thread for debuggers and process listings (Linux keeps 15 bytes of it).
void set_thread_name(std::string_view name);

}  // namespace orrery
