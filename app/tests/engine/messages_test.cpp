// What each engine message changes, seen from outside the running engine
// thread; the waits the drain registers for the answers it starts; and the
// detection state the engine starts in.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "adapters/generic.h"
#include "hearthstone/card_db.h"
#include "hearthstone/hs_locator.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::GameEnv;
using test::ManualEngine;
using test::RunningEngine;
using test::World;

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds wait) {
  const auto until = MonoClock::now() + wait;
  while (!pred()) {
    if (MonoClock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The first "cv:speak" whose key is `key`, parsed; null when none came.
nlohmann::json speak_with_key(const World& w, const std::string& key) {
  for (const auto& p : w.events->payloads("cv:speak")) {
    auto j = nlohmann::json::parse(p);
    if (j.value("key", "") == key) return j;
  }
  return nullptr;
}

// A value read on the engine thread.
template <class F>
auto on_engine(World& w, F f) {
  auto r = run_engine_job(*w.shared, std::move(f));
  EXPECT_TRUE(r) << r.error();
  return *r;
}

// A Hearthstone install with logging on and an empty Power.log the engine follows.
std::filesystem::path followed_log(World& w, GameEnv& env) {
  const auto install = env.install();
  const auto log = install / "Logs/Hearthstone_2026_12_15_10_00_00/Power.log";
  std::filesystem::create_directories(log.parent_path());
  std::ofstream(log).flush();
  EXPECT_TRUE(enable_power_log(env.log_config()));
  std::lock_guard<std::mutex> lock(w.shared->settings->mu);
  EXPECT_TRUE(w.shared->settings->store.update({{"hsPath", install.string()}}));
  return log;
}

void append(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::shared_ptr<const CardDb> two_heroes() {
  auto list = parse_card_list(
      R"([{"id":"TB_BaconShop_HERO_702","dbfId":90702,"name":"英雄甲","type":"HERO"},
          {"id":"BG23_HERO_305_SKIN_B","dbfId":90305,"name":"英雄乙","type":"HERO"}])",
      1);
  EXPECT_TRUE(list);
  return std::make_shared<const CardDb>(CardDb::build(std::move(list).value()));
}

TEST(EngineMessages, EachMessageReachesWhatItChanges) {
  CV_REQUIRE_ENGINE_DATA(source, "bg-partial-enus.Power.log");
  const std::string game = slurp(source);
  const std::string first_third = game.substr(0, game.find('\n', game.size() / 3) + 1);

  struct Case {
    const char* name;
    bool detect_games;
    // Sends the message (and whatever must come with it) to the running engine.
    std::function<void(World&, const std::filesystem::path& log)> send;
    // Looks at what changed.
    std::function<void(World&)> check;
  };
  const Case cases[] = {
      {"DetectFailed: detection unavailable, the reason logged, Hearthstone only", true,
       [](World& w, const std::filesystem::path&) {
         w.shared->engine_tx.send(engine_msg::DetectFailed{"读不到进程列表"});
       },
       [](World& w) {
         const auto state = on_engine(w, [](Engine& e) { return e.companion.state_json(now_ms()); });
         EXPECT_EQ(state["detection"], detection_text(DetectionState::Unavailable));
         EXPECT_TRUE(on_engine(w, [](Engine& e) { return e.companion.hs_only(); }));
         EXPECT_TRUE(wait_until([&] { return w.log_has("游戏识别不可用，只支持炉石：读不到进程列表"); }, 5s));
       }},
      {"SettingsChanged: the next gated tip uses the new verbosity", true,
       [](World& w, const std::filesystem::path&) {
         {
           std::lock_guard<std::mutex> lock(w.shared->settings->mu);
           ASSERT_TRUE(w.shared->settings->store.update({{"verbosity", "quiet"}}));
         }
         w.shared->engine_tx.send(engine_msg::SettingsChanged{});
       },
       [](World& w) {
         // The flags are read off the engine thread and handed back by a job.
         ASSERT_TRUE(wait_until(
             [&] { return on_engine(w, [](Engine& e) { return e.companion.flags.verbosity == Verbosity::Quiet; }); },
             5s));
         on_engine(w, [](Engine& e) {
           Tip t;
           t.p = TipPriority::P2;
           t.text = "小提示";
           t.key = "quiet-check";
           e.companion.push_tip(t, now_ms());
           return true;
         });
         ASSERT_TRUE(wait_until([&] { return !speak_with_key(w, "quiet-check").is_null(); }, 5s));
         const auto item = speak_with_key(w, "quiet-check");
         EXPECT_EQ(item["speak"], false);
         EXPECT_EQ(item["reason"], "安静模式只记录");
       }},
      {"Cards: tips name the cards once the list arrived", false,
       [&](World& w, const std::filesystem::path& log) {
         ASSERT_TRUE(wait_until([&] { return w.log_has("读取日志：" + log.string()); }, 5s));
         w.shared->engine_tx.send(engine_msg::Cards{two_heroes()});
         ASSERT_EQ(on_engine(w, cards_count_job), 2u);
         append(log, first_third);
       },
       [](World& w) {
         ASSERT_TRUE(wait_until([&] { return !speak_with_key(w, "hero-options").is_null(); }, 10s));
         const std::string text = speak_with_key(w, "hero-options")["text"];
         EXPECT_NE(text.find("英雄甲"), std::string::npos) << text;
         EXPECT_NE(text.find("英雄乙"), std::string::npos) << text;
       }},
      {"Processes: names normalised into the running set, which a new list replaces", true,
       [](World& w, const std::filesystem::path&) {
         w.shared->engine_tx.send(engine_msg::Processes{{" HEARTHSTONE.EXE", "explorer.exe", "Explorer.exe"},
                                                        {{" HEARTHSTONE.EXE", 5'000}, {"explorer.exe", 9'000}}});
       },
       [](World& w) {
         using Running = std::optional<std::set<std::string>>;
         auto running = [&] { return on_engine(w, [](Engine& e) -> Running { return e.companion.tracker.running; }); };
         auto client = [&] { return on_engine(w, [](Engine& e) { return e.companion.hs_client; }); };
         EXPECT_EQ(running(), Running(std::set<std::string>{"hearthstone", "explorer"}));
         // The game's client, and when it started, for the follower's judgement.
         EXPECT_EQ(client(), (HsClient{true, 5'000}));
         // The game runs behind: its pack's session is announced.
         ASSERT_TRUE(wait_until([&] { return !w.events->payloads("cv:session").empty(); }, 5s));
         const auto session = nlohmann::json::parse(w.events->payloads("cv:session").back());
         ASSERT_TRUE(session.is_object()) << session;
         EXPECT_EQ(session["pack"]["id"], "hearthstone");
         w.shared->engine_tx.send(engine_msg::Processes{{}});
         EXPECT_EQ(running(), Running(std::set<std::string>{}));
         EXPECT_EQ(client(), HsClient{});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    GameEnv env(w);
    const auto log = followed_log(w, env);
    RunningEngine run(w, c.detect_games);
    ASSERT_TRUE(w.events->wait_count("cv:status", 1, 5s));
    c.send(w, log);
    c.check(w);
  }
}

// The process list reaches the Hearthstone adapter: a client started after
// the log was last written means the game in it was left by one that quit,
// and is no longer shown as live.
TEST(EngineMessages, AClientStartedAfterTheLastWriteEndsTheGameShownLive) {
  CV_REQUIRE_ENGINE_DATA(source, "bg-partial-enus.Power.log");
  const std::string game = slurp(source);
  World w;
  GameEnv env(w);
  const auto log = followed_log(w, env);
  RunningEngine run(w, false);
  const auto live = [&] { return on_engine(w, [](Engine& e) { return e.companion.status_line().live; }); };
  ASSERT_TRUE(wait_until([&] { return w.log_has("读取日志：" + log.string()); }, 5s));
  append(log, game.substr(0, game.find('\n', game.size() / 2) + 1));
  ASSERT_TRUE(wait_until(live, 10s));

  std::filesystem::last_write_time(log, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  w.shared->engine_tx.send(engine_msg::Processes{{"Hearthstone.exe"}, {{"Hearthstone.exe", now_ms().unix_ms}}});
  EXPECT_TRUE(wait_until([&] { return !live(); }, 10s));
}

// A health-bar search that found no model waits for one: saved model
// settings (a login sends the same message) start it again at once rather
// than after its retry pause.
TEST(EngineMessages, SettingsChangedRestartsASearchThatWaitedForAModel) {
  World w;
  ManualEngine m(w);
  const NowMs now = now_ms();
  m->companion.on_foreground(test::generic_game(), now);
  GenericAdapter* g = m->companion.generic_adapter();
  ASSERT_NE(g, nullptr);
  g->layout_awaits_model = true;
  g->next_layout_try_at = now.unix_ms + 120'000;
  {
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    ASSERT_TRUE(w.shared->settings->store.update({{"verbosity", "quiet"}}));
  }
  handle_message(*m.e, engine_msg::SettingsChanged{});
  // The settings are read off the engine thread: wait until they are in.
  ASSERT_TRUE(m.pump_until([&] { return m->companion.flags.verbosity == Verbosity::Quiet; }, 30s));
  ASSERT_EQ(m->companion.generic_adapter(), g);
  EXPECT_FALSE(g->layout_awaits_model);
  EXPECT_EQ(g->next_layout_try_at, 0);
}

// The drain itself marks what it waits for: a sampled frame is taken, and a
// model answer that never comes is given up on.
TEST(DrainWaits, CaptureItStartsIsAwaitedAndTaken) {
  World w;
  Frame f;
  f.width = 64;
  f.height = 36;
  f.pixels.assign(64 * 36 * 4, 40);
  w.capture->frame = f;
  ManualEngine m(w);
  const NowMs now = now_ms();
  m->companion.on_foreground(test::generic_game(), now);
  ASSERT_NE(m->companion.generic_adapter(), nullptr);
  m->companion.tick(now);
  ASSERT_TRUE(m->companion.capture_pending());
  flush_outputs(*m.e);
  ASSERT_TRUE(m.pump_until([&] { return !m->companion.capture_pending(); }));
  EXPECT_TRUE(m->companion.generic_adapter()->last_frame.has_value()) << "the frame was dropped";
}

TEST(DrainWaits, ModelAnswerThatNeverComesIsGivenUp) {
  World w(R"({"server":{"url":"https://llm.test"}})");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  w.llm->hold = [released] { released.wait(); };
  RuntimeFlags flags;
  flags.llm_ready = true;
  ManualEngine m(w, flags);
  m->companion.ask("还在吗", now_ms());
  flush_outputs(*m.e);
  ASSERT_TRUE(m->companion.ask_pending());
  // Not before the request's own time-out and the grace have passed.
  expire_waits(*m.e, MonoClock::now() + 5s);
  EXPECT_TRUE(m->companion.ask_pending());
  expire_waits(*m.e, MonoClock::now() + std::chrono::milliseconds(Companion::kAskTimeoutMs + Engine::kLlmGraceMs) + 1s);
  EXPECT_FALSE(m->companion.ask_pending());
  EXPECT_TRUE(w.log_has("一直没有回音"));
  release.set_value();
}

TEST(EngineStart, DetectionStateFollowsTheThreadAndTheSetting) {
  struct Case {
    bool thread;   // whether the detection thread was started
    bool setting;  // features.detectGames as read by the engine
    DetectionState want;
  } cases[] = {
      {true, true, DetectionState::On},
      {true, false, DetectionState::Off},
      {false, true, DetectionState::Off},
  };
  for (const auto& c : cases) {
    World w(std::string(R"({"features":{"detectGames":)") + (c.setting ? "true" : "false") + "}}");
    GameEnv env(w);
    auto e = start_engine(w.shared, c.thread);
    EXPECT_EQ(e->companion.detection, c.want) << c.thread << c.setting;
    // Off runs Hearthstone only from the first status on.
    EXPECT_EQ(e->companion.hs_only(), c.want == DetectionState::Off) << c.thread << c.setting;
    EXPECT_FALSE(w.events->payloads("cv:status").empty());
  }
}

}  // namespace
}  // namespace cv
