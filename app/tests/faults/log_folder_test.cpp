// The game's log folder deleted while the engine follows it, then made again
// (the game restarted, or the same session's folder put back): following
// resumes on the new log and the new game is advised from its first line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine_fixture.h"
#include "engine/jobs.h"
#include "hearthstone/hs_locator.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::GameEnv;
using test::RunningEngine;
using test::World;

void append(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int count_speak(const World& w, const std::string& key) {
  int n = 0;
  for (const auto& e : w.events->events())
    if (e.name == "cv:speak" && e.json.find("\"key\":\"" + key + "\"") != std::string::npos) ++n;
  return n;
}

int count_log(const World& w, const std::string& needle) {
  int n = 0;
  for (const auto& l : w.shared->log->lines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds wait) {
  const auto until = MonoClock::now() + wait;
  while (!pred()) {
    if (MonoClock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(LogFolderFault, DeletedAndMadeAgainFollowingResumesOnTheNewLog) {
  CV_REQUIRE_ENGINE_DATA(source, "bg-partial-enus.Power.log");
  const std::string game = slurp(source);
  const size_t third = game.find('\n', game.size() / 3) + 1;

  struct Case {
    const char* name;
    std::string again;  // the session folder made after the deletion
  } cases[] = {
      {"a new session folder", "Hearthstone_2026_12_15_11_00_00"},
      // Written back larger than what was read of the old one before the
      // follower looks again: only the file's identity tells it is new.
      {"the same folder again", "Hearthstone_2026_12_15_10_00_00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    GameEnv env(w);
    const auto install = env.install();
    const auto first = install / "Logs/Hearthstone_2026_12_15_10_00_00/Power.log";
    std::filesystem::create_directories(first.parent_path());
    std::ofstream(first).flush();
    ASSERT_TRUE(enable_power_log(env.log_config()));
    {
      std::lock_guard<std::mutex> lock(w.shared->settings->mu);
      ASSERT_TRUE(w.shared->settings->store.update({{"hsPath", install.string()}}));
    }
    RunningEngine run(w, false);
    ASSERT_TRUE(wait_until([&] { return w.log_has("读取日志：" + first.string()); }, 5s));

    // A third of the game, read and advised.
    append(first, std::string_view(game).substr(0, third));
    ASSERT_TRUE(wait_until([&] { return count_speak(w, "hero-options") == 1; }, 5s));

    // The folder goes while the engine follows it, and stays away a while.
    std::filesystem::remove_all(install / "Logs");
    std::this_thread::sleep_for(1500ms);
    const int errors_while_gone = count_log(w, "日志读取出错");

    // Made again, the new game written at once.
    const auto again = install / "Logs" / c.again / "Power.log";
    std::filesystem::create_directories(again.parent_path());
    append(again, game);
    const bool resumed = wait_until([&] { return count_speak(w, "next:2") == 1; }, 15s);
    run.stop();
    EXPECT_TRUE(resumed) << "the new log's game was never advised";
    EXPECT_EQ(count_speak(w, "hero-options"), 2) << "the new game was not read from its start";
    EXPECT_GE(count_log(w, "读取日志：" + again.string()), 1);
    // The loss is told, once, not once a poll.
    EXPECT_LE(errors_while_gone, 1);
  }
}

// The followed log replaced by a 16 GiB file (a hole, read as zeros): the
// engine reads it a bounded span a turn and answers its jobs between turns,
// where reading it whole held every caller for seconds.
TEST(LogFolderFault, AHugeLogInPlaceOfTheFollowedOneLeavesTheEngineAnswering) {
  World w;
  GameEnv env(w);
  const auto install = env.install();
  const auto log = install / "Logs/Hearthstone_2026_12_15_10_00_00/Power.log";
  std::filesystem::create_directories(log.parent_path());
  std::ofstream(log) << "D 10:00:00.000 x\n";
  ASSERT_TRUE(enable_power_log(env.log_config()));
  {
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    ASSERT_TRUE(w.shared->settings->store.update({{"hsPath", install.string()}}));
  }
  RunningEngine run(w, false);
  ASSERT_TRUE(wait_until([&] { return w.log_has("读取日志：" + log.string()); }, 5s));

  const auto huge = log.parent_path() / "huge.tmp";
  std::ofstream(huge).flush();
  std::filesystem::resize_file(huge, uint64_t{16} << 30);
  std::filesystem::rename(huge, log);
  // Jobs for 3 s from the swap on, each answered well within 2 s.
  std::chrono::milliseconds slowest{0};
  for (const auto end = MonoClock::now() + 3s; MonoClock::now() < end;) {
    const auto sent = MonoClock::now();
    EXPECT_TRUE(run_engine_job(*w.shared, [](Engine&) { return 1; }).ok());
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - sent));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(slowest, 2s) << "the engine held its callers while it read the log";
  EXPECT_TRUE(wait_until([&] { return count_log(w, "读取日志：" + log.string()) >= 2; }, 5s))
      << "the new file was never taken up";
  run.stop();
}

}  // namespace
}  // namespace cv
