#include "base/text.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(Text, CountsAndCuts) {
  EXPECT_EQ(char_count("ab雀😀"), 4u);
  EXPECT_EQ(utf16_length("ab雀😀"), 5u);
  EXPECT_EQ(take_chars("雀鸟abc", 3), "雀鸟a");
  EXPECT_EQ(take_chars("ab", 5), "ab");
}

TEST(Text, TrimUnicodeSpace) {
  EXPECT_EQ(trim("\u3000 a b\t\u00a0"), "a b");
  EXPECT_EQ(trim(" \n "), "");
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
  for (const char* bad : {"\xff", "\xC0\x80", "\xED\xA0\x80", "\xE9\x9B", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(bad)));
  }
  EXPECT_EQ(sanitize_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace cv
