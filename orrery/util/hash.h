// Digests as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orrery {

// XXH3 128-bit, canonical byte order: 32 hex digits, as `xxhsum -H2` prints.
std::string xxh128_hex(std::string_view data);

// Streaming XXH3-128 for files read in chunks. Not thread-safe; one per stream.
class Xxh128 {
 public:
  Xxh128();
  ~Xxh128();
  Xxh128(const Xxh128&) = delete;
  Xxh128& operator=(const Xxh128&) = delete;
  void update(const void* data, std::size_t size);
  std::string hex_digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-1: 40 hex digits.
std::string sha1_hex(std::string_view data);

}  // namespace orrery
