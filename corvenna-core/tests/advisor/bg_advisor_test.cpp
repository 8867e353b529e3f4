/*
 * Drives a BgAdvisor through hand-built games and checks which tips and requests it hands out,
 * when, and with what text. A test edits the game through a builder; the advisor sees the edit at
 * the next event or refresh, since both pass the builder's current game. Outputs gathered by one
 * such call are reduced to short strings or searched for one tip or request. State kept between
 * calls (the shown phase, the turn records, the queued tips, the current route) is what most
 * sequences probe, so the order of edits, tags and refreshes is part of each test. The later tests
 * call the composition and snapshot methods directly on a BgState instead.
 */
#include "advisor/bg_advisor.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "bg_fixture.h"
#include "packs/packs.h"

namespace cv {
namespace {

using fixture::GameBuilder;
using fixture::minion;
using nlohmann::json;
namespace pe = power_event;

// One line per output: "new-game", "tip KEY @TURN", "ask hero|plan|review".
std::vector<std::string> describe(const std::vector<AdvisorOutput>& out) {
  std::vector<std::string> lines;
  for (const auto& o : out) {
    if (const auto* t = std::get_if<advisor_out::Tip>(&o)) {
      // A tip without a key or a turn prints "-" in its place, so an expected line also pins down
      // that both are set.
      lines.push_back("tip " + t->tip.key.value_or("-") + " @" + (t->tip.turn ? std::to_string(*t->tip.turn) : "-"));
    } else if (const auto* a = std::get_if<advisor_out::Ask>(&o)) {
      // Indexed by the numeric value of BgAskKind, so the names must stay in the enum's order; a
      // fourth kind needs an entry here too.
      static const char* kinds[] = {"hero", "plan", "review"};
      lines.push_back(std::string("ask ") + kinds[static_cast<int>(a->ask.kind)]);
    } else {
      lines.push_back("new-game");
    }
  }
  return lines;
}

// Returns the first request of that kind, or null. The pointer refers into `out`, so the vector
// must outlive it: keep the result of a call in a variable before searching it.
const BgAsk* find_ask(const std::vector<AdvisorOutput>& out, BgAskKind kind) {
  for (const auto& o : out) {
    if (const auto* a = std::get_if<advisor_out::Ask>(&o); a && a->ask.kind == kind) return &a->ask;
  }
  return nullptr;
}

// The same search for tips, with the same lifetime rule. The key is optional, and an empty one
// compares unequal to any string, so a tip without a key is not found.
const Tip* find_tip(const std::vector<AdvisorOutput>& out, const std::string& key) {
  for (const auto& o : out) {
    if (const auto* t = std::get_if<advisor_out::Tip>(&o); t && t->tip.key == key) return &t->tip;
  }
  return nullptr;
}

// Drives one advisor over a hand-built game; every call returns what it appended.
struct Drive {
  BgAdvisor adv;
  CardDb db;
  GameBuilder g;
  // Log time in milliseconds. It stands still until a test moves it, so waits such as the review's
  // 45 seconds can be checked to the millisecond.
  int64_t now = 1'000;

  // Without cards the library is empty, which leaves out the routes and the shop checks and makes
  // names fall back on the log.
  explicit Drive(CardDb cards = CardDb()) : db(std::move(cards)) {}

  // Collects into a fresh vector, so the result holds what this one event caused and nothing from
  // earlier calls.
  std::vector<AdvisorOutput> event(const PowerEvent& e) {
    std::vector<AdvisorOutput> out;
    adv.on_event(e, g.ptr(), db, now, out);
    return out;
  }
  // Sends the event alone and leaves the builder's game as it is. A test whose advisor also reads
  // the tag from the game must set it there as well, before this call.
  std::vector<AdvisorOutput> tag(const std::string& t, const std::string& v) { return event(pe::GameEntityTag{t, v}); }
  std::vector<AdvisorOutput> refresh() {
    std::vector<AdvisorOutput> out;
    adv.refresh(g.ptr(), db, now, out);
    return out;
  }
  // Both events are needed: GameCreated resets the advisor and leaves in_battlegrounds false, and
  // the GameType event after it tells the mode. The type is read from the builder here, so another
  // mode must be set before the call.
  std::vector<AdvisorOutput> start() {
    auto out = event(pe::GameCreated{});
    auto more = event(pe::GameType{*g.game().game_type});
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  std::vector<AdvisorOutput> attack() { return event(pe::BlockStart{std::nullopt, "ATTACK"}); }
};

TEST(Advisor, GameThatIsNotBattlegroundsOnlyMarksTheNewGame) {
  Drive r;
  r.g.game().game_type = "GT_RANKED";
  EXPECT_EQ(describe(r.start()), (std::vector<std::string>{"new-game"}));
  EXPECT_FALSE(r.adv.in_battlegrounds);
  // The same kind of position gives a tempo tip and an opponent note in Battlegrounds, so silence
  // below comes from the game type and not from a lack of things to say.
  r.g.recruit(2).gold(9).upgrade_cost(5).next_opponent(5).lobby_hero(20, "OPP", 5, 2, 1, 30);
  std::vector<std::string> all;
  // A braced list evaluates its elements from left to right, so these calls reach the advisor in
  // the order written.
  for (auto out : {r.refresh(), r.tag("STEP", "MAIN_ACTION"), r.tag("BOARD_VISUAL_STATE", "2"), r.attack(),
                   r.event(pe::GameComplete{}), r.tag("STATE", "COMPLETE")}) {
    for (auto& l : describe(out)) all.push_back(l);
  }
  EXPECT_TRUE(all.empty());
  EXPECT_FALSE(r.adv.state);
  EXPECT_EQ(r.adv.combat_count, 0u);
}

TEST(Advisor, BuiltInPackCarriesTheBuiltInRoutesAndCurve) {
  const auto packs = builtin_packs();
  const auto it = std::find_if(packs.begin(), packs.end(), [](const Pack& p) { return p.id == "hearthstone"; });
  ASSERT_NE(it, packs.end());
  const BgAdvisor adv(it->rules.get());
  EXPECT_EQ(adv.routes, builtin_routes());
  EXPECT_EQ(adv.tempo_curve, default_tempo_curve());
  // Rules that are no object fall back to both defaults.
  const BgAdvisor plain(json("x"));
  EXPECT_EQ(plain.routes, builtin_routes());
  EXPECT_EQ(plain.tempo_curve, default_tempo_curve());
}

TEST(Advisor, PendingRulesWaitForTheNextGame) {
  Drive r;
  r.start();
  // Rules that arrive during a game are parked here. The refresh below must leave the old curve
  // and routes in force, so that advice does not change its basis halfway through a game.
  r.adv.pending_rules = std::make_shared<const json>(json::parse(
      R"({"tempo_curve":[{"turn":1,"tier":6}],"routes":[{"id":"x","race":"野兽","name":"X","marks":["x"]}]})"));
  // Pools are derived from the routes. An empty map stands in for pools already built, to show
  // that swapping the rules drops them; kept, they would describe the old routes.
  r.adv.route_pools = RoutePoolMap{};
  r.refresh();
  EXPECT_EQ(r.adv.tempo_curve, default_tempo_curve());
  // The number of routes a default-built advisor holds; adding or removing a built-in route means
  // changing it here.
  EXPECT_EQ(r.adv.routes.size(), 33u);
  EXPECT_EQ(describe(r.event(pe::GameCreated{})), (std::vector<std::string>{"new-game"}));
  EXPECT_EQ(r.adv.tempo_curve, (std::vector<TempoStep>{{1, 6}}));
  ASSERT_EQ(r.adv.routes.size(), 1u);
  EXPECT_FALSE(r.adv.pending_rules);
  EXPECT_FALSE(r.adv.route_pools);
  // Without pending rules a new game keeps the rules in force.
  r.event(pe::GameCreated{});
  EXPECT_EQ(r.adv.tempo_curve, (std::vector<TempoStep>{{1, 6}}));
}

TEST(Advisor, ResetClearsTheGameButKeepsRules) {
  Drive r;
  r.adv.set_rules(json::parse(R"({"tempo_curve":[{"turn":4,"tier":4}]})"));
  r.start();
  r.g.recruit(3).next_opponent(5).lobby_hero(20, "OPP", 5, 2, 1, 30);
  r.refresh();
  r.tag("BOARD_VISUAL_STATE", "2");
  // Makes sure there is something to clear, or the checks after the reset would pass on an advisor
  // that had recorded nothing.
  ASSERT_FALSE(r.adv.timeline.empty());
  r.event(pe::GameCreated{});
  EXPECT_FALSE(r.adv.state);
  EXPECT_TRUE(r.adv.timeline.empty());
  // -1 stands for no turn yet in both fields, so that the first real turn of the next game differs
  // from it.
  EXPECT_EQ(r.adv.recorded_turn, -1);
  EXPECT_EQ(r.adv.plan_turn, -1);
  EXPECT_EQ(r.adv.combat_count, 0u);
  EXPECT_FALSE(r.adv.in_combat);
  EXPECT_FALSE(r.adv.in_battlegrounds);
  EXPECT_EQ(r.adv.tempo_curve, (std::vector<TempoStep>{{4, 4}}));
}

// A turn-2 recruit that has a tempo tip and a next-opponent note.
void turn_two(GameBuilder& g) {
  g.recruit(2).gold(5).upgrade_cost(5).next_opponent(5).lobby_hero(20, "OPP", 5, 2, 1, 30);
}

// Deriving a turn and showing its tips are separate steps: the log runs ahead of the screen. The
// refresh writes the turn's record at once but queues the tips, and the MAIN_ACTION step releases
// them.
TEST(Advisor, TurnTipsWaitUntilTheRecruitPhaseIsShown) {
  Drive r;
  r.start();
  r.tag("BOARD_VISUAL_STATE", "2");  // the previous combat is still on screen
  turn_two(r.g);
  EXPECT_TRUE(r.refresh().empty());
  EXPECT_EQ(r.adv.timeline.size(), 1u);
  EXPECT_EQ(r.adv.queued_tips.size(), 2u);
  EXPECT_EQ(describe(r.tag("STEP", "MAIN_ACTION")), (std::vector<std::string>{"tip tempo:t2 @2", "tip next:2 @2"}));
  EXPECT_TRUE(r.adv.queued_tips.empty());
  // The same recruit phase again: no second turn start, no second record.
  EXPECT_TRUE(r.refresh().empty());
  EXPECT_TRUE(r.tag("STEP", "MAIN_ACTION").empty());
  EXPECT_EQ(r.adv.timeline.size(), 1u);
}

TEST(Advisor, TurnTipsGoAtOnceWhileTheRecruitPhaseIsShown) {
  Drive r;
  r.start();
  // Here the step comes before the tags that describe the turn. It finds an empty queue but marks
  // the recruit phase as shown, so the refresh that later derives turn 2 can hand its tips out
  // directly.
  EXPECT_TRUE(r.tag("STEP", "MAIN_ACTION").empty());  // nothing queued yet
  turn_two(r.g);
  EXPECT_EQ(describe(r.refresh()), (std::vector<std::string>{"tip tempo:t2 @2", "tip next:2 @2"}));
  EXPECT_TRUE(r.refresh().empty());
  EXPECT_EQ(r.adv.timeline.size(), 1u);
}

TEST(Advisor, TipsHeldBeforeAnyStepWasShown) {
  Drive r;
  r.start();
  turn_two(r.g);
  // in_combat is optional, and unset is treated like a combat on screen: holding a tip costs
  // little, while showing it early would speak over something else.
  EXPECT_TRUE(r.refresh().empty());  // in_combat unknown: held
  EXPECT_EQ(describe(r.tag("STEP", "MAIN_ACTION")).size(), 2u);
}

TEST(Advisor, ANewTurnStartDropsTipsNeverShown) {
  Drive r;
  r.start();
  r.tag("BOARD_VISUAL_STATE", "2");
  turn_two(r.g);
  r.refresh();
  // Only the turn changes; gold, upgrade cost and opponent stay as turn_two set them. The two tips
  // of turn 2 are still queued at this point and are replaced by those of turn 3.
  r.g.recruit(3);
  EXPECT_TRUE(r.refresh().empty());
  EXPECT_EQ(describe(r.tag("STEP", "MAIN_ACTION")), (std::vector<std::string>{"tip tempo:3 @3", "tip next:3 @3"}));
  // Both turns have a record although no tip of turn 2 was shown, because records do not wait for
  // the screen.
  EXPECT_EQ(r.adv.timeline.size(), 2u);
}

// The repeated 2 falls into a combat already counted, and 1 neither starts nor ends one. Tags and
// values are compared whole and by case: "20", the lower-case tag and "MAIN_ACTION " with its
// trailing blank change nothing. Only after a real MAIN_ACTION can the next 2 count as a second
// combat.
TEST(Advisor, CombatsAreCountedOncePerShownCombat) {
  Drive r;
  r.start();
  r.tag("BOARD_VISUAL_STATE", "2");
  r.tag("BOARD_VISUAL_STATE", "2");
  r.tag("BOARD_VISUAL_STATE", "1");
  r.tag("BOARD_VISUAL_STATE", "20");
  r.tag("board_visual_state", "2");
  EXPECT_EQ(r.adv.combat_count, 1u);
  EXPECT_EQ(r.adv.in_combat, true);
  r.tag("STEP", "MAIN_ACTION ");
  EXPECT_EQ(r.adv.in_combat, true);
  r.tag("STEP", "MAIN_ACTION");
  EXPECT_EQ(r.adv.in_combat, false);
  r.tag("BOARD_VISUAL_STATE", "2");
  EXPECT_EQ(r.adv.combat_count, 2u);
}

// A game that writes no BOARD_VISUAL_STATE: an even TURN of the game entity
// begins a combat, with its plan request; so it does in a game that writes
// the tag only as 1; in a game that has shown it as 2, TURN changes nothing.
TEST(Advisor, EvenTurnBeginsACombatWhereTheGameHasNoBoardVisualState) {
  enum Shown { None, OnlyOne, Two };
  for (const Shown shown : {None, OnlyOne, Two}) {
    SCOPED_TRACE(shown == None ? "without the tag" : shown == OnlyOne ? "only 1" : "2 shown");
    const bool has_tag = shown == Two;
    Drive r;
    r.start();
    r.g.recruit(3);
    // The builder's game entity can carry the tag by itself, so it is erased to get a game that
    // has not written it.
    if (shown == None) r.g.ent(GameBuilder::kGame).tags.erase("BOARD_VISUAL_STATE");
    // True only once the value 2 has been seen. With the tag present but at 1, the advisor must
    // still rely on TURN.
    r.g.game().combat_board_seen = shown == Two;
    r.tag("STEP", "MAIN_ACTION");
    r.refresh();
    // Turn 3 has its combat at TURN 6, twice the turn. The game is moved on first because the plan
    // request is built from it when the event below arrives.
    r.g.tag(GameBuilder::kGame, "TURN", 6);
    r.tag("TURN", "5");
    // An odd TURN is a recruit phase, and "6x" must not be read as 6: the whole value has to be a
    // number.
    r.tag("TURN", "6x");
    EXPECT_EQ(r.adv.combat_count, 0u);
    const auto out = r.tag("TURN", "6");
    EXPECT_EQ(r.adv.combat_count, has_tag ? 0u : 1u);
    // Where 2 has been shown, in_combat keeps the false it got from MAIN_ACTION above; counting
    // TURN as well would count each combat twice.
    EXPECT_EQ(r.adv.in_combat, !has_tag ? std::optional<bool>(true) : std::optional<bool>(false));
    EXPECT_EQ(find_ask(out, BgAskKind::Plan) != nullptr, !has_tag);
    // The same TURN again belongs to the combat already begun, so the count stays.
    r.tag("TURN", "6");
    EXPECT_EQ(r.adv.combat_count, has_tag ? 0u : 1u);
  }
}

// Turn 3: recruit seen, then the combat against player 5 with two minions.
void to_combat(Drive& r) {
  // The order matters. The refresh during recruit writes the record of turn 3 and leaves a state
  // in the recruit phase; then the game moves to the combat with no refresh after it. The attack
  // tests rely on this: one record to fill in, and a state that still says Recruit.
  r.start();
  r.g.recruit(3).next_opponent(5).lobby_hero(20, "OPP5", 5, 2, 2, 30).lobby_hero(21, "OPP6", 6, 3, 2, 30);
  r.tag("STEP", "MAIN_ACTION");
  r.refresh();
  // During a combat the dummy player controls the enemy warband, so these two minions are what an
  // attack records for player 5.
  r.g.combat(3, 5).minion(40, "M1", "PLAY", GameBuilder::kDummyId, 1).minion(41, "M2", "PLAY", GameBuilder::kDummyId, 2);
  r.tag("BOARD_VISUAL_STATE", "2");
}

TEST(Advisor, FirstAttackOfACombatRecordsTheOpponent) {
  Drive r;
  to_combat(r);
  EXPECT_TRUE(r.attack().empty());
  // The warband is recorded at the first attack, when it is still complete. After this removal a
  // second recording would hold one minion instead of two.
  r.g.remove(41);  // later attacks see a smaller warband: it must not replace the first
  r.attack();
  r.attack();
  ASSERT_TRUE(r.adv.opponent_boards.count(5));
  EXPECT_EQ(r.adv.opponent_boards.at(5).first.size(), 2u);
  // The pair's second member is the turn in which the warband was seen.
  EXPECT_EQ(r.adv.opponent_boards.at(5).second, 3);
  EXPECT_EQ(r.adv.attack_turn, 3);
  ASSERT_EQ(r.adv.timeline.size(), 1u);
  // The card library is empty and the log gave no name, so the card id stands in for it.
  EXPECT_EQ(r.adv.timeline.back().opponent, "OPP5");
  EXPECT_EQ(r.adv.state->phase, BgPhase::Recruit);  // an attack does not replace the state
}

TEST(Advisor, AttacksThatRecordNothing) {
  struct Case {
    const char* what;
    std::function<void(Drive&)> setup;
    std::string block = "ATTACK";
  };
  // Each case takes away one condition that recording needs. The recruit case shows that the phase
  // is taken from the game itself, since the advisor has already been told of a combat by then.
  const std::vector<Case> cases = {
      {"no combat opponent", [](Drive& r) { r.g.tag(GameBuilder::kDummy, "BACON_CURRENT_COMBAT_PLAYER_ID", 0); }},
      {"recruit phase", [](Drive& r) { r.g.recruit(3); }},
      {"other block type", [](Drive&) {}, "TRIGGER"},
      {"lower-case type", [](Drive&) {}, "attack"},
  };
  for (const auto& c : cases) {
    Drive r;
    to_combat(r);
    // Runs after to_combat, so the single record of turn 3 exists and its opponent can be seen to
    // stay empty.
    c.setup(r);
    r.event(pe::BlockStart{GameBuilder::kHero, c.block});
    EXPECT_TRUE(r.adv.opponent_boards.empty()) << c.what;
    EXPECT_FALSE(r.adv.timeline.back().opponent) << c.what;
  }
}

TEST(Advisor, AttackInATurnWithoutARecordLeavesTheTimeline) {
  Drive r;
  to_combat(r);
  // Turn 4 has no record because no refresh ran for it. The warband is kept under player 6, but
  // the opponent's name must not be written into the record of turn 3.
  r.g.combat(4, 6);  // the timeline's last record is turn 3
  r.attack();
  EXPECT_TRUE(r.adv.opponent_boards.count(6));
  EXPECT_FALSE(r.adv.timeline.back().opponent);
}

TEST(Advisor, ReviewRightAwayWhenNoStepWasEverShown) {
  Drive r;
  r.start();
  // No step tag was sent, so the advisor does not know what is on screen and has nothing to wait
  // for; compare the next test, where a combat is shown.
  r.g.complete(3);
  const auto out = r.event(pe::GameComplete{});
  EXPECT_EQ(describe(out), (std::vector<std::string>{"ask review"}));
  const auto* ask = find_ask(out, BgAskKind::Review);
  EXPECT_EQ(ask->placement, 3);
  EXPECT_EQ(ask->fallback->turn, 0);  // no state was ever derived
  EXPECT_FALSE(r.adv.pending_review);
}

// The game's end is in the log before the last combat has finished on screen, and a review sent
// then would give the result away. It is held until STATE COMPLETE or, should that not come, 45
// seconds of log time.
TEST(Advisor, ReviewWaitsForTheFinalStepOrItsDueTime) {
  for (const char* release : {"state", "due"}) {
    Drive r;
    to_combat(r);
    r.g.complete(2);
    EXPECT_TRUE(r.event(pe::GameComplete{}).empty()) << release;
    ASSERT_TRUE(r.adv.pending_review);
    EXPECT_EQ(r.adv.review_due_ms, r.now + 45'000);
    std::vector<AdvisorOutput> out;
    // Compared as a string, since == on two char pointers would compare addresses.
    if (std::string(release) == "state") {
      out = r.tag("STATE", "COMPLETE");
    } else {
      // Both sides of the limit: at 44,999 ms the review is still held, and at exactly 45,000 ms a
      // refresh hands it out.
      r.now += 44'999;
      EXPECT_TRUE(r.refresh().empty());
      r.now += 1;
      out = r.refresh();
    }
    ASSERT_EQ(describe(out), (std::vector<std::string>{"ask review"})) << release;
    const auto* ask = find_ask(out, BgAskKind::Review);
    EXPECT_EQ(ask->placement, 2);
    EXPECT_EQ(ask->timeline, r.adv.timeline);
    EXPECT_EQ(ask->fallback->turn, 3);
    EXPECT_TRUE(ask->heroes.empty());
    ASSERT_TRUE(ask->snapshot);
    // The phase here means \"ended\", so the snapshot was derived anew from the finished game; the
    // last refresh had left a state in the recruit phase.
    EXPECT_EQ(ask->snapshot->phase, "结束");
    // Handed out once only.
    EXPECT_TRUE(r.tag("STATE", "COMPLETE").empty());
    r.now += 100'000;
    EXPECT_TRUE(r.refresh().empty());
  }
}

// A turn record holds the tier at its turn's start: a tier first seen there
// was reached during the turn before.
TEST(Advisor, ReviewTexts) {
  const auto rec = [](int64_t turn, int64_t tier) {
    TurnRecord t;
    t.turn = turn;
    t.tier = tier;
    return t;
  };
  struct Case {
    std::vector<TurnRecord> timeline;
    // The tier at the end of the game. It matters only when a tier was reached during the last
    // turn, after its record had been written.
    int64_t final_tier;
    int64_t place;
    std::string text;
  };
  // Tiers 3 and 5 are the ones named. In the first case the records first show tier 3 at turn 5
  // and tier 5 at turn 9, so the text says turns 4 and 8; the final tier 6 adds nothing. A jump
  // counts for each tier it passes: from tier 2 at turn 6 to tier 5 at turn 7, both are put at
  // turn 6.
  const std::vector<Case> cases = {
      {{rec(1, 1), rec(2, 1), rec(3, 2), rec(4, 2), rec(5, 3), rec(6, 4), rec(7, 4), rec(8, 4), rec(9, 5)}, 6, 2,
       "本局结束，第 2 名，进前四了。第 4 回合到三本，第 8 回合到五本。"},
      {{rec(1, 1), rec(5, 2)}, 2, 6, "本局结束，第 6 名。"},
      // Both reached in one turn.
      {{rec(6, 2), rec(7, 5)}, 5, 5, "本局结束，第 5 名。第 6 回合到三本，第 6 回合到五本。"},
      // Reached during the last turn: no later record shows it, the end does.
      {{rec(1, 1), rec(2, 2), rec(3, 2)}, 3, 3, "本局结束，第 3 名，进前四了。第 3 回合到三本。"},
      // A log begun mid-way: a tier held at its first record was reached
      // before the log began, whatever its turn.
      {{rec(4, 4)}, 4, 4, "本局结束，第 4 名，进前四了。"},
      {{rec(8, 5)}, 5, 5, "本局结束，第 5 名。"},
      {{rec(6, 3), rec(7, 4), rec(8, 5)}, 5, 8, "本局结束，第 8 名。第 7 回合到五本。"},
      {{}, 6, 8, "本局结束，第 8 名。"},
      // Reached before turn 1 is no turn to name.
      {{rec(0, 1), rec(1, 3)}, 3, 7, "本局结束，第 7 名。"},
      // An unknown place is no top four.
      {{rec(1, 1)}, 1, 0, "本局结束，第 0 名。"},
      {{rec(1, 1)}, 1, 1, "本局结束，第 1 名，进前四了。"},
  };
  for (const auto& c : cases) {
    Drive r;
    r.start();
    // The turn, 11, and the two triples feed the detail line, which is the same for every case.
    r.g.lobby_hero(20, "OPP", 5, 1, 1, 30).tag(GameBuilder::kHero, "PLAYER_TRIPLES", 2).recruit(11);
    r.g.my_tier(c.final_tier).complete(c.place);
    // Set after start(), whose GameCreated clears the timeline, and with no refresh following that
    // could add a record of its own.
    r.adv.timeline = c.timeline;
    const auto out = r.event(pe::GameComplete{});
    const auto* ask = find_ask(out, BgAskKind::Review);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->fallback->text, c.text);
    // Neither the card library nor the log named the hero: its card id is left out.
    EXPECT_EQ(ask->fallback->detail, "共 11 回合，三连 2 次。");
    EXPECT_EQ(ask->fallback->key, "review");
    EXPECT_EQ(ask->fallback->p, TipPriority::P3);
    EXPECT_EQ(ask->placement, c.place);
  }
  Drive r;
  r.start();
  // The name the log gives the entity is enough for the detail line to mention the hero, even with
  // an empty card library.
  r.g.ent(GameBuilder::kHero).name = "巫妖王";
  r.g.recruit(11).complete(3);
  const auto out = r.event(pe::GameComplete{});
  const auto* ask = find_ask(out, BgAskKind::Review);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->fallback->detail, "英雄 巫妖王，共 11 回合，三连 0 次。");
}

TEST(Advisor, HeroOffersAnnouncedOncePerGame) {
  Drive r(fixture::cards({{"H1", "甲", {}, "", 0, std::nullopt, std::nullopt, false, "HERO"},
                        {"H2", "乙", {}, "", 0, std::nullopt, std::nullopt, false, "HERO"},
                        {"H3", "丙", {}, "", 0, std::nullopt, std::nullopt, false, "HERO"}}));
  r.start();
  // Entity 12 is added before 11, yet the tip lists 11, 12, 13: the order is by entity id, not by
  // arrival, and the request lists its heroes the same way.
  r.g.tag(GameBuilder::kHero, "PLAYER_LEADERBOARD_PLACE", 0).hero(12, "H2", 1, 0, 0, 30, "HAND");
  r.g.hero(11, "H1", 1, 0, 0, 30, "HAND").hero(13, "H3", 1, 0, 0, 30, "HAND");
  const auto out = r.refresh();
  EXPECT_EQ(describe(out), (std::vector<std::string>{"tip hero-options @0", "ask hero"}));
  const auto* tip = find_tip(out, "hero-options");
  EXPECT_EQ(tip->text, "可选英雄：甲、乙、丙。");
  EXPECT_TRUE(tip->chatty);
  EXPECT_EQ(tip->p, TipPriority::P2);
  const auto* ask = find_ask(out, BgAskKind::Hero);
  ASSERT_EQ(ask->heroes.size(), 3u);
  EXPECT_EQ(ask->heroes[1].card_id, "H2");
  EXPECT_FALSE(ask->snapshot);
  EXPECT_FALSE(ask->fallback);
  // A changed set of offers is no reason to announce again within one game.
  r.g.remove(13);
  EXPECT_TRUE(r.refresh().empty());
}

// Without the card library the offered heroes are named by the log's choice
// lines, which come a moment after the offers: the tip waits for them, briefly.
TEST(Advisor, HeroOffersWaitBrieflyForTheLogsNames) {
  // The refresh times and named_after_ms count from the start of the case. The name is put on the
  // entity just before the refresh at that time, as if the log had just delivered it.
  struct Case {
    const char* name;
    int64_t named_after_ms;  // -1: the log never names the second hero
    std::vector<int64_t> refreshes_at;
    int64_t announced_at;
    const char* text;
  };
  // In the last case the refreshes at 0, 500 and 999 ms stay silent, and the one at 1,000 ms
  // speaks with the one name it has and counts the other hero.
  const Case cases[] = {
      {"named at the same log time", 0, {0, 0}, 0, "可选英雄：甲、乙。"},
      {"named a little later", 300, {0, 200, 300}, 300, "可选英雄：甲、乙。"},
      // Its card id is no name to say.
      {"never named: the others after a second", -1, {0, 500, 999, 1'000}, 1'000, "可选英雄：甲，还有 1 个。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drive r;
    r.start();
    r.g.tag(GameBuilder::kHero, "PLAYER_LEADERBOARD_PLACE", 0).hero(11, "H1", 1, 0, 0, 30, "HAND");
    r.g.hero(12, "H2", 1, 0, 0, 30, "HAND");
    r.g.ent(11).name = "甲";
    const int64_t start = r.now;
    std::optional<int64_t> announced;
    for (const int64_t at : c.refreshes_at) {
      r.now = start + at;
      if (c.named_after_ms >= 0 && at >= c.named_after_ms) r.g.ent(12).name = "乙";
      const auto out = r.refresh();
      if (const Tip* tip = find_tip(out, "hero-options")) {
        EXPECT_FALSE(announced) << "announced twice";
        announced = at;
        EXPECT_EQ(tip->text, c.text);
        const auto* ask = find_ask(out, BgAskKind::Hero);
        ASSERT_TRUE(ask);
        // In the request an unnamed hero keeps its card id as its name, whereas the spoken tip
        // leaves the id out and only counts the hero.
        EXPECT_EQ(ask->heroes[1].name, c.named_after_ms < 0 ? "H2" : "乙");  // the model hears the same names
      }
    }
    // An optional compared with a number: it also fails when nothing was announced at all.
    EXPECT_EQ(announced, c.announced_at);
  }
}

TEST(Advisor, HeroOffersNoneNamedAreCounted) {
  Drive r;
  r.start();
  r.g.tag(GameBuilder::kHero, "PLAYER_LEADERBOARD_PLACE", 0).hero(11, "TB_BaconShop_HERO_40", 1, 0, 0, 30, "HAND");
  r.g.hero(12, "TB_BaconShop_HERO_23", 1, 0, 0, 30, "HAND");
  r.refresh();
  // A full second of log time, the longest the advisor waits for names. With none known by then,
  // the tip gives just the number of heroes.
  r.now += 1'000;
  const auto out = r.refresh();
  const auto* tip = find_tip(out, "hero-options");
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->text, "有 2 个英雄可选。");
}

// Some clients take the tier-up button out of play for each combat and make a
// new one at the next recruit: the plan still knows what tiering up costs.
TEST(Advisor, CombatPlanKeepsTheUpgradeCostWhileTheButtonIsAway) {
  // The remembered cost holds for the tier at which it was seen. Cost 6 seen at tier 2 is still
  // reported in a combat at tier 2, but at tier 3 it would be the price of a step already taken,
  // so the plan gets no cost.
  struct Case {
    const char* what;
    int64_t tier;
    int64_t seen_cost;
    int64_t tier_in_combat;
    std::optional<int64_t> cost;
  };
  const Case cases[] = {
      {"same tier", 2, 6, 2, 6},
      {"tiered up since: that cost was the last tier's", 2, 6, 3, std::nullopt},
      {"tier 5: the last tier-up there is", 5, 10, 5, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Drive r;
    r.start();
    r.g.recruit(3).my_tier(c.tier).upgrade_cost(c.seen_cost);
    r.refresh();
    r.tag("STEP", "MAIN_ACTION");
    // Entity 90 is the tier-up button. Taking it out of play leaves the cost nowhere in the game,
    // so the value checked below can come only from what the advisor remembered.
    r.g.combat(3, 0).my_tier(c.tier_in_combat).tag(90, "ZONE", "REMOVEDFROMGAME");
    // This refresh derives a state without the button; it must not wipe the remembered cost before
    // the plan is asked for.
    r.refresh();
    const auto out = r.tag("BOARD_VISUAL_STATE", "2");
    const auto* ask = find_ask(out, BgAskKind::Plan);
    ASSERT_TRUE(ask && ask->snapshot);
    EXPECT_EQ(ask->snapshot->upgrade_cost, c.cost);
  }
  // At tier 6 there is no further tier, whatever was seen before.
  Drive r;
  r.start();
  r.g.recruit(3).my_tier(5).upgrade_cost(10);
  r.refresh();
  r.g.my_tier(6).tag(90, "ZONE", "REMOVEDFROMGAME");
  r.refresh();
  EXPECT_FALSE(r.adv.state->upgrade_cost);
}

TEST(Advisor, CombatPlanFromTurnThreeOncePerTurn) {
  Drive r;
  r.start();
  // Turn 2 is the last turn without a plan, so its combat stays silent; the one in turn 3 asks.
  r.g.recruit(2);
  r.refresh();
  EXPECT_TRUE(r.tag("BOARD_VISUAL_STATE", "2").empty());
  r.tag("STEP", "MAIN_ACTION");
  r.g.recruit(3);
  r.refresh();
  const auto out = r.tag("BOARD_VISUAL_STATE", "2");
  EXPECT_EQ(describe(out), (std::vector<std::string>{"ask plan"}));
  const auto* ask = find_ask(out, BgAskKind::Plan);
  ASSERT_TRUE(ask->snapshot);
  EXPECT_EQ(ask->snapshot->turn, 3);
  EXPECT_FALSE(ask->fallback);  // no dominant race
  EXPECT_EQ(ask->placement, 0);
  r.tag("BOARD_VISUAL_STATE", "1");
  EXPECT_TRUE(r.tag("BOARD_VISUAL_STATE", "2").empty());
  // Holds the turn a plan was last asked for, which limits the requests to one per turn.
  EXPECT_EQ(r.adv.plan_turn, 3);
}

CardDb beast_cards() {
  // The BT cards fit the beetle route, the BD cards the deathrattle route, and MU1 and MU2 the
  // murloc hand route. BK fits neither beast route but counts as a key beast. BT1_G is the golden
  // BT1: its last number, 1, is the one BT1 carries before its end. Tests count on these groups,
  // so a new card can shift which route wins.
  return fixture::cards({
      {"BT1", "甲虫一", {"BEAST"}, "甲虫", 1, 1},
      {"BT2", "甲虫二", {"BEAST"}, "召唤甲虫", 2, 2},
      {"BT3", "甲虫三", {"BEAST"}, "甲虫", 3, 3},
      {"BT1_G", "金甲虫一", {"BEAST"}, "甲虫", 1, 4, 1},
      {"BD1", "亡语一", {"BEAST"}, "亡语", 1, 5},
      {"BD2", "亡语二", {"BEAST"}, "亡语", 2, 6},
      {"BK", "野兽王", {"BEAST"}, "你的野兽", 4, 7},
      {"MU1", "鱼一", {"MURLOC"}, "手牌", 1, 8},
      {"MU2", "鱼二", {"MURLOC"}, "手牌", 1, 9},
      {"MU3", "鱼三", {"MURLOC"}, "鱼人", 1, 10},
  });
}

TEST(Advisor, CombatPlanFallbackIsTheCompositionTip) {
  Drive r(beast_cards());
  r.start();
  r.g.recruit(3)
      .minion(30, "BT1", "PLAY", GameBuilder::kMyId, 1)
      .minion(31, "BT2", "PLAY", GameBuilder::kMyId, 2)
      .minion(32, "BD1", "HAND", GameBuilder::kMyId, 1);
  r.refresh();
  const auto out = r.tag("BOARD_VISUAL_STATE", "2");
  const auto* ask = find_ask(out, BgAskKind::Plan);
  ASSERT_TRUE(ask && ask->fallback);
  EXPECT_EQ(ask->fallback->key, "comp:野兽:beast-beetle");
  // The fallback may be used whenever the request fails, so it is not bound to a turn as the
  // queued tips are.
  EXPECT_FALSE(ask->fallback->turn);
  // Two beetles are owned and the third is still wanted. The deathrattle card lies in the hand, so
  // cards in hand count as owned when the alternative is worked out.
  EXPECT_EQ(ask->snapshot->suggested_comp, "野兽·甲虫。已有甲虫一、甲虫二。还要找甲虫三。另一条接近的是亡语兽（已有亡语一）。");
}

// The dummy player's minions are the shop while recruiting. BT1 on the board, in the hand and in
// the shop makes three, so entity 50 gives a triple; BT2 is owned twice but is not for sale. BT3
// is the beetle route's missing card, which makes it a core card.
TEST(Advisor, ShopTipsWhileRecruitingIsShown) {
  Drive r(beast_cards());
  r.start();
  r.tag("STEP", "MAIN_ACTION");
  r.g.recruit(4)
      .gold(3)
      .minion(30, "BT1", "PLAY", GameBuilder::kMyId, 1)
      .minion(31, "BT2", "PLAY", GameBuilder::kMyId, 2)
      .minion(32, "BT1", "HAND", GameBuilder::kMyId, 1)
      .minion(33, "BT2", "HAND", GameBuilder::kMyId, 2)
      .minion(50, "BT1", "PLAY", GameBuilder::kDummyId, 1)
      .minion(51, "BT3", "PLAY", GameBuilder::kDummyId, 2);
  auto out = r.refresh();
  // Triple keys hold the shop entity's id, while core keys hold the card id and the turn.
  EXPECT_EQ(describe(out), (std::vector<std::string>{"tip comp:野兽:beast-beetle @4", "tip triple:50 @4",
                                                     "tip core:BT3:4 @4"}));
  EXPECT_EQ(find_tip(out, "triple:50")->text, "酒馆里有第三张甲虫一，买下就能三连。");
  // The triple is announced once per turn; the core card again (the gate drops repeats).
  EXPECT_EQ(describe(r.refresh()), (std::vector<std::string>{"tip core:BT3:4 @4"}));
  // A new turn forgets the announced triples.
  r.g.recruit(5);
  out = r.refresh();
  EXPECT_TRUE(find_tip(out, "triple:50"));
  // Not while a combat is shown.
  r.tag("BOARD_VISUAL_STATE", "2");
  EXPECT_TRUE(r.refresh().empty());
}

TEST(Advisor, NoTriplesWithoutACardIndex) {
  Drive r;
  r.start();
  r.tag("STEP", "MAIN_ACTION");
  r.g.recruit(4)
      .minion(30, "BT1", "PLAY", GameBuilder::kMyId, 1)
      .minion(31, "BT1", "PLAY", GameBuilder::kMyId, 2)
      .minion(50, "BT1", "PLAY", GameBuilder::kDummyId, 1);
  r.refresh();
  EXPECT_TRUE(r.refresh().empty());
}

TEST(Advisor, DangerReplacesTheTempoTipAndCountsAcrossTurns) {
  Drive r;
  r.start();
  r.tag("STEP", "MAIN_ACTION");
  // Turn 5 at tier 2 with gold for the upgrade, facing a tier-3 opponent (17) at 17 health.
  r.g.recruit(5).gold(9).upgrade_cost(5).my_tier(2).next_opponent(5).lobby_hero(20, "OPP", 5, 2, 3, 30);
  r.g.tag(GameBuilder::kHero, "DAMAGE", 13);
  auto out = r.refresh();
  EXPECT_EQ(describe(out), (std::vector<std::string>{"tip danger:5 @5", "tip next:5 @5"}));
  EXPECT_EQ(find_tip(out, "danger:5")->p, TipPriority::P0);
  r.g.recruit(6);
  out = r.refresh();
  EXPECT_EQ(describe(out), (std::vector<std::string>{"tip danger:6 @6", "tip next:6 @6"}));
  // The second endangered turn in a row is less urgent than the first, P1 after P0, so the warning
  // does not keep its full weight while the danger lasts.
  EXPECT_EQ(find_tip(out, "danger:6")->p, TipPriority::P1);
  EXPECT_TRUE(r.adv.tempo_tip_counts.empty());  // a warned turn does not use up tempo tips
  // Back at 30 health, well above 17: the warning ends and the tempo tip returns.
  r.g.tag(GameBuilder::kHero, "DAMAGE", 0);
  r.g.recruit(7);
  EXPECT_EQ(describe(r.refresh()), (std::vector<std::string>{"tip tempo:7 @7", "tip next:7 @7"}));
}

TEST(Advisor, ArmorCountsInTheDangerLineAndTheNextOpponentNote) {
  struct Case {
    const char* what;
    int64_t damage, armor;  // on the player's 30-health hero
    std::optional<std::string> warning;
  };
  // A tier-3 opponent without a seen warband is estimated at 17.
  const Case cases[] = {
      {"17 health, no armor", 13, 0, "注意血线！你现在 17 血，下个对手阿莱克丝塔萨最多能打你 17 点。这回合优先补战力，先别升本。"},
      {"armor lifts it above the estimate", 13, 1, std::nullopt},
      {"health and armor together", 22, 6, "注意血线！你只剩 14 血，下个对手阿莱克丝塔萨最多能打你 17 点。这回合优先补战力，先别升本。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Drive r;
    r.start();
    r.tag("STEP", "MAIN_ACTION");
    r.g.recruit(5).gold(9).upgrade_cost(5).my_tier(2).next_opponent(5).lobby_hero(20, "OPP", 5, 2, 3, 30);
    r.g.tag(GameBuilder::kHero, "DAMAGE", c.damage).tag(GameBuilder::kHero, "ARMOR", c.armor);
    // The opponent's figure is worked out in the same way: 30 - 12 + 5 = 23, as the note below
    // says.
    r.g.tag(20, "DAMAGE", 12).tag(20, "ARMOR", 5);
    r.g.ent(20).name = "阿莱克丝塔萨";  // as the log names it
    const auto out = r.refresh();
    const Tip* danger = find_tip(out, "danger:5");
    ASSERT_EQ(danger != nullptr, c.warning.has_value());
    if (danger) {
      EXPECT_EQ(danger->text, *c.warning);
    }
    const Tip* next = find_tip(out, "next:5");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->text, "下个对手阿莱克丝塔萨，3 本，23 血。");
    EXPECT_EQ(r.adv.timeline.back().hp, 30 - c.damage + c.armor);
  }
}

TEST(Composition, RouteFollowsTheBoard) {
  Drive r(beast_cards());
  BgState s = fixture::recruit_state(4, 2, 30, 3);
  // Two beetle cards against one deathrattle card: beetle becomes the route and deathrattle the
  // alternative.
  s.board = {minion("BT1", {"野兽"}), minion("BT2", {"野兽"}), minion("BD1", {"野兽"})};
  auto tip = r.adv.update_comp(s, r.db);
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->key, "comp:野兽:beast-beetle");
  EXPECT_EQ(tip->text, "场上野兽占多数，有 3 个。按甲虫来走，已经有甲虫一、甲虫二。留意甲虫三。");
  EXPECT_EQ(r.adv.route_id, "beast-beetle");
  ASSERT_TRUE(r.adv.alt_route);
  EXPECT_EQ(r.adv.alt_route->id, "beast-deathrattle");
  // The same board again gives the same key.
  EXPECT_EQ(r.adv.update_comp(s, r.db)->key, tip->key);

  // Murlocs take over, then beasts come back: the beast route is chosen afresh.
  BgState m = s;
  m.board = {minion("MU1", {"鱼人"}), minion("MU2", {"鱼人"}), minion("MU3", {"鱼人"})};
  // A change of race drops the beast route, so it has no claim to be kept when beasts return.
  EXPECT_EQ(r.adv.update_comp(m, r.db)->key, "comp:鱼人:murloc-hand");
  // Deathrattle now leads by two cards to one, the golden copy counting for beetle. A lead of one
  // would not replace a current route, so getting deathrattle here proves that the earlier beetle
  // choice was forgotten.
  s.board = {minion("BD1", {"野兽"}), minion("BD2", {"野兽"}), minion("BT1_G", {"野兽"}, 1, 0, true)};
  EXPECT_EQ(r.adv.update_comp(s, r.db)->key, "comp:野兽:beast-deathrattle");

  // No dominant race clears the choice.
  s.board.pop_back();
  // Two beasts are left, too few to build on. Race, route id, route and alternative are cleared
  // together, so no later text can mix an old route with a new race.
  EXPECT_FALSE(r.adv.update_comp(s, r.db));
  EXPECT_FALSE(r.adv.comp_race);
  EXPECT_FALSE(r.adv.route_id);
  EXPECT_FALSE(r.adv.route);
  EXPECT_FALSE(r.adv.alt_route);
}

TEST(Composition, KeepsTheCurrentRouteAgainstASmallLead) {
  // Current route deathrattle (2 owned) against beetle (3 owned): a lead of one keeps it.
  Drive r(beast_cards());
  BgState s = fixture::recruit_state(4, 2, 30, 3);
  s.board = {minion("BD1", {"野兽"}), minion("BD2", {"野兽"}), minion("BK", {"野兽"})};
  EXPECT_EQ(r.adv.update_comp(s, r.db)->key, "comp:野兽:beast-deathrattle");
  // Cards in hand count as owned, which gives beetle three against deathrattle's two. Requiring a
  // larger lead stops the advice from flipping with every card bought.
  s.hand = {minion("BT1", {"野兽"}), minion("BT2", {"野兽"}), minion("BT3", {"野兽"})};
  EXPECT_EQ(r.adv.update_comp(s, r.db)->key, "comp:野兽:beast-deathrattle");
}

TEST(Composition, RaceTipWithoutAMatchingRoute) {
  Drive r(beast_cards());
  BgState s = fixture::recruit_state(4, 2, 30, 3);
  // X1 and X2 are not in the library and BK fits no route. The race is still dominant, so the tip
  // names it and its key card, and its key has no route part.
  s.board = {minion("BK", {"野兽"}), minion("X1", {"野兽"}), minion("X2", {"野兽"})};
  const auto tip = r.adv.update_comp(s, r.db);
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->key, "comp:野兽");
  EXPECT_EQ(tip->text, "场上野兽占多数，有 3 个，按野兽队伍来找。关键随从留意野兽王。");
  EXPECT_FALSE(r.adv.route);
  EXPECT_EQ(r.adv.suggested_comp_text(), "野兽，还没对上具体路线");
}

TEST(Composition, EmptyIndexBuildsNothingUntilCardsArrive) {
  Drive r;
  BgState s = fixture::recruit_state(4, 2, 30, 3);
  s.board = {minion("BT1", {"野兽"}), minion("BT2", {"野兽"}), minion("BT3", {"野兽"})};
  // A route left over from before, put in by hand to show that an empty index clears it rather
  // than leaving advice that nothing supports.
  r.adv.route_id = "beast-beetle";
  r.adv.route = RouteMatch{};
  EXPECT_FALSE(r.adv.update_comp(s, r.db));
  // The race comes from the minions themselves, so it is known without a card library.
  EXPECT_EQ(r.adv.comp_race, "野兽");
  EXPECT_FALSE(r.adv.route_id);
  EXPECT_FALSE(r.adv.route);
  // Pools must stay unset rather than be stored empty: unset is what makes the call with the real
  // library below build them.
  EXPECT_FALSE(r.adv.route_pools);
  EXPECT_FALSE(r.adv.key_cards);
  const auto db = beast_cards();
  EXPECT_EQ(r.adv.update_comp(s, db)->key, "comp:野兽:beast-beetle");
  EXPECT_TRUE(r.adv.route_pools);
  EXPECT_FALSE(r.adv.key_cards);  // built only when no route matches
}

BgState snapshot_state() {
  // Health is 25 and the armor set below is 5, so wherever one figure is shown it is 30. The
  // minions are chosen to cover the text forms: golden with keywords, reborn, two races, and
  // plain.
  BgState s = fixture::recruit_state(6, 3, 25, 7);
  s.me.hero_name = "巫妖王";
  s.me.armor = 5;
  s.upgrade_cost = 8;
  BgMinion x = minion("X", {"野兽"}, 3);
  x.name = "X";
  x.golden = x.taunt = x.divine_shield = true;
  x.attack = 4;
  x.health = 6;
  BgMinion y = minion("Y", {"野兽", "鱼人"}, 1);
  y.attack = 1;
  y.health = 1;
  y.reborn = true;
  s.board = {x, y, minion("Z", {"鱼人"}, 2)};
  s.hand = {minion("H", {}, 2)};
  s.shop = {minion("S", {}, 1)};
  auto me = fixture::opponent(1, "巫妖王", 3, 25, 2);
  me.is_me = true;
  me.armor = 5;
  auto dead = fixture::opponent(7, "死人", 2, 0, 8, true);
  // 乙 and the dead player both carry the next-opponent flag; the snapshot names 乙, who is alive
  // and stands earlier in the list.
  s.lobby = {fixture::opponent(5, "甲", 4, 12, 1), me, fixture::opponent(6, "乙", 5, 30, 3, true), dead};
  return s;
}

TEST(Snapshot, Members) {
  Drive r;
  // A null state falls back on the last derived one, and a new advisor has none, so there is no
  // snapshot.
  const auto snap = r.adv.snapshot(nullptr);
  EXPECT_FALSE(snap);
  const BgState s = snapshot_state();
  const auto got = r.adv.snapshot(&s);
  ASSERT_TRUE(got);
  // The lobby leaves out the player, who is second, so the places run 1, 3, 8. A player at no
  // health is listed as out, without health or tier.
  EXPECT_EQ(snapshot_json(*got), json::parse(R"J({
    "mode": "酒馆战棋", "turn": 6, "phase": "招募", "hero": "巫妖王", "hp": 30, "tavernTier": 3, "gold": 7,
    "upgradeCost": 8,
    "board": ["金色X(3星 4/6 嘲讽 圣盾)", "Y(1星 1/1 复生)", "Z(2星 0/0)"],
    "hand": ["H(2星 0/0)"], "shop": ["S(1星 0/0)"],
    "boardRaces": ["野兽", "鱼人"],
    "suggestedComp": null,
    "nextOpponent": "乙（5本，30血）",
    "lobby": ["1.甲 12血 4本", "3.乙 30血 5本", "8.死人 已出局"]
  })J"));
  // Without a state passed, the last derived one.
  r.adv.state = s;
  r.adv.state->upgrade_cost.reset();
  r.adv.state->lobby.clear();
  const auto j = snapshot_json(*r.adv.snapshot());
  EXPECT_TRUE(j.at("upgradeCost").is_null());
  EXPECT_TRUE(j.at("nextOpponent").is_null());
  EXPECT_EQ(j.at("lobby"), json::array());
  // The absent values are written as null and the empty lobby as an empty array; no member is
  // dropped, so a reader can count on the same 15 in every snapshot.
  EXPECT_EQ(j.size(), 15u);
}

TEST(Snapshot, DeadNextOpponentIsStillNamed) {
  BgState s = snapshot_state();
  s.lobby = {fixture::opponent(7, "死人", 2, 0, 8, true)};
  // The figure shown is health plus armor, 0 + 3, and being out does not keep a flagged opponent
  // from being named.
  s.lobby[0].armor = 3;
  EXPECT_EQ(BgAdvisor().snapshot(&s)->next_opponent, "死人（2本，3血）");
}

TEST(Snapshot, SuggestedComp) {
  const auto cards = [](std::vector<std::string> ids) {
    std::vector<KeyCard> out;
    for (auto& id : ids) out.push_back({id, "名" + id, 1, 0});
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> pool, have;
    std::optional<RouteMatch> alt;
    std::string want;
  };
  RouteMatch alt{"a", "野兽", "亡语兽", {}, cards({"9", "8"}), 2};
  // Owned cards are taken out of the pool and at most four of the rest are named: with six in the
  // pool and card 1 owned, five are wanted and 2 to 5 appear. Owned cards keep the order of
  // `have`, not of the pool, as the second case shows.
  const std::vector<Case> cases = {
      {"five wanted, four named", {"1", "2", "3", "4", "5", "6"}, {"1"}, std::nullopt,
       "野兽·甲虫。已有名1。还要找名2、名3、名4、名5。"},
      {"all owned", {"1", "2"}, {"2", "1"}, std::nullopt, "野兽·甲虫。已有名2、名1。还要找核心已经在场上。"},
      {"nothing owned", {"1"}, {}, std::nullopt, "野兽·甲虫。已有无。还要找名1。"},
      {"with an alternative", {"1", "2"}, {"1"}, alt, "野兽·甲虫。已有名1。还要找名2。另一条接近的是亡语兽（已有名9、名8）。"},
  };
  for (const auto& c : cases) {
    BgAdvisor adv;
    adv.comp_race = "野兽";
    adv.route = RouteMatch{"r", "野兽", "甲虫", cards(c.pool), cards(c.have), c.have.size()};
    adv.alt_route = c.alt;
    EXPECT_EQ(adv.suggested_comp_text(), c.want) << c.what;
  }
  BgAdvisor none;
  EXPECT_FALSE(none.suggested_comp_text());
}

TEST(Snapshot, TurnRecordOfAState) {
  const BgState s = snapshot_state();
  const auto rec = turn_record(s);
  // A record keeps just the names, with a mark for golden ones, and drops the stats. The opponent
  // starts empty because it becomes known only at the first attack of the turn's combat.
  EXPECT_EQ(rec.board, (std::vector<std::string>{"金色X", "Y", "Z"}));
  EXPECT_FALSE(rec.opponent);
  EXPECT_EQ(rec.turn, 6);
  EXPECT_EQ(rec.tier, 3);
  EXPECT_EQ(rec.hp, 30);
  EXPECT_EQ(rec.gold, 7);
}

}  // namespace
}  // namespace cv
