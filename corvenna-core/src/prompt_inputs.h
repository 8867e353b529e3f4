// The Battlegrounds records the prompt builders read: one turn of the game
// timeline and the readable snapshot of the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bg_state.h"

namespace cv {

// One turn of the game timeline.
struct TurnRecord {
  std::vector<std::string> board;       // "金色" + name for a golden minion, else the name
  std::optional<std::string> opponent;  // hero fought in this turn's combat
  int64_t turn = 0;
  int64_t tier = 0;
  int64_t hp = 0;  // health + armor
  int64_t gold = 0;
  bool operator==(const TurnRecord&) const = default;
};

// A readable summary of the state for requests, the pages and questions.
struct BgSnapshot {
  std::string mode;
  int64_t turn = 0;
  std::string phase;
  std::string hero;
  int64_t hp = 0;
  int64_t tavern_tier = 0;
  int64_t gold = 0;
  std::optional<int64_t> upgrade_cost;
  std::vector<std::string> board;
  std::vector<std::string> hand;
  std::vector<std::string> shop;
  std::vector<std::string> board_races;
  std::optional<std::string> suggested_comp;
  std::optional<std::string> next_opponent;
  std::vector<std::string> lobby;
  bool operator==(const BgSnapshot&) const = default;
};

}  // namespace cv
