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

// Reads a whole file into the digest in reads of `cap` bytes, stopping when `stop` turns true
// (throws Cancelled then). `uncached`: the file's cached pages are dropped first, so the read
// comes from the device (copies this job wrote had theirs dropped right after their flush);
// where uncached reads are a mode of the descriptor, every read is made that way. Throws
// std::system_error naming the path.
std::string hash_with(FileOps& ops, const std::string& path, char* buf, std::size_t cap,
                      const std::atomic<bool>* stop, bool uncached);
// The same for the file `name` of the open folder `dir`, a link there not followed; `path`
// names it in failures.
std::string hash_at(FileOps& ops, int dir, const std::string& name, const std::string& path,
                    char* buf, std::size_t cap, const std::atomic<bool>* stop, bool uncached);

}  // namespace orrery::copier
