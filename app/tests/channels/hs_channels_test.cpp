// Hearthstone and replay channels through the dispatcher, with the real
// engine thread, a Wine-style game folder in a temp dir and a real Power.log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "channels/dispatcher.h"
#include "engine/engine_fixture.h"
#include "engine/jobs.h"

namespace cv {
namespace {

// Sends each request through the dispatcher with a null app, as the page would but with no window
// behind it. The tests check the reply first and then what the call left behind: log lines, the
// game's log.config, or folders that must not exist. Settings and environment are put in place
// before the engine starts, because it works from them. The engine is declared after its World and
// so is destroyed before it.
Result<Json> call(test::World& w, const std::string& channel, Json args = Json::array()) {
  return dispatch_invoke(nullptr, w.shared, channel, args);
}

// An empty path means the recorded log is not there; the tests that use it skip on that before
// they build a World.
std::filesystem::path partial_log() { return test::engine_data("bg-partial-enus.Power.log"); }

TEST(ReplayChannels, StartRefusesBadRequestsBeforeTheEngine) {
  const auto log = partial_log();
  if (log.empty()) GTEST_SKIP() << "shared data bg-partial-enus.Power.log not found";
  test::World w;
  test::RunningEngine engine(w, false);
  const std::string file = log.string();
  struct Case {
    Json request;
    std::string error;
  };
  // An index that is negative, given as text or beyond the last game gets one and the same answer.
  // The first two speed cases name a readable file and index 0, so the speed is what they are
  // refused for.
  const Case cases[] = {
      {Json{{"file", file}, {"index", -1}}, "找不到这局"},
      {Json{{"file", file}, {"index", "0"}}, "找不到这局"},
      {Json{{"file", file}, {"index", 99}}, "找不到这局"},
      {Json{{"file", file}, {"index", 0}, {"speed", 0}}, kBadReplaySpeed},
      {Json{{"file", file}, {"index", 0}, {"speed", -2.5}}, kBadReplaySpeed},
      // The speed is checked before the file is read.
      {Json{{"file", "/nonexistent/Power.log"}, {"index", 0}, {"speed", -1}}, kBadReplaySpeed},
  };
  for (const Case& c : cases) {
    // Json::array always wraps the request as the first argument; plain braces around a single
    // JSON value may copy it instead of making an array.
    auto r = call(w, "replay:start", Json::array({c.request}));
    ASSERT_FALSE(r.ok()) << c.request.dump();
    EXPECT_EQ(r.error(), c.error) << c.request.dump();
  }
  // Unreadable files fail with the system's text.
  for (const Json& args : {Json::array(), Json::array({Json{{"file", "/nonexistent/Power.log"}, {"index", 0}}})}) {
    auto r = call(w, "replay:start", args);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    // With no request at all both the file and the index are missing, and the file's error has to
    // be the one reported: the log is read before the game is looked up.
    EXPECT_NE(r.error(), "找不到这局");
  }
}

TEST(ReplayChannels, ListStartSpeedAndStop) {
  const auto log = partial_log();
  if (log.empty()) GTEST_SKIP() << "shared data bg-partial-enus.Power.log not found";
  test::World w;
  test::RunningEngine engine(w, false);

  auto games = call(w, "replay:list", Json::array({log.string()}));
  ASSERT_TRUE(games.ok()) << games.error();
  ASSERT_TRUE(games->is_array());
  ASSERT_FALSE(games->empty());
  for (const Json& g : *games) {
    for (const char* k : {"index", "offset", "end", "type", "time", "sizeMB"}) EXPECT_TRUE(g.contains(k)) << k;
    // Offset and end bound the game inside the log file, and the end must lie beyond the start, so
    // no listed game is empty.
    EXPECT_LT(g["offset"].get<uint64_t>(), g["end"].get<uint64_t>());
  }
  // Taken from the entry itself, because replay:start looks a game up by this field and not by its
  // place in the list.
  const uint64_t index = games->back()["index"].get<uint64_t>();

  auto started = call(w, "replay:start", Json::array({Json{{"file", log.string()}, {"index", index}}}));
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(*started, Json(true));
  auto state = call(w, "game:current");
  ASSERT_TRUE(state.ok()) << state.error();

  // No speed means 8; a bad one is refused and leaves the replay running.
  auto speed = call(w, "replay:speed");
  ASSERT_TRUE(speed.ok()) << speed.error();
  EXPECT_TRUE(speed->is_null());
  EXPECT_TRUE(call(w, "replay:speed", Json::array({2.5})).ok());
  // Negative zero equals 0 and is not less than it, so a check for speeds below zero alone would
  // let it through.
  for (const Json& bad : {Json(0), Json(-8), Json(-0.0)}) {
    auto r = call(w, "replay:speed", Json::array({bad}));
    ASSERT_FALSE(r.ok()) << bad.dump();
    EXPECT_EQ(r.error(), kBadReplaySpeed);
  }
  auto stop = call(w, "replay:stop");
  ASSERT_TRUE(stop.ok()) << stop.error();
  EXPECT_TRUE(stop->is_null());
  // Stopping with nothing running still answers null.
  EXPECT_TRUE(call(w, "replay:stop").ok());

  // An empty file name and a missing one are both errors; neither answers with an empty list.
  EXPECT_FALSE(call(w, "replay:list", Json::array({""})).ok());
  EXPECT_FALSE(call(w, "replay:list").ok());
}

TEST(ReplayChannels, EngineGoneIsReported) {
  test::World w;
  w.rx.reset();  // no engine will ever read the channel
  // Called without arguments. For replay:speed that is a valid request, since a missing speed has
  // a default, so the absent engine is the only reason for it to fail.
  for (const char* ch : {"replay:stop", "replay:speed", "hs:status", "hs:logs", "hs:enable-log"}) {
    auto r = call(w, ch);
    ASSERT_FALSE(r.ok()) << ch;
    EXPECT_EQ(r.error(), kEngineGone) << ch;
  }
}

TEST(HsChannels, StatusLogsAndEnableLog) {
  test::World w;
  test::GameEnv env(w);
  // Picked on the page, so it is there before any drive scan ends.
  {
    // The mutex guards the settings store. The block drops it before the engine starts, so the
    // calls below can take it.
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    ASSERT_TRUE(w.shared->settings->store.update(Json{{"hsPath", env.install().string()}}).ok());
  }
  test::RunningEngine engine(w, false);

  auto logs = call(w, "hs:logs");
  ASSERT_TRUE(logs.ok()) << logs.error();
  // The install is known but holds no logs yet, which is an empty list and not an error.
  EXPECT_EQ(*logs, Json::array());

  auto status = call(w, "hs:status");
  ASSERT_TRUE(status.ok()) << status.error();
  for (const char* k : {"installDir", "latestLog", "logConfig"}) EXPECT_TRUE(status->contains(k)) << k;

  // The second round meets a log.config that already has the section, and has to succeed and log
  // its line again: hence the count of 2 below.
  for (int round = 0; round < 2; ++round) {
    auto r = call(w, "hs:enable-log");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->at("logConfig").at("ok"), Json(true)) << r->dump();
  }
  EXPECT_NE(slurp(env.log_config()).find("[Power]"), std::string::npos);
  size_t written = 0;
  for (const auto& l : w.shared->log->lines()) written += l.find("已写入炉石日志配置，重启炉石后生效") != std::string::npos;
  EXPECT_EQ(written, 2u);
  EXPECT_FALSE(w.log_has("写入炉石日志配置失败"));
}

TEST(HsChannels, EnableLogFailureIsLoggedAndShownInTheStatus) {
  test::World w;
  test::GameEnv env(w);
  // The game's settings folder cannot be made: a file stands where it goes.
  w.dir.write("blocker", "x");
  // Set after env is built, so this value is the one in force when the engine starts. A folder
  // cannot be made beneath a plain file, not even by root.
  test::ScopedEnv local("LOCALAPPDATA", (w.dir.path() / "blocker").string());
  test::RunningEngine engine(w, false);
  auto r = call(w, "hs:enable-log");
  // The call itself succeeds although the write failed; the failure shows in logConfig.ok and in
  // the log.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("logConfig").at("ok"), Json(false)) << r->dump();
  EXPECT_TRUE(w.log_has("写入炉石日志配置失败："));
  EXPECT_FALSE(w.log_has("已写入炉石日志配置"));
}

// The game in a Wine prefix of its own, picked on the page (hsPath): the
// switch writes that prefix's log.config, names it, and reads the state from
// the same file; ~/.wine stays untouched. With no install: an error, and
// nothing is made.
TEST(HsChannels, EnableLogWritesThePickedInstallsOwnPrefix) {
  namespace fs = std::filesystem;
  TempDir home;
  // USER gives the "me" in the expected path. The other variables are cleared so that folders from
  // the environment of whoever runs the test cannot stand in for the picked install's prefix.
  test::ScopedEnv h("HOME", home.path().string()), u("USER", "me"), l("LOCALAPPDATA", std::nullopt),
      p("WINEPREFIX", std::nullopt), d("ProgramData", std::nullopt), d2("PROGRAMDATA", std::nullopt);
  const auto prefix = home.path() / "Games" / "battlenet";
  const auto install = prefix / "drive_c" / "Program Files (x86)" / "Hearthstone";
  fs::create_directories(install);
  // The temporary stream closes at the end of the statement, so the two bytes are on disk before
  // the engine looks for the game.
  std::ofstream(install / "Hearthstone.exe") << "MZ";
  // Made only as far down as Local; the Blizzard/Hearthstone folders below it have to come from
  // the call.
  fs::create_directories(prefix / "drive_c/users/me/AppData/Local");
  const auto expected = prefix / "drive_c/users/me/AppData/Local/Blizzard/Hearthstone/log.config";
  {
    test::World w(Json{{"hsPath", install.string()}}.dump());
    test::RunningEngine engine(w, false);
    auto r = call(w, "hs:enable-log");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->at("installDir"), Json(install.string())) << r->dump();
    EXPECT_EQ(r->at("logConfig").at("file"), Json(expected.string())) << r->dump();
    EXPECT_EQ(r->at("logConfig").at("ok"), Json(true)) << r->dump();
    EXPECT_FALSE(r->contains("error")) << r->dump();
    EXPECT_NE(slurp(expected).find("[Power]"), std::string::npos);
    auto status = call(w, "hs:status");
    ASSERT_TRUE(status.ok()) << status.error();
    // Asked in a second call, so the state has to come from the file that was written and not just
    // from the reply to the switch.
    EXPECT_EQ(status->at("logConfig").at("file"), Json(expected.string()));
    EXPECT_EQ(status->at("logConfig").at("ok"), Json(true));
  }
  // By now the block has ended the engine, so no late write can follow this check.
  EXPECT_FALSE(fs::exists(home.path() / ".wine")) << "the default prefix was written";

  TempDir bare;
  // Laid over the HOME set above, while USER and the cleared variables stay as they are.
  // Destruction in reverse order puts the earlier values back.
  test::ScopedEnv bare_home("HOME", bare.path().string());
  test::World w;
  test::RunningEngine engine(w, false);
  auto r = call(w, "hs:enable-log");
  // Finding no install is no failed call either: the reply is still a status, with a null
  // installDir and the reason under error.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->at("installDir").is_null()) << r->dump();
  EXPECT_EQ(r->at("logConfig").at("ok"), Json(false)) << r->dump();
  ASSERT_TRUE(r->contains("error")) << r->dump();
  EXPECT_NE(r->at("error").get<std::string>().find("还没找到炉石"), std::string::npos) << r->dump();
  EXPECT_TRUE(w.log_has("写入炉石日志配置失败"));
  EXPECT_TRUE(fs::is_empty(bare.path())) << "a prefix was made with no game in it";
}

TEST(HsChannels, DialogsNeedAWindowShell) {
  test::World w;
  // Both channels open a native dialog, and the null app gives them no window for it. They have to
  // answer with an error text instead of using the pointer.
  for (const char* ch : {"hs:pick-dir", "replay:pick-file"}) {
    auto r = call(w, ch);
    ASSERT_FALSE(r.ok()) << ch;
    EXPECT_FALSE(r.error().empty());
  }
}

}  // namespace
}  // namespace cv
