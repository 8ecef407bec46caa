// The copier's own helpers for reading and failing, shared by the job, its fan-out ring and its
// verification: page-aligned buffers, the digest of a whole file read through a file-operations
// table, and system errors that name their path. Not part of the copier's interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "orrery/platform/file_ops.h"

namespace orrery::copier {

// The cancellation flag was seen.
struct Cancelled {};

[[noreturn]] void throw_sys(int err, const std::string& path);

struct FreeBuf {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeBuf>;

// `size` bytes (at least a page), aligned to a page: uncached reads on some systems want it.
Buffer make_buffer(std::size_t size);

// Where a whole-file read takes the file's bytes from.
enum class Via {
  kCache,   // wherever the system has them (a source read again)
  kDevice,  // the device: read straight from it where the file system allows, else the file's
            // cached pages are dropped first
  kDeviceDropped,  // the same, the file's pages known to be gone from the cache already (copies
                   // this job flushed, whose pages were dropped right after)
};

// Buffered reads are made this large: the page cache reads ahead whatever their size, and a
// piece that fits the processor's cache is still there when it is hashed and written. Reads
// around the cache go to the device as they are asked for, so they are made as large as the
// buffer.
inline constexpr std::size_t kIoPiece = std::size_t{1} << 20;

// Reads a whole file into the digest, stopping when `stop` turns true (throws Cancelled then).
// `buf` holds `cap` bytes (a multiple of a page). Throws std::system_error naming the path.
std::string hash_with(FileOps& ops, const std::string& path, char* buf, std::size_t cap,
                      const std::atomic<bool>* stop, Via via);
// The same for the file `name` of the open folder `dir`, a link there not followed; `path`
// names it in failures.
std::string hash_at(FileOps& ops, int dir, const std::string& name, const std::string& path,
                    char* buf, std::size_t cap, const std::atomic<bool>* stop, Via via);

}  // namespace orrery::copier
