/*
 * Builds one string from its parts, looking only at the two characters that meet at each joint and
 * adding a blank when one is Han and the other Latin.
 */
#include "base/cjk_spacing.h"

#include "base/text.h"

namespace cv {
namespace {

bool is_han(char32_t cp) {
  return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x20000 && cp <= 0x3FFFF);
}

bool is_latin(char32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') ||
         (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7);
}

// Steps back over at most three UTF-8 continuation bytes to reach the lead byte; empty text gives
// 0, which is neither Han nor Latin.
char32_t last_char(std::string_view s) {
  if (s.empty()) return 0;
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
  return utf8_next(s, start);
}

char32_t first_char(std::string_view s) {
  size_t i = 0;
  return s.empty() ? 0 : utf8_next(s, i);
}

}  // namespace

std::string join_spaced(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    // An empty part is no joint: {"第", "", "3"} still gives "第 3".
    if (part.empty()) continue;
    const char32_t before = last_char(out), after = first_char(part);
    if ((is_han(before) && is_latin(after)) || (is_latin(before) && is_han(after))) out += ' ';
    out.append(part);
  }
  return out;
}

}  // namespace cv
