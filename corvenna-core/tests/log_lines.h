// Feeding log text to a parser the way the log reader does: split at line
// feeds, one trailing carriage return removed from each line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hearthstone/power_parser.h"

namespace cv {

// Cuts text into lines and passes them in order to a callback, which feed uses to run a parser
// over fixtures built by the string helpers below. Lines are views into the caller's text, so they
// are valid only as long as it is.
template <class F>
void for_each_log_line(std::string_view text, F&& f, bool keep_cr = false) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line needs no line feed: "a\n\nb" gives "a", "" and "b".
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!keep_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    // Steps past the line feed; text ending in one yields no extra empty line.
    start = end + 1;
  }
}

// A line split across two calls reaches the parser as two lines.
inline std::vector<PowerEvent> feed(PowerParser& p, std::string_view text, bool keep_cr = false) {
  std::vector<PowerEvent> events;
  for_each_log_line(text, [&](std::string_view line) { p.parse_line(line, events); }, keep_cr);
  return events;
}

inline std::string to_crlf(std::string_view lf) {
  std::string out;
  out.reserve(lf.size() + lf.size() / 40);
  for (char c : lf) {
    // An existing "\r\n" becomes "\r\r\n".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// "D 10:00:00.000000 GameState.DebugPrintPower() - " + body, for fixtures.
inline std::string gs(std::string_view body, std::string_view time = "10:00:00.0000000") {
  return "D " + std::string(time) + " GameState.DebugPrintPower() - " + std::string(body) + "\n";
}
inline std::string gs_game(std::string_view body, std::string_view time = "10:00:00.0000000") {
  return "D " + std::string(time) + " GameState.DebugPrintGame() - " + std::string(body) + "\n";
}
// Puts four more spaces before the body than gs does.
inline std::string ptl(std::string_view body, std::string_view time = "10:00:00.0000000") {
  return "D " + std::string(time) + " PowerTaskList.DebugPrintPower() -     " + std::string(body) + "\n";
}

}  // namespace cv
