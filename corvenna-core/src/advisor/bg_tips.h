// The advisor's single tip rules: tier-up tempo, damage warnings and notes on
// the next opponent, triples and the route's core cards in the shop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "hearthstone/bg_state.h"
#include "advisor/comp.h"
#include "session/tips.h"

namespace cv {

class CardDb;

// From `turn` on a standard player has reached `tier`.
struct TempoStep {
  int64_t turn = 0;
  int64_t tier = 1;
  bool operator==(const TempoStep&) const = default;
};

// Ordered by turn descending.
const std::vector<TempoStep>& default_tempo_curve();
std::vector<TempoStep> tempo_curve_from_rules(const nlohmann::json& rules);
std::optional<TempoStep> parse_tempo_step(const nlohmann::json& v);
int64_t expected_tier(const std::vector<TempoStep>& curve, int64_t turn);

// Tempo tips given per tavern tier in this game.
using TempoTipCounts = std::unordered_map<int64_t, uint32_t>;
std::optional<Tip> tempo_tip(const BgState& s, const std::vector<TempoStep>& curve, TempoTipCounts& counts);

// Per player id: the warband seen in the last combat against him, and its turn.
using OpponentBoards = std::unordered_map<int64_t, std::pair<std::vector<BgMinion>, int64_t>>;

struct OpponentTips {
  std::optional<Tip> danger;
  std::optional<Tip> next;
};
// The turn-start tips about the next opponent; counts the warnings given.
OpponentTips opponent_tips(const BgState& s, const OpponentBoards& boards, uint32_t& danger_warnings);

// The most common races of the minions, at most n, each seen at least twice.
std::vector<std::string> top_races(const std::vector<BgMinion>& minions, size_t n);

// A third copy in the shop of a card the player holds twice; each shop
// entity is announced once per turn through `shown`.
void triple_tips(const BgState& s, const CardDb& cards, std::unordered_set<int64_t>& shown,
                 std::vector<Tip>& out);
// The cheapest shop card the chosen route wants.
std::optional<Tip> core_card_tip(const BgState& s, const CardDb& cards, const std::optional<RouteMatch>& route,
                                 const std::unordered_set<int64_t>& shown);

}  // namespace cv
