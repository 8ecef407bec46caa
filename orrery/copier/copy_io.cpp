#include "orrery/copier/copy_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "orrery/platform/native.h"
#include "orrery/util/hash.h"

namespace orrery::copier {

void throw_sys(int err, const std::string& path) {
  throw std::system_error(err, std::generic_category(), path);
}

Buffer make_buffer(std::size_t size) {
  void* p = nullptr;
  if (::posix_memalign(&p, 4096, std::max<std::size_t>(size, 4096)) != 0) throw std::bad_alloc();
  return Buffer(static_cast<char*>(p));
}

std::string hash_with(FileOps& ops, const std::string& path, char* buf, std::size_t cap,
                      const std::atomic<bool>* stop, Via via) {
  return hash_at(ops, AT_FDCWD, path, path, buf, cap, stop, via);
}

std::string hash_at(FileOps& ops, int dir, const std::string& name, const std::string& path,
                    char* buf, std::size_t cap, const std::atomic<bool>* stop, Via via) {
  const int nofollow = dir == AT_FDCWD ? 0 : O_NOFOLLOW;
  OpsFd fd(ops, ops.open(dir, name.c_str(), O_RDONLY | O_CLOEXEC | nofollow, 0));
  if (!fd) throw_sys(errno, path);
  // Straight from the device where possible: one large request per read, no pages to drop.
  bool direct = via != Via::kCache && cap % kDirectAlign == 0 && read_direct(fd.get());
  auto through_cache = [&] {
    if (via == Via::kDevice || kUncachedIsAMode) read_uncached(fd.get());
    advise_sequential(fd.get());
  };
  if (!direct) through_cache();
  // A direct read that reaches past the end has the system zero the rest of the buffer (Linux):
  // up to a whole chunk for every file, most of it for small ones. Reads ask for no more than
  // is left, rounded up to the alignment.
  struct stat st {};
  const std::int64_t size = direct && ::fstat(fd.get(), &st) == 0 ? st.st_size : -1;
  std::int64_t at = 0;
  Xxh128 h;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) throw Cancelled{};
    std::size_t want = direct || kUncachedIsAMode ? cap : std::min(cap, kIoPiece);
    if (direct && size > at)
      want = std::min(want, direct_aligned(static_cast<std::size_t>(size - at)));
    const ssize_t n = ops.read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (direct && errno == EINVAL) {
        // The file system took the mode but refuses its reads (or a short answer left the
        // place unaligned): the rest goes through the cache, from the same place.
        read_through_cache(fd.get());
        direct = false;
        through_cache();
        continue;
      }
      throw_sys(errno, path);
    }
    if (n == 0) break;
    at += n;
    h.update(buf, static_cast<std::size_t>(n));
  }
  return h.hex_digest();
}

}  // namespace orrery::copier
