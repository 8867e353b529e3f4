/*
 * Decodes, checks, repairs, measures and folds UTF-8 text. Nearly all of it rests on utf8_next,
 * which moves forward on any input, so the loops over a text end even when its bytes are broken.
 * An invalid byte counts as one U+FFFD throughout, which keeps counting, cutting and trimming in
 * step with each other. Functions returning a string_view point into the caller's text and must
 * not outlive it.
 */
#include "base/text.h"

#include <cstring>

namespace cv {

char32_t utf8_next(std::string_view s, size_t& i) {
  // Needs i < s.size(); the callers test this before each step.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length; a lower result is an overlong form and is
  // refused below.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E4 BD A0 goes from 4 to 0x13D to 0x4F60.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    // One byte is skipped, not len, so a valid character starting right after a bad lead byte is
    // still found.
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {
// Length of the valid sequence at s[i], or 0 when it is not valid.
size_t valid_seq_len(std::string_view s, size_t i) {
  size_t j = i;
  const char32_t cp = utf8_next(s, j);
  if (cp == 0xFFFD) {
    // A literal U+FFFD is three valid bytes; anything else here was invalid.
    if (j - i == 3) return 3;
    return 0;
  }
  return j - i;
}
}  // namespace

namespace {
// Offset of the first invalid byte at or after i, or s.size(). ASCII, most of
// a log, is skipped eight bytes at a time.
size_t first_invalid_utf8(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      uint64_t word;
      // memcpy reads the word at any alignment. The mask tests the top bit of all eight bytes, so
      // byte order does not matter.
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = valid_seq_len(s, i);
    if (n == 0) return i;
    i += n;
  }
  return s.size();
}
}  // namespace

bool is_valid_utf8(std::string_view s) { return first_invalid_utf8(s, 0) == s.size(); }

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;
  for (size_t bad = first_invalid_utf8(s, 0); bad < s.size(); bad = first_invalid_utf8(s, run)) {
    out.append(s.substr(run, bad - run));
    utf8_append(out, 0xFFFD);
    // One replacement per invalid byte: a cut-off E4 BD yields two U+FFFD. The next search starts
    // after the bad byte, with the valid run before it already copied.
    run = bad + 1;
  }
  out.append(s.substr(run));
  return out;
}

void sanitize_utf8_in_place(std::string& s) {
  if (!is_valid_utf8(s)) s = sanitize_utf8(s);
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t j = start;
    if (!is_unicode_space(utf8_next(s, j))) break;
    start = j;
  }
  // UTF-8 is decoded forwards here, so the end is found by walking on and noting where the last
  // non-space stopped. For " a b " start is 1 and end moves to 2, then 4. Text that is all white
  // space leaves end at start, giving an empty view.
  size_t end = start;
  size_t i = start;
  while (i < s.size()) {
    const char32_t cp = utf8_next(s, i);
    if (!is_unicode_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    utf8_next(s, i);
    ++n;
  }
  return n;
}

size_t utf16_length(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) n += utf8_next(s, i) >= 0x10000 ? 2 : 1;
  return n;
}

std::string take_chars(std::string_view s, size_t n) {
  size_t i = 0;
  size_t k = 0;
  while (i < s.size() && k < n) {
    utf8_next(s, i);
    ++k;
  }
  // i stands on a code point boundary, so no character is cut in half.
  return std::string(s.substr(0, i));
}

char32_t to_lower_cp(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  if (cp >= 0x100 && cp <= 0x17F) {
    if (cp == 0x130) return 'i';
    if (cp == 0x178) return 0xFF;
    // In these two ranges the capitals are odd, so 0x139 becomes 0x13A; in the rest of the block
    // they are even, so 0x100 becomes 0x101.
    if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return (cp % 2 == 1) ? cp + 1 : cp;
    if (cp == 0x138 || cp == 0x149 || cp == 0x17F) return cp;
    return (cp % 2 == 0) ? cp + 1 : cp;
  }
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;  // Greek
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;                 // Cyrillic
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  if (cp >= 0xFF21 && cp <= 0xFF3A) return cp + 32;  // full-width Latin
  // Anything outside the ranges above passes unchanged, whether or not Unicode gives it a lower
  // case.
  return cp;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      const char c = s[i++];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      continue;
    }
    // The byte length can change: 0x130 shrinks from two bytes to the one of "i", and an invalid
    // byte grows to the three of U+FFFD. Offsets into the result therefore need not fit the input.
    utf8_append(out, to_lower_cp(utf8_next(s, i)));
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would be read as path steps, not as names.
  const bool dots_only = text == "." || text == "..";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // A percent sign is not plain, so encoding a text twice gives a different result. ".." becomes
    // "%2E%2E", while "a.b" stays as it is.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
                       c == '\'' || c == '(' || c == ')' || c == '*' || c == '-' || c == '_' || c == '~' ||
                       (c == '.' && !dots_only);
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace cv
