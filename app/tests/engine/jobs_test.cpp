#include "engine/jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channels/dispatcher.h"
#include "engine_fixture.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::World;

using test::ManualEngine;

TEST(EngineJobs, GoneEngineAnswersAtOnce) {
  World w;
  w.rx.reset();  // the receiver is gone: the engine thread has ended
  const auto start = MonoClock::now();
  auto r = run_engine_job(*w.shared, status_job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "引擎已停止");
  // Not the stuck engine's whole wait; half of it is a margin no busy machine eats.
  EXPECT_LT(MonoClock::now() - start, kEngineJobWait / 2);
}

TEST(EngineJobs, StuckEngineAnswersAfterTenSecondsAndStillRunsTheJob) {
  World w;
  ManualEngine m(w);
  std::atomic<bool> ran{false};
  const auto start = MonoClock::now();
  auto r = run_engine_job(*w.shared, [&](Engine&) {
    ran = true;
    return 5;
  });
  const auto waited = MonoClock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "引擎没响应");
  EXPECT_GE(waited, 10s);
  EXPECT_LT(waited, 12s);
  EXPECT_FALSE(ran);
  // The engine comes back: the job runs, its answer goes nowhere.
  m.pump(100ms);
  EXPECT_TRUE(ran);
}

TEST(EngineJobs, JobDestroyedUnrunAnswersNoResponse) {
  World w;
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    w.rx.reset();  // the engine ends with the job still queued
  });
  auto r = run_engine_job(*w.shared, [](Engine&) { return 1; });
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "引擎没响应");
}

TEST(EngineJobs, TwoJobsWaitingTogetherAreEachAnsweredWithTheirOwnValue) {
  World w;
  ManualEngine m(w);
  std::vector<int> order;
  Result<int> a = Result<int>::err("");
  Result<int> b = Result<int>::err("");
  // Both callers wait at once; which one sent first is taken from the
  // channel, not from how soon each thread got going.
  std::thread ta([&] { a = run_engine_job(*w.shared, [&](Engine&) { order.push_back(1); return 1; }); });
  std::optional<EngineMsg> first, second;
  ASSERT_EQ(w.rx->recv_until(first, MonoClock::now() + 10s), EngineReceiver::Wait::Value);
  std::thread tb([&] { b = run_engine_job(*w.shared, [&](Engine&) { order.push_back(2); return 2; }); });
  ASSERT_EQ(w.rx->recv_until(second, MonoClock::now() + 10s), EngineReceiver::Wait::Value);
  handle_message(*m.e, std::move(*first));
  handle_message(*m.e, std::move(*second));
  ta.join();
  tb.join();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(EngineJobs, VoidAndStatusJobsFlattenToStatus) {
  World w;
  ManualEngine m(w);
  std::thread engine([&] { m.pump(300ms); });
  Status v = run_engine_job(*w.shared, replay_stop_job);
  Status bad = run_engine_job(*w.shared, [](Engine& e) { return replay_speed_job(e, 0); });
  engine.join();
  EXPECT_TRUE(v);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "回放速度必须是大于 0 的数字");
}

// An engine following the temp folder's hs/Logs/Power.log, empty for now.
NowMs follow_empty_log(World& w, ManualEngine& m) {
  w.dir.write("hs/Logs/Power.log", "");
  m->companion.hs_install = w.dir.path() / "hs";
  const NowMs now = now_ms();
  m->companion.force_hearthstone(now);
  return now;
}

// An answer given and sent to the pages: a tip outside any game.
void answer_tip(ManualEngine& m, const std::string& text, const NowMs& now) {
  Tip t;
  t.text = text;
  t.p = TipPriority::ANSWER;
  m->companion.push_tip(t, now);
  flush_outputs(*m.e);
}

// Ticks 400 ms apart, at most `ticks` of them, until `done` holds.
void tick_until(ManualEngine& m, NowMs& now, int ticks, const std::function<bool()>& done) {
  for (int i = 0; i < ticks && !done(); ++i) {
    now.unix_ms += 400;
    m->companion.tick(now);
    flush_outputs(*m.e);
  }
}

// A page opened during a game counts the game's tips from where it began,
// also once the run's kept tips have been trimmed at the front.
TEST(EngineJobs, StatusTellsWhereTheGameBeganAmongTipsKeptAfterTrimming) {
  World w;
  ManualEngine m(w);
  NowMs now = follow_empty_log(w, m);
  const auto tip = [&](const std::string& text) { answer_tip(m, text, now); };
  const size_t before = Engine::kRunTipsMax + 12;
  for (size_t i = 0; i < before; ++i) tip("赛前 " + std::to_string(i));
  w.dir.write("hs/Logs/Power.log",
              "D 10:00:00.000 GameState.DebugPrintPower() - CREATE_GAME\n"
              "D 10:00:00.100 GameState.DebugPrintGame() - GameType=GT_BATTLEGROUNDS\n");
  tick_until(m, now, 4, [&] { return m->companion.status_line().live; });
  ASSERT_TRUE(m->companion.status_line().live);
  tip("本局 1");
  tip("本局 2");

  const nlohmann::json status = status_job(*m.e);
  const auto& tips = status["tips"];
  ASSERT_EQ(tips.size(), Engine::kRunTipsMax);
  ASSERT_TRUE(status.contains("gameStart")) << status.dump();
  std::vector<std::string> game;
  for (size_t i = status["gameStart"].get<size_t>(); i < tips.size(); ++i) game.push_back(tips[i]["text"]);
  EXPECT_EQ(game, (std::vector<std::string>{"本局 1", "本局 2"}));
}

// The game's first words come in the same read as the status that turns
// live (a hero offer and the first opponent): they are the game's, both for
// a page open now (gameStart) and for one counting live events.
TEST(EngineJobs, AGameCountsTheTipsReadWithItsFirstLiveStatus) {
  CV_REQUIRE_ENGINE_DATA(source, "bg-partial-enus.Power.log");
  World w;
  ManualEngine m(w);
  NowMs now = follow_empty_log(w, m);
  answer_tip(m, "赛前的回答", now);
  tick_until(m, now, 3, [] { return false; });  // the empty log opened
  ASSERT_FALSE(m->companion.status_line().live);
  w.dir.write("hs/Logs/Power.log", slurp(source));
  tick_until(m, now, 40, [&] { return m->run_tips.size() >= 3; });
  const nlohmann::json status = status_job(*m.e);
  ASSERT_TRUE(status.contains("gameStart")) << status.dump();
  const auto& tips = status["tips"];
  const size_t start = status["gameStart"].get<size_t>();
  ASSERT_LT(start, tips.size()) << status.dump();
  EXPECT_EQ(tips[start].value("key", ""), "hero-options") << "the game begins at: " << tips[start].dump();

  // The live status reaches the pages before the game's first tip.
  std::vector<std::string> order;
  for (const auto& e : w.events->events()) {
    if (e.name == "cv:status" && nlohmann::json::parse(e.json).value("live", false)) order.push_back("live");
    if (e.name == "cv:speak") order.push_back(nlohmann::json::parse(e.json).value("key", "answer"));
  }
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"answer", "live", "hero-options"}))
      << ::testing::PrintToString(order);
}

// A tip the overlay dropped unsaid is kept as skipped, with the overlay's
// reason, and the pages hear of it; the gate's own skips and unknown tips
// stay as they are.
TEST(EngineJobs, ATipTheOverlaySkippedIsKeptAsSkipped) {
  World w;
  ManualEngine m(w);
  const NowMs now = now_ms();
  for (const char* text : {"升二本", "下个对手"}) answer_tip(m, text, now);
  ASSERT_EQ(m->run_tips.size(), 2u);
  const uint64_t first = nlohmann::json::parse(m->run_tips[0])["id"];
  const std::string untouched = m->run_tips[1];

  std::thread engine([&] { m.pump(500ms); });
  const auto skip = [&](Json arg) { return dispatch_invoke(nullptr, w.shared, "tip:skipped", Json::array({arg})); };
  auto r = skip({{"id", first}, {"reason", "回放太快，没来得及播"}});
  auto again = skip({{"id", first}, {"reason", "被打断"}});        // said once as skipped
  auto unknown = skip({{"id", first + 100}, {"reason", "被打断"}});
  engine.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(again.ok() && unknown.ok());

  const nlohmann::json status = status_job(*m.e);
  EXPECT_EQ(status["tips"][0]["speak"], false);
  EXPECT_EQ(status["tips"][0]["reason"], "回放太快，没来得及播");
  EXPECT_EQ(m->run_tips[1], untouched);
  // Still in the order a cv:speak payload has.
  EXPECT_EQ(nlohmann::ordered_json::parse(m->run_tips[0]).begin().key(), "id");
  EXPECT_EQ(w.events->payloads("cv:tip-skipped"),
            (std::vector<std::string>{R"({"id":)" + std::to_string(first) + R"(,"reason":"回放太快，没来得及播"})"}));
}

}  // namespace
}  // namespace cv
