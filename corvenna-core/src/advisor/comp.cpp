/*
 * Works out which composition the player's minions point to. build_route_pools and race_key_cards
 * scan the card database for pool minions whose text fits a route's marks or a race, giving tables
 * that depend only on cards and routes. For one set of minions, dominant_race finds the leading
 * race, match_routes scores that race's routes by the key cards owned, and pick_route chooses
 * among them while favouring the current one. The two tip builders then put the result into words.
 * Owned minions are reduced to normal ids before they are compared with pool ids.
 */
#include "advisor/comp.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "hearthstone/bg_state.h"
#include "hearthstone/card_db.h"
#include "base/text.h"

namespace cv {

namespace {

constexpr const char* kAllRaces = "全部";

Route make_route(const char* id, const char* race, const char* name, std::vector<std::string> marks) {
  return Route{id, race, name, std::move(marks)};
}

// A pool minion that is not the golden version of another card.
bool is_pool_minion(const CardInfo& c, const CardDb& cards) {
  // A golden card points to its plain card through normal_dbf_id; taking both would list one
  // minion twice in a pool. A card whose plain version is not in the database is kept.
  if (!c.pool_minion || c.card_type != "MINION") return false;
  return !(c.normal_dbf_id && cards.by_dbf(*c.normal_dbf_id) != nullptr);
}

bool has_race(const std::vector<std::string>& races, const std::string& race) {
  return std::find(races.begin(), races.end(), race) != races.end();
}

// A minion of unknown type counts, so missing type data does not hide its races.
bool counts_as_minion(const BgMinion& m) { return !m.card_type || *m.card_type == "MINION"; }

}  // namespace

std::string join_texts(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

const std::vector<Route>& builtin_routes() {
  // Order matters: it is the order of one race's routes in the pools.
  static const std::vector<Route> routes = {
      make_route("beast-beetle", "野兽", "甲虫", {"甲虫"}),
      make_route("beast-deathrattle", "野兽", "亡语兽", {"亡语"}),
      make_route("beast-strike", "野兽", "进击兽", {"进击"}),
      make_route("beast-bait", "野兽", "鱼饵", {"鱼饵"}),
      make_route("murloc-hand", "鱼人", "手牌鱼", {"手牌"}),
      make_route("murloc-poison", "鱼人", "剧毒鱼", {"烈毒"}),
      make_route("murloc-spell", "鱼人", "法术鱼", {"法术"}),
      make_route("mech-magnetic", "机械", "磁力", {"磁力"}),
      make_route("mech-deathrattle", "机械", "亡语机", {"亡语"}),
      make_route("demon-hurt", "恶魔", "受伤恶魔", {"受到伤害", "伤害后"}),
      make_route("demon-eat", "恶魔", "吞食", {"吞食"}),
      make_route("demon-shop", "恶魔", "酒馆恶魔", {"酒馆中"}),
      make_route("demon-fodder", "恶魔", "恶魔饲料", {"恶魔饲料"}),
      make_route("dragon-keep", "龙", "永久龙", {"永久保留"}),
      make_route("dragon-whelp", "龙", "多彩幼龙", {"多彩幼龙"}),
      make_route("dragon-shield", "龙", "圣盾龙", {"圣盾"}),
      make_route("dragon-strike", "龙", "进击龙", {"进击"}),
      make_route("pirate-gold", "海盗", "金色海盗", {"金色"}),
      make_route("pirate-bounty", "海盗", "悬赏令", {"悬赏令"}),
      make_route("pirate-chest", "海盗", "宝箱", {"宝箱"}),
      make_route("pirate-spend", "海盗", "花钱海盗", {"花掉", "铸币"}),
      make_route("ele-sell", "元素", "出售元素", {"出售本随从"}),
      make_route("ele-refresh", "元素", "刷新元素", {"酒馆刷新", "免费的刷新"}),
      make_route("ele-play", "元素", "使用元素", {"使用一张元素", "使用4张元素"}),
      make_route("quill-gem", "野猪人", "鲜血宝石", {"鲜血宝石"}),
      make_route("quill-choose", "野猪人", "抉择猪", {"抉择"}),
      make_route("naga-spellcraft", "纳迦", "塑造法术", {"塑造法术"}),
      make_route("naga-cast", "纳迦", "叠法术", {"施放"}),
      make_route("undead-reborn", "亡灵", "复生", {"复生"}),
      make_route("undead-avenge", "亡灵", "复仇", {"复仇"}),
      make_route("undead-buff", "亡灵", "亡灵增益", {"你的亡灵"}),
      make_route("aber-god", "畸变", "神明", {"神明"}),
      make_route("aber-discard", "畸变", "弃牌", {"弃"}),
  };
  return routes;
}

// A route needs a string id, race and name and a non-empty marks array, else it is dropped. The
// keys are tested with find first because operator[] on a const json must not be given an absent
// key.
std::optional<Route> parse_route(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto marks = v.find("marks");
  if (marks == v.end() || !marks->is_array() || marks->empty()) return std::nullopt;
  Route r;
  for (const auto* key : {"id", "race", "name"}) {
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
  }
  r.id = v["id"].get<std::string>();
  r.race = v["race"].get<std::string>();
  r.name = v["name"].get<std::string>();
  for (const auto& m : *marks) r.marks.push_back(m.is_string() ? m.get<std::string>() : m.dump());
  return r;
}

std::vector<Route> routes_from_rules(const nlohmann::json* routes) {
  std::vector<Route> out;
  if (routes && routes->is_array()) {
    for (const auto& el : *routes) {
      if (auto r = parse_route(el)) out.push_back(std::move(*r));
    }
  }
  // One valid route is enough to replace the whole built-in list; the two are never merged.
  if (out.empty()) return builtin_routes();
  return out;
}

// A minion with two races adds one to each, so the counts can sum to more than the number of
// minions. The seen list keeps a race repeated on one minion from counting twice, and the
// all-races mark counts for no race.
std::vector<RaceCount> race_counts(const std::vector<BgMinion>& minions) {
  std::vector<RaceCount> counts;
  for (const auto& m : minions) {
    if (!counts_as_minion(m)) continue;
    std::vector<std::string> seen;
    for (const auto& race : m.races) {
      if (race.empty() || race == kAllRaces || has_race(seen, race)) continue;
      seen.push_back(race);
      auto it = std::find_if(counts.begin(), counts.end(), [&](const RaceCount& c) { return c.race == race; });
      if (it == counts.end()) {
        counts.push_back({race, 1});
      } else {
        ++it->count;
      }
    }
  }
  // Races are unique, so count then race bytes is a total order.
  std::sort(counts.begin(), counts.end(), [](const RaceCount& a, const RaceCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.race < b.race;
  });
  return counts;
}

std::optional<RaceCount> dominant_race(const std::vector<BgMinion>& minions) {
  const auto counts = race_counts(minions);
  if (counts.empty()) return std::nullopt;
  const uint64_t second = counts.size() > 1 ? counts[1].count : 0;
  // Needs at least 3 and a strict lead: 4 against 3 wins, while 3 against 3 or a lone 2 gives
  // none.
  if (counts[0].count >= 3 && counts[0].count > second) return counts[0];
  return std::nullopt;
}

// Makes templates with an empty have list and score 0, which match_routes later copies and fills.
// A card joins a route when it has the route's race and its text contains at least one of the
// marks, so marks are alternatives.
RoutePoolMap build_route_pools(const CardDb& cards, const std::vector<Route>& routes) {
  RoutePoolMap pools;
  // For each route, where its pool lives: the first template of its race with its id.
  std::vector<std::pair<std::string, size_t>> slot(routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& r = routes[i];
    auto& list = pools[r.race];
    auto it = std::find_if(list.begin(), list.end(), [&](const RouteMatch& t) { return t.id == r.id; });
    // Taken before the push_back: for a new id it equals the old list size, which is where the new
    // element lands. For a repeated id it leads to the earlier template, and the one pushed now
    // stays empty and is removed at the end. An index survives the list growing, where a pointer
    // would not.
    size_t index = static_cast<size_t>(it - list.begin());
    list.push_back(RouteMatch{r.id, r.race, r.name, {}, {}, 0});
    slot[i] = {r.race, index};
  }
  for (const auto& entry : cards.by_id()) {
    const CardInfo& card = entry.second;
    if (!is_pool_minion(card, cards)) continue;
    for (size_t i = 0; i < routes.size(); ++i) {
      const auto& r = routes[i];
      const bool marked = std::any_of(r.marks.begin(), r.marks.end(),
                                      [&](const std::string& m) { return contains(card.text, m); });
      if (!marked || !has_race(card.races, r.race)) continue;
      auto& pool = pools[slot[i].first][slot[i].second].pool;
      // Two routes sharing an id land in one pool; a card still joins it once.
      if (std::any_of(pool.begin(), pool.end(), [&](const KeyCard& k) { return k.id == card.id; })) continue;
      pool.push_back(KeyCard{card.id, card.name, card.tech_level, 0.0});
    }
  }
  // Routes without a card go first, then races without a route, so a race found in the result has
  // at least one template with a pool. The erasing shifts positions, so slot must not be used from
  // here on.
  for (auto it = pools.begin(); it != pools.end();) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [](const RouteMatch& t) { return t.pool.empty(); }),
               list.end());
    for (auto& t : list) {
      // Card ids are unique within a pool, so this order is total.
      std::sort(t.pool.begin(), t.pool.end(), [](const KeyCard& a, const KeyCard& b) {
        if (a.tier != b.tier) return a.tier < b.tier;
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
      });
    }
    it = list.empty() ? pools.erase(it) : std::next(it);
  }
  return pools;
}

OwnedIds owned_ids(const std::vector<BgMinion>& minions, const CardDb& cards) {
  OwnedIds owned;
  for (const auto& m : minions) owned.insert(cards.normal_id(m.card_id));
  return owned;
}

// The score is the number of different pool cards owned: owned is a set, so two copies of one card
// give 1. A route with none owned is no candidate.
std::optional<RouteMatch> collect_route_candidates(const RouteMatch& tmpl, const OwnedIds& owned) {
  RouteMatch m = tmpl;
  m.have.clear();
  for (const auto& k : tmpl.pool) {
    if (owned.count(k.id)) m.have.push_back(k);
  }
  if (m.have.empty()) return std::nullopt;
  m.score = m.have.size();
  return m;
}

std::vector<RouteMatch> match_routes(const std::string& race, const std::vector<BgMinion>& minions,
                                     const CardDb& cards, const RoutePoolMap& pools) {
  std::vector<RouteMatch> out;
  const auto it = pools.find(race);
  if (it == pools.end()) return out;
  const auto owned = owned_ids(minions, cards);
  for (const auto& tmpl : it->second) {
    if (auto c = collect_route_candidates(tmpl, owned)) out.push_back(std::move(*c));
  }
  // Stable over the routes order, which breaks any remaining tie.
  std::stable_sort(out.begin(), out.end(), [](const RouteMatch& a, const RouteMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.pool.size() != b.pool.size()) return a.pool.size() < b.pool.size();
    return a.name < b.name;
  });
  return out;
}

// Expects the candidates best first, as match_routes returns them. Holding on to the current route
// keeps the advice from flipping over one card: against a current score of 2, a rival with 3 does
// not take over but one with 4 does. A current route that is no longer a candidate gives way at
// once.
std::optional<RouteMatch> pick_route(const std::optional<std::string>& current,
                                     const std::vector<RouteMatch>& candidates) {
  if (candidates.empty()) return std::nullopt;
  const RouteMatch& best = candidates.front();
  if (!current) return best;
  const auto it = std::find_if(candidates.begin(), candidates.end(),
                               [&](const RouteMatch& c) { return c.id == *current; });
  if (it == candidates.end()) return best;
  if (best.id == it->id) return *it;
  // Switch only for a clear lead: two more owned cards.
  return best.score >= it->score + 2 ? best : *it;
}

std::vector<std::string> distinct_races(const std::vector<std::string>& races) {
  std::vector<std::string> out;
  for (const auto& r : races) {
    if (r.empty() || r == kAllRaces || has_race(out, r)) continue;
    out.push_back(r);
  }
  return out;
}

KeyCardMap race_key_cards(const CardDb& cards) {
  static const std::vector<std::pair<std::string, std::string>> extra = {
      {"野猪人", "鲜血宝石"}, {"机械", "磁力"}, {"畸变", "神明"}};
  KeyCardMap map;
  for (const auto& entry : cards.by_id()) {
    const CardInfo& card = entry.second;
    if (!is_pool_minion(card, cards)) continue;
    for (const auto& race : distinct_races(card.races)) {
      const bool names_race = contains(card.text, race);
      bool names_extra = false;
      for (const auto& [r, word] : extra) {
        if (r == race && contains(card.text, word)) names_extra = true;
      }
      if (!names_race && !names_extra) continue;
      // The race named outright is worth 7, a linked word alone 5. The tier adds at most 6 * 0.15
      // = 0.9, less than the smallest step of 1 between text scores, so it only orders cards whose
      // texts score alike. A tier 4 card that names its race and matches just the +2 phrase gets 7
      // + 2 + 0.6 = 9.6.
      double score = names_race ? 7 : 5;
      if (contains(card.text, "在本局对战中")) score += 3;
      if (contains(card.text, "你的")) score += 2;
      score += static_cast<double>(std::min<int64_t>(card.tech_level, 6)) * 0.15;
      map[race].push_back(KeyCard{card.id, card.name, card.tech_level, score});
    }
  }
  for (auto& [race, list] : map) {
    // Card ids break the last tie, so which 8 cards survive the cut below does not depend on the
    // order of the database scan.
    std::sort(list.begin(), list.end(), [](const KeyCard& a, const KeyCard& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.tier != b.tier) return a.tier > b.tier;
      if (a.name != b.name) return a.name < b.name;
      return a.id < b.id;
    });
    if (list.size() > 8) list.resize(8);
  }
  return map;
}

std::optional<Tip> race_comp_tip(const std::string& race, uint64_t count, const std::vector<KeyCard>& keys,
                                 const OwnedIds& owned) {
  if (keys.empty()) return std::nullopt;
  std::vector<const KeyCard*> pick;
  for (const auto& k : keys) {
    if (!owned.count(k.id)) pick.push_back(&k);
  }
  // When every key card is owned, the full list is used again so that the tip still has names to
  // give. Either way the order of keys decides which three are named.
  if (pick.empty()) {
    for (const auto& k : keys) pick.push_back(&k);
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < pick.size() && i < 3; ++i) names.push_back(pick[i]->name);
  Tip t;
  t.text = "场上" + race + "占多数，有 " + std::to_string(count) + " 个，按" + race + "队伍来找。关键随从留意" +
           join_texts(names, "、") + "。";
  t.key = "comp:" + race;
  t.p = TipPriority::P2;
  return t;
}

Tip route_comp_tip(const std::string& race, uint64_t count, const RouteMatch& route, const OwnedIds& owned) {
  std::vector<std::string> have;
  for (const auto& k : route.have) have.push_back(k.name);
  const std::string have_part = have.empty() ? "" : "，已经有" + join_texts(have, "、");
  std::vector<std::string> missing;
  // build_route_pools sorts a pool by rising tier, so the three missing cards named are the
  // lowest-tier ones. With nothing missing, that sentence is left out.
  for (const auto& k : route.pool) {
    if (missing.size() == 3) break;
    if (!owned.count(k.id)) missing.push_back(k.name);
  }
  const std::string missing_part = missing.empty() ? "" : "留意" + join_texts(missing, "、") + "。";
  Tip t;
  t.text = "场上" + race + "占多数，有 " + std::to_string(count) + " 个。按" + route.name + "来走" + have_part +
           "。" + missing_part;
  // The route is part of the key, so switching routes within a race makes a new tip, while staying
  // on one repeats the old key.
  t.key = "comp:" + race + ":" + route.id;
  t.p = TipPriority::P2;
  return t;
}

}  // namespace cv
