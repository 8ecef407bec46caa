// JSON as the program writes it: the same text Python's json module produces, because the
// cloud and earlier releases compare payload texts and lengths byte for byte.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orrery {

// Insertion-ordered, so records keep the key order the payloads are defined with.
using Json = nlohmann::ordered_json;

// Compact form: ", " between items, ": " between key and value, ASCII only (\uXXXX, surrogate
// pairs above U+FFFF). Strings must be valid UTF-8 (clean them first; see text.h).
std::string dump_json(const Json& value);

// Indented form (json.dumps(indent=n)): one item per line, "," at line ends, ": " after keys,
// no trailing newline, ASCII only. Empty containers stay "[]" / "{}".
std::string dump_json_indented(const Json& value, int indent);

// A double as Python's repr writes it: shortest round-trip digits, "100.0", "1e-05", "1e+16",
// "NaN", "Infinity", "-Infinity".
std::string format_double(double value);

// An optional value as itself, or null when empty.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Parses JSON text; throws std::runtime_error with the parser's message on bad input.
Json parse_json(std::string_view text);

// Whether arrays and objects in `text` nest more than `limit` deep, judged by a scan that builds
// nothing (so a hostile text is refused before it costs memory). Brackets inside strings do not
// count; text that is not JSON at all gets an answer too, and the parser refuses it afterwards.
bool json_nests_deeper_than(std::string_view text, int limit);

}  // namespace orrery
