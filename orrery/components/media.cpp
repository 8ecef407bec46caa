/*
 * Lists the extensions that count as photos and videos, and derives thumbnail keys as the SHA-1
 * hex of a file name, a TAB and the size in canonical decimal. The three thumb_key overloads all
 * end in key_of, so a size of 7 given as a JSON number, the text "007" or an integer yields the
 * same key. valid_thumb_key checks only the shape a key must have.
 */
#include "orrery/components/media.h"

#include <stdexcept>

#include "orrery/util/hash.h"
#include "orrery/util/text.h"

namespace orrery {

const std::set<std::string> PHOTO_EXTENSIONS = {
    "arw", "cr2", "cr3", "dng", "gif", "jpg",  "nef",  "nrw",  "orf",  "pef", "png",
    "psd", "raf", "rw2", "srw", "tif", "heic", "heif", "jpeg", "tiff", "webp"};
const std::set<std::string> VIDEO_EXTENSIONS = {"3gp", "avi", "crm", "m4v", "mov",
                                                "mp4", "mts", "mxf", "m2ts"};
// Built once during static initialisation; it can read the two sets because they are defined
// earlier in this translation unit and so are initialised first.
const std::set<std::string> MEDIA_EXTENSIONS = [] {
  std::set<std::string> all = PHOTO_EXTENSIONS;
  all.insert(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end());
  return all;
}();

std::string ext_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // Only the text after the last dot counts: "Clip.Final.MOV" gives "mov", and a name ending in
  // "." gives "".
  return ascii_lower(name.substr(dot + 1));
}

namespace {

// A whole decimal number as Python's int() reads text: surrounding white space, an optional
// sign, digits. Returned in canonical form ("007" → "7", "-0" → "0").
std::string canonical_integer(std::string_view text) {
  std::string t = strip(text);
  std::string_view v = t;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) throw std::invalid_argument("size is not a whole number");
  for (char c : v)
    if (c < '0' || c > '9') throw std::invalid_argument("size is not a whole number");
  while (v.size() > 1 && v[0] == '0') v.remove_prefix(1);
  // A string of zeros has been cut to "0" by now, so "-000" returns "0" without its sign and keys
  // like 0.
  if (v == "0") return "0";
  return (negative ? "-" : "") + std::string(v);
}

// The TAB keeps name and size apart: "a1" with 2 and "a" with 12 hash "a1\t2" and "a\t12", not the
// same bytes.
std::string key_of(std::string_view name, const std::string& size_text) {
  std::string data;
  data.reserve(name.size() + 1 + size_text.size());
  data.append(name);
  data.push_back('\t');
  data.append(size_text);
  return sha1_hex(data);
}

}  // namespace

std::string thumb_key(std::string_view name, const Json& size) {
  std::string text = "0";
  if (size.is_number_integer()) {
    text = size.is_number_unsigned() ? std::to_string(size.get<std::uint64_t>())
                                     : std::to_string(size.get<std::int64_t>());
  } else if (size.is_number_float()) {
    double d = size.get<double>();
    // Out-of-range values and NaN fail this test before the cast, where converting them would be
    // undefined; within range the cast drops any fraction toward zero.
    if (!(d > -9.2e18 && d < 9.2e18)) throw std::invalid_argument("size is not a whole number");
    text = std::to_string(static_cast<std::int64_t>(d));
  } else if (size.is_boolean()) {
    text = size.get<bool>() ? "1" : "0";
  } else if (size.is_string()) {
    const std::string& s = size.get_ref<const std::string&>();
    // Empty text keeps "0", but text of white space only reaches canonical_integer, strips to
    // nothing and throws.
    if (!s.empty()) text = canonical_integer(s);
  } else if (!size.is_null()) {
    throw std::invalid_argument("size is not a whole number");
  }
  return key_of(name, text);
}

std::string thumb_key(std::string_view name, std::optional<std::int64_t> size) {
  // An absent size gives "0", the same key as a null JSON size.
  return key_of(name, std::to_string(size.value_or(0)));
}

std::string thumb_key(std::string_view name, std::int64_t size) {
  return key_of(name, std::to_string(size));
}

bool is_media(std::string_view name) {
  if (name.find('.') == std::string_view::npos) return false;
  return MEDIA_EXTENSIONS.count(ext_of(name)) > 0;
}

bool valid_thumb_key(std::string_view key) {
  if (key.size() != 40) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace orrery
