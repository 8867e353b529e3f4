// Runs one stored game through the companion on a virtual clock and prints
// every output as one JSON line: the advisor at work without the application.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "companion/companion.h"

namespace cv {

struct ReplayOptions {
  std::string path;
  double speed = 8;
  std::optional<uint64_t> game;  // the game's index; none: the last one
  std::string cards;             // a card list file; empty: card ids stand for names
  int64_t start_unix_ms = 0;
  int64_t start_day_ms = 0;
};

// One JSON line per output, in the companion's order.
std::string companion_out_json(const CompanionOut& o);

// Parses "[--speed X] [--game N] [--cards FILE] POWER_LOG"; an error text on
// bad arguments.
Result<ReplayOptions> parse_replay_args(const std::vector<std::string>& args);

// 0 when the replay ran; 2 with one line on err for a bad or unreadable log
// or card list.
int run_replay(const ReplayOptions& opts, std::ostream& out, std::ostream& err);

}  // namespace cv
