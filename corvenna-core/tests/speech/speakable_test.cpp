/*
 * These tests pin how to_speech_text turns a raw model answer into one line fit for a caption or a
 * voice: reasoning, markup, list markers and control characters go, and line breaks become a
 * full-width comma. The tables run every case with a limit of 140, which none of them reaches, so
 * cutting is tested on its own afterwards. strip_blocks is also called directly, to fix how it
 * pairs its delimiters.
 */
#include "speech/speakable.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace cv {
namespace {

// in and out are std::string rather than const char* because some inputs hold a NUL, where a C
// string would end early.
struct Case {
  const char* what;
  std::string in;
  std::string out;
};

TEST(SpeechText, CleansMessyAnswers) {
  // Breaks are joined before neighbouring commas merge: "好，\n开始" gives one comma, but "好的。\n开始"
  // keeps both marks and "a， ，b" stays because a blank stands between. With an odd number of
  // fences the first two pair up, so "a```b```c```d" loses b, and the third goes without taking d
  // along.
  const Case cases[] = {
      {"only reasoning", "<think>先想想</think>", ""},
      {"reasoning then answer", "<think>a</think>先拿三连<think>b</think>。", "先拿三连。"},
      {"unclosed reasoning stays without its >", "<think>想想\n好", "<think想想，好"},
      {"code fence", "看这里```python\nx = 1\n```就行", "看这里就行"},
      {"odd fence keeps its tail", "a```b```c```d", "acd"},
      {"emphasis and headings", "## 标题\n**重点** and _em_ snake_case", "标题，重点 and em snakecase"},
      {"quote and table", "> 引用\n| 列 | 值 |\n|---|---|", "引用，列  值，-----"},
      {"numbered dot", "1. 开始", "开始"},
      {"numbered comma", "1、开始", "开始"},
      {"numbered paren", "1) 开始", "开始"},
      {"dash", "- 开始", "开始"},
      {"plus", "+ 开始", "开始"},
      {"bullet", "• 开始", "开始"},
      {"bullet indented", "   •开始", "开始"},
      {"full-width brackets are no marker", "（1）开始", "（1）开始"},
      {"digits only", "2024", "2024"},
      {"several items", "1. 升本\n2. 买随从\n3. 卖掉", "升本，买随从，卖掉"},
      {"line break after full stop", "好的。\n开始", "好的。，开始"},
      {"joint collapses with comma", "好，\n开始", "好，开始"},
      {"commas not adjacent", "a， ，b", "a， ，b"},
      {"blank lines and trailing break", "\n\n， 开始\n\n", "开始"},
      {"crlf counts as a break", "一\r\n二", "一，二"},
      {"blanks inside a line stay", "a  b", "a  b"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_speech_text(c.in, 140), c.out) << c.what;
}

TEST(SpeechText, SpokenNumbersStayIntact) {
  // A marker at the line start must not eat a number. "3、5号位" keeps its 3 because a digit follows
  // the mark, while "1. 3.5倍" loses only "1. " and "- -5血" only the first dash.
  const Case cases[] = {
      {"decimal at line start", "3.5倍伤害", "3.5倍伤害"},
      {"negative number", "-5血", "-5血"},
      {"positive sign", "+3攻击", "+3攻击"},
      {"negative decimal", "-.5", "-.5"},
      {"two numbers joined by 、", "3、5号位", "3、5号位"},
      {"version", "1.2.3版本", "1.2.3版本"},
      {"list item holding a number", "1. 3.5倍\n- -5血", "3.5倍，-5血"},
      {"range", "3~5金币", "3~5金币"},
      {"product", "2*3=6", "2*3=6"},
      {"emphasised number", "**3**倍", "3倍"},
      {"strikethrough beside a number", "~~8~~ 9", "8 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_speech_text(c.in, 140), c.out) << c.what;
}

// Nothing a caption or a voice cannot show reaches them: controls, terminal
// colour codes and the marks that reverse or isolate text.
TEST(SpeechText, ControlAndBidiCharactersAreDropped) {
  using namespace std::string_literals;
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x07b"
  // would be one character, and "\05" one octal escape. The s suffix keeps the length, so bytes
  // after a NUL survive.
  const Case cases[] = {
      {"NUL inside", "先\0升级"s, "先升级"},
      {"bell, backspace, vertical tab, form feed", "a\x07" "b\x08" "c\x0B" "d\x0C" "e", "abcde"},
      {"a lone ESC", "a\x1b b", "a b"},
      {"terminal colours", "\x1b[31m红色\x1b[0m的随从\x1b[1;32m", "红色的随从"},
      {"DEL and C1 controls", "a\x7F" "b\u0085c\u009Bd", "abcd"},
      {"right-to-left override", "买\u202E三连\u202C吧", "买三连吧"},
      {"embeddings and marks", "\u202Aa\u202Bb\u202Dc\u200Ed\u200Fe\u061Cf", "abcdef"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", "abc"},
      {"only controls", "\0\x1b\u202E"s, ""},
      {"tab and breaks still read as blanks", "a\tb\n- c", "a\tb，c"},
      {"a control between two digits keeps the number", "3\0" "5金币"s, "35金币"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_speech_text(c.in, 140), c.out) << c.what;
}

// The limit counts characters, not bytes: 140 times "字" is 420 bytes in UTF-8 and still fits a
// limit of 140.
std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t k = 0; k < n; ++k) s += unit;
  return s;
}

TEST(SpeechText, CutsToTheLimit) {
  // Exactly at the limit: whole.
  EXPECT_EQ(to_speech_text(repeat("字", 140), 140), repeat("字", 140));
  // One more and no end mark: the first 140 and an ellipsis.
  const std::string cut = to_speech_text(repeat("字", 141), 140);
  EXPECT_EQ(cut, repeat("字", 140) + "…");
  // The ellipsis comes on top of the limit, so a cut text can be one character longer than asked
  // for.
  EXPECT_EQ(char_count(cut), 141u);
  // An end mark at position 70 is too early to end on.
  EXPECT_EQ(to_speech_text(repeat("字", 70) + "。" + repeat("字", 100), 140), repeat("字", 70) + "。" + repeat("字", 69) + "…");
  // At position 71 the text ends with it.
  EXPECT_EQ(to_speech_text(repeat("字", 71) + "！" + repeat("字", 100), 140), repeat("字", 71) + "！");
  // The last end mark inside the cut counts; a half-width one does not.
  EXPECT_EQ(to_speech_text(repeat("字", 80) + "？" + repeat("字", 10) + "?" + repeat("字", 100), 140),
            repeat("字", 80) + "？");
  // At limit 0 a text that had something to lose leaves just the ellipsis; an empty one was not
  // cut and stays empty.
  EXPECT_EQ(to_speech_text("好", 0), "…");
  EXPECT_EQ(to_speech_text("", 0), "");
}

TEST(SpeechText, StripBlocksDoesNotNest) {
  // A block runs from the first opener to the first closer after it, here "[[b[[c]]", so the outer
  // closer remains as text. An opener without a closer is kept with all that follows.
  EXPECT_EQ(strip_blocks("a[[b[[c]]d]]e", "[[", "]]"), "ad]]e");
  EXPECT_EQ(strip_blocks("a[[b", "[[", "]]"), "a[[b");
  EXPECT_EQ(strip_blocks("x```y```z", "```", "```"), "xz");
}

}  // namespace
}  // namespace cv
