/*
 * Reduces an answer to a single line through a fixed sequence of passes: hidden characters,
 * reasoning and code blocks, mark-up, list markers, white space, repeated commas, and last the cut
 * to length. The order matters. A hidden character inside "<think>" would keep the tag from being
 * found, and the block search needs the '>' and '`' that the mark-up pass deletes. List markers
 * can be told only at a line start, so they go before line breaks turn into commas. Nothing is
 * kept between calls.
 */
#include "speech/speakable.h"

#include <vector>

#include "base/text.h"

namespace cv {

namespace {

// The same comma twice, as bytes to append and as a code point to compare. They must change
// together, or to_speech_text would no longer collapse the joints that flush_space inserts.
constexpr std::string_view kJoint = "，";
constexpr char32_t kJointCp = 0xFF0C;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_markup(char c) {
  switch (c) {
    case '#': case '*': case '>': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// True when s[at] begins a number: a digit, or a "." followed by a digit.
bool number_starts_at(std::string_view s, size_t at) {
  if (at >= s.size()) return false;
  if (is_digit(s[at])) return true;
  return s[at] == '.' && at + 1 < s.size() && is_digit(s[at + 1]);
}

// j probes one character ahead and i follows only once that character proved to be white space, so
// the cut falls between characters. An all-blank input gives an empty view.
std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (!is_unicode_space(utf8_next(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

// Mark-up characters go, except where one stands between two digits: there
// it is part of what is said ("3~5", "2*3") and dropping it would change the
// number.
std::string drop_markup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The neighbours are read from the input, not from what was kept so far: "**5**" loses all
    // four stars, while the star in "`3*4`" stays.
    if (is_markup(c) && !(i > 0 && is_digit(s[i - 1]) && i + 1 < s.size() && is_digit(s[i + 1]))) continue;
    out += c;
  }
  return out;
}

// The full-width marks 。！？. An ASCII '.' does not count, so the "." in "3.5" is no place to cut.
bool ends_sentence(char32_t cp) { return cp == 0x3002 || cp == 0xFF01 || cp == 0xFF1F; }

// Characters nobody can see or hear: controls (but the tab and line breaks
// that the joining below reads) and the marks that turn text around.
bool is_hidden_control(char32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\r') return false;
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// A terminal colour sequence (ESC [ parameters final) goes whole: its tail
// alone would be read out as "[31m".
size_t csi_length(std::string_view s, size_t at) {
  // Zero means no complete sequence here. For ESC "[31m" the parameters end at index 4, 'm' is the
  // final byte, and the length is 5.
  if (at + 1 >= s.size() || s[at] != '\x1b' || s[at + 1] != '[') return 0;
  size_t i = at + 2;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x3F) ++i;
  if (i < s.size() && s[i] >= 0x40 && s[i] <= 0x7E) return i + 1 - at;
  return 0;
}

std::string drop_hidden_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = csi_length(s, i)) {
      i += n;
      continue;
    }
    // The original bytes are copied from the view, so a kept character is not encoded anew.
    const size_t from = i;
    const char32_t cp = utf8_next(s, i);
    if (!is_hidden_control(cp)) out.append(s.substr(from, i - from));
  }
  return out;
}

}  // namespace

// The search for `close` starts behind `open`, which lets both be the same mark: in "a```b```c"
// the block runs from 1 to 8 and "ac" remains.
std::string strip_blocks(std::string_view text, std::string_view open, std::string_view close) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (true) {
    const size_t start = rest.find(open);
    if (start == std::string_view::npos) break;
    const size_t end = rest.find(close, start + open.size());
    if (end == std::string_view::npos) break;
    out.append(rest.substr(0, start));
    rest.remove_prefix(end + close.size());
  }
  out.append(rest);
  return out;
}

// A line without a marker comes back with its indentation; leading blanks are trimmed only
// together with a marker.
std::string next_speech_line(std::string_view line) {
  const std::string_view t = trim_start(line);
  if (t.empty()) return std::string(line);
  if (t[0] == '+' || t[0] == '-') {
    // "-5" and "-.5" stay whole, but "- 5" is a list item and becomes "5".
    if (number_starts_at(t, 1)) return std::string(line);
    return std::string(trim_start(t.substr(1)));
  }
  constexpr std::string_view kBullet = "\u2022";
  if (t.starts_with(kBullet)) return std::string(trim_start(t.substr(kBullet.size())));

  size_t digits = 0;
  while (digits < t.size() && is_digit(t[digits])) ++digits;
  // A line made up of digits alone, such as "2024", is content and not an item number.
  if (digits == 0 || digits == t.size()) return std::string(line);
  size_t mark = 0;
  constexpr std::string_view kComma = "\u3001";
  if (t[digits] == '.' || t[digits] == ')') {
    mark = 1;
  } else if (t.substr(digits).starts_with(kComma)) {
    mark = kComma.size();
  } else {
    return std::string(line);
  }
  // "3.5倍" and "3、5号" go on with a digit: a number, not a numbered item.
  if (number_starts_at(t, digits + mark)) return std::string(line);
  return std::string(trim_start(t.substr(digits + mark)));
}

// One line break anywhere in the run turns the whole run into a single comma, so "a \n\n b"
// becomes "a，b". A run without one is kept as it was.
void flush_space(std::string& out, std::string& pending) {
  if (pending.empty()) return;
  if (pending.find('\n') != std::string::npos) {
    out += kJoint;
  } else {
    out += pending;
  }
  pending.clear();
}

std::string to_speech_text(std::string_view answer, size_t limit) {
  const std::string visible = drop_hidden_controls(answer);
  // Reasoning goes first, so a code fence opened inside it cannot pair with a fence in the answer
  // proper.
  const std::string no_code = strip_blocks(strip_blocks(visible, "<think>", "</think>"), "```", "```");
  const std::string plain = drop_markup(no_code);

  std::string joined;
  joined.reserve(plain.size());
  size_t start = 0;
  while (true) {
    const size_t nl = plain.find('\n', start);
    const std::string_view piece =
        std::string_view(plain).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    joined += next_speech_line(piece);
    if (nl == std::string::npos) break;
    joined += '\n';
    start = nl + 1;
  }

  std::string spaced;
  std::string pending;
  for (size_t i = 0; i < joined.size();) {
    const size_t from = i;
    const char32_t cp = utf8_next(joined, i);
    const std::string_view ch = std::string_view(joined).substr(from, i - from);
    if (is_unicode_space(cp)) {
      pending += ch;
    } else {
      flush_space(spaced, pending);
      spaced += ch;
    }
  }
  flush_space(spaced, pending);

  // Adjacent commas collapse, and both ends lose blanks and commas.
  std::vector<std::pair<char32_t, std::string_view>> chars;
  // The views in chars point into `spaced`, which must stay unchanged until text_of has run.
  // Counting code points makes the limit one of characters, not bytes, and keeps a cut from
  // splitting one.
  for (size_t i = 0; i < spaced.size();) {
    const size_t from = i;
    const char32_t cp = utf8_next(spaced, i);
    if (cp == kJointCp && !chars.empty() && chars.back().first == kJointCp) continue;
    chars.emplace_back(cp, std::string_view(spaced).substr(from, i - from));
  }
  size_t first = 0;
  size_t last = chars.size();
  auto edge = [](char32_t cp) { return cp == kJointCp || is_unicode_space(cp); };
  while (first < last && edge(chars[first].first)) ++first;
  while (last > first && edge(chars[last - 1].first)) --last;

  auto text_of = [&](size_t from, size_t to) {
    std::string s;
    for (size_t k = from; k < to; ++k) s += chars[k].second;
    return s;
  };
  const size_t n = last - first;
  if (n <= limit) return text_of(first, last);

  size_t cut_mark = std::string::npos;
  // n > limit holds here, so the index stays within the trimmed range. The last sentence end among
  // the first `limit` characters wins.
  for (size_t k = 0; k < limit; ++k)
    if (ends_sentence(chars[first + k].first)) cut_mark = k;
  // A sentence end in the first half would lose too much text. With a limit of 20, a mark at index
  // 10 is passed over for a hard cut with "…", while one at index 11 returns 12 characters.
  if (cut_mark != std::string::npos && cut_mark > limit / 2) return text_of(first, first + cut_mark + 1);
  return text_of(first, first + limit) + "…";
}

}  // namespace cv
