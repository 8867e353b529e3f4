/*
 * Builds the advisor's single tips from a derived state: whether to tier up, how hard the next
 * opponent can hit, which shop minion completes a triple and which one the chosen route wants.
 * Nothing is remembered here; the tempo counts, the warning count and the set of announced shop
 * entities belong to the caller and are updated through references. triple_tips writes that set
 * and core_card_tip reads it, so running triples first keeps one shop minion from being announced
 * by both.
 */
#include "advisor/bg_tips.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/cjk_spacing.h"
#include "hearthstone/card_db.h"

namespace cv {

namespace {

std::string num(int64_t v) { return std::to_string(v); }

// An integer number that fits a signed 64-bit integer.
std::optional<int64_t> json_i64(const nlohmann::json& v) {
  // The unsigned test comes first because nlohmann's is_number_integer is also true for unsigned
  // values, and one above the int64_t maximum would turn negative when read as signed. Floats such
  // as 2.0 give none.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// The next opponent: the first living lobby entry marked as such.
const BgLobbyPlayer* next_opponent(const BgState& s) {
  for (const auto& p : s.lobby) {
    if (p.next_opponent && !p.dead) return &p;
  }
  return nullptr;
}

// The opponent's warband if it was seen at most three turns ago.
const std::pair<std::vector<BgMinion>, int64_t>* recorded_board(const OpponentBoards& boards, int64_t player_id,
                                                                int64_t turn) {
  const auto it = boards.find(player_id);
  // A board from turn 5 still counts on turn 8 (8 - 5 = 3) and is ignored from turn 9 on. The
  // returned pointer leads into the caller's map, so it holds only while that entry stays.
  if (it == boards.end() || turn - it->second.second > 3) return nullptr;
  return &it->second;
}

}  // namespace

const std::vector<TempoStep>& default_tempo_curve() {
  static const std::vector<TempoStep> curve = {{9, 5}, {7, 4}, {5, 3}, {2, 2}};
  return curve;
}

std::optional<TempoStep> parse_tempo_step(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto t = v.find("turn");
  const auto r = v.find("tier");
  if (t == v.end() || r == v.end()) return std::nullopt;
  const auto turn = json_i64(*t);
  const auto tier = json_i64(*r);
  if (!turn || !tier || *tier < 1 || *tier > 6) return std::nullopt;
  return TempoStep{*turn, *tier};
}

std::vector<TempoStep> tempo_curve_from_rules(const nlohmann::json& rules) {
  std::vector<TempoStep> curve;
  if (rules.is_object()) {
    const auto it = rules.find("tempo_curve");
    if (it != rules.end() && it->is_array()) {
      for (const auto& el : *it) {
        if (auto step = parse_tempo_step(el)) curve.push_back(*step);
      }
    }
  }
  // A missing, malformed or fully rejected curve falls back to the built-in one, so the result is
  // never empty; a single valid step replaces the whole default.
  if (curve.empty()) return default_tempo_curve();
  // Stable: of two steps with one turn, the earlier in the array decides.
  std::stable_sort(curve.begin(), curve.end(), [](const TempoStep& a, const TempoStep& b) { return a.turn > b.turn; });
  return curve;
}

// Relies on the descending order: the first step not after the turn is the latest one reached.
// With the default curve, turn 6 passes 9 and 7, stops at 5 and gives tier 3; turn 1 matches no
// step and gives 1.
int64_t expected_tier(const std::vector<TempoStep>& curve, int64_t turn) {
  for (const auto& step : curve) {
    if (step.turn <= turn) return step.tier;
  }
  return 1;
}

std::optional<Tip> tempo_tip(const BgState& s, const std::vector<TempoStep>& curve, TempoTipCounts& counts) {
  const int64_t tier = s.me.tech_level;
  if (!s.upgrade_cost || tier >= 6 || s.me.gold < *s.upgrade_cost) return std::nullopt;
  const int64_t cost = *s.upgrade_cost;
  Tip t;
  t.p = TipPriority::P1;
  // Returns before the count below, so this turn-2 advice neither depends on the curve nor uses up
  // one of the two tempo tips for tier 1.
  if (s.turn == 2 && tier == 1) {
    t.text = "第二回合，标准节奏是直接升二本，花 " + num(cost) + " 金币。";
    t.key = "tempo:t2";
    return t;
  }
  const int64_t expected = expected_tier(curve, s.turn);
  if (tier >= expected) return std::nullopt;
  // At most two tips while the player stays on one tier; a missing entry starts at 0. On the
  // default curve, tier 3 on turn 7 is told that 4 is expected, and tier 4 has its own count.
  auto& given = counts[tier];
  if (given >= 2) return std::nullopt;
  ++given;
  t.text = "你现在是 " + num(tier) + " 本。按常规节奏，这时一般已经 " + num(expected) + " 本了，升到 " + num(tier + 1) +
           " 本只要 " + num(cost) + " 金币。";
  t.key = "tempo:" + num(s.turn);
  t.detail = "金币 " + num(s.me.gold) + "。酒馆最高 6 本。血量健康时早升本，后面几回合的随从质量会高很多。";
  return t;
}

OpponentTips opponent_tips(const BgState& s, const OpponentBoards& boards, uint32_t& danger_warnings) {
  OpponentTips out;
  const BgLobbyPlayer* opp = next_opponent(s);
  if (!opp) return out;
  const auto* seen = recorded_board(boards, opp->player_id, s.turn);
  const int64_t tier = opp->tech_level;

  // The estimate is the opponent's tavern tier plus the tiers of his minions. A tier 4 opponent
  // last seen with minions of tiers 3, 2 and 0 gives 4 + 3 + 2 + 1 = 10, a tier of 0 counting as
  // 1; one not seen lately gives 4 + 7 * 3 = 25.
  int64_t damage = tier;
  std::string basis;
  if (seen) {
    for (const auto& m : seen->first) damage += m.tech_level == 0 ? 1 : m.tech_level;
    basis = "按他上次交手的阵容算";
  } else {
    // A full warband of seven minions one tier below his own.
    damage += 7 * (tier >= 3 ? tier - 1 : 1);
    basis = "按 " + num(tier) + " 本满场粗略估算";
  }
  // A cap of 0 is treated like no cap; otherwise it would bring the estimate down to 0 and hide
  // the danger.
  const bool capped = s.damage_cap && *s.damage_cap != 0;
  if (capped) damage = std::min(damage, *s.damage_cap);

  const std::string name = known_name(opp->hero_name, opp->hero_card_id);
  const int64_t hp = s.me.health + s.me.armor;
  // Equality counts as danger, since losing exactly all health is death. Only the first warning on
  // the counter is P0 with the full advice; later ones are shorter and P1.
  if (hp <= damage) {
    const uint32_t n = danger_warnings++;
    Tip t;
    t.key = "danger:" + num(s.turn);
    if (n == 0) {
      const std::string health = (hp >= 16 ? "你现在 " : "你只剩 ") + num(hp) + " 血";
      t.p = TipPriority::P0;
      t.text = join_spaced({"注意血线！" + health + "，下个对手", name,
                            "最多能打你 " + num(damage) + " 点。这回合优先补战力，先别升本。"});
      t.detail = basis + (capped ? "，本回合伤害上限 " + num(*s.damage_cap) : "") + "。";
    } else {
      t.p = TipPriority::P1;
      t.text = join_spaced({"还是危险血线，" + num(hp) + " 血，下个对手", name, "最多能打 " + num(damage) + " 点。"});
      t.detail = basis + "。";
    }
    out.danger = std::move(t);
  }

  std::string note;
  if (seen) {
    const auto races = top_races(seen->first, 2);
    const std::string race_part = races.empty() ? "" : "，主要是" + join_texts(races, "和");
    note = num(s.turn - seen->second) + " 回合前交手时他有 " + num(static_cast<int64_t>(seen->first.size())) +
           " 个随从" + race_part + "。";
  }
  Tip next;
  next.text = (name.empty() ? std::string("下个对手 ") : join_spaced({"下个对手", name, "，"})) + num(tier) + " 本，" +
              num(opp->health + opp->armor) + " 血。" + note;
  next.key = "next:" + num(s.turn);
  next.p = TipPriority::P2;
  next.chatty = true;
  out.next = std::move(next);
  return out;
}

std::vector<std::string> top_races(const std::vector<BgMinion>& minions, size_t n) {
  std::vector<std::pair<std::string, uint64_t>> counts;  // first-met order
  for (const auto& m : minions) {
    for (const auto& race : m.races) {
      if (race == "全部") continue;
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == race; });
      if (it == counts.end()) {
        counts.emplace_back(race, 1);
      } else {
        ++it->second;
      }
    }
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < counts.size() && i < n; ++i) {
    if (counts[i].second >= 2) out.push_back(counts[i].first);
  }
  return out;
}

void triple_tips(const BgState& s, const CardDb& cards, std::unordered_set<int64_t>& shown, std::vector<Tip>& out) {
  std::unordered_map<std::string, int> copies;
  for (const auto* list : {&s.board, &s.hand}) {
    for (const auto& m : *list) {
      // Golden copies are left out because they cannot form another triple. The shop lookup below
      // uses normal_id too, so both sides compare alike.
      if (m.golden || !m.card_type || *m.card_type != "MINION") continue;
      ++copies[cards.normal_id(m.card_id)];
    }
  }
  for (const auto& m : s.shop) {
    if (m.golden || shown.count(m.entity_id)) continue;
    const auto it = copies.find(cards.normal_id(m.card_id));
    if (it == copies.end() || it->second < 2) continue;
    // Marked only when a tip is made, so a minion passed over for want of a second copy can still
    // be announced once the player holds one.
    shown.insert(m.entity_id);
    const std::string name = known_name(m.name, m.card_id);
    const std::string card = name.empty() ? std::string("同名随从") : name;
    Tip t;
    t.text = join_spaced({"酒馆里有第三张", card,
                          s.me.gold >= 3 ? "，买下就能三连。" : "，金币不够的话可以冻结留到下回合。"});
    t.key = "triple:" + num(m.entity_id);
    t.detail = "三连后得到金色随从，还能从高一级酒馆里发现一张随从。";
    t.p = TipPriority::P1;
    out.push_back(std::move(t));
  }
}

std::optional<Tip> core_card_tip(const BgState& s, const CardDb& cards, const std::optional<RouteMatch>& route,
                                 const std::unordered_set<int64_t>& shown) {
  if (!route || route->pool.empty() || s.shop.empty()) return std::nullopt;
  const BgMinion* best_minion = nullptr;
  const KeyCard* best_entry = nullptr;
  for (const auto& m : s.shop) {
    if (shown.count(m.entity_id)) continue;
    const std::string id = cards.normal_id(m.card_id);
    const auto it = std::find_if(route->pool.begin(), route->pool.end(), [&](const KeyCard& k) { return k.id == id; });
    if (it == route->pool.end()) continue;
    // Strictly lower tier only: among equal tiers the first shop minion stays.
    if (!best_entry || it->tier < best_entry->tier) {
      best_minion = &m;
      best_entry = &*it;
    }
  }
  if (!best_entry) return std::nullopt;
  Tip t;
  t.text = join_spaced({"酒馆里有", route->name, "要的", best_minion->name, "。"});
  // With the turn in the key, the same card is a new tip next turn, while repeated calls within a
  // turn yield the same key.
  t.key = "core:" + best_entry->id + ":" + num(s.turn);
  t.p = TipPriority::P1;
  return t;
}

}  // namespace cv
