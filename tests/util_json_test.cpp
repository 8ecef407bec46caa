// The JSON writer must give the very bytes Python's json.dumps gives: the cloud and older
// releases compare payload texts and lengths. Expected texts below were printed by Python 3.11.
#include "orrery/util/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace orrery {
namespace {

TEST(JsonDump, CompactMatchesPython) {
  Json v = Json::object();
  v["name"] = "caf\xC3\xA9";
  v["tags"] = Json::array({"a\"b\\c", "\xF0\x9F\x98\x80"});
  v["ctl"] = std::string("\x00\x01\x08\x09\x0a\x0c\x0d\x1f\x7f\xc2\x80", 11);
  v["n"] = nullptr;
  v["ok"] = true;
  v["no"] = false;
  EXPECT_EQ(dump_json(v),
            R"({"name": "caf\u00e9", "tags": ["a\"b\\c", "\ud83d\ude00"], )"
            R"("ctl": "\u0000\u0001\b\t\n\f\r\u001f\u007f\u0080", "n": null, "ok": true, )"
            R"("no": false})");
}

TEST(JsonDump, IntegersKeepTheirFullRange) {
  Json v = Json::array({std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::uint64_t>::max(), 0, Json::object()});
  // Both ends of the 64-bit ranges print exactly, digit for digit, with no rounding through a
  // double.
  EXPECT_EQ(dump_json(v), "[-9223372036854775808, 18446744073709551615, 0, {}]");
}

// Whole values keep ".0", and exponent form starts at 1e16 and below 1e-4. For example, 1e15
// prints in full, 1e16 prints as "1e+16", and 1e-05 keeps two exponent digits.
TEST(JsonDump, DoublesAsPythonRepr) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1.5e16, "1.5e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text);
    // dump_json writes the same text as format_double. NaN and the infinities are written bare, as
    // Python writes them.
    EXPECT_EQ(dump_json(Json::array({c.value})), std::string("[") + c.text + "]");
  }
}

TEST(JsonDump, IndentedMatchesPython) {
  Json v = Json::object();
  v["id"] = "x";
  v["a"] = Json::array();
  v["b"] = {{"c", {1, 2}}};
  // The second argument is the number of spaces per level. Empty containers stay "[]" and "{}",
  // and no line carries trailing spaces.
  EXPECT_EQ(dump_json_indented(v, 1),
            "{\n \"id\": \"x\",\n \"a\": [],\n \"b\": {\n  \"c\": [\n   1,\n   2\n  ]\n }\n}");
  EXPECT_EQ(dump_json_indented(v, 2),
            "{\n  \"id\": \"x\",\n  \"a\": [],\n  \"b\": {\n    \"c\": [\n      1,\n      2\n"
            "    ]\n  }\n}");
  EXPECT_EQ(dump_json_indented(Json::object(), 2), "{}");
  EXPECT_EQ(dump_json_indented("\xC3\xA9", 2), "\"\\u00e9\"");
}

TEST(JsonDump, InvalidUtf8IsRefused) {
  // Every sequence must throw through both writers, as a string value and as an object key.
  const char* bad[] = {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"};
  for (const char* s : bad) {
    EXPECT_THROW(dump_json(Json(s)), std::invalid_argument) << s;
    Json keyed = Json::object();
    keyed[s] = 1;
    EXPECT_THROW(dump_json_indented(keyed, 2), std::invalid_argument) << s;
  }
}

TEST(JsonParse, KeepsOrderAndReportsErrors) {
  const std::string text = R"({"z": 1, "a": [true, null, 2.5], "m": "caf\u00e9 \ud83d\ude00"})";
  // Parsing and then dumping reproduces the exact input text, so key order is kept and the escapes
  // are written again the same way.
  EXPECT_EQ(dump_json(parse_json(text)), text);
  // An empty text, an unclosed brace, a trailing comma, a missing colon and a cut-off literal all
  // throw runtime_error.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul"}) {
    EXPECT_THROW(parse_json(bad), std::runtime_error) << bad;
  }
}

// Depth is counted over brackets outside strings, and the answer is true once it passes 2. For
// example, {"a": [1, {"b": 2}]} reaches depth 3. Closers before any openers never lift "]]]][["
// past 2.
TEST(JsonParse, NestingDepthIsJudgedWithoutBuilding) {
  struct Case {
    std::string text;
    bool deeper_than_2;
  } cases[] = {
      {R"({"a": [1, {"b": 2}]})", true},
      {R"({"a": [1, 2], "b": {"c": 3}})", false},
      {R"(["[[[[", "{{{{", "\"[[[["])", false},  // brackets in strings, an escaped quote
      {"]]]][[", false},
      {"[[[", true},  // unfinished: the parser refuses it later
      {std::string(16 << 20, '['), true},
  };
  // The last case is 16 MiB of "[", which must be judged without building a tree. Each failure
  // message shows only the first 40 characters.
  for (const Case& c : cases)
    EXPECT_EQ(json_nests_deeper_than(c.text, 2), c.deeper_than_2) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace orrery
