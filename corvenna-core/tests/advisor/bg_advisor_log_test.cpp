// The parser, the Battlegrounds state and the advisor over a real Power.log,
// refreshed the way the adapter does it: every 200 ms of log time and at the end.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "advisor/bg_advisor.h"
#include "bg_fixture.h"
#include "test_util.h"

namespace cv {
namespace {

struct Emitted {
  AdvisorOutput out;
  int64_t log_ms = 0;
  int recruit_steps = 0;   // recruit steps shown (PowerTaskList MAIN_ACTION) before it
  bool recruit_shown = false;  // the last shown step was a recruit step, not a combat
};

struct LogRun {
  std::vector<Emitted> emitted;
  BgAdvisor adv;
  int recruit_steps = 0;
  std::map<int64_t, std::set<BgPhase>> phases;  // per turn, the phases the refreshes derived
};

LogRun run_log(const std::filesystem::path& path, const CardDb& cards) {
  LogRun run;
  PowerParser parser;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  int64_t last_refresh = -1;
  bool recruit_shown = false;
  std::vector<AdvisorOutput> out;
  const auto keep = [&] {
    for (auto& o : out) run.emitted.push_back({std::move(o), parser.log_ms(), run.recruit_steps, recruit_shown});
    out.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const auto& e : parser.parse_line(line)) {
      if (const auto* t = std::get_if<power_event::GameEntityTag>(&e)) {
        if (t->tag == "STEP" && t->value == "MAIN_ACTION") {
          ++run.recruit_steps;
          recruit_shown = true;
        } else if (t->tag == "BOARD_VISUAL_STATE" && t->value == "2") {
          recruit_shown = false;
        }
      }
      run.adv.on_event(e, parser.game(), cards, parser.log_ms(), out);
      keep();
    }
    if (parser.game() && parser.log_ms() - last_refresh >= 200) {
      run.adv.refresh(parser.game(), cards, parser.log_ms(), out);
      last_refresh = parser.log_ms();
      if (run.adv.state) run.phases[run.adv.state->turn].insert(run.adv.state->phase);
      keep();
    }
  }
  run.adv.refresh(parser.game(), cards, parser.log_ms(), out);
  keep();
  return run;
}

TEST(AdvisorOnARealLog, HeroPickTurnsAndTipsInOrder) {
  CV_REQUIRE_SHARED_DATA(log, "bg-partial-enus.Power.log");
  const auto cards = fixture::cards({
      {"TB_BaconShop_HERO_702", "甲英雄", {}, "", 0, std::nullopt, std::nullopt, false, "HERO"},
      {"BG23_HERO_305_SKIN_B", "乙英雄", {}, "", 0, std::nullopt, std::nullopt, false, "HERO"},
      {"TB_BaconShop_HERO_90", "丙英雄", {}, "", 0, std::nullopt, std::nullopt, false, "HERO"},
  });
  const auto run = run_log(log, cards);
  ASSERT_FALSE(run.emitted.empty());
  EXPECT_TRUE(std::holds_alternative<advisor_out::NewGame>(run.emitted[0].out));
  EXPECT_TRUE(run.adv.in_battlegrounds);

  // The hero offers: a tip, then the request with both heroes.
  ASSERT_GE(run.emitted.size(), 3u);
  const auto* offer_tip = std::get_if<advisor_out::Tip>(&run.emitted[1].out);
  ASSERT_TRUE(offer_tip);
  EXPECT_EQ(offer_tip->tip.text, "可选英雄：乙英雄、甲英雄。");  // by entity id
  const auto* hero_ask = std::get_if<advisor_out::Ask>(&run.emitted[2].out);
  ASSERT_TRUE(hero_ask);
  EXPECT_EQ(hero_ask->ask.kind, BgAskKind::Hero);
  ASSERT_EQ(hero_ask->ask.heroes.size(), 2u);
  EXPECT_EQ(hero_ask->ask.heroes[0].card_id, "BG23_HERO_305_SKIN_B");
  EXPECT_EQ(hero_ask->ask.heroes[1].card_id, "TB_BaconShop_HERO_702");

  // One record per recruit turn; the first combat was against HERO_90.
  ASSERT_EQ(run.adv.timeline.size(), 2u);
  EXPECT_EQ(run.adv.timeline[0].turn, 1);
  EXPECT_EQ(run.adv.timeline[1].turn, 2);
  EXPECT_EQ(run.adv.timeline[0].gold, 3);
  EXPECT_EQ(run.adv.timeline[1].gold, 4);
  EXPECT_EQ(run.adv.timeline[0].tier, 1);
  EXPECT_EQ(run.adv.timeline[0].opponent, "丙英雄");
  EXPECT_EQ(run.adv.combat_count, 2u);

  // Every later tip comes out only while a recruit phase is on screen, turn 1's
  // after the first recruit step and turn 2's after the second, in turn order.
  int64_t last_turn = 0;
  size_t turn_tips = 0;
  for (size_t i = 3; i < run.emitted.size(); ++i) {
    const auto& e = run.emitted[i];
    const auto* t = std::get_if<advisor_out::Tip>(&e.out);
    ASSERT_TRUE(t) << "output " << i << " is not a tip";
    ASSERT_TRUE(t->tip.turn);
    EXPECT_TRUE(e.recruit_shown) << t->tip.text;
    EXPECT_GE(e.recruit_steps, *t->tip.turn) << t->tip.text;
    EXPECT_GE(*t->tip.turn, last_turn);
    last_turn = *t->tip.turn;
    ++turn_tips;
  }
  EXPECT_GT(turn_tips, 0u);
  EXPECT_EQ(last_turn, 2);
}

// The same log without the lines that hold `cut`, as some clients write it.
std::filesystem::path without_lines(const std::filesystem::path& log, const TempDir& dir, const std::string& cut) {
  std::ifstream in(log, std::ios::binary);
  const auto path = dir.path() / "Power.log";
  std::ofstream out(path, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (line.find(cut) == std::string::npos) out << line << '\n';
  return path;
}

// A loaded card library that knows every card the log names, so that the
// shop checks run; the ids stand for the names.
CardDb cards_of(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::set<std::string> ids;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("CardID=");
    if (at == std::string::npos) continue;
    const auto start = at + 7, end = line.find_first_of(" ]\r", start);
    const std::string id = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!id.empty()) ids.insert(id);
  }
  std::vector<fixture::CardSpec> specs;
  for (const auto& id : ids)
    specs.emplace_back(id, id, std::vector<std::string>{}, "", 1, std::nullopt, std::nullopt, true,
                       id.find("HERO") != std::string::npos ? "HERO" : "MINION");
  return fixture::cards(specs);
}

// Per turn: the tips (key and text) and the requests (kind, phase, board).
std::map<int64_t, std::vector<std::string>> outputs_by_turn(const LogRun& run) {
  std::map<int64_t, std::vector<std::string>> v;
  for (const auto& e : run.emitted) {
    if (const auto* t = std::get_if<advisor_out::Tip>(&e.out)) {
      v[t->tip.turn.value_or(-1)].push_back("tip " + t->tip.key.value_or("") + " " + t->tip.text);
    } else if (const auto* a = std::get_if<advisor_out::Ask>(&e.out)) {
      const auto& s = a->ask.snapshot;
      std::string line = "ask " + std::to_string(static_cast<int>(a->ask.kind));
      if (s) {
        line += " " + s->phase;
        for (const auto& m : s->board) line += " " + m;
      }
      v[s ? s->turn : -1].push_back(line);
    }
  }
  return v;
}

std::vector<std::string> timeline_text(const BgAdvisor& adv) {
  std::vector<std::string> v;
  for (const auto& t : adv.timeline) {
    std::string line = "turn " + std::to_string(t.turn) + " tier " + std::to_string(t.tier) + " hp " +
                       std::to_string(t.hp) + " gold " + std::to_string(t.gold) + " vs " + t.opponent.value_or("-");
    for (const auto& m : t.board) line += " " + m;
    v.push_back(line);
  }
  return v;
}

// Without BOARD_VISUAL_STATE 2 (no such tag at all, or only its value 1 at
// each shop) the game entity's TURN tells the combats: the same combats,
// requests, tips and warbands as the log that has it.
TEST(AdvisorOnARealLog, CombatsSeenWithoutBoardVisualState) {
  struct Case {
    const char* log;
    const char* cut;
    uint32_t combats;
    bool warbands;  // the log names the combat opponent (BACON_CURRENT_COMBAT_PLAYER_ID)
  };
  const char* every = "BOARD_VISUAL_STATE";
  const char* twos = "tag=BOARD_VISUAL_STATE value=2";
  for (const Case& c : {Case{"bg-partial-enus.Power.log", every, 2, true}, Case{"bg-partial-enus.Power.log", twos, 2, true},
                        Case{"bg-whole-game-converted.Power.log", every, 7, false},
                        Case{"bg-whole-game-converted.Power.log", twos, 7, false}}) {
    SCOPED_TRACE(std::string(c.log) + " without " + c.cut);
    CV_REQUIRE_SHARED_DATA(log, c.log);
    TempDir dir;
    const auto stripped = without_lines(log, dir, c.cut);
    const CardDb cards = cards_of(log);
    const auto with = run_log(log, cards);
    const auto without = run_log(stripped, cards);

    EXPECT_EQ(with.adv.combat_count, c.combats);
    EXPECT_EQ(without.adv.combat_count, c.combats);
    // Every combat is seen as one; a short one may fall between two refreshes
    // of the log that has the tag, never of the log without it.
    size_t combat_turns = 0;
    for (const auto& [turn, phases] : without.phases) combat_turns += phases.count(BgPhase::Combat);
    EXPECT_GE(combat_turns, c.combats);
    for (const auto& [turn, phases] : with.phases) {
      const auto it = without.phases.find(turn);
      ASSERT_NE(it, without.phases.end()) << "turn " << turn;
      for (const BgPhase p : phases) EXPECT_EQ(it->second.count(p), 1u) << "turn " << turn << " " << bg_phase_name(p);
    }
    EXPECT_EQ(timeline_text(without.adv), timeline_text(with.adv));
    EXPECT_EQ(with.adv.opponent_boards.empty(), !c.warbands);
    EXPECT_EQ(without.adv.opponent_boards.size(), with.adv.opponent_boards.size());
    for (const auto& [pid, seen] : with.adv.opponent_boards) {
      const auto it = without.adv.opponent_boards.find(pid);
      ASSERT_NE(it, without.adv.opponent_boards.end()) << "player " << pid;
      EXPECT_EQ(it->second.second, seen.second) << "player " << pid;
      EXPECT_EQ(minion_list_text(it->second.first), minion_list_text(seen.first)) << "player " << pid;
    }
    EXPECT_EQ(outputs_by_turn(without), outputs_by_turn(with));
  }
}

}  // namespace
}  // namespace cv
