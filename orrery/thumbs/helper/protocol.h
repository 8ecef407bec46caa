// What the thumbnail maker and a long-lived helper ("orrery-thumb --serve") say to each other on
// the helper's standard input and output: one request, then one answer, each a frame of a
// four-byte little-endian length and that many bytes.
//
//   request  SOURCE \0 OUT \0 EXT \0 SECONDS     (SECONDS: the maker's time-out, decimal)
//   answer   "ok"  |  "fail" \0 WHY
//
// Header only: the helper links nothing of ours.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orrery::thumb_protocol {

// No path or message comes near this; anything longer is a broken peer.
constexpr std::uint32_t MAX_FRAME = 64 * 1024;

struct Request {
  std::string src, out, ext;
  double seconds = 0;
};

inline std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i) & 0xff);
  out += payload;
  return out;
}

// The payload's length from a frame's first four bytes.
inline std::uint32_t frame_length(const unsigned char head[4]) {
  return std::uint32_t{head[0]} | std::uint32_t{head[1]} << 8 | std::uint32_t{head[2]} << 16 |
         std::uint32_t{head[3]} << 24;
}

inline std::string encode(const Request& r) {
  std::string p = r.src;
  p += '\0';
  p += r.out;
  p += '\0';
  p += r.ext;
  p += '\0';
  p += std::to_string(r.seconds);
  return p;
}

inline bool decode(std::string_view payload, Request& r) {
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    const auto nul = payload.find('\0');
    if (nul == std::string_view::npos) return false;
    parts[i] = payload.substr(0, nul);
    payload.remove_prefix(nul + 1);
  }
  parts[3] = payload;
  if (parts[0].empty() || parts[1].empty() || parts[3].find('\0') != std::string_view::npos)
    return false;
  r.src = std::string(parts[0]);
  r.out = std::string(parts[1]);
  r.ext = std::string(parts[2]);
  r.seconds = std::strtod(std::string(parts[3]).c_str(), nullptr);
  return true;
}

inline const char* const OK = "ok";

inline std::string failure(std::string_view why) {
  return std::string("fail") + '\0' + std::string(why);
}

}  // namespace orrery::thumb_protocol
