// The channel table, lenient arguments, engine jobs from the arms (with the
// engine running, gone and stuck), the command entry and the channel helpers.
#include "channels/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "channels/channel_helpers.h"
#include "channels/command_entry.h"
#include "channels/settings_channels.h"
#include "engine/engine_fixture.h"
#include "shell/overlay_watcher.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

// Calls the channel table, the dispatcher, the command decoder and the channel helpers directly,
// with a null app, so nothing here needs a window. A World holds the shared state, the engine's
// message channel and the recorded events. Engine tests either start a RunningEngine to serve the
// jobs, drop the receiver so that there is no engine, or block the engine with a Run message.
// Replies are compared with exact texts where the page shows them, and side effects are read back
// from the World.
TEST(Dispatcher, TableHoldsTheTwentyNineChannelsOnce) {
  const std::set<std::string> want = {
      "settings:get", "settings:set", "status:get",   "tip:skipped",   "diag:get",         "log:get",       "log:export",
      "ask",          "open-settings", "game:current", "tts:synth",        "tts:voices",    "llm:test",
      "hs:status",    "hs:pick-dir",  "hs:enable-log", "hs:logs",         "replay:list",   "replay:pick-file",
      "replay:start", "replay:stop",  "replay:speed", "auth:login",       "auth:register", "auth:logout",
      "server:status", "server:test", "server:sync",  "server:retrust"};
  std::set<std::string> got;
  for (const ChannelEntry& e : channel_table()) {
    EXPECT_NE(e.arm, nullptr) << e.name;
    got.insert(std::string(e.name));
  }
  // The set above swallows duplicates, so this count is needed too: a table of 30 entries with one
  // name twice would still equal the wanted set.
  EXPECT_EQ(channel_table().size(), 29u);
  EXPECT_EQ(got, want);
}

TEST(Dispatcher, NamesAreMatchedWholeAndCaseSensitively) {
  test::World w;
  // The list varies case, adds a trailing space, cuts a name to its prefix and leaves it empty.
  // The last two are absent from the table, and cv_invoke is the command that carries a channel.
  for (const char* name : {"Settings:get", "settings:get ", "settings", "", "status:GET", "cv_invoke", "win:min"}) {
    SCOPED_TRACE(name);
    auto r = dispatch_invoke(nullptr, w.shared, name, Json::array());
    ASSERT_FALSE(r.ok());
    // The name comes back exactly as sent, trailing space included; for the empty name the text
    // ends at the space.
    EXPECT_EQ(r.error(), std::string("不允许的通道 ") + name);
  }
}

TEST(Dispatcher, ArgumentsAreReadLeniently) {
  const Json args = {"text", 5, nullptr, true, Json::object()};
  EXPECT_EQ(arg_value(args, 0), "text");
  EXPECT_EQ(arg_value(args, 1), 5);
  // An index past the end reads like an explicit null, so an arm cannot tell a missing argument
  // from a null one.
  EXPECT_EQ(arg_value(args, 9), nullptr);
  EXPECT_EQ(arg_value(Json("not an array"), 0), nullptr);
  EXPECT_EQ(arg_string(args, 0), "text");
  // Values that are not text are not converted: 5 and true give an empty string, never "5" or
  // "true".
  for (size_t i : {1u, 2u, 3u, 4u, 9u}) EXPECT_EQ(arg_string(args, i), "") << i;

  const Json obj = {{"file", "a.log"}, {"speed", 4}, {"vision", true}, {"index", "3"}};
  EXPECT_EQ(member_string(obj, "file"), "a.log");
  // The fallback covers a member of the wrong type as well as a missing one: speed is the number
  // 4, so the text reader answers "x".
  EXPECT_EQ(member_string(obj, "speed", "x"), "x");
  EXPECT_EQ(member_number(obj, "speed", 8), 4);
  // Digits inside a string do not count as a number, so "3" gives the fallback 8.
  EXPECT_EQ(member_number(obj, "index", 8), 8);
  EXPECT_EQ(member_number(Json(nullptr), "speed", 8), 8);
  EXPECT_TRUE(member_bool(obj, "vision", false));
  EXPECT_FALSE(member_bool(obj, "file", false));

  // Arms run with their defaults on an empty or ill-typed argument list.
  test::World w;
  for (const Json& a : {Json::array(), Json(nullptr), Json{42, "x"}}) {
    EXPECT_TRUE(dispatch_invoke(nullptr, w.shared, "open-settings", a).ok()) << a;
    auto view = dispatch_invoke(nullptr, w.shared, "settings:get", a);
    ASSERT_TRUE(view.ok());
    EXPECT_TRUE(view->contains("providers"));
    EXPECT_FALSE(view->at("providers").empty());
  }
}

TEST(Dispatcher, EngineChannelsAnswerFromTheRunningEngine) {
  test::World w;
  // Logged before the engine starts, so that it is the oldest line and log:get must return it at
  // position 0, whatever the engine logs afterwards.
  w.shared->log->log("第一行");
  test::RunningEngine engine(w, false);

  auto status = dispatch_invoke(nullptr, w.shared, "status:get", Json::array());
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->contains("title"));
  EXPECT_TRUE(status->at("live").is_boolean());

  auto game = dispatch_invoke(nullptr, w.shared, "game:current", Json::array());
  ASSERT_TRUE(game.ok()) << game.error();
  EXPECT_TRUE(game->contains("detection"));

  auto diag = dispatch_invoke(nullptr, w.shared, "diag:get", Json::array());
  ASSERT_TRUE(diag.ok()) << diag.error();
  std::set<std::string> keys;
  for (auto it = diag->begin(); it != diag->end(); ++it) keys.insert(it.key());
  // The key sets are compared whole, so a key added to the reply fails here just as a missing one
  // does.
  EXPECT_EQ(keys, (std::set<std::string>{"cards", "cpu", "hs", "llmIssue", "llmModel", "llmReady", "memMB", "neural",
                                         "neuralReason", "neuralStatus", "packs", "server", "state"}));
  EXPECT_EQ(diag->at("cards"), 0);
  EXPECT_EQ(diag->at("cpu"), 0) << "first sample";
  // Server mode with no own-server client to ask: the slot stays empty, and
  // nobody is logged in to use it.
  EXPECT_EQ(diag->at("llmModel"), "服务器（）");
  EXPECT_EQ(diag->at("llmReady"), false);
  EXPECT_EQ(diag->at("llmIssue"), "需要先登录");

  auto log = dispatch_invoke(nullptr, w.shared, "log:get", Json::array());
  ASSERT_TRUE(log.ok());
  ASSERT_FALSE(log->empty());
  // The "] " in the search text checks that the log puts a bracketed prefix before the message.
  EXPECT_NE(log->at(0).get<std::string>().find("] 第一行"), std::string::npos);
}

TEST(Dispatcher, GoneEngineAnswersAtOnce) {
  test::World w;
  w.rx.reset();  // the receiver is gone with the engine
  for (const char* ch : {"status:get", "game:current", "diag:get"}) {
    // The clock starts anew for each channel, so the limit holds for every single call and not for
    // the three together.
    const auto start = std::chrono::steady_clock::now();
    auto r = dispatch_invoke(nullptr, w.shared, ch, Json::array());
    ASSERT_FALSE(r.ok()) << ch;
    EXPECT_EQ(r.error(), "引擎已停止");
    // Not the stuck engine's whole wait; half of it is a margin no busy machine eats.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kEngineJobWait / 2);
  }
}

TEST(Dispatcher, StuckEngineAnswersNoResponseAfterTenSecondsOncePerCall) {
  test::World w;
  test::RunningEngine engine(w, false);
  // Declared after the engine, so it is destroyed first. If an assertion returns early, the broken
  // promise makes the shared state ready and frees the blocked turn before the engine is torn
  // down.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // One turn that holds the engine for longer than two calls wait (it is
  // released below), so a call that waited on a second job would take two
  // whole waits.
  w.shared->engine_tx.send(engine_msg::Run{[released](Engine&) { released.wait_for(30s); }});
  const auto start = std::chrono::steady_clock::now();
  // Both calls start together on threads of their own, so their waits overlap: about ten seconds
  // in all, where one after the other would take twenty.
  auto status = std::async(std::launch::async, [&] { return dispatch_invoke(nullptr, w.shared, "status:get", Json::array()); });
  auto diag = std::async(std::launch::async, [&] { return dispatch_invoke(nullptr, w.shared, "diag:get", Json::array()); });
  auto s = status.get();
  auto d = diag.get();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(s.error(), "引擎没响应");
  EXPECT_EQ(d.error(), "引擎没响应");
  EXPECT_GE(waited, 9900ms);
  // With a wait of ten seconds the bound is fifteen: above one wait, below the twenty that two
  // jobs in a row would need. The product is taken before the division, since 3 / 2 alone would be
  // 1.
  EXPECT_LT(waited, kEngineJobWait * 3 / 2) << "diag:get stops at its first job";
  // Once the turn ends the engine answers again; the dropped answers of the
  // queued jobs trouble nobody.
  release.set_value();
  auto again = dispatch_invoke(nullptr, w.shared, "status:get", Json::array());
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST(CommandEntry, PayloadNeedsAChannelTextAndAnArgsArray) {
  struct Case {
    Json payload;
    const char* error;  // nullptr: decodes
  };
  // Each refused object has a single fault, so the expected text shows which check caught it. A
  // missing member and one of the wrong type get different texts.
  const Case cases[] = {
      {{{"channel", "status:get"}, {"args", Json::array()}}, nullptr},
      {{{"args", Json::array()}}, "命令 cv_invoke 缺少参数 channel"},
      {{{"channel", 5}, {"args", Json::array()}}, "命令 cv_invoke 的参数 channel 应为字符串"},
      {{{"channel", "status:get"}}, "命令 cv_invoke 缺少参数 args"},
      {{{"channel", "status:get"}, {"args", Json::object()}}, "命令 cv_invoke 的参数 args 应为数组"},
      {Json("status:get"), "命令 cv_invoke 的参数应为对象"},
  };
  for (const Case& c : cases) {
    // The cases are const, so the decoder gets a copy. It is declared before the result and
    // outlives it, which matters because args is reached through a pointer.
    Json p = c.payload;
    auto r = decode_command("cv_invoke", p);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->channel, "status:get");
      EXPECT_TRUE(r->args->is_array());
    } else {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(CommandEntry, OverlayMouseStoresTheCardRectangleLeniently) {
  test::World w;
  // Copies the rectangle out under its mutex, so the comparisons run without the lock. No value
  // means that nothing has been stored yet.
  auto stored = [&]() -> std::optional<HitRect> {
    std::lock_guard<std::mutex> lock(w.shared->hit_rect.mu);
    if (!w.shared->hit_rect.value) return std::nullopt;
    return *w.shared->hit_rect.value;
  };
  struct Case {
    Json args;
    HitRect want;
  };
  // The outer braces make the argument array, the inner ones the object at index 0. A negative
  // height is kept as it is. In the last case x is text and reads as 0, while y beside it still
  // gives 4, and the absent width and height become 0.
  const Case cases[] = {
      {Json{{{"x", 10}, {"y", 12.5}, {"width", 356}, {"height", -3}}}, {10, 12.5, 356, -3}},
      {Json::array(), {0, 0, 0, 0}},
      {Json{nullptr}, {0, 0, 0, 0}},
      {Json{"card"}, {0, 0, 0, 0}},
      {Json{{{"x", "10"}, {"y", 4}}}, {0, 4, 0, 0}},
  };
  for (const Case& c : cases) {
    cv_send(nullptr, "overlay", "overlay:mouse", c.args, *w.shared);
    // Read straight after cv_send, so the rectangle must be stored before that call returns. The
    // empty argument list replaces the first case's numbers with zeros instead of keeping them.
    EXPECT_EQ(stored(), std::optional<HitRect>(c.want)) << c.args;
  }
  // Other channels, near misses included, leave it alone.
  for (const char* ch : {"WIN:MIN", "win:min ", "overlay", "overlay:Mouse"}) {
    cv_send(nullptr, "overlay", ch, Json{{{"x", 99}}}, *w.shared);
  }
  // The 4 left by the last case makes a change visible: storing x 99 would give {99, 0, 0, 0}, and
  // a reset would give all zeros.
  EXPECT_EQ(stored(), std::optional<HitRect>(HitRect{0, 4, 0, 0}));
}

TEST(ChannelHelpers, PickByIndexStampsAndLists) {
  std::vector<LogGame> games(3);
  for (uint64_t i = 0; i < 3; ++i) {
    games[i].index = i;
    games[i].offset = i * 100;
  }
  // The lookup goes by the index field and not by the position in the list. It leaves the list as
  // it was, since the same entry is found again below.
  EXPECT_EQ(take_by_index(games, 1)->offset, 100u);
  EXPECT_FALSE(take_by_index(games, 5).has_value());
  // Now the entries with offsets 100 and 200 both carry index 1, and the earlier one has to win.
  games[2].index = 1;
  EXPECT_EQ(take_by_index(games, 1)->offset, 100u) << "the first of two";
  EXPECT_EQ(match_not_found_error(), "找不到这局");
  EXPECT_EQ(no_game_exe_error(), Json("这个目录里没有 Hearthstone.exe"));

  {
    test::ScopedEnv tz("TZ", "UTC");
    // The C library takes up a changed TZ on tzset, so this has to come before the stamp is made.
    tzset();
    // 2027-03-02 09:05:03 UTC
    EXPECT_EQ(export_stamp_at(1803963903 + 4 * 3600), "2027-03-02-09-05-03");
    EXPECT_EQ(export_file_name("2027-03-02-09-05-03"), "corvenna-2027-03-02-09-05-03.log");
  }
  // Runs after the block, when the destructor of tz has put the old TZ back, so later tests do not
  // go on in UTC.
  tzset();

  EXPECT_EQ(log_folders_to_json({}), Json::array());
  // Size 12 and mtime 34 differ on purpose in the check: swapping the two fields would fail it.
  EXPECT_EQ(log_folders_to_json({LogFolder{"/g/Logs/a/Power.log", 12, 34}}),
            (Json{{{"mtime", 34}, {"path", "/g/Logs/a/Power.log"}, {"size", 12}}}));
  LogGame g;
  g.index = 2;
  g.offset = 10;
  g.end = 20;
  g.type = "GT_BATTLEGROUNDS";
  g.time = "21:05";
  // A JSON number holding NaN does not equal null, even though it prints as null. The expected
  // sizeMB below therefore holds only if the conversion puts in a real null.
  g.size_mb = std::nan("");
  const Json j = log_games_to_json({g});
  EXPECT_EQ(j, (Json{{{"end", 20}, {"index", 2}, {"offset", 10}, {"sizeMB", nullptr}, {"time", "21:05"},
                      {"type", "GT_BATTLEGROUNDS"}}}));
  // Without an install folder there is no list at all, which is a different answer from an empty
  // list.
  EXPECT_FALSE(find_log_folders(std::nullopt).has_value());

  // Three lines take two separators, with none after the last; an empty list gives an empty string
  // and no lone LF.
  EXPECT_EQ(join_log_lines({"a", "b", "c"}), "a\nb\nc");
  EXPECT_EQ(join_log_lines({}), "");
}

// The exported log's file, in a temp folder and in places that refuse it:
// each refusal named for what the user can do about it.
TEST(LogExport, WritesTheFileOrSaysWhyNot) {
  TempDir dir;
  const auto good = dir.path() / "log.txt";
  auto ok = write_exported_log(good, "a\nb");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["file"], good.string());
  EXPECT_EQ(slurp(good), "a\nb");

  // Only the text up to the opening bracket is compared, as the system's own message follows it.
  // None of these refusals depends on permission bits, which root would pass.
  const struct {
    std::filesystem::path path;
    const char* starts;
  } cases[] = {
      {dir.path() / "none" / "log.txt", "文件夹不存在（"},
      {"/proc/cv-export.log", "这个位置不能新建文件（"},  // the folder is there, it takes no files
      {dir.path(), "选中的是一个文件夹（"},
  };
  for (const auto& c : cases) {
    auto r = write_exported_log(c.path, "x");
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.starts)) << c.path << ": " << r.error();
  }
}

TEST(ChannelHelpers, SettingsReplyAnnouncesAViewAndPassesAnErrorTextAlone) {
  test::World w;
  // The error carries status 502, but only its text may get through: the status checked below is
  // 0.
  auto err = settings_reply(*w.shared, Result<Json>::err("服务器登录的回复不完整", 502));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), "服务器登录的回复不完整");
  EXPECT_EQ(err.status(), 0);
  // Checked before the successful reply, so the single event counted later can only come from that
  // one.
  EXPECT_TRUE(w.events->payloads("cv:settings").empty());
  auto ok = settings_reply(*w.shared, Json{{"muted", true}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), (Json{{"muted", true}}));
  ASSERT_EQ(w.events->payloads("cv:settings").size(), 1u);
  EXPECT_EQ(Json::parse(w.events->payloads("cv:settings")[0]), (Json{{"muted", true}}));
}

}  // namespace
}  // namespace cv
