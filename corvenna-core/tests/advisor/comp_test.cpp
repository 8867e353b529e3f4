/*
 * Checks how the advisor turns a player's minions into a suggested composition. Routes come from a
 * rules pack or the built-in table, are matched by their marks against card texts to build a pool
 * per race, and are then scored by how many pool cards the player owns. The pick keeps the current
 * route unless another is clearly ahead. Separately, minions are counted per race to find a
 * dominant one, and each race gets a ranked list of key cards. The tip texts at the end take these
 * results as plain arguments, so they are tested without a card library.
 */
#include "advisor/comp.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bg_fixture.h"

namespace cv {
namespace {

using fixture::CardSpec;
using fixture::minion;
using nlohmann::json;

// Reduces cards to their ids but keeps the order, so one comparison checks both content and
// sorting.
std::vector<std::string> ids(const std::vector<KeyCard>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.id);
  return out;
}

std::vector<std::string> route_ids(const std::vector<RouteMatch>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.id);
  return out;
}

// The size is asserted first because r[9] and back() would be invalid on a shorter table.
TEST(Routes, BuiltinTableHoldsThirtyThreeRoutesInOrder) {
  const auto& r = builtin_routes();
  ASSERT_EQ(r.size(), 33u);
  EXPECT_EQ(r.front().id, "beast-beetle");
  EXPECT_EQ(r[9].id, "demon-hurt");
  EXPECT_EQ(r[9].marks, (std::vector<std::string>{"受到伤害", "伤害后"}));
  EXPECT_EQ(r.back().id, "aber-discard");
  EXPECT_EQ(r.back().race, "畸变");
}

// A route is usable only if id, race and name are strings and marks is a non-empty array. A null
// pointer, a value that is no array, or an array without one usable entry all give the 33 built-in
// routes.
TEST(Routes, FromRulesFallsBackToBuiltinsWithoutAUsableRoute) {
  const std::vector<json> fallbacks = {
      json::array(),
      json::parse(R"([{"id":"x","race":"野兽","name":"X"}])"),                 // no marks
      json::parse(R"([{"id":"x","race":"野兽","name":"X","marks":[]}])"),      // empty marks
      json::parse(R"([{"id":"x","race":"野兽","name":"X","marks":"甲虫"}])"),  // marks not an array
      json::parse(R"([{"id":1,"race":"野兽","name":"X","marks":["a"]}])"),     // id not a string
      json::parse(R"([{"race":"野兽","name":"X","marks":["a"]}, 5, null])"),
      json::parse(R"({"id":"x"})"),
      json("routes"),
  };
  EXPECT_EQ(routes_from_rules(nullptr).size(), 33u);
  for (const auto& v : fallbacks) EXPECT_EQ(routes_from_rules(&v).size(), 33u) << v.dump();
}

// One usable route is enough to replace the built-in table entirely. The entry "bad" is dropped
// for its missing name, while empty strings are accepted. Marks that are not strings are kept as
// their JSON text, so the number 3 becomes "3".
TEST(Routes, PackRoutesReplaceTheTableAndMarksBecomeText) {
  const json v = json::parse(R"([
    {"id":"a","race":"野兽","name":"A","marks":["甲虫", 3, true, null, {"k":[1,2]}], "extra": 1},
    {"id":"bad","race":"野兽","marks":["x"]},
    {"id":"","race":"","name":"","marks":[""]}
  ])");
  const auto r = routes_from_rules(&v);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id, "a");
  EXPECT_EQ(r[0].marks, (std::vector<std::string>{"甲虫", "3", "true", "null", R"({"k":[1,2]})"}));
  EXPECT_EQ(r[1].id, "");
  EXPECT_EQ(r[1].marks, (std::vector<std::string>{""}));
}

// The leader needs at least three minions and strictly more than the runner-up, so 3 against 2
// passes and 3 against 3 gives nothing.
TEST(RaceCounts, DominantRaceNeedsThreeAndAClearLead) {
  const auto beast = [] { return minion("b", {"野兽"}); };
  const auto murloc = [] { return minion("m", {"鱼人"}); };
  struct Case {
    const char* what;
    std::vector<BgMinion> minions;
    std::optional<RaceCount> want;
  };
  // In the dual-race case the beasts reach 1 + 2 = 3 and the murlocs 1 + 1 = 2. With the race
  // listed twice the total is 1 + 1 = 2, one short; counting the repeat would wrongly give 3.
  const std::vector<Case> cases = {
      {"three beasts, two murlocs", {beast(), murloc(), beast(), murloc(), beast()}, RaceCount{"野兽", 3}},
      {"two beasts", {beast(), beast()}, std::nullopt},
      {"three and three", {beast(), beast(), beast(), murloc(), murloc(), murloc()}, std::nullopt},
      {"dual race counts for both",
       {minion("x", {"野兽", "鱼人"}), beast(), beast(), murloc()},
       RaceCount{"野兽", 3}},
      {"race listed twice counts once", {minion("x", {"野兽", "野兽"}), beast()}, std::nullopt},
      {"all-races minion counts for none", {minion("a", {"全部"}), minion("a", {"全部"}), minion("a", {"全部"})},
       std::nullopt},
      {"spells and unknown cards add nothing",
       {beast(), beast(), minion("s", {"野兽"}, 1, 0, false, "BATTLEGROUND_SPELL"), minion("u", {})},
       std::nullopt},
      {"absent card type counts", {beast(), beast(), minion("n", {"野兽"}, 1, 0, false, std::nullopt)},
       RaceCount{"野兽", 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(dominant_race(c.minions), c.want) << c.what;
}

TEST(RaceCounts, TiesOrderByRaceBytesWhateverTheMinionOrder) {
  const std::vector<BgMinion> a = {minion("1", {"龙"}), minion("2", {"野兽"}), minion("3", {"鱼人"}),
                                   minion("4", {"野兽"})};
  // The same minions in reverse, so a result that depended on which race was met first would
  // differ.
  std::vector<BgMinion> b(a.rbegin(), a.rend());
  const std::vector<RaceCount> want = {{"野兽", 2}, {"鱼人", 1}, {"龙", 1}};  // 鱼 E9 B1 < 龙 E9 BE
  EXPECT_EQ(race_counts(a), want);
  EXPECT_EQ(race_counts(b), want);
}

// Beasts of two routes, plus cards that must stay out of every pool.
CardDb pool_cards() {
  // After the tier come the card's own dbf id, the dbf id of its normal version, whether it is in
  // the pool, and the card type.
  return fixture::cards({
      {"B1", "乙甲虫", {"BEAST"}, "召唤一只甲虫", 2},
      {"B2", "甲甲虫", {"BEAST"}, "亡语：召唤甲虫", 2},
      {"B3", "丙甲虫", {"BEAST"}, "甲虫", 1},
      {"B4", "亡语狼", {"BEAST"}, "亡语：召唤狼", 3},
      {"B5", "双族", {"BEAST", "MURLOC"}, "亡语：手牌", 4},
      {"G1", "金甲虫", {"BEAST"}, "甲虫", 2, 901, 101},        // golden version of dbf 101
      {"N1", "基础", {"BEAST"}, "x", 1, 101},                  // the normal card of G1
      {"O1", "孤金", {"BEAST"}, "甲虫", 2, std::nullopt, 555},  // normal dbf unknown: not golden
      {"P1", "非池", {"BEAST"}, "甲虫", 2, std::nullopt, std::nullopt, false},
      {"S1", "法术", {"BEAST"}, "甲虫", 2, std::nullopt, std::nullopt, true, "BATTLEGROUND_SPELL"},
      {"A1", "全能", {"ALL"}, "甲虫", 2},
      {"B6", "加三", {"BEAST"}, "获得+3攻击力", 1},
  });
}

// G1 is left out as golden because its normal dbf 101 exists as N1, while O1 stays because 555
// leads to no card. P1 is not in the pool, S1 is a spell, and A1 has all races, which does not
// make it a beast here.
TEST(RoutePools, DrawOnlyNormalPoolMinionsOfTheRouteRace) {
  const auto db = pool_cards();
  const auto pools = build_route_pools(db, builtin_routes());
  ASSERT_TRUE(pools.count("野兽"));
  const auto& beasts = pools.at("野兽");
  ASSERT_EQ(route_ids(beasts), (std::vector<std::string>{"beast-beetle", "beast-deathrattle"}));
  // Tier, then name bytes: 乙 E4 < 孤 E5 < 甲 E7.
  EXPECT_EQ(ids(beasts[0].pool), (std::vector<std::string>{"B3", "B1", "O1", "B2"}));
  // B2 has both 甲虫 and 亡语 in its text and so belongs to both routes.
  EXPECT_EQ(ids(beasts[1].pool), (std::vector<std::string>{"B2", "B4", "B5"}));
  // The murloc half of B5 matches "手牌" for the murloc route.
  ASSERT_TRUE(pools.count("鱼人"));
  EXPECT_EQ(ids(pools.at("鱼人")[0].pool), (std::vector<std::string>{"B5"}));
  // The set holds no dragon card, so the race has no entry at all rather than an empty list.
  EXPECT_FALSE(pools.count("龙"));
}

// Marks are searched as plain substrings of the card text, and routes with the same id and race
// are merged under the first one's name.
TEST(RoutePools, PackRouteOddities) {
  const auto db = pool_cards();
  const std::vector<Route> routes = {
      {"dup", "野兽", "第一", {"狼"}},
      {"dup", "野兽", "第二", {"甲虫"}},     // shares the id: joins the first template's pool
      {"all", "野兽", "全部", {""}},         // the empty mark is in every text
      {"eng", "BEAST", "英文", {"甲虫"}},    // not a display name: never pooled
      {"num", "野兽", "数字", {"3"}},
  };
  const auto pools = build_route_pools(db, routes);
  const auto& beasts = pools.at("野兽");
  ASSERT_EQ(route_ids(beasts), (std::vector<std::string>{"dup", "all", "num"}));
  EXPECT_EQ(beasts[0].name, "第一");
  // 狼 brings in B4 and 甲虫 the other four. The merged pool is sorted as a whole, so B4 with tier 3
  // comes last although its mark was listed first.
  EXPECT_EQ(ids(beasts[0].pool), (std::vector<std::string>{"B3", "B1", "O1", "B2", "B4"}));
  // These are B1 to B6, N1 and O1.
  EXPECT_EQ(beasts[1].pool.size(), 8u);  // every normal beast pool minion
  EXPECT_EQ(ids(beasts[2].pool), (std::vector<std::string>{"B6"}));
  EXPECT_FALSE(pools.count("BEAST"));
}

// Both routes score 2: B2 and B4 for one, B3 and B2 for the other, with the second copy of B2
// adding nothing. Owned cards are listed in pool order, so B3 comes before B2 although B2 is owned
// first.
TEST(Matching, CandidatesAreOrderedAndCountOwnedCardsOnce) {
  const auto db = pool_cards();
  const auto pools = build_route_pools(db, builtin_routes());
  // B2 is in both routes; the golden G1's normal card N1 is in none.
  const std::vector<BgMinion> owned = {minion("B2"), minion("B2"), minion("B4"), minion("B3")};
  const auto m = match_routes("野兽", owned, db, pools);
  ASSERT_EQ(route_ids(m), (std::vector<std::string>{"beast-deathrattle", "beast-beetle"}));
  EXPECT_EQ(m[0].score, 2u);  // pool 3 beats the beetle's pool 4 at equal score
  EXPECT_EQ(ids(m[0].have), (std::vector<std::string>{"B2", "B4"}));
  EXPECT_EQ(ids(m[1].have), (std::vector<std::string>{"B3", "B2"}));
  EXPECT_TRUE(match_routes("龙", owned, db, pools).empty());
}

TEST(Matching, GoldenAndSpellEntriesCountAsTheirNormalIds) {
  const auto db = fixture::cards({
      {"N", "普通", {"BEAST"}, "甲虫", 1, 10},
      {"G", "金色", {"BEAST"}, "甲虫", 1, 11, 10},
  });
  const auto pools = build_route_pools(db, builtin_routes());
  const auto m = match_routes("野兽", {minion("G", {"野兽"}, 1, 0, true)}, db, pools);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(ids(m[0].have), (std::vector<std::string>{"N"}));
  // Collecting owned ids does not filter by card type, unlike the race counts, which skip spells.
  const auto owned = owned_ids({minion("SPELL", {}, 1, 0, false, "BATTLEGROUND_SPELL")}, db);
  EXPECT_TRUE(owned.count("SPELL"));
}

// Both routes have a pool of one card and the player owns both cards, so score and pool size are
// equal and only the name bytes are left to decide.
TEST(Matching, EqualScoreAndPoolFallBackToName) {
  RouteMatch a{"a", "野兽", "乙", {{"1", "x", 1, 0}}, {}, 0};
  RouteMatch b{"b", "野兽", "甲", {{"2", "y", 1, 0}}, {}, 0};
  RoutePoolMap pools{{"野兽", {a, b}}};
  const auto m = match_routes("野兽", {minion("1"), minion("2")}, CardDb(), pools);
  EXPECT_EQ(route_ids(m), (std::vector<std::string>{"a", "b"}));  // 乙 E4 B9 99 < 甲 E7 94 B2
}

// Fills in only id and score; the pool and the other fields stay at their defaults.
RouteMatch cand(std::string id, uint64_t score) {
  RouteMatch m;
  m.id = std::move(id);
  m.score = score;
  return m;
}

// Candidates are expected best first, as match_routes returns them. Without a current route, or
// with one no longer among them, the first is taken. A lead of 3 to 2 keeps the current route,
// while 4 to 2 switches. An empty list gives no route even if one was current.
TEST(PickRoute, SwitchesOnlyForATwoCardLead) {
  struct Case {
    std::optional<std::string> current;
    std::vector<RouteMatch> candidates;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, std::nullopt},
      {"a", {}, std::nullopt},
      {std::nullopt, {cand("b", 3), cand("a", 2)}, "b"},
      {"a", {cand("b", 3), cand("a", 2)}, "a"},
      {"a", {cand("b", 4), cand("a", 2)}, "b"},
      {"gone", {cand("b", 1), cand("a", 1)}, "b"},
      {"b", {cand("b", 5), cand("a", 1)}, "b"},
  };
  for (const auto& c : cases) {
    const auto got = pick_route(c.current, c.candidates);
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.want)
        << c.current.value_or("-") << " of " << c.candidates.size();
  }
}

// Cards need a telling word in their text to be listed: K4 and KN have none and are missing, and
// KG is dropped as the golden version of KN. K5 lists its race twice but appears once.
TEST(KeyCards, ScoresAndOrder) {
  const auto db = fixture::cards({
      {"K1", "野兽三", {"BEAST"}, "你的野兽", 3},
      {"K2", "宝石", {"QUILBOAR"}, "在本局对战中鲜血宝石", 7},
      {"K3", "磁力机", {"MECHANICAL"}, "磁力", 2},
      {"K4", "无词兽", {"BEAST"}, "亡语", 2},
      {"K5", "全兽", {"BEAST", "ALL", "BEAST"}, "野兽", 1},
      {"K6", "六本", {"BEAST"}, "野兽", 6},
      {"K7", "七本", {"BEAST"}, "野兽", 7},
      {"KG", "金野兽", {"BEAST"}, "野兽", 3, 2, 1},
      {"KN", "普通", {"DEMON"}, "x", 1, 1},
  });
  const auto map = race_key_cards(db);
  const auto& beasts = map.at("野兽");
  ASSERT_EQ(ids(beasts), (std::vector<std::string>{"K1", "K7", "K6", "K5"}));
  // The last term is the tier times 0.15, here 3 × 0.15. K2 below is tier 7 but gets 6 × 0.15 =
  // 0.9. The comparison allows for rounding in such sums.
  EXPECT_DOUBLE_EQ(beasts[0].score, 7 + 2 + 0.45);
  EXPECT_DOUBLE_EQ(beasts[1].score, beasts[2].score);  // tier counts at most 6
  EXPECT_DOUBLE_EQ(map.at("野猪人")[0].score, 5 + 3 + 0.9);
  EXPECT_DOUBLE_EQ(map.at("机械")[0].score, 5 + 0.3);
  EXPECT_FALSE(map.count("全部"));
  EXPECT_FALSE(map.count("恶魔"));
}

TEST(KeyCards, KeepEightPerRace) {
  std::vector<CardSpec> specs;
  // i % 7 gives the tiers 0 to 6 and then 0, 1, 2. With equal texts only the tier separates the
  // cards, so D0 and D7 with tier 0 are the two that fall off the list of eight.
  for (int i = 0; i < 10; ++i) specs.push_back({"D" + std::to_string(i), "恶魔" + std::to_string(i), {"DEMON"}, "恶魔", i % 7});
  const auto map = race_key_cards(fixture::cards(specs));
  EXPECT_EQ(ids(map.at("恶魔")), (std::vector<std::string>{"D6", "D5", "D4", "D3", "D2", "D9", "D1", "D8"}));
}

// Drops 全部, empty names and repeats, and keeps the order in which races are first met.
TEST(KeyCards, DistinctRaces) {
  EXPECT_EQ(distinct_races({"野兽", "全部", "", "野兽", "鱼人"}), (std::vector<std::string>{"野兽", "鱼人"}));
}

// Uses each name as the id too, so the owned sets and the expected texts below can share the same
// letters.
std::vector<KeyCard> keys(std::vector<std::string> names) {
  std::vector<KeyCard> out;
  for (auto& n : names) out.push_back(KeyCard{n, n, 1, 7});
  return out;
}

// Cards already owned are left out and at most three are named. Without key cards for the race
// there is no tip.
TEST(CompTips, RaceTip) {
  const auto tip = race_comp_tip("野兽", 3, keys({"A", "B", "C", "D"}), {"A"});
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->text, "场上野兽占多数，有 3 个，按野兽队伍来找。关键随从留意B、C、D。");
  EXPECT_EQ(tip->key, "comp:野兽");
  EXPECT_EQ(tip->p, TipPriority::P2);
  EXPECT_FALSE(tip->chatty);
  EXPECT_FALSE(tip->turn);
  // Owning every key card still names the first three.
  EXPECT_EQ(race_comp_tip("野兽", 3, keys({"A", "B", "C", "D"}), {"A", "B", "C", "D"})->text,
            "场上野兽占多数，有 3 个，按野兽队伍来找。关键随从留意A、B、C。");
  EXPECT_EQ(race_comp_tip("鱼人", 4, keys({"A"}), {})->text, "场上鱼人占多数，有 4 个，按鱼人队伍来找。关键随从留意A。");
  EXPECT_FALSE(race_comp_tip("野兽", 3, {}, {}));
}

// The pool without the owned A and B leaves C, D, E and F, of which the first three are named.
TEST(CompTips, RouteTip) {
  RouteMatch r{"beast-beetle", "野兽", "甲虫", keys({"A", "C", "B", "D", "E", "F"}), keys({"A", "B"}), 2};
  const auto tip = route_comp_tip("野兽", 4, r, {"A", "B"});
  EXPECT_EQ(tip.text, "场上野兽占多数，有 4 个。按甲虫来走，已经有A、B。留意C、D、E。");
  EXPECT_EQ(tip.key, "comp:野兽:beast-beetle");
  EXPECT_EQ(tip.p, TipPriority::P2);
  // With the whole pool owned the closing 留意 sentence disappears; the race tip above names owned
  // cards again instead.
  r.pool = keys({"A", "B"});
  EXPECT_EQ(route_comp_tip("野兽", 4, r, {"A", "B"}).text, "场上野兽占多数，有 4 个。按甲虫来走，已经有A、B。");
}

}  // namespace
}  // namespace cv
