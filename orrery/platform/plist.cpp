// Property lists (Apple's XML and binary forms) read through libplist.
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "orrery/platform/platform.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Texts and iterators that libplist hands out are freed with free().
struct CFree {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using CPtr = std::unique_ptr<T, CFree>;

// Apple's reference date, 2001-01-01T00:00:00Z, in Unix seconds.
constexpr std::int64_t kAppleEpoch = 978307200;
// Deeper nesting than any tool output we read; guards the recursion against crafted input.
constexpr int kMaxDepth = 200;

std::string base64(const char* data, std::uint64_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::uint64_t i = 0;
  for (; i + 2 < n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (i < n) {
    unsigned v = p[i] << 16;
    if (i + 1 < n) v |= p[i + 1] << 8;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string date_text(std::int32_t sec) {
  std::time_t t = static_cast<std::time_t>(kAppleEpoch + sec);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A string's text up to its first NUL, as a C string would end. Read through the pointer:
// libplist's plist_get_string_val asserts that a string holds no NUL, and so would abort the
// whole program on a crafted list.
std::string string_value(plist_t node) {
  std::uint64_t length = 0;
  const char* raw = plist_get_string_ptr(node, &length);
  if (!raw) return std::string();
  return clean_utf8(std::string(raw, ::strnlen(raw, length)));
}

bool convert(plist_t node, Json& out, int depth) {
  if (!node || depth > kMaxDepth) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      out = Json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      CPtr<void> owned_it(it);
      while (it) {
        char* raw_key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &raw_key, &value);
        CPtr<char> key(raw_key);
        if (!value) break;
        Json v;
        if (!convert(value, v, depth + 1)) return false;
        out[clean_utf8(raw_key ? raw_key : "")] = std::move(v);
      }
      return true;
    }
    case PLIST_ARRAY: {
      out = Json::array();
      std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) {
        Json v;
        if (!convert(plist_array_get_item(node, i), v, depth + 1)) return false;
        out.push_back(std::move(v));
      }
      return true;
    }
    case PLIST_STRING:
    case PLIST_KEY:
      out = string_value(node);
      return true;
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out = b != 0;
      return true;
    }
    case PLIST_UINT: {
      // libplist keeps negative integers as their 64-bit two's complement; values past
      // INT64_MAX are far more likely negative than real sizes, so they read as signed.
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      out = static_cast<std::int64_t>(u);
      return true;
    }
    case PLIST_UID: {
      std::uint64_t u = 0;
      plist_get_uid_val(node, &u);
      out = u;
      return true;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      out = d;
      return true;
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      out = date_text(sec);
      return true;
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      std::uint64_t n = 0;
      plist_get_data_val(node, &raw, &n);
      CPtr<char> owned(raw);
      out = base64(raw, raw ? n : 0);
      return true;
    }
    default:
      out = nullptr;
      return true;
  }
}

// A big-endian number of `size` bytes at `at`, when it lies within `data`.
std::optional<std::uint64_t> be_number(std::string_view data, std::uint64_t at, unsigned size) {
  if (size == 0 || size > 8 || at > data.size() || data.size() - at < size) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  return v;
}

// Whether a binary list must not reach libplist: a text (key or string) in it holds a NUL or,
// in UTF-16, a surrogate without its pair. libplist keeps such a text but asserts, when it
// hands out a key, that the text's length is that of a C string: the program would abort.
// Structure this scan cannot follow is refused too (no tool writes it).
bool unsafe_binary_list(std::string_view data) {
  if (data.size() < 8 || data.substr(0, 6) != "bplist") return false;
  if (data.size() < 40) return true;
  const std::string_view trailer = data.substr(data.size() - 32);
  const unsigned offset_size = static_cast<unsigned char>(trailer[6]);
  const auto count = be_number(trailer, 8, 8);
  const auto table = be_number(trailer, 24, 8);
  if (!count || !table || *count > data.size()) return true;
  // Offsets may point into one another's texts; a crafted list must not make this quadratic.
  std::uint64_t budget = 16 * static_cast<std::uint64_t>(data.size());
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto at = be_number(data, *table + i * offset_size, offset_size);
    if (!at || *at >= data.size()) return true;
    const auto marker = static_cast<unsigned char>(data[*at]);
    const unsigned kind = marker >> 4;
    if (kind != 0x5 && kind != 0x6) continue;  // ASCII and UTF-16 texts
    std::uint64_t length = marker & 0xF, start = *at + 1;
    if (length == 0xF) {  // the length follows as an integer object
      if (start >= data.size()) return true;
      const auto int_marker = static_cast<unsigned char>(data[start]);
      const unsigned bytes = 1u << (int_marker & 0xF);
      const auto n = be_number(data, start + 1, bytes);
      if ((int_marker >> 4) != 0x1 || !n) return true;
      length = *n;
      start += 1 + bytes;
    }
    const std::uint64_t unit = kind == 0x6 ? 2 : 1;
    if (start > data.size() || length > (data.size() - start) / unit || length > budget)
      return true;
    budget -= length;
    for (std::uint64_t k = 0; k < length; ++k) {
      const std::uint64_t p = start + k * unit;
      if (unit == 1) {
        if (data[p] == '\0') return true;
        continue;
      }
      const unsigned u =
          (static_cast<unsigned char>(data[p]) << 8) | static_cast<unsigned char>(data[p + 1]);
      if (u == 0 || (u >= 0xDC00 && u <= 0xDFFF)) return true;
      if (u >= 0xD800 && u <= 0xDBFF) {  // a high surrogate: its low half must follow
        if (k + 1 >= length) return true;
        const unsigned low = (static_cast<unsigned char>(data[p + 2]) << 8) |
                             static_cast<unsigned char>(data[p + 3]);
        if (low < 0xDC00 || low > 0xDFFF) return true;
        ++k;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<Json> parse_plist(std::string_view data) {
  if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (unsafe_binary_list(data)) return std::nullopt;
  // A copy: the XML reader may look one byte past the end for a terminating NUL.
  const std::string text(data);
  plist_t raw = nullptr;
  plist_from_memory(text.c_str(), static_cast<std::uint32_t>(text.size()), &raw);
  PlistPtr root(raw);
  if (!raw) return std::nullopt;
  Json out;
  if (!convert(raw, out, 0)) return std::nullopt;
  return out;
}

}  // namespace orrery
