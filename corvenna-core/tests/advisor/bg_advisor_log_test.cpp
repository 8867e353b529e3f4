// The parser, the Battlegrounds state and the advisor over a real Power.log,
// refreshed the way the adapter does it: every 200 ms of log time and at the end.
#include <gtest/gtest.h>

#include <fstream>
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

}  // namespace
}  // namespace cv
