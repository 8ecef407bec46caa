/*
 * Writes nlohmann ordered JSON values as text, compact or indented, by a recursive walk in which
 * write_value dispatches on the value's type. Strings and object keys go through write_string,
 * which escapes to pure ASCII, and floats go through format_double. Containers recurse with depth
 * counting the indent level. Text that is not valid UTF-8 and unsupported value types throw
 * std::invalid_argument; parsing and a cheap nesting pre-check sit beside the writers.
 */
#include "orrery/util/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "orrery/util/text.h"

namespace orrery {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u16(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default:
        break;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out += c;
      ++i;
      continue;
    }
    char32_t cp = 0;
    bool ok = false;
    // i advances by the count scan_utf8 returns, so the whole multi-byte sequence is consumed at
    // once.
    i += scan_utf8(s, i, cp, ok);
    if (!ok) throw std::invalid_argument("JSON text is not valid UTF-8");
    // Above U+FFFF a surrogate pair is written: U+1F600 gives v = 0xF600, high 0xD800 + 0x3D =
    // 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
    if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      append_u16(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u16(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u16(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

// `indent` < 0 means the compact form.
void write_value(std::string& out, const Json& v, int indent, int depth) {
  // Scalars are written and return at once; only arrays and objects fall through, and any other
  // type throws.
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += format_double(v.get<double>());
      return;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
    case Json::value_t::object:
      break;
    default:
      throw std::invalid_argument("JSON value of this type cannot be written");
  }

  const bool is_object = v.is_object();
  const char open = is_object ? '{' : '[';
  const char close = is_object ? '}' : ']';
  // Empty containers stay "[]" or "{}" in both forms, with no line break inside.
  if (v.empty()) {
    out += open;
    out += close;
    return;
  }
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
  };
  out += open;
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The compact form uses ", " between items; the indented form puts "," at the line end, so
    // [1,2] with indent 2 becomes "[\n  1,\n  2\n]".
    if (indent < 0) {
      if (!first) out += ", ";
    } else {
      if (!first) out += ',';
      newline(depth + 1);
    }
    first = false;
    if (is_object) {
      write_string(out, it.key());
      out += ": ";
    }
    write_value(out, *it, indent, depth + 1);
  }
  // The closing bracket goes on its own line at the container's own depth.
  if (indent >= 0) newline(depth);
  out += close;
}

}  // namespace

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+17".
  char buf[64];
  // Scientific form without a precision gives the shortest digits that round-trip.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  int exponent = 0;
  // from_chars does not take a leading '+', so it is skipped; a '-' is parsed with the number.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  // As in Python's repr, exponents below -4 or from 16 up keep the scientific text, for example
  // "1e-05" and "1e+16".
  if (exponent < -4 || exponent >= 16) return std::string(sci);

  const bool negative = sci[0] == '-';
  std::string digits;
  // The mantissa digits without sign or point: "-1.25e+02" gives "125", n = 3.
  for (char c : sci.substr(0, e_pos))
    if (c >= '0' && c <= '9') digits += c;
  const int n = static_cast<int>(digits.size());

  std::string out = negative ? "-" : "";
  // 0.00125 arrives as "1.25e-03": "0." then two zeros then "125".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    out += ".0";
  } else {
    // 125.5 arrives as "1.255e+02": the first exponent + 1 digits, a point, then the rest, giving
    // "125.5".
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return out;
}

std::string dump_json(const Json& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}

std::string dump_json_indented(const Json& value, int indent) {
  std::string out;
  // A negative indent is clamped to 0 rather than passed on, because write_value takes a negative
  // value as the compact form; 0 gives line breaks with no spaces.
  write_value(out, value, indent < 0 ? 0 : indent, 0);
  return out;
}

Json parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Parser exceptions are rethrown as std::runtime_error with the same message.
    throw std::runtime_error(e.what());
  }
}

bool json_nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Answers as soon as the limit is passed; with limit 2, "[[[" is refused at the third
      // bracket.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace orrery
