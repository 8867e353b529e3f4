// Power.log is written by the game and may be cut anywhere: every line must
// be taken, the clock's day offset only grows, and the state derives.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bg_state.h"
#include "power_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  cv::PowerParser p;
  const cv::CardDb cards;
  std::vector<cv::PowerEvent> events;
  int64_t day = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    events.clear();
    p.parse_line(text.substr(start, end - start), events);
    if (events.size() > 2 || p.clock().day_offset_ms < day) __builtin_trap();
    day = p.clock().day_offset_ms;
    (void)cv::bg_state(p.game(), cards);
    start = end + 1;
  }
  return 0;
}
