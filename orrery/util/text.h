// Text helpers: everything the program stores or sends must be valid UTF-8, and file names
// from drives are not always.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orrery {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes the sequence at text[i]: returns its length and sets `cp` with `ok` true when it is
// well-formed; otherwise returns the length of its maximal ill-formed subpart (at least 1) with
// `ok` false. `i` must be inside the text.
std::size_t scan_utf8(std::string_view text, std::size_t i, char32_t& cp, bool& ok);

// Replaces every ill-formed sequence with U+FFFD, one per maximal ill-formed subpart (the
// Unicode "best practice" that Python's errors="replace" follows).
std::string clean_utf8(std::string_view text);

// Unicode lower-casing as Python's str.lower() does it (full mappings, e.g. "İ" gives "i̇").
std::string unicode_lower(std::string_view text);

// ASCII-only lower-casing.
std::string ascii_lower(std::string_view text);

// Removes surrounding white space as Python's str.strip() does (ASCII and Unicode spaces).
std::string strip(std::string_view text);

// Removes every trailing occurrence of `ch`.
std::string rstrip_char(std::string_view text, char ch);

// `text` form-encoded as a query value: space as "+", every byte but ASCII letters, digits and
// "_.-~" as "%XX".
std::string form_encode(std::string_view text);

// Splits at every occurrence of `sep` (empty pieces kept, like Python's str.split(sep)).
std::vector<std::string> split(std::string_view text, char sep);

}  // namespace orrery
