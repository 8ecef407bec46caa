// File names from drives may hold any bytes; these helpers must clean, lower-case and trim them
// exactly as Python does, since the catalogue and the cloud already hold Python's results.
#include "orrery/util/text.h"
#include "orrery/util/units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orrery {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Utf8, CleanReplacesEachMaximalSubpart) {
  // Expected results are Python's bytes.decode("utf-8", "replace").
  const struct {
    std::string in, out;
  } cases[] = {
      {"\xE2\x82", kFffd},                    // truncated sequence: one
      {"\xE2\x82x", kFffd + "x"},             // cut short by ASCII
      {"\xF0\x80\x80", times(kFffd, 3)},      // overlong lead: each byte
      {"\xED\xA0\x80", times(kFffd, 3)},      // surrogate
      {"\xC0\xAF", times(kFffd, 2)},          // overlong "/"
      {"\xF4\x90\x80\x80", times(kFffd, 4)},  // above U+10FFFF
      {"\xF0\x9F\x98", kFffd},                // emoji cut short
      {"a\x80\xBF"
       "b",
       "a" + times(kFffd, 2) + "b"},  // stray continuation bytes
      {"\xFF\xFE", times(kFffd, 2)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.in)) << c.in;
    EXPECT_EQ(clean_utf8(c.in), c.out) << c.in;
  }
  const std::string valid[] = {"",
                               "plain.JPG",
                               "caf\xC3\xA9",
                               "\xE2\x82\xAC",
                               "\xF0\x9F\x98\x80",
                               "\xEF\xBF\xBD",
                               "\xF4\x8F\xBF\xBF",
                               std::string("a\0b", 3)};
  for (const auto& s : valid) {
    EXPECT_TRUE(is_valid_utf8(s)) << s;
    EXPECT_EQ(clean_utf8(s), s);
  }
}

TEST(UnicodeLower, MatchesPython) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"JPG", "jpg"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                // ÉTÉ → été
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ → i + U+0307
      {"\xC3\x84\xC3\x96", "\xC3\xA4\xC3\xB6"},                  // ÄÖ → äö
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // ẞ → ß
      {"\xD0\x9C\xD0\x9E\xD0\xA1", "\xD0\xBC\xD0\xBE\xD1\x81"},  // МОС → мос
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // fullwidth A
      // Python lower-cases a capital sigma at the end of a word to the final form.
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},          // ΣΑΣ → σας
      {"\xCE\xA3\xCE\x91\xCE\xA3.JPG", "\xCF\x83\xCE\xB1\xCF\x83.jpg"},  // "." is skipped
      {"\xCE\xA3", "\xCF\x83"},                                          // alone: σ
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},        // inside a word: σ
      {"a\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // cleaned first
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89 ABC"), "\xC3\x89t\xC3\x89 abc");
}

TEST(Strip, RemovesPythonWhiteSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r\x1c\x1d\x1e\x1f x \r\n", "x"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},                        // U+00A0, U+3000
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\x8A\xE2\x80\xA8", "x"},      // U+0085 U+1680 | U+200A U+2028
      {"\xE2\x80\xA9\xE2\x80\xAFx\xE2\x81\x9F", "x"},              // U+2029 U+202F | U+205F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not a space
      {"\xFF x \xFF", "\xFF x \xFF"},                              // bad bytes stay
      {" \x80", "\x80"},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip(c.in), c.out) << c.in;
}

TEST(Split, KeepsEmptyPiecesAndTrailingChars) {
  EXPECT_EQ(split("a\tb\t\tc\t", '\t'), (std::vector<std::string>{"a", "b", "", "c", ""}));
  EXPECT_EQ(split("", '/'), std::vector<std::string>{""});
  EXPECT_EQ(rstrip_char("a/b///", '/'), "a/b");
  EXPECT_EQ(rstrip_char("///", '/'), "");
}

TEST(SizeText, HumanRoundsHalfToEvenOnTheExactValue) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 KB"},
      {2'500, "2 KB"},
      {3'500, "4 KB"},
      {999'999, "1000 KB"},
      {1'000'000, "1.0 MB"},
      {1'050'000, "1.0 MB"},  // exactly half way: to even
      {1'150'000, "1.2 MB"},
      {1'250'000'000, "1.2 GB"},
      {1'500'000'000, "1.5 GB"},
      {999'999'999'999, "1000.0 GB"},
      {1'000'000'000'000, "1.0 TB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(human(n), want) << n;
}

TEST(SizeText, GbRoundsTheNearestDoubleHalfToEven) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 MB"},
      {1'500'000, "2 MB"},
      {2'500'000, "2 MB"},
      {99'999'999, "100 MB"},
      {100'000'000, "0.1 GB"},
      {150'000'000, "0.1 GB"},
      {250'000'000, "0.2 GB"},
      {12'000'000'000, "12.0 GB"},
      {1'234'567'890'123, "1234.6 GB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(_gb(bytes), text) << bytes;
}

}  // namespace
}  // namespace orrery
