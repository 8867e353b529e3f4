// Composition routes: which race dominates the player's minions, which named
// build of that race fits the cards owned, and the race's key cards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/tips.h"

namespace cv {

class CardDb;
struct BgMinion;

struct Route {
  std::string id;
  std::string race;  // a race display name such as "野兽"
  std::string name;  // as spoken in tips
  std::vector<std::string> marks;  // a card whose text holds one belongs to the route
  bool operator==(const Route&) const = default;
};

struct KeyCard {
  std::string id;
  std::string name;
  int64_t tier = 0;
  double score = 0.0;  // 0 in route pools
  bool operator==(const KeyCard&) const = default;
};

struct RouteMatch {
  std::string id;
  std::string race;
  std::string name;
  std::vector<KeyCard> pool;  // tier, name, id ascending
  std::vector<KeyCard> have;  // the pool entries owned, pool order
  uint64_t score = 0;         // have.size()
  bool operator==(const RouteMatch&) const = default;
};

// Race → templates (empty have) of that race's routes with a non-empty pool,
// in routes order. Only looked up, never walked.
using RoutePoolMap = std::unordered_map<std::string, std::vector<RouteMatch>>;
// Race → at most 8 key cards, best first.
using KeyCardMap = std::unordered_map<std::string, std::vector<KeyCard>>;
using OwnedIds = std::unordered_set<std::string>;

struct RaceCount {
  std::string race;
  uint64_t count = 0;
  bool operator==(const RaceCount&) const = default;
};

const std::vector<Route>& builtin_routes();
// `routes` is the rules' "routes" member, or null when there is none; the
// result is never empty.
std::vector<Route> routes_from_rules(const nlohmann::json* routes);
std::optional<Route> parse_route(const nlohmann::json& v);

std::vector<RaceCount> race_counts(const std::vector<BgMinion>& minions);
std::optional<RaceCount> dominant_race(const std::vector<BgMinion>& minions);

RoutePoolMap build_route_pools(const CardDb& cards, const std::vector<Route>& routes);
// Normal ids of every minion's card, whatever its type.
OwnedIds owned_ids(const std::vector<BgMinion>& minions, const CardDb& cards);
std::optional<RouteMatch> collect_route_candidates(const RouteMatch& tmpl, const OwnedIds& owned);
std::vector<RouteMatch> match_routes(const std::string& race, const std::vector<BgMinion>& minions,
                                     const CardDb& cards, const RoutePoolMap& pools);
std::optional<RouteMatch> pick_route(const std::optional<std::string>& current,
                                     const std::vector<RouteMatch>& candidates);

std::vector<std::string> distinct_races(const std::vector<std::string>& races);
KeyCardMap race_key_cards(const CardDb& cards);
std::optional<Tip> race_comp_tip(const std::string& race, uint64_t count, const std::vector<KeyCard>& keys,
                                 const OwnedIds& owned);
Tip route_comp_tip(const std::string& race, uint64_t count, const RouteMatch& route, const OwnedIds& owned);

// Joins texts with a separator; shared by the tip texts.
std::string join_texts(const std::vector<std::string>& parts, const std::string& sep);

}  // namespace cv
