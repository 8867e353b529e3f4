#include "engine/engine.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine_fixture.h"
#include "hearthstone/card_db.h"
#include "hearthstone/hs_locator.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::RunningEngine;
using test::ScopedEnv;
using test::World;

using test::GameEnv;

TEST(NowMs, DayPartAppliesTheOffsetAndWraps) {
  struct Case {
    int64_t secs, nanos, offset, unix_ms, day_ms;
  } cases[] = {
      {0, 999999999, 0, 999, 999},
      {86399, 0, 3600, 86399000, 3599000},          // past midnight local
      {3600, 500000000, -7200, 3600500, 82800500},  // before midnight local
      {1700000000, 123456789, 28800, 1700000000123, ((1700000000 % 86400 + 28800) % 86400) * 1000 + 123},
  };
  for (const auto& c : cases) {
    const NowMs n = now_ms_from(c.secs, c.nanos, c.offset);
    EXPECT_EQ(n.unix_ms, c.unix_ms) << c.secs;
    EXPECT_EQ(n.day_ms, c.day_ms) << c.secs;
  }
}

TEST(NowMs, NeverRunsBackwards) {
  NowMs prev = now_ms();
  for (int i = 0; i < 1000; ++i) {
    const NowMs n = now_ms();
    EXPECT_GE(n.unix_ms, prev.unix_ms);
    prev = n;
  }
}

TEST(EngineThread, StartsWithDetectionOffAndAnswersJobs) {
  World w;
  GameEnv env(w);
  RunningEngine run(w, false);
  ASSERT_TRUE(w.events->wait_count("cv:status", 1, 5s));
  auto status = run_engine_job(*w.shared, status_job);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE((*status)["live"].get<bool>());
  // No game folder is known here: the line warns, and warn is only ever true.
  EXPECT_EQ(status->value("warn", false), true);
  auto state = run_engine_job(*w.shared, state_job);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["detection"], detection_text(DetectionState::Off));
  auto cards = run_engine_job(*w.shared, cards_count_job);
  ASSERT_TRUE(cards);
  EXPECT_EQ(*cards, 0u);
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

// Keys of an object in the order they were written.
std::vector<std::string> key_order(const std::string& json) {
  const auto j = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Whether got lists some of want's keys, in want's order, and all of must.
bool keys_follow(const std::vector<std::string>& got, const std::vector<std::string>& want,
                 const std::vector<std::string>& must) {
  size_t at = 0;
  for (const auto& k : got) {
    while (at < want.size() && want[at] != k) ++at;
    if (at == want.size()) return false;
  }
  for (const auto& m : must)
    if (std::find(got.begin(), got.end(), m) == got.end()) return false;
  return true;
}

void append(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(EngineLive, FollowsAPowerLogWrittenInPieces) {
  CV_REQUIRE_ENGINE_DATA(source, "bg-partial-enus.Power.log");
  World w;
  GameEnv env(w);
  const auto install = env.install();
  const auto log = install / "Logs/Hearthstone_2026_12_15_10_00_00/Power.log";
  std::filesystem::create_directories(log.parent_path());
  std::ofstream(log).flush();
  ASSERT_TRUE(enable_power_log(env.log_config()));
  {
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    ASSERT_TRUE(w.shared->settings->store.update({{"hsPath", install.string()}, {"server", {{"url", "https://llm.test"}}}}));
  }
  RunningEngine run(w, false);
  ASSERT_TRUE(w.events->wait_count("cv:status", 1, 5s));

  // The follower opens the empty log first, so what follows is news, not a
  // game to catch up on.
  for (int i = 0; i < 200 && !w.log_has("读取日志："); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(w.log_has("读取日志：" + log.string()));

  // The game as it is written: appends, a half line, then its end.
  const std::string all = slurp(source);
  const size_t third = all.find('\n', all.size() / 3) + 1;
  const size_t half = all.find('\n', all.size() * 2 / 3) + 20;  // mid-line
  append(log, std::string_view(all).substr(0, third));
  std::this_thread::sleep_for(400ms);
  append(log, std::string_view(all).substr(third, half - third));
  std::this_thread::sleep_for(400ms);
  append(log, std::string_view(all).substr(half));
  const bool ended = w.events->wait_for(
      [](const auto& ev) {
        for (const auto& e : ev)
          if (e.name == "cv:speak" && e.json.find("\"key\":\"next:2\"") != std::string::npos) return true;
        return false;
      },
      15s);
  std::this_thread::sleep_for(400ms);
  run.stop();
  ASSERT_TRUE(ended) << "the second turn's tip never came";

  const std::vector<std::string> speak_keys = {"id", "key", "p", "text", "detail", "chatty", "source",
                                               "turn", "q", "speak", "reason", "speech", "at"};
  std::vector<std::string> tip_keys, order;
  int last_turn = -1;
  for (const auto& e : w.events->events()) {
    if (e.name == "cv:speak") {
      EXPECT_EQ(nlohmann::ordered_json::parse(e.json).dump(), e.json);
      EXPECT_TRUE(keys_follow(key_order(e.json), speak_keys, {"id", "p", "text", "speak", "reason", "speech", "at"}))
          << e.json;
      const auto j = nlohmann::json::parse(e.json);
      if (j.contains("chatty")) {
        EXPECT_EQ(j["chatty"], true);
      }
      if (j.contains("key")) {
        // The model's answer comes back whenever it is ready; the game's own
        // tips keep the game's order.
        if (j["key"] != "ai:hero") tip_keys.push_back(j["key"]);
        order.push_back("speak " + j["key"].get<std::string>());
      }
    } else if (e.name == "cv:status") {
      EXPECT_EQ(nlohmann::ordered_json::parse(e.json).dump(), e.json);
      EXPECT_TRUE(keys_follow(key_order(e.json), {"title", "badge", "text", "live", "warn"},
                              {"title", "badge", "text", "live"}))
          << e.json;
      const auto j = nlohmann::json::parse(e.json);
      if (j.contains("warn")) {
        EXPECT_EQ(j["warn"], true);
      }
      // The turn shown never goes back while one game runs.
      const std::string text = j["text"];
      const auto at = text.find("第 ");
      if (at != std::string::npos) {
        const int turn = std::stoi(text.substr(at + 4));
        EXPECT_GE(turn, last_turn) << text;
        last_turn = turn;
      }
    } else if (e.name == "cv:busy") {
      EXPECT_TRUE(e.json == "true" || e.json == "false") << e.json;
      order.push_back("busy " + e.json);
    }
  }
  EXPECT_EQ(tip_keys, (std::vector<std::string>{"hero-options", "next:1", "tempo:t2", "next:2"}));
  const auto pos = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_LT(pos("speak hero-options"), pos("speak ai:hero"));
  // The hero request is the game's own, not a question of the user's: the
  // pages must not show one being looked at.
  EXPECT_EQ(std::count_if(order.begin(), order.end(), [](const std::string& o) { return o.rfind("busy", 0) == 0; }), 0)
      << ::testing::PrintToString(order);
  EXPECT_EQ(last_turn, 2);
  const auto reqs = w.llm->seen();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].purpose, "bg-hero");
  EXPECT_FALSE(reqs[0].image);
}

}  // namespace
}  // namespace cv
