/*
 * Pins down the advisor's recruit-turn tips by passing hand-built states to the tip functions and
 * comparing keys, priorities and exact Chinese texts. Tempo tips go from rules JSON to a curve,
 * then to an expected tier, then to a tip; the other tips work from the state. Several functions
 * also update storage the caller owns: tempo tips given per tier, danger warnings given, and shop
 * entities already announced as triples. The caller carries it from call to call, because it
 * decides whether a tip is repeated, reworded or held back. The core-card tip reads the same set
 * of entities that the triple tips fill.
 */
#include "advisor/bg_tips.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bg_fixture.h"

namespace cv {
namespace {

using fixture::minion;
using fixture::opponent;
using fixture::recruit_state;
using nlohmann::json;

using Curve = std::vector<TempoStep>;

// A step survives only with an integer turn and an integer tier from 1 to 6. Bad steps are dropped
// one by one; the default curve comes back only when no step is left or the array itself is
// missing or of the wrong type.
TEST(TempoCurve, FromRules) {
  struct Case {
    const char* rules;
    Curve want;
  };
  const Curve def = default_tempo_curve();
  // 1e1 and 2.0 are whole numbers, but the JSON parser stores them as floating point, so they are
  // refused just like 8.5. 18446744073709551615 is an integer but does not fit into int64_t. In
  // the first case only {3, 2} is left, and that one step replaces the whole default curve.
  const std::vector<Case> cases = {
      {R"({"tempo_curve":[{"turn":3,"tier":2},{"turn":6,"tier":7},{"turn":8.5,"tier":4}]})", {{3, 2}}},
      {R"({"tempo_curve":[]})", def},
      {R"({"tempo_curve":[{"turn":3,"tier":0},{"turn":4,"tier":7}]})", def},
      {R"({"tempo_curve":{"turn":3,"tier":2}})", def},
      {R"({})", def},
      {R"([{"turn":3,"tier":2}])", def},
      {R"({"tempo_curve":[{"turn":"3","tier":2},{"turn":3},{"turn":1e1,"tier":2},{"turn":2,"tier":2.0},
                          {"turn":18446744073709551615,"tier":2}, 7]})", def},
      // Equal turns keep array order, so the earlier one decides; negatives sort last.
      {R"({"tempo_curve":[{"turn":-2,"tier":1},{"turn":4,"tier":3},{"turn":0,"tier":6},{"turn":4,"tier":2,"x":1}]})",
       {{4, 3}, {4, 2}, {0, 6}, {-2, 1}}},
  };
  // Steps are kept latest turn first, so the first one at or below the current turn is the one in
  // force: turn 6 passes over 9 and 7 and stops at {5, 3}.
  EXPECT_EQ(def, (Curve{{9, 5}, {7, 4}, {5, 3}, {2, 2}}));
  for (const auto& c : cases) EXPECT_EQ(tempo_curve_from_rules(json::parse(c.rules)), c.want) << c.rules;
}

TEST(TempoCurve, ExpectedTier) {
  // Between two steps the earlier one still holds, and after the last one its tier stays (turn 20
  // gives 5). Before the first step the answer is tier 1, as for turns 0 and 1.
  const std::vector<std::pair<int64_t, int64_t>> want = {{0, 1}, {1, 1},  {2, 2}, {3, 2},  {4, 2}, {5, 3},
                                                         {6, 3}, {7, 4},  {8, 4}, {9, 5}, {20, 5}};
  for (const auto& [turn, tier] : want) EXPECT_EQ(expected_tier(default_tempo_curve(), turn), tier) << turn;
  // Tiers need not rise with the turns. Turn -1 gets its 1 from the step {-2, 1}, while -5 lies
  // before every step and gets the fallback 1.
  const Curve custom = {{4, 3}, {0, 6}, {-2, 1}};
  EXPECT_EQ(expected_tier(custom, 0), 6);
  EXPECT_EQ(expected_tier(custom, -1), 1);
  EXPECT_EQ(expected_tier(custom, -5), 1);
}

// A tip needs a known upgrade cost, gold of at least that cost, and a tier below the curve. At
// turn 5 the curve expects tier 3, so tier 2 is behind and tier 3 is not. Turn 2 at tier 1 has a
// tip and key of its own.
TEST(TempoTip, Thresholds) {
  struct Case {
    const char* what;
    int64_t turn, tier, gold;
    std::optional<int64_t> cost;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"behind the curve", 5, 2, 6, 5, "tempo:5"},
      {"gold exactly the cost", 5, 2, 5, 5, "tempo:5"},
      {"gold below the cost", 5, 2, 4, 5, std::nullopt},
      {"on the curve", 5, 3, 9, 5, std::nullopt},
      {"no upgrade cost", 5, 2, 9, std::nullopt, std::nullopt},
      {"turn 2 at tier 1", 2, 1, 5, 5, "tempo:t2"},
      {"turn 2 too poor", 2, 1, 3, 5, std::nullopt},
      {"turn 1", 1, 1, 9, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = recruit_state(c.turn, c.tier, 30, c.gold);
    s.upgrade_cost = c.cost;
    TempoTipCounts counts;
    const auto tip = tempo_tip(s, default_tempo_curve(), counts);
    // The key is itself optional, so both arms have the same type and a missing tip compares equal
    // to nullopt.
    EXPECT_EQ(tip ? tip->key : std::nullopt, c.key) << c.what;
  }
}

TEST(TempoTip, Texts) {
  auto s = recruit_state(5, 2, 30, 6);
  s.upgrade_cost = 5;
  TempoTipCounts counts;
  const auto tip = tempo_tip(s, default_tempo_curve(), counts);
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->text, "你现在是 2 本。按常规节奏，这时一般已经 3 本了，升到 3 本只要 5 金币。");
  EXPECT_EQ(tip->detail, "金币 6。酒馆最高 6 本。血量健康时早升本，后面几回合的随从质量会高很多。");
  EXPECT_EQ(tip->p, TipPriority::P1);
  EXPECT_FALSE(tip->chatty);
  // The count is filed under the tier the player is on now (2), not the one the tip recommends
  // (3).
  EXPECT_EQ(counts[2], 1u);

  // The turn-2 tip ignores the curve (here one that expects tier 1) and the counts.
  auto t2 = recruit_state(2, 1, 30, 5);
  t2.upgrade_cost = 5;
  TempoTipCounts none;
  // At turn 2 this curve expects tier 1, which the player already has, so the ordinary comparison
  // would give no tip. The counts also stay empty, so this tip uses up nothing of the tier 1
  // allowance.
  const auto tip2 = tempo_tip(t2, Curve{{1, 1}}, none);
  ASSERT_TRUE(tip2);
  EXPECT_EQ(tip2->text, "第二回合，标准节奏是直接升二本，花 5 金币。");
  EXPECT_FALSE(tip2->detail);
  EXPECT_TRUE(none.empty());
}

// The player stays on tier 3 while the curve expects 4, 4 and then 5. All three turns would earn a
// tip, so only the shared counts can silence turn 9.
TEST(TempoTip, AtMostTwoPerTier) {
  TempoTipCounts counts;
  std::vector<int64_t> tipped;
  for (int64_t turn : {7, 8, 9}) {
    auto s = recruit_state(turn, 3, 30, 10);
    s.upgrade_cost = 7;
    if (tempo_tip(s, default_tempo_curve(), counts)) tipped.push_back(turn);
  }
  EXPECT_EQ(tipped, (std::vector<int64_t>{7, 8}));
  auto s = recruit_state(9, 4, 30, 10);  // a new tier has its own count
  s.upgrade_cost = 8;
  EXPECT_TRUE(tempo_tip(s, default_tempo_curve(), counts));
}

// A state whose next opponent is player 5 at `tier`, the player at `hp`.
BgState facing(int64_t tier, int64_t hp, int64_t turn = 6) {
  // Gold 5 and tier 3 are fixed. Only the player's health and the turn vary, besides the
  // opponent's tier.
  auto s = recruit_state(turn, 3, hp, 5);
  // Player 4 is a decoy with another tier and health, so reading the wrong entry changes the
  // texts. The next opponent's hero is literally called 对手, which is why the expected texts below
  // say 下个对手对手.
  s.lobby = {opponent(4, "别人", 6, 30, 1), opponent(5, "对手", tier, 20, 2, true)};
  return s;
}

// The tiers 3, 3, 2 and 0 give the 13 damage expected below for an opponent on tier 4: 4 + 3 + 3 +
// 2, plus 1 for the minion whose tier is 0. `turn` is when the board was seen; its distance from
// the current turn decides whether it still counts.
OpponentBoards seen_board(int64_t turn) {
  OpponentBoards b;
  b[5] = {{minion("a", {"野兽"}, 3), minion("b", {"野兽"}, 3), minion("c", {"恶魔"}, 2), minion("d", {}, 0)}, turn};
  return b;
}

// A board seen up to three turns ago is used for the estimate; from four turns on the opponent's
// tier alone decides. The cap only ever lowers the result.
TEST(Danger, DamageEstimate) {
  struct Case {
    const char* what;
    int64_t tier;
    OpponentBoards boards;
    std::optional<int64_t> cap;
    int64_t damage;
  };
  // The estimates without a board fit the opponent's tier plus seven minions one tier lower, but
  // at least tier 1: tier 4 gives 4 + 7 × 3 = 25, tier 2 gives 2 + 7 × 1 = 9 and tier 1 gives 1 +
  // 7 × 1 = 8.
  const std::vector<Case> cases = {
      {"warband two turns ago", 4, seen_board(4), std::nullopt, 13},
      {"warband three turns ago", 4, seen_board(3), std::nullopt, 13},
      {"warband four turns ago", 4, seen_board(2), std::nullopt, 25},
      {"tier 1", 1, {}, std::nullopt, 8},
      {"tier 2", 2, {}, std::nullopt, 9},
      {"tier 3", 3, {}, std::nullopt, 17},
      {"tier 5", 5, {}, std::nullopt, 33},
      {"tier 6", 6, {}, std::nullopt, 41},
      {"capped", 4, {}, 15, 15},
      {"cap above the estimate", 4, {}, 40, 25},
      {"cap 0 is none", 4, {}, 0, 25},
  };
  for (const auto& c : cases) {
    // Health exactly the estimate warns; one more does not.
    for (int64_t extra : {0, 1}) {
      auto s = facing(c.tier, c.damage + extra);
      s.damage_cap = c.cap;
      uint32_t n = 0;
      const auto tips = opponent_tips(s, c.boards, n);
      EXPECT_EQ(tips.danger.has_value(), extra == 0) << c.what << " +" << extra;
      // The counter moves only when a warning is really given, since it later chooses between the
      // first and the repeated wording.
      EXPECT_EQ(n, extra == 0 ? 1u : 0u) << c.what;
      if (tips.danger) {
        EXPECT_NE(tips.danger->text.find("最多能打你 " + std::to_string(c.damage) + " 点"), std::string::npos)
            << c.what << ": " << tips.danger->text;
      }
    }
  }
}

// The number of warnings already given selects the form. With 0 the text is long, has P0 and adds
// the damage cap to its detail; from 1 on it is short, has P1 and leaves the cap out.
TEST(Danger, WarningTexts) {
  struct Case {
    const char* what;
    int64_t hp;
    uint32_t given;
    std::optional<int64_t> cap;
    OpponentBoards boards;
    std::string text, detail;
    TipPriority p;
  };
  // The wording changes between 16 health (你现在) and 15 (你只剩). A cap is mentioned in the first
  // warning even if it lowers nothing: 30 is named although the estimate is 13. The detail also
  // says whether the number came from the last board seen or from the tier.
  const std::vector<Case> cases = {
      {"first, 16 hp", 16, 0, std::nullopt, {},
       "注意血线！你现在 16 血，下个对手对手最多能打你 25 点。这回合优先补战力，先别升本。", "按 4 本满场粗略估算。",
       TipPriority::P0},
      {"first, 15 hp, capped", 15, 0, 15, {},
       "注意血线！你只剩 15 血，下个对手对手最多能打你 15 点。这回合优先补战力，先别升本。",
       "按 4 本满场粗略估算，本回合伤害上限 15。", TipPriority::P0},
      {"first, cap not lowering", 10, 0, 30, seen_board(5),
       "注意血线！你只剩 10 血，下个对手对手最多能打你 13 点。这回合优先补战力，先别升本。",
       "按他上次交手的阵容算，本回合伤害上限 30。", TipPriority::P0},
      {"later", 16, 1, std::nullopt, {}, "还是危险血线，16 血，下个对手对手最多能打 25 点。", "按 4 本满场粗略估算。",
       TipPriority::P1},
      {"later, capped", 5, 3, 15, seen_board(5), "还是危险血线，5 血，下个对手对手最多能打 13 点。",
       "按他上次交手的阵容算。", TipPriority::P1},
  };
  for (const auto& c : cases) {
    auto s = facing(4, c.hp);
    s.damage_cap = c.cap;
    uint32_t n = c.given;
    const auto tips = opponent_tips(s, c.boards, n);
    ASSERT_TRUE(tips.danger) << c.what;
    EXPECT_EQ(tips.danger->text, c.text) << c.what;
    EXPECT_EQ(tips.danger->detail, c.detail) << c.what;
    EXPECT_EQ(tips.danger->p, c.p) << c.what;
    EXPECT_EQ(tips.danger->key, "danger:6") << c.what;
    EXPECT_EQ(n, c.given + 1) << c.what;
  }
}

// The last warband is mentioned under the same age limit as in the damage estimate: two turns ago
// is told, four turns ago is not. A main race is named only if at least two minions share it.
TEST(NextOpponent, Tip) {
  struct Case {
    const char* what;
    OpponentBoards boards;
    std::string text;
  };
  OpponentBoards one_each;
  one_each[5] = {{minion("a", {"野兽"}), minion("b", {"恶魔"}), minion("c", {"鱼人"})}, 5};
  const std::vector<Case> cases = {
      {"no warband", {}, "下个对手对手，4 本，20 血。"},
      {"two beasts and a demon", seen_board(4), "下个对手对手，4 本，20 血。2 回合前交手时他有 4 个随从，主要是野兽。"},
      {"one of each", one_each, "下个对手对手，4 本，20 血。1 回合前交手时他有 3 个随从。"},
      {"too old", seen_board(2), "下个对手对手，4 本，20 血。"},
  };
  for (const auto& c : cases) {
    uint32_t n = 0;
    // 99 health is far above the estimates for tier 4, so no danger warning is due here and the
    // tip about the next opponent is tested alone.
    const auto tips = opponent_tips(facing(4, 99), c.boards, n);
    ASSERT_TRUE(tips.next) << c.what;
    EXPECT_EQ(tips.next->text, c.text) << c.what;
    EXPECT_EQ(tips.next->key, "next:6");
    EXPECT_EQ(tips.next->p, TipPriority::P2);
    EXPECT_TRUE(tips.next->chatty);
    EXPECT_FALSE(tips.next->detail);
  }
}

// Neither the card library nor the log named the next opponent's hero: the
// tips read well without a name, never with its card id.
TEST(NextOpponent, UnnamedHeroIsLeftOutNotSaidById) {
  struct Case {
    const char* what;
    int64_t hp;
    uint32_t given;
    std::string danger, next;
  };
  const std::vector<Case> cases = {
      {"first warning", 16, 0, "注意血线！你现在 16 血，下个对手最多能打你 25 点。这回合优先补战力，先别升本。",
       "下个对手 4 本，20 血。"},
      {"later warning", 10, 1, "还是危险血线，10 血，下个对手最多能打 25 点。", "下个对手 4 本，20 血。"},
      {"no warning", 40, 0, "", "下个对手 4 本，20 血。"},
  };
  for (const auto& c : cases) {
    auto s = facing(4, c.hp);
    // An unnamed hero arrives with its card id in the name field as well, so the two being equal
    // marks the name as unknown.
    s.lobby[1].hero_card_id = s.lobby[1].hero_name = "TB_BaconShop_HERO_33";
    uint32_t n = c.given;
    const auto tips = opponent_tips(s, {}, n);
    EXPECT_EQ(tips.danger ? tips.danger->text : "", c.danger) << c.what;
    ASSERT_TRUE(tips.next) << c.what;
    EXPECT_EQ(tips.next->text, c.next) << c.what;
  }
  // A name the log gave is said as before.
  auto s = facing(4, 40);
  // Here only the id is set. The name is still 对手 and differs from it, so it is spoken.
  s.lobby[1].hero_card_id = "TB_BaconShop_HERO_33";
  uint32_t n = 0;
  EXPECT_EQ(opponent_tips(s, {}, n).next->text, "下个对手对手，4 本，20 血。");
}

// A name the log gave in English stands apart from the Chinese around it,
// as numbers do; next to punctuation it needs no blank.
TEST(NextOpponent, LatinNamesAreSetOffByBlanks) {
  struct Case {
    const char* name;
    int64_t hp;
    std::string danger, next;
  };
  // The blank after the name appears only where Chinese text follows, as before 最多; before the
  // full-width comma there is none. A Chinese name gets no blank on either side.
  const std::vector<Case> cases = {
      {"Lord Jaraxxus", 40, "", "下个对手 Lord Jaraxxus，4 本，20 血。"},
      {"Lord Jaraxxus", 16, "注意血线！你现在 16 血，下个对手 Lord Jaraxxus 最多能打你 25 点。这回合优先补战力，先别升本。",
       "下个对手 Lord Jaraxxus，4 本，20 血。"},
      {"N'Zoth", 10, "注意血线！你只剩 10 血，下个对手 N'Zoth 最多能打你 25 点。这回合优先补战力，先别升本。",
       "下个对手 N'Zoth，4 本，20 血。"},
      {"巫妖王", 40, "", "下个对手巫妖王，4 本，20 血。"},
  };
  for (const auto& c : cases) {
    auto s = facing(4, c.hp);
    s.lobby[1].hero_name = c.name;
    s.lobby[1].hero_card_id = "TB_BaconShop_HERO_33";
    uint32_t n = 0;
    const auto tips = opponent_tips(s, {}, n);
    EXPECT_EQ(tips.danger ? tips.danger->text : "", c.danger) << c.name;
    ASSERT_TRUE(tips.next) << c.name;
    EXPECT_EQ(tips.next->text, c.next) << c.name;
  }
}

// With 1 health against an estimate of 25 a warning would be certain if the opponent counted. The
// dead one keeps 5 armor, so health plus armor alone would still make it look alive.
TEST(NextOpponent, NoneWhenDeadOrUnmarked) {
  auto dead = facing(4, 1);
  dead.lobby[1].dead = true;
  dead.lobby[1].health = 0;
  dead.lobby[1].armor = 5;
  auto unmarked = facing(4, 1);
  unmarked.lobby[1].next_opponent = false;
  for (const auto& s : {dead, unmarked}) {
    uint32_t n = 0;
    const auto tips = opponent_tips(s, {}, n);
    EXPECT_FALSE(tips.danger);
    EXPECT_FALSE(tips.next);
    EXPECT_EQ(n, 0u);
  }
}

// A race must occur at least twice to be listed, and 全部 is never listed. `n` only limits the
// length: in the last case three races have two each and the third is cut off.
TEST(TopRaces, CountsAndOrder) {
  struct Case {
    std::vector<BgMinion> minions;
    size_t n;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{minion("a", {"野兽"}), minion("b", {"恶魔"}), minion("c", {"野兽"})}, 2, {"野兽"}},
      {{minion("a", {"野兽"}), minion("b", {"恶魔"})}, 2, {}},
      // First met wins a tie; a name listed twice on one minion counts twice.
      {{minion("a", {"恶魔", "恶魔"}), minion("b", {"野兽", "全部"}), minion("c", {"野兽", "全部"})},
       3,
       {"恶魔", "野兽"}},
      {{minion("a", {"龙", "龙", "野兽", "野兽", "鱼人", "鱼人"})}, 2, {"龙", "野兽"}},
  };
  for (const auto& c : cases) EXPECT_EQ(top_races(c.minions, c.n), c.want);
}

// The last two numbers are a card's own dbf id and that of its normal version. A_G points to 1,
// which is A, and that link lets a golden card be traced back to its normal id.
CardDb triple_cards() {
  return fixture::cards({
      {"A", "鱼人A", {"MURLOC"}, "", 1, 1},
      {"A_G", "金色鱼人A", {"MURLOC"}, "", 1, 2, 1},
      {"B", "野兽B", {"BEAST"}, "", 2, 3},
  });
}

// A triple needs exactly what the shop card completes: two normal copies on board and hand
// together. Golden copies and spells are not counted. With 3 gold the text says buy, with 2 it
// says freeze.
TEST(Triples, ThirdCopyInTheShop) {
  struct Case {
    const char* what;
    std::vector<BgMinion> board, hand, shop;
    int64_t gold;
    std::vector<std::string> texts;
  };
  // The first argument is the entity id, which only matters for shop cards; board and hand copies
  // leave it at 0.
  const auto a = [](int64_t e = 0, bool golden = false) { return minion(golden ? "A_G" : "A", {}, 1, e, golden); };
  // The spoken name is taken from the shop minion. The library does know A as 鱼人A, yet the unnamed
  // copy below is still announced as 同名随从.
  const auto named = [](BgMinion m, std::string name) {
    m.name = std::move(name);
    return m;
  };
  const std::vector<Case> cases = {
      {"buy", {a(), a()}, {}, {named(a(30), "鱼人A")}, 3, {"酒馆里有第三张鱼人A，买下就能三连。"}},
      // Named by nobody: its card id is no word to say.
      {"no name known", {a(), a()}, {}, {a(30)}, 2, {"酒馆里有第三张同名随从，金币不够的话可以冻结留到下回合。"}},
      {"freeze", {a(), a()}, {}, {named(a(30), "鱼人A")}, 2, {"酒馆里有第三张鱼人A，金币不够的话可以冻结留到下回合。"}},
      {"board and hand", {a()}, {a()}, {named(a(30), "鱼人A")}, 3, {"酒馆里有第三张鱼人A，买下就能三连。"}},
      {"golden on board does not count", {a(), a(0, true)}, {}, {a(30)}, 3, {}},
      {"golden in shop never", {a(), a()}, {}, {a(30, true)}, 3, {}},
      {"spell copies do not count",
       {a(), minion("A", {}, 1, 0, false, "BATTLEGROUND_SPELL")}, {}, {a(30)}, 3, {}},
      {"two shop copies", {a(), a()}, {}, {named(a(30), "x"), minion("B", {}, 1, 31), named(a(32), "y")}, 3,
       {"酒馆里有第三张 x，买下就能三连。", "酒馆里有第三张 y，买下就能三连。"}},
      {"named in English", {a(), a()}, {}, {named(a(30), "Robosaur")}, 3, {"酒馆里有第三张 Robosaur，买下就能三连。"}},
  };
  const auto db = triple_cards();
  for (const auto& c : cases) {
    auto s = recruit_state(4, 2, 30, c.gold);
    s.board = c.board;
    s.hand = c.hand;
    s.shop = c.shop;
    std::unordered_set<int64_t> shown;
    std::vector<Tip> tips;
    triple_tips(s, db, shown, tips);
    std::vector<std::string> texts;
    for (const auto& t : tips) texts.push_back(t.text);
    EXPECT_EQ(texts, c.texts) << c.what;
    for (const auto& t : tips) {
      EXPECT_EQ(t.p, TipPriority::P1);
      EXPECT_EQ(t.detail, "三连后得到金色随从，还能从高一级酒馆里发现一张随从。");
    }
    // Each shop entity is announced once per turn.
    std::vector<Tip> again;
    // The second call gets the unchanged state and the set the first call filled, so silence can
    // only come from the set.
    triple_tips(s, db, shown, again);
    EXPECT_TRUE(again.empty()) << c.what;
  }
}

TEST(Triples, KeyIsTheShopEntity) {
  auto s = recruit_state(4, 2, 30, 3);
  s.board = {minion("A_G", {}, 1, 0, false), minion("A")};  // an unflagged golden id counts as its normal card
  // The key uses entity 77 rather than the card id, so two copies of one card in the same shop
  // keep separate keys.
  s.shop = {minion("A", {}, 1, 77)};
  std::unordered_set<int64_t> shown;
  std::vector<Tip> tips;
  triple_tips(s, triple_cards(), shown, tips);
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].key, "triple:77");
  EXPECT_TRUE(shown.count(77));
}

TEST(CoreCard, LowestTierFirstShopMinionAndNotAnnouncedTriples) {
  // The pool lists T4 first and T2 before T2b, so neither expected winner below can come from
  // simply following pool order.
  RouteMatch route{"r", "野兽", "甲虫", {{"T4", "四", 4, 0}, {"T2", "二", 2, 0}, {"T2b", "二b", 2, 0}}, {}, 0};
  struct Case {
    const char* what;
    std::vector<BgMinion> shop;
    std::unordered_set<int64_t> shown;
    std::optional<std::string> key;
  };
  // The lowest tier wins, and among equals the position in the shop decides. `shown` holds entity
  // ids, so {2} removes T2 and leaves T4. The number at the end of the key is the turn.
  const std::vector<Case> cases = {
      {"tier 2 beats tier 4", {minion("T4", {}, 4, 1), minion("T2", {}, 2, 2)}, {}, "core:T2:4"},
      {"equal tiers: first shop minion", {minion("T2b", {}, 2, 1), minion("T2", {}, 2, 2)}, {}, "core:T2b:4"},
      {"announced triple skipped", {minion("T4", {}, 4, 1), minion("T2", {}, 2, 2)}, {2}, "core:T4:4"},
      {"nothing wanted", {minion("X", {}, 1, 1)}, {}, std::nullopt},
      {"empty shop", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = recruit_state(4, 2, 30, 3);
    s.shop = c.shop;
    // An empty card library is enough here: a card it does not know is compared under its own id.
    const auto tip = core_card_tip(s, CardDb(), route, c.shown);
    EXPECT_EQ(tip ? tip->key : std::nullopt, c.key) << c.what;
  }
  auto s = recruit_state(4, 2, 30, 3);
  s.shop = {minion("T4", {}, 4, 1)};
  // The shop minion's name 四号 differs from 四 in the pool, which shows that the text uses the
  // former.
  s.shop[0].name = "四号";
  const auto tip = core_card_tip(s, CardDb(), route, {});
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->text, "酒馆里有甲虫要的四号。");
  EXPECT_EQ(tip->p, TipPriority::P1);
  // Without a route, or with a route whose pool is empty, no card is wanted and there is no tip.
  EXPECT_FALSE(core_card_tip(s, CardDb(), std::nullopt, {}));
  route.pool.clear();
  EXPECT_FALSE(core_card_tip(s, CardDb(), route, {}));
}

// The golden card is looked up through the library, found in the pool as A, and the key carries
// the normal id as well.
TEST(CoreCard, GoldenShopCardMatchesItsNormalId) {
  const auto db = triple_cards();
  RouteMatch route{"r", "鱼人", "鱼", {{"A", "鱼人A", 1, 0}}, {}, 0};
  auto s = recruit_state(4, 2, 30, 3);
  s.shop = {minion("A_G", {}, 1, 5, true)};
  const auto tip = core_card_tip(s, db, route, {});
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->key, "core:A:4");
}

}  // namespace
}  // namespace cv
