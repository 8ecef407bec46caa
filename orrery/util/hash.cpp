/*
 * Produces lower-case hex digests: one-shot XXH3-128 and SHA-1 over a byte view, and a streaming
 * XXH3-128 whose library state sits behind a private State with a deleter that frees it. Both XXH3
 * paths pass through canonical_hex, so a one-shot digest and a streamed digest of the same bytes
 * print the same text.
 */
#include "orrery/util/hash.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <stdexcept>

namespace orrery {
namespace {

// Each byte gives two digits, high nibble first; for example 0xA7 gives "a7".
std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

// Converting to the canonical big-endian byte form first keeps the text independent of the
// machine's byte order.
std::string canonical_hex(XXH128_hash_t hash) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  return to_hex(canonical.digest, sizeof canonical.digest);
}

}  // namespace

std::string xxh128_hex(std::string_view data) {
  return canonical_hex(XXH3_128bits(data.data(), data.size()));
}

struct Xxh128::State {
  struct Free {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
  };
  std::unique_ptr<XXH3_state_t, Free> st;
};

Xxh128::Xxh128() : state_(std::make_unique<State>()) {
  // A null state or a failed reset throws here, so update and hex_digest can assume a live, reset
  // state.
  state_->st.reset(XXH3_createState());
  if (!state_->st || XXH3_128bits_reset(state_->st.get()) != XXH_OK)
    throw std::runtime_error("cannot set up the XXH3 hash state");
}

Xxh128::~Xxh128() = default;

void Xxh128::update(const void* data, std::size_t size) {
  if (XXH3_128bits_update(state_->st.get(), data, size) != XXH_OK)
    throw std::runtime_error("XXH3 hash update failed");
}

std::string Xxh128::hex_digest() const {
  return canonical_hex(XXH3_128bits_digest(state_->st.get()));
}

std::string sha1_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest sets len to the digest size, 20 bytes for SHA-1, which gives 40 digits.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 digest failed");
  return to_hex(md, len);
}

}  // namespace orrery
