/*
 * Produces UUID text through libuuid and random hexadecimal strings from getrandom. The binary
 * 16-byte ids are turned into lower-case text by unparse.
 */
#include "orrery/util/uuid.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace orrery {
namespace {

std::string unparse(const uuid_t id) {
  // 37 bytes hold the 36 characters plus the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Fills `buf` from the kernel's CSPRNG; the loop covers interrupted and short reads.
void random_bytes(unsigned char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string uuid4() {
  uuid_t id;
  uuid_generate_random(id);
  return unparse(id);
}

std::string uuid5_dns(std::string_view name) {
  uuid_t id;
  // Name-based, so the same name always yields the same UUID.
  uuid_generate_sha1(id, *uuid_get_template("dns"), name.data(), name.size());
  return unparse(id);
}

std::string random_hex(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte supplies two hex digits, so n digits need n/2 bytes rounded up. For an odd n, the
  // low nibble of the last byte is not used.
  std::vector<unsigned char> bytes((n + 1) / 2);
  random_bytes(bytes.data(), bytes.size());
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = bytes[i / 2];
    out += kHex[(i % 2 == 0) ? (b >> 4) : (b & 0xF)];
  }
  return out;
}

}  // namespace orrery
