// Power.log is written by the game and may be cut anywhere: the bytes go
// through the follower's line splitter in reads of varying size, every line
// through the parser, and the state derives after each batch. The clock's day
// offset only grows, and the model stays consistent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hearthstone/bg_state.h"
#include "hearthstone/log_scan.h"
#include "hearthstone/power_parser.h"

namespace {
void check_game(const cv::Game* game) {
  if (!game) return;
  for (const auto& [id, e] : game->entities)
    if (e.id != id) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The read size follows from the length, so every byte stays log text.
  const size_t chunk = 1 + size % 257;

  cv::PowerParser p;
  const cv::CardDb cards;
  std::vector<cv::PowerEvent> events;
  std::string pending;
  bool dropping = false;
  int64_t day = 0;
  const auto feed = [&](std::string_view line) {
    events.clear();
    p.parse_line(line, events);
    if (events.size() > 2 || p.clock().day_offset_ms < day) __builtin_trap();
    day = p.clock().day_offset_ms;
  };
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const auto lines = cv::take_log_lines(pending, dropping, bytes.substr(at, chunk));
    if (lines.empty()) continue;
    for (const auto& line : lines) {
      if (line.find('\n') != std::string::npos) __builtin_trap();
      feed(line);
    }
    check_game(p.game());
    (void)cv::bg_state(p.game(), cards);
  }
  if (pending.size() > cv::kMaxLogLine) __builtin_trap();
  // The unfinished last line, as a replay of the file would read it.
  (void)cv::parse_log_time(pending);
  feed(pending);
  check_game(p.game());
  (void)cv::bg_state(p.game(), cards);
  return 0;
}
