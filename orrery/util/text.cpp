/*
 * Validates, repairs, lower-cases, trims, splits and form-encodes UTF-8 text. Every routine that
 * reads UTF-8 walks the bytes through scan_utf8, which reports one well-formed sequence or one
 * maximal ill-formed subpart at a time, so validation, cleaning, decoding and stripping agree on
 * where sequences start and end. Lower-casing first decodes to code points, because the sigma rule
 * must look at neighbours on both sides, and then re-encodes with append_utf8. Case mappings
 * beyond ASCII come from a C.UTF-8 locale created on first use, and the case functions throw
 * std::runtime_error when that locale cannot be created.
 */
#include "orrery/util/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace orrery {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Encodes one code point as 1 to 4 bytes, choosing the length from its magnitude. Example: U+00E9
// is below 0x800, so it gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Produces one code point per scanned step and puts U+FFFD for each maximal ill-formed subpart.
// Each code point comes from at least one byte, so text.size() is an upper bound for the
// reservation.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    bool ok = false;
    const std::size_t n = scan_utf8(text, i, cp, ok);
    out += ok ? cp : char32_t{0xFFFD};
    i += n;
  }
  return out;
}

// The C.UTF-8 locale carries glibc's full Unicode case tables, whatever the process locale is.
locale_t utf8_locale() {
  // The static is initialised once and is thread-safe under the static-local rule. If newlocale
  // fails, the exception leaves the static uninitialised, so the next call tries again.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) throw std::runtime_error("the C.UTF-8 locale is not available");
    return l;
  }();
  return loc;
}

char32_t simple_lower(char32_t cp) {
  // ASCII is handled without the locale: 'A' to 'Z' plus 32 gives 'a' to 'z', and every other
  // value below 0x80 is returned unchanged.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale()));
}

bool is_cased(char32_t cp) {
  const auto w = static_cast<wint_t>(cp);
  const locale_t l = utf8_locale();
  // A code point counts as cased when the locale classifies it as upper or lower, or when it has a
  // case mapping in either direction. lower_sigma applies this test to the sigma's neighbours.
  return iswupper_l(w, l) || iswlower_l(w, l) || towlower_l(w, l) != w || towupper_l(w, l) != w;
}

// Unicode's Case_Ignorable for the characters that occur in real names: apostrophes, the
// word-internal punctuation, modifier letters and symbols, combining marks and format controls.
bool is_case_ignorable(char32_t c) {
  static constexpr char32_t kSingles[] = {0x27,   0x2E,   0x3A,   0x5E,   0x60,   0xA8,   0xAD,
                                          0xAF,   0xB4,   0xB7,   0xB8,   0x374,  0x375,  0x37A,
                                          0x384,  0x385,  0x387,  0x559,  0x55F,  0x640,  0x2018,
                                          0x2019, 0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFEFF,
                                          0xFF07, 0xFF0E, 0xFF1A, 0xFF3E, 0xFF40, 0xFF70, 0xFFE3};
  if (std::find(std::begin(kSingles), std::end(kSingles), c) != std::end(kSingles)) return true;
  return (c >= 0x2B0 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) ||
         (c >= 0x610 && c <= 0x61A) || (c >= 0x64B && c <= 0x65F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1D2C && c <= 0x1D6A) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x20D0 && c <= 0x20F0) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         (c >= 0xE0001 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Python lower-cases a capital sigma to the final form when a cased letter precedes it and none
// follows (case-ignorable characters in between are skipped both ways).
char32_t lower_sigma(const std::u32string& s, std::size_t i) {
  // Looks backwards past case-ignorable characters. If it reaches the start, or a character that
  // is not cased, then no cased letter precedes the sigma, and it gets the ordinary small sigma
  // U+03C3.
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(s[j - 1])) --j;
  if (j == 0 || !is_cased(s[j - 1])) return 0x3C3;
  // Looks forwards from just after the sigma, and chooses the final form U+03C2 only when the end
  // or a non-cased character follows. Example: in "ΟΔΟΣ" the sigma is last and follows a cased
  // letter, so it gives ς; a lone "Σ" has nothing before it, so it gives σ.
  j = i + 1;
  while (j < s.size() && is_case_ignorable(s[j])) ++j;
  return (j == s.size() || !is_cased(s[j])) ? 0x3C2 : 0x3C3;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the encoded white-space character that ends `s`, or 0. A complete sequence at the
// end is recognised on its own: its first byte can never be a continuation byte.
std::size_t trailing_space(std::string_view s) {
  // Tries suffixes of one, two and three bytes, accepting one only if scan_utf8 reads exactly that
  // many bytes as a single well-formed sequence. Example: for "a\xE3\x80\x80" (U+3000), lengths 1
  // and 2 start on a continuation byte and fail, and length 3 succeeds.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    char32_t cp = 0;
    bool ok = false;
    if (scan_utf8(s, s.size() - len, cp, ok) == len && ok && is_space(cp)) return len;
  }
  return 0;
}

}  // namespace

// The second byte's range excludes overlongs, surrogates and values above U+10FFFF, as
// Unicode's table of well-formed sequences does.
std::size_t scan_utf8(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  ok = false;
  if (b0 < 0x80) {
    cp = b0;
    ok = true;
    return 1;
  }
  std::size_t len;
  // lo and hi bound only the second byte. Once that byte is accepted, they reset to 0x80..0xBF for
  // the remaining bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    // Example: E0 80 80 fails at its second byte and returns 1 with ok false. Each 0x80 that
    // follows is then a one-byte subpart of its own, so clean_utf8 writes three U+FFFD.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and stray continuation bytes each count as a one-byte ill-formed subpart.
    return 1;
  }
  std::size_t k = 1;
  // Stops at the end of the text, so a truncated sequence returns the bytes it has read with ok
  // false, and the whole truncated prefix becomes one U+FFFD.
  for (; k < len && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The out-of-range byte is not consumed: returning k leaves it to start the next scan.
    if (b < lo || b > hi) return k;
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  ok = k == len;
  return k;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    bool ok = false;
    i += scan_utf8(text, i, cp, ok);
    if (!ok) return false;
  }
  return true;
}

// Well-formed sequences are copied byte for byte from the input, so text that is already valid
// comes out unchanged.
std::string clean_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    bool ok = false;
    const std::size_t n = scan_utf8(text, i, cp, ok);
    if (ok)
      out.append(text.substr(i, n));
    else
      out += kReplacement;
    i += n;
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  const std::u32string cps = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == 0x130) {  // the one unconditional multi-character lower mapping
      out += 'i';
      append_utf8(out, 0x307);
    } else if (cp == 0x3A3) {
      append_utf8(out, lower_sigma(cps, i));
    } else {
      append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The leading scan stops at the first ill-formed or non-space sequence, so bad bytes at the start
// are kept. The end is then trimmed one encoded space at a time through trailing_space.
std::string strip(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    bool ok = false;
    const std::size_t n = scan_utf8(text, begin, cp, ok);
    if (!ok || !is_space(cp)) break;
    begin += n;
  }
  text.remove_prefix(begin);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return std::string(text);
}

std::string rstrip_char(std::string_view text, char ch) {
  while (!text.empty() && text.back() == ch) text.remove_suffix(1);
  return std::string(text);
}

// An empty text gives one empty piece, and a trailing separator gives a trailing empty piece:
// "a,,b," gives "a", "", "b", "".
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Works on bytes, so a multi-byte character gives one %XX per byte: "é" in UTF-8 becomes "%C3%A9".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace orrery
