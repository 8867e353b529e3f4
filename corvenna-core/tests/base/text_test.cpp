/*
 * Checks UTF-8 text helpers: counting and cutting, trimming, lower case, validation and repair,
 * and encoding for URL paths. Non-ASCII input appears throughout, since each helper must respect
 * character boundaries or leave foreign bytes alone. The repair tests also hold the copying and
 * in-place forms to the same result.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace cv {
namespace {

TEST(Text, CountsAndCuts) {
  // The emoji is one character but needs a surrogate pair in UTF-16, hence 4 against 5.
  EXPECT_EQ(char_count("ab雀😀"), 4u);
  EXPECT_EQ(utf16_length("ab雀😀"), 5u);
  EXPECT_EQ(take_chars("雀鸟abc", 3), "雀鸟a");
  EXPECT_EQ(take_chars("ab", 5), "ab");
}

TEST(Text, TrimUnicodeSpace) {
  EXPECT_EQ(trim("\u3000 a b\t\u00a0"), "a b");
  EXPECT_EQ(trim(" \n "), "");
  // The ASCII form leaves the ideographic space U+3000, which trim removes.
  EXPECT_EQ(trim_ascii("\r\n x \u3000"), "x \u3000");
}

TEST(Text, LowerCase) {
  EXPECT_EQ(to_lower("HeArThStOnE.EXE"), "hearthstone.exe");
  EXPECT_EQ(to_lower("ÄÖÜ ΣΑ ДОТА Ｗ"), "äöü σα дота ｗ");
  EXPECT_EQ(to_lower("雀"), "雀");
  EXPECT_EQ(to_lower_ascii("ÄB"), "Äb");
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("雀\xEF\xBF\xBD"));
  // In order: a byte that never occurs in UTF-8, an overlong NUL, a surrogate, a sequence cut
  // short and a stray continuation byte.
  for (const char* bad : {"\xff", "\xC0\x80", "\xED\xA0\x80", "\xE9\x9B", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(bad)));
  }
  EXPECT_EQ(sanitize_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, SanitizeFindsABadByteAnywhereInALongRun) {
  // ASCII is skipped a word at a time: a bad byte on either side of a word
  // boundary, and a multi-byte sequence across one, must both be seen.
  const std::string ascii(20, 'x');
  // Twenty letters span more than two eight-byte words, and the insertion point visits every
  // offset, both ends included.
  for (size_t at = 0; at <= ascii.size(); ++at) {
    std::string bad = ascii;
    bad.insert(at, "\xff");
    std::string want = ascii;
    want.insert(at, "\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8(bad)) << at;
    EXPECT_EQ(sanitize_utf8(bad), want) << at;
    sanitize_utf8_in_place(bad);
    EXPECT_EQ(bad, want) << at;

    std::string good = ascii;
    good.insert(at, "雀");
    EXPECT_TRUE(is_valid_utf8(good)) << at;
    std::string kept = good;
    sanitize_utf8_in_place(kept);
    EXPECT_EQ(kept, good) << at;
  }
  EXPECT_EQ(sanitize_utf8("\xff\xfe"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A sequence cut short yields one replacement mark per byte here, so two bytes become two marks.
  EXPECT_EQ(sanitize_utf8("xxxxxxx\xE9\x9B"), "xxxxxxx\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A segment of exactly one or two dots is encoded, since URL handling treats those as steps in the
// path. Three dots, or a dot inside a name, stay as they are. Other characters are encoded per
// UTF-8 byte, so ü becomes two escapes.
TEST(EncodePathSegment, KeepsTheUnreservedAndEncodesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09!'()*-._~", "AZaz09!'()*-._~"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"ü", "%C3%BC"},
      {"炉石", "%E7%82%89%E7%9F%B3"},
      {"?#%", "%3F%23%25"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a.exe", "a.exe"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

}  // namespace
}  // namespace cv
