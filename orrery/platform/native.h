// The system calls whose form differs between macOS and Linux, one implementation per system
// chosen by the build (native_linux.cpp, native_macos.cpp). They work on open descriptors, or on
// names relative to a folder handle (AT_FDCWD for the working folder), and may be called from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Makes a batch of files (or folders) durable, as `flush_to_medium` on each would, in as few
// waits for the device as the system allows: Linux waits for the data of every file, whose
// writeback was started as it was written, then commits each journalling file system once
// (ext4, XFS, btrfs: one syncfs covers every file and name on it) and flushes files elsewhere
// one by one; macOS orders every file behind a barrier and flushes the drive's cache once with
// the last. 0, or -1 with errno set and `*failed` the index of the descriptor concerned (`n`
// when the failure belongs to the whole file system).
int flush_batch_to_medium(const int* fds, std::size_t n, std::size_t* failed);

// Asks the system to start writing the range of the file to its device now, without waiting,
// so that a later flush finds it done. Failures are ignored; where there is no such call
// (macOS), it does nothing.
void start_writeback(int fd, std::int64_t offset, std::int64_t length);

// How many files, and how many bytes, a copy gathers before making them durable together. A
// bigger batch costs fewer flushes; a smaller one loses less work to an interruption.
struct FlushBatch {
  std::size_t files;
  std::int64_t bytes;
};
FlushBatch flush_batch_limits();

// The identity of the mount an open folder belongs to: two folders of one file system bound at
// two places differ. nullopt when the system cannot tell.
std::optional<std::uint64_t> mount_of(int fd);

// Renames `from` to `to` only when nothing is at `to`: fails with EEXIST when something is
// (a dangling link included), and with EINVAL, ENOSYS or ENOTSUP when the file system cannot
// rename exclusively. 0, or -1 with errno set.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to);

// The next reads of this open file come from the device, not from pages cached earlier. macOS
// switches caching off for the descriptor; Linux drops the file's clean cached pages now (dirty
// ones stay until flushed) and leaves tmpfs and ramfs alone, which have no device to read
// instead. Failures are ignored: the reads still happen, from the cache.
void read_uncached(int fd);

// Switches the open file to reads that go from the device straight into the caller's memory
// (Linux's O_DIRECT): the cache is neither consulted nor filled, and a large read reaches the
// device as one request. Buffers, lengths and offsets must then be multiples of
// kDirectAlign. False where the file system cannot (tmpfs, some FUSE systems), and on macOS,
// whose `read_uncached` is a mode without those rules.
inline constexpr std::size_t kDirectAlign = 4096;
bool read_direct(int fd);

// Ends that mode: a file system may accept it and still refuse a read made that way.
void read_through_cache(int fd);

// `n` rounded up to a multiple of kDirectAlign.
inline constexpr std::size_t direct_aligned(std::size_t n) {
  return (n + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
}

// The file will be read from start to end: the system may read ahead. Failures are ignored.
void advise_sequential(int fd);

// Asks the system to start reading the range of the file into the cache now, without waiting,
// so that the reads that follow find it there: more reads queued on the device than the
// system's own read-ahead keeps, which also starts small again at every file. Failures are
// ignored; macOS, where sources are read around the cache, does nothing.
void read_ahead(int fd, std::int64_t offset, std::int64_t length);

// The calling thread's disk reads and writes yield to everybody else's: Linux puts the thread in
// the idle I/O class (ioprio_set; honoured by the BFQ and CFQ schedulers, a no-op under others),
// macOS throttles it (setiopolicy_np IOPOL_THROTTLE, the policy of Time Machine and Spotlight).
// False when the system refused.
bool lower_io_priority();

// Names the calling thread for debuggers and process listings (Linux keeps 15 bytes of it).
void set_thread_name(std::string_view name);

}  // namespace orrery
