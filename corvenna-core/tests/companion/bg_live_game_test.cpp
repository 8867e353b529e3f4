// A whole Battlegrounds game from the stored log, read live through the
// companion as the game writes it: what catching up, late answers and a
// second game in one run do to the tips.
#include "companion/companion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>

#include "base/fs_util.h"
#include "hearthstone/card_db.h"
#include "adapters/hs_adapter.h"
#include "hearthstone/log_scan.h"
#include "test_util.h"

namespace cv {
namespace {

namespace co = companion_out;
namespace fs = std::filesystem;

// The install folder's Logs/Power.log, written piece by piece, and the
// companion that follows it.
struct LiveGame {
  explicit LiveGame(bool llm_ready) : c(flags(llm_ready), builtin_packs(), std::make_shared<const CardDb>(), LayoutCache()) {
    fs::create_directories(dir.path() / "Logs");
    append("");
    c.hs_install = dir.path();
    c.force_hearthstone(at(0));
  }
  static RuntimeFlags flags(bool llm_ready) {
    RuntimeFlags f;
    f.llm_ready = llm_ready;
    return f;
  }
  NowMs at(int64_t ms) const { return NowMs{1'000'000'000 + ms, (36'000'000 + ms) % 86'400'000}; }
  void append(std::string_view bytes) {
    std::ofstream(dir.path() / "Logs" / "Power.log", std::ios::binary | std::ios::app) << bytes;
  }
  // A few reads' worth of wall time.
  std::vector<CompanionOut> poll() {
    std::vector<CompanionOut> outs;
    for (int i = 0; i < 3; ++i) {
      t += 400;
      c.tick(at(t));
      auto more = c.take_outputs();
      outs.insert(outs.end(), more.begin(), more.end());
    }
    return outs;
  }

  TempDir dir;
  Companion c;
  int64_t t = 0;
};

std::vector<co::Speak> speaks(const std::vector<CompanionOut>& outs) {
  std::vector<co::Speak> v;
  for (const auto& o : outs)
    if (const auto* sp = std::get_if<co::Speak>(&o)) v.push_back(*sp);
  return v;
}

// The keys of the advisor's tips (those without a key are the adapter's own
// notes), in order.
std::vector<std::string> tip_keys(const std::vector<CompanionOut>& outs) {
  std::vector<std::string> v;
  for (const auto& sp : speaks(outs))
    if (sp.item.tip.key) v.push_back(*sp.item.tip.key);
  return v;
}

std::vector<std::string> ask_purposes(const std::vector<CompanionOut>& outs) {
  std::vector<std::string> v;
  for (const auto& o : outs)
    if (const auto* a = std::get_if<co::AskLlm>(&o)) v.push_back(a->ask.purpose);
  return v;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The partial game cut in two at its first combat: hero pick and turn one
// before, turn two after.
std::pair<std::string, std::string> halves(const std::string& text) {
  const size_t combat = text.find("tag=BOARD_VISUAL_STATE value=2");
  EXPECT_NE(combat, std::string::npos);
  const size_t cut = text.find('\n', combat) + 1;
  return {text.substr(0, cut), text.substr(cut)};
}

TEST(BgLiveGame, TipsReadWhileCatchingUpAreDropped) {
  CV_REQUIRE_SHARED_DATA(log, "bg-partial-enus.Power.log");
  const auto [first, second] = halves(*read_file(log));
  {
    // Read as it happens, the first half has its tips and the hero request.
    LiveGame g(true);
    g.poll();
    g.append(first);
    const auto outs = g.poll();
    EXPECT_TRUE(has(tip_keys(outs), "hero-options"));
    EXPECT_TRUE(has(tip_keys(outs), "next:1"));
    EXPECT_EQ(ask_purposes(outs), std::vector<std::string>{"bg-hero"});
  }
  // Found already running, the same half is only caught up with: no tip,
  // no request, though the game is read.
  LiveGame g(true);
  g.append(first);
  const auto caught_up = g.poll();
  EXPECT_EQ(tip_keys(caught_up), std::vector<std::string>{});
  EXPECT_EQ(ask_purposes(caught_up), std::vector<std::string>{});
  ASSERT_NE(g.c.hs_adapter(), nullptr);
  ASSERT_TRUE(g.c.hs_adapter()->advisor().state);
  EXPECT_EQ(g.c.hs_adapter()->advisor().state->turn, 1);
  EXPECT_FALSE(g.c.hs_adapter()->catching_up());

  // What the game writes after that is advised on again.
  g.append(second);
  const auto live = tip_keys(g.poll());
  EXPECT_TRUE(has(live, "tempo:t2"));
  EXPECT_TRUE(has(live, "next:2"));
  EXPECT_FALSE(has(live, "hero-options"));
}

// A newer client makes its dated folder when it starts and its Power.log only
// once a game begins; meanwhile the root Power.log an older client left holds
// a game long over, which is no game to advise on.
TEST(BgLiveGame, OldGameIsNotReadWhileTheNewClientHasNoLogYet) {
  CV_REQUIRE_SHARED_DATA(old_log, "bg-whole-game-converted.Power.log");
  CV_REQUIRE_SHARED_DATA(new_log, "bg-partial-enus.Power.log");
  LiveGame g(false);
  const fs::path logs = g.dir.path() / "Logs";
  g.dir.write("Logs/Power.log", *read_file(old_log));
  fs::last_write_time(logs / "Power.log", fs::file_time_type::clock::now() - std::chrono::hours(24));
  const fs::path last_session = g.dir.write("Logs/Hearthstone_2024_05_01_10_00_00/Power.log", "");
  g.poll();
  ASSERT_NE(g.c.hs_adapter(), nullptr);
  ASSERT_NE(g.c.hs_adapter()->followed_log(), nullptr);
  EXPECT_EQ(*g.c.hs_adapter()->followed_log(), last_session);

  // The new client starts: its folder, no Power.log for a while.
  const fs::path fresh = logs / "Hearthstone_2024_05_02_09_00_00" / "Power.log";
  fs::create_directories(fresh.parent_path());
  std::vector<CompanionOut> waiting;
  for (int i = 0; i < 4; ++i) {
    auto more = g.poll();
    waiting.insert(waiting.end(), more.begin(), more.end());
  }
  EXPECT_EQ(tip_keys(waiting), std::vector<std::string>{});
  EXPECT_FALSE(g.c.hs_adapter()->advisor().state);
  EXPECT_EQ(*g.c.hs_adapter()->followed_log(), last_session);

  // Its game begins: read from its start and advised on.
  g.dir.write(fresh.lexically_relative(g.dir.path()), halves(*read_file(new_log)).first);
  std::vector<CompanionOut> live;
  for (int i = 0; i < 4; ++i) {
    auto more = g.poll();
    live.insert(live.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(has(tip_keys(live), "hero-options"));
  EXPECT_EQ(*g.c.hs_adapter()->followed_log(), fresh);
}

TEST(BgLiveGame, LateHeroAnswerIsLoggedWithItsKeyAndReasonNotSpoken) {
  CV_REQUIRE_SHARED_DATA(log, "bg-partial-enus.Power.log");
  const auto [first, second] = halves(*read_file(log));
  LiveGame g(true);
  g.poll();
  g.append(first.substr(0, first.find("tag=MULLIGAN_STATE value=DONE")));
  uint64_t hero_id = 0;
  for (const auto& o : g.poll())
    if (const auto* a = std::get_if<co::AskLlm>(&o); a && a->ask.purpose == "bg-hero") hero_id = a->ask.request_id;
  ASSERT_NE(hero_id, 0u);

  // The pick is over and two turns went by when the answer comes.
  g.append(first.substr(first.find("tag=MULLIGAN_STATE value=DONE")));
  g.append(second);
  g.poll();
  LlmReply reply;
  reply.speech = reply.text = "选第二个英雄。";
  g.c.on_llm_reply(hero_id, reply, g.at(g.t += 10));
  const auto outs = g.c.take_outputs();
  const auto items = speaks(outs);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].item.tip.key, "ai:hero");
  EXPECT_EQ(items[0].item.tip.text, "选第二个英雄。");
  EXPECT_FALSE(items[0].item.speak);
  EXPECT_EQ(items[0].item.reason, "回来晚了，只记录");
  bool logged = false;
  for (const auto& o : outs)
    if (const auto* l = std::get_if<co::Log>(&o)) logged |= l->text == "大模型 选英雄建议 回来时已过了时机，只记录不播报";
  EXPECT_TRUE(logged);
}

TEST(BgLiveGame, LatePlanAnswerIsLoggedWithItsKeyAndReasonNotSpoken) {
  CV_REQUIRE_SHARED_DATA(log, "bg-whole-game-converted.Power.log");
  // The whole game read; a plan asked for in its turn 3 comes back after the end.
  HsAdapter a(std::nullopt);
  std::vector<AdapterAction> out;
  const auto game = scan_game_starts(log, kLogChunk)->back();
  ASSERT_TRUE(a.start_replay(log, game, 1, 0, out).ok());
  const ReplayState* rs = a.replay();
  ASSERT_NE(rs, nullptr);
  RuntimeFlags flags;
  flags.llm_ready = true;
  const CardDb cards;
  const std::optional<fs::path> none;
  // Every line due, the replay's tail not yet run out.
  const std::string text = *read_file(log);
  const auto last = parse_log_time(text.substr(text.rfind("\nD ") + 1));
  ASSERT_TRUE(last);
  a.poll({*last - rs->base_log_ms + 1, 0}, HsContext{flags, cards, none, true}, out);
  ASSERT_NE(a.replay(), nullptr);  // the tail has not run out
  ASSERT_TRUE(a.parser().game() && a.parser().game()->complete);

  BgAskContext plan;
  plan.kind = BgAskKind::Plan;
  plan.game_number = a.parser().game()->number;
  plan.turn = 3;
  plan.combat_count = 1;
  out.clear();
  LlmReply reply;
  reply.speech = "这回合站好位置。";
  a.on_ai_answer(plan, reply, flags, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<action::Log>(out[0]).text.rfind("大模型 回合规划 ", 0), 0u);
  EXPECT_EQ(std::get<action::Log>(out[1]).text, "大模型 回合规划 回来时已过了时机，只记录不播报");
  const Tip& t = std::get<action::Tip>(out[2]).tip;
  EXPECT_EQ(t.key, "ai:plan:3");
  EXPECT_EQ(t.turn, 3);
  EXPECT_EQ(t.speak, false);
  EXPECT_EQ(t.reason, "回来晚了，只记录");
}

TEST(BgLiveGame, SecondGameInOneRunTipsAgain) {
  CV_REQUIRE_SHARED_DATA(partial, "bg-partial-enus.Power.log");
  CV_REQUIRE_SHARED_DATA(whole, "bg-whole-game-converted.Power.log");
  const std::string cut = *read_file(partial);
  const std::string done = *read_file(whole);
  // Without a model, the review is the advisor's own tip.
  LiveGame g(false);
  g.poll();
  // Each game's first lines start a new one, whatever became of the last.
  const std::pair<const std::string*, std::vector<std::string>> games[] = {
      {&cut, {"hero-options", "tempo:t2"}},
      {&cut, {"hero-options", "tempo:t2"}},
      {&done, {"hero-options", "review"}},
      {&done, {"hero-options", "review"}},
  };
  int n = 0;
  for (const auto& [text, want] : games) {
    SCOPED_TRACE("game " + std::to_string(++n));
    g.append(*text);
    const auto keys = tip_keys(g.poll());
    for (const auto& k : want) EXPECT_TRUE(has(keys, k)) << k;
  }
}

}  // namespace
}  // namespace cv
