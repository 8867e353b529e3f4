#include "adapters/hs_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "adapters/prompts.h"
#include "hearthstone/card_db.h"
#include "test_util.h"
#include "base/text.h"

namespace cv {
namespace {

constexpr const char* kStart = "GameState.DebugPrintPower() - CREATE_GAME";

// A tiny stored game: its start and one more line a second later.
std::string tiny_game() {
  return std::string("D 10:00:00.000 ") + kStart + "\n" +
         "D 10:00:00.500 GameState.DebugPrintGame() - GameType=GT_BATTLEGROUNDS\n"
         "D 10:00:01.000 GameState.DebugPrintPower() - TAG_CHANGE Entity=GameEntity tag=STEP value=BEGIN_MULLIGAN\n";
}

LogGame only_game(const std::filesystem::path& p) {
  auto games = scan_game_starts(p, kLogChunk);
  EXPECT_TRUE(games.ok());
  EXPECT_EQ(games->size(), 1u);
  return games->at(0);
}

template <class T>
int count(const std::vector<AdapterAction>& out) {
  int n = 0;
  for (const auto& a : out) n += std::holds_alternative<T>(a);
  return n;
}

std::vector<std::string> logs(const std::vector<AdapterAction>& out) {
  std::vector<std::string> v;
  for (const auto& a : out)
    if (const auto* l = std::get_if<action::Log>(&a)) v.push_back(l->text);
  return v;
}

std::vector<std::string> tip_texts(const std::vector<AdapterAction>& out) {
  std::vector<std::string> v;
  for (const auto& a : out)
    if (const auto* t = std::get_if<action::Tip>(&a)) v.push_back(t->tip.text);
  return v;
}

struct Env {
  RuntimeFlags flags;
  CardDb cards;
  std::optional<std::filesystem::path> install;
  HsContext ctx(bool log_enabled = true) const { return HsContext{flags, cards, install, log_enabled}; }
};

TEST(HsAdapter, SpeedText) {
  const std::pair<double, const char*> cases[] = {{8, "8"}, {1.5, "1.5"}, {0.25, "0.25"}, {-2, "-2"}, {16, "16"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(speed_text(v), want) << v;
}

TEST(HsAdapter, LiveReadsAreThrottled) {
  TempDir dir;
  const auto log = dir.write("Logs/Power.log", "D 09:59:59.000 x\n");
  Env env;
  env.install = dir.path();
  HsAdapter a(std::nullopt);
  std::vector<AdapterAction> out;
  a.set_source(log_source::Live{}, AdapterMode::Live, out);
  ASSERT_EQ(count<action::ResetTips>(out), 1);
  a.poll({1000, 0}, env.ctx(), out);  // opens the file at its end
  EXPECT_EQ(logs(out), std::vector<std::string>{"读取日志：" + log.string()});
  std::ofstream(log, std::ios::app) << "D 10:00:00.000 " << kStart << "\n";
  a.poll({1299, 0}, env.ctx(), out);
  EXPECT_EQ(a.parser().log_ms(), 0);
  a.poll({1300, 0}, env.ctx(), out);
  EXPECT_EQ(a.parser().log_ms(), 36'000'000);
  EXPECT_EQ(a.mode(), AdapterMode::Live);
}

// A running game longer than several of the follower's reads, found at the
// start: it is caught up over polls that each read at most one bound (the
// engine answers between them), told once, then followed to its end, which
// also comes in several reads.
TEST(HsAdapter, AGameLongerThanOneReadIsFollowedToItsEndOverSeveralPolls) {
  auto filler = [](size_t bytes) {
    std::string s;
    for (int i = 0; s.size() < bytes; ++i)
      s += "D 10:00:02.000 GameState.DebugPrintOptions() - id=" + std::to_string(i) + std::string(60, '.') + "\n";
    return s;
  };
  TempDir dir;
  const auto log = dir.write("Logs/Power.log", std::string("D 10:00:00.000 ") + kStart + "\n" +
                                                   "D 10:00:00.000 GameState.DebugPrintPower() - GameEntity EntityID=1\n" +
                                                   filler(kFollowTurnBytes * 5 / 2));
  Env env;
  env.install = dir.path();
  HsAdapter a(std::nullopt);
  std::vector<AdapterAction> out;
  a.set_source(log_source::Live{}, AdapterMode::Live, out);
  int64_t now = 1000;
  // Polls as the engine makes them, 50 ms apart, each within the bound; the
  // one that opens the file also looks back for the game's start.
  bool opened = false;
  auto poll_until = [&](auto done) {
    int polls = 0;
    for (; polls < 40 && !done(); ++polls, now += 50) {
      const uint64_t bound = kFollowTurnBytes + 64 * 1024 + (opened ? 0 : kResumeSearchBytes + kMaxLogLine);
      const uint64_t before = bytes_read_so_far();
      a.poll({now, 0}, env.ctx(), out);
      EXPECT_LE(bytes_read_so_far() - before, bound) << "poll " << polls;
      opened = true;
    }
    return polls;
  };
  auto told = [&](const std::string& prefix) {
    int n = 0;
    for (const auto& l : logs(out)) n += l.starts_with(prefix);
    return n;
  };
  EXPECT_EQ(poll_until([&] { return told("补读完成") > 0; }), 3);
  EXPECT_EQ(told("补读完成"), 1);
  ASSERT_TRUE(a.parser().game());
  EXPECT_FALSE(a.parser().game()->complete);

  std::ofstream(log, std::ios::app) << filler(kFollowTurnBytes * 3 / 2)
                                    << "D 10:30:00.000 GameState.DebugPrintPower() - TAG_CHANGE Entity=GameEntity "
                                       "tag=STATE value=COMPLETE\n";
  now += HsAdapter::kLiveReadMs;
  EXPECT_EQ(poll_until([&] { return a.parser().game()->complete; }), 2);
  EXPECT_EQ(a.parser().log_ms(), 37'800'000);
  EXPECT_EQ(told("补读完成"), 1);
}

TEST(HsAdapter, AVanishedLogIsToldOnceUntilItIsReadAgain) {
  TempDir dir;
  const auto log = dir.write("Logs/Power.log", "D 09:59:59.000 x\n");
  Env env;
  env.install = dir.path();
  HsAdapter a(std::nullopt);
  std::vector<AdapterAction> out;
  a.set_source(log_source::Live{}, AdapterMode::Live, out);
  int64_t now = 1000;
  a.poll({now, 0}, env.ctx(), out);
  std::filesystem::remove(log);
  // Ten seconds of polls with the file away: one line, not one a poll.
  out.clear();
  for (int i = 0; i < 34; ++i) a.poll({now += 300, 0}, env.ctx(), out);
  std::vector<std::string> errors;
  for (const auto& l : logs(out))
    if (l.starts_with("日志读取出错：")) errors.push_back(l);
  EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(logs(out));

  // Read again, then gone again: told again.
  dir.write("Logs/Power.log", "D 10:00:00.000 y\n");
  for (int i = 0; i < 12; ++i) a.poll({now += 300, 0}, env.ctx(), out);
  std::filesystem::remove(log);
  out.clear();
  for (int i = 0; i < 3; ++i) a.poll({now += 300, 0}, env.ctx(), out);
  EXPECT_EQ(logs(out).size(), 1u) << ::testing::PrintToString(logs(out));
}

TEST(HsAdapter, StatusRows) {
  Env env;
  HsAdapter a(std::nullopt);
  std::vector<AdapterAction> out;
  a.set_source(log_source::Live{}, AdapterMode::Live, out);
  a.poll({0, 0}, env.ctx(false), out);  // no install: that row wins over logging off
  EXPECT_EQ(a.status_line(false),
            StatusLine::make("等待炉石", "通用", "没找到炉石，可在设置里指定目录；Alt+Q 截图提问", false));

  TempDir dir;
  env.install = dir.path();
  HsAdapter b(std::nullopt);
  b.set_source(log_source::Live{}, AdapterMode::Live, out);
  b.poll({0, 0}, env.ctx(false), out);
  EXPECT_EQ(b.status_line(false), (StatusLine{"需要开启日志", "设置", "在设置里点「一键开启」，然后重启炉石", false, true}));
  EXPECT_EQ(b.status_line(true), StatusLine::make("等待炉石", "通用", "启动炉石后自动连接；Alt+Q 截图提问", false));
  const Json ui = b.ui_state(true);
  EXPECT_EQ(ui.dump(), R"({"detail":"启动炉石后自动连接；Alt+Q 截图提问","live":false,"mode":"live","status":"等待炉石"})");

  // The client runs and has made its folder, still without a log: it is
  // not the game that is awaited, only its log.
  std::filesystem::create_directories(dir.path() / "Logs/Hearthstone_2026_12_16_10_00_00");
  HsContext running = env.ctx();
  running.client = HsClient{true, std::nullopt};
  b.poll({400, 0}, running, out);
  EXPECT_EQ(b.status_line(true), StatusLine::make("炉石传说", "待命", "炉石已启动，等待它的日志；Alt+Q 截图提问", false));
  b.poll({800, 0}, env.ctx(), out);  // quit again
  EXPECT_EQ(b.status_line(true), StatusLine::make("等待炉石", "通用", "启动炉石后自动连接；Alt+Q 截图提问", false));
}

// A client that quits in round 2 leaves its log without an end. When a
// client starts after the log's last write, that game is over: not caught
// up on by a new adapter, and not kept as live by one that held it.
TEST(HsAdapter, AGameLeftByAClientThatQuitIsNotShownAsLive) {
  CV_REQUIRE_SHARED_DATA(src, "bg-partial-enus.Power.log");
  const std::string game = slurp(src);
  const size_t half = game.rfind('\n', game.size() / 2) + 1;
  const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const auto quit_long_ago = [](const std::filesystem::path& p) {
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  };
  const StatusLine idle = StatusLine::make("炉石传说", "待命", "进入酒馆战棋自动开始", false);

  {
    SCOPED_TRACE("a new adapter while the client starts again");
    TempDir dir;
    const auto log = dir.write("Logs/Hearthstone_2026_12_16_10_00_00/Power.log", game);
    quit_long_ago(log);
    Env env;
    env.install = dir.path();
    HsAdapter a(std::nullopt);
    std::vector<AdapterAction> out;
    a.set_source(log_source::Live{}, AdapterMode::Live, out);
    HsContext ctx = env.ctx();
    ctx.client = HsClient{true, wall - 5'000};
    for (int64_t t = 0; t <= 900; t += 300) a.poll({wall + t, 0}, ctx, out);
    EXPECT_EQ(a.status_line(true), idle);
    EXPECT_FALSE(a.parser().game());
    for (const auto& l : logs(out)) EXPECT_FALSE(l.starts_with("补读完成")) << l;
    EXPECT_EQ(a.ask_prompt("怎么打").user, build_hs_ask_prompt("怎么打", nullptr, "炉石传说", nullptr).user);
  }
  {
    SCOPED_TRACE("the adapter that followed the game when the client quit");
    TempDir dir;
    const auto log = dir.write("Logs/Hearthstone_2026_12_16_10_00_00/Power.log", game.substr(0, half));
    Env env;
    env.install = dir.path();
    HsAdapter a(std::nullopt);
    std::vector<AdapterAction> out;
    a.set_source(log_source::Live{}, AdapterMode::Live, out);
    HsContext ctx = env.ctx();
    ctx.client = HsClient{true, wall - 600'000};
    int64_t now = wall;
    a.poll({now, 0}, ctx, out);
    std::ofstream(log, std::ios::app | std::ios::binary) << game.substr(half);
    a.poll({now += 300, 0}, ctx, out);
    const StatusLine live = a.status_line(true);
    ASSERT_EQ(live.title, "酒馆战棋");
    ASSERT_TRUE(live.live);

    // The client quit; a new one starts before its folder is there.
    quit_long_ago(log);
    out.clear();
    ctx.client = HsClient{true, wall + 1'000};
    a.poll({now += 300, 0}, ctx, out);
    a.poll({now += 300, 0}, ctx, out);
    EXPECT_EQ(a.status_line(true), idle);
    EXPECT_EQ(count<action::ResetTips>(out), 1);
    EXPECT_TRUE(tip_texts(out).empty());
    // The run log says why the game ended, before the log is read afresh.
    ASSERT_FALSE(logs(out).empty());
    EXPECT_EQ(logs(out)[0], "炉石重新启动了，上一局已结束");
    // Whatever the client writes next is a game of its own, read live.
    std::ofstream(log, std::ios::app | std::ios::binary)
        << "\nD 16:00:00.000 " << kStart << "\nD 16:00:00.100 GameState.DebugPrintGame() - GameType=GT_BATTLEGROUNDS\n";
    a.poll({now += 300, 0}, ctx, out);
    ASSERT_TRUE(a.parser().game());
    EXPECT_FALSE(a.catching_up());
  }
}

// A client left on overnight with a game unfinished: the next day that
// game is over, whether the log is opened then or was followed all night.
// The game's log in a Logs folder of its own, followed live by a new
// adapter while the client has run since yesterday.
struct SilentGame {
  SilentGame(const std::string& game, int64_t wall) {
    log = dir.write("Logs/Hearthstone_2026_12_16_10_00_00/Power.log", game);
    env.install = dir.path();
    a.set_source(log_source::Live{}, AdapterMode::Live, out);
    ctx.client = HsClient{true, wall - 20 * 3'600'000};
  }
  TempDir dir;
  std::filesystem::path log;
  Env env;
  HsAdapter a{std::nullopt};
  std::vector<AdapterAction> out;
  HsContext ctx = env.ctx();
};

TEST(HsAdapter, AGameSilentForHoursIsOverWhateverTheClientsStart) {
  CV_REQUIRE_SHARED_DATA(src, "bg-partial-enus.Power.log");
  const std::string game = slurp(src);
  const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const StatusLine idle = StatusLine::make("炉石传说", "待命", "进入酒馆战棋自动开始", false);
  {
    SCOPED_TRACE("opened the next morning");
    SilentGame g(game, wall);
    std::filesystem::last_write_time(g.log, std::filesystem::file_time_type::clock::now() - std::chrono::hours(10));
    for (int64_t t = 0; t <= 900; t += 300) g.a.poll({wall + t, 0}, g.ctx, g.out);
    EXPECT_EQ(g.a.status_line(true), idle);
    EXPECT_FALSE(g.a.parser().game());
  }
  {
    SCOPED_TRACE("followed all night");
    SilentGame g(game, wall);
    g.a.poll({wall, 0}, g.ctx, g.out);
    g.a.poll({wall + 300, 0}, g.ctx, g.out);
    ASSERT_EQ(g.a.status_line(true).title, "酒馆战棋");
    // Still live a little under two hours on; over just past them.
    const int64_t hours = 2 * 3'600'000;
    g.a.poll({wall + hours - 1'000, 0}, g.ctx, g.out);
    EXPECT_EQ(g.a.status_line(true).title, "酒馆战棋");
    g.out.clear();
    for (int64_t t = 1'000; t <= 2'000; t += 500) g.a.poll({wall + hours + t, 0}, g.ctx, g.out);
    EXPECT_EQ(g.a.status_line(true), idle);
    EXPECT_FALSE(g.a.parser().game());
    EXPECT_EQ(count<action::ResetTips>(g.out), 1);
  }
}

TEST(HsAdapter, ReplayEndsAfterTheTailAndHandsBackToLive) {
  TempDir dir;
  const auto p = dir.write("Power.log", tiny_game());
  Env env;
  HsAdapter a(std::nullopt);
  std::vector<AdapterAction> out;
  ASSERT_TRUE(a.start_replay(p, only_game(p), 1, 0, out).ok());
  EXPECT_EQ(count<action::ResetTips>(out), 1);
  EXPECT_EQ(tip_texts(out), std::vector<std::string>{"开始回放酒馆战棋的对局，1 倍速。"});
  EXPECT_EQ(a.status_line(true).badge, "1×");
  EXPECT_EQ(a.log_time({0, 0}), 36'000'000);
  out.clear();
  a.poll({10, 0}, env.ctx(), out);
  EXPECT_EQ(a.status_line(true).text, "回放中 25%");
  // The final line feed leaves an empty fourth line with the time before it.
  // The last line is at 36,001,000: the replay ends once the clock is past it by more than 50 s.
  a.poll({51'000, 0}, env.ctx(), out);
  EXPECT_TRUE(tip_texts(out).empty());
  a.poll({51'001, 0}, env.ctx(), out);
  EXPECT_EQ(tip_texts(out), std::vector<std::string>{"回放结束，已切回实时监听。"});
  a.poll({52'500, 0}, env.ctx(), out);
  EXPECT_EQ(count<action::ReplayEnded>(out), 0);
  out.clear();
  a.poll({52'501, 0}, env.ctx(), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<action::ResetTips>(out[0]));
  EXPECT_TRUE(std::holds_alternative<action::ReplayEnded>(out[1]));
  EXPECT_EQ(a.mode(), AdapterMode::Live);
  EXPECT_EQ(a.replay(), nullptr);
}

TEST(HsAdapter, UnreadableReplayChangesNothing) {
  HsAdapter a(std::nullopt);
  std::vector<AdapterAction> out;
  LogGame g;
  g.end = 100;
  EXPECT_FALSE(a.start_replay("/nonexistent/Power.log", g, 8, 0, out).ok());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(a.mode(), AdapterMode::Idle);
}

TEST(HsAdapter, LogTimeRollsOverAtMidnight) {
  TempDir dir;
  const auto log = dir.write("Logs/Power.log", "");
  Env env;
  env.install = dir.path();
  HsAdapter a(std::nullopt);
  std::vector<AdapterAction> out;
  a.set_source(log_source::Live{}, AdapterMode::Live, out);
  EXPECT_EQ(a.log_time({777, 5}), 777);  // no log time yet: the wall clock
  a.poll({0, 0}, env.ctx(), out);
  std::ofstream(log, std::ios::app) << "D 23:59:00.000 " << kStart << "\n";
  a.poll({1000, 0}, env.ctx(), out);
  ASSERT_EQ(a.parser().log_ms(), 86'340'000);
  const int64_t offset = a.parser().clock().day_offset_ms;
  EXPECT_EQ(a.log_time({0, 60'000}), offset + 60'000 + 86'400'000);
  EXPECT_EQ(a.log_time({0, 86'350'000}), offset + 86'350'000);
}

std::string power_at(std::string_view t, std::string_view body) {
  return "D " + std::string(t) + " GameState.DebugPrintPower() - " + std::string(body) + "\n";
}

// A Battlegrounds game's start, the log's clock at 10:00:00.000.
std::string bg_start_log() {
  return power_at("10:00:00.0000000", "CREATE_GAME") + power_at("10:00:00.0000000", "    GameEntity EntityID=1") +
         power_at("10:00:00.0000000", "    Player EntityID=2 PlayerID=5 GameAccountId=[hi=144 lo=79]") +
         "D 10:00:00.0000000 GameState.DebugPrintGame() - GameType=GT_BATTLEGROUNDS\n";
}

// Its two hero offers, by card id only, at the same time as the start.
std::string hero_offers_log() {
  std::string s;
  for (const char* hero : {"11 CardID=H1", "12 CardID=H2"}) {
    s += power_at("10:00:00.0000000", std::string("    FULL_ENTITY - Creating ID=") + hero);
    s += power_at("10:00:00.0000000", "        tag=CONTROLLER value=5") +
         power_at("10:00:00.0000000", "        tag=CARDTYPE value=HERO") +
         power_at("10:00:00.0000000", "        tag=ZONE value=HAND");
  }
  return s;
}

// The game up to its offers; `names` are choice lines that follow a moment later.
std::string hero_offer_log(const std::string& names) { return bg_start_log() + hero_offers_log() + names; }

// The choice lines that name the offers move no clock, and often nothing
// follows them until the player picks: the tip and the model question must
// not wait for a next line, only for the one second, with the names there are.
TEST(HsAdapter, HeroTipEndsItsWaitForNamesOnTimeWithoutAFurtherLine) {
  const std::string choice =
      "D 10:00:00.3000000 GameState.DebugPrintEntityChoices() -   Entities[0]=[entityName=Alpha id=11 zone=HAND "
      "zonePos=1 cardId=H1 player=5]\n";
  struct Case {
    const char* name;
    std::string names;
    const char* tip;
  };
  const Case cases[] = {
      // A card id is no name to say.
      {"no hero named", "", "有 2 个英雄可选。"},
      {"one hero named", choice, "可选英雄：Alpha，还有 1 个。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto log = dir.write("Logs/Power.log", "D 09:59:59.0000000 x\n");
    Env env;
    env.install = dir.path();
    env.flags.llm_ready = true;
    HsAdapter a(std::nullopt);
    std::vector<AdapterAction> out;
    a.set_source(log_source::Live{}, AdapterMode::Live, out);
    // Our clock's time of day says nothing of the log's: the wait must hold anyway.
    int64_t now = 1'000;
    a.poll({now, 5}, env.ctx(), out);
    std::ofstream(log, std::ios::app) << hero_offer_log(c.names);
    out.clear();
    a.poll({now += 300, 5}, env.ctx(), out);  // the read: offers seen at 1300
    ASSERT_EQ(a.parser().log_ms(), 36'000'000);
    std::optional<int64_t> tip_at;
    // The engine's tick, every 50 ms, with no further line.
    for (; now <= 1'300 + 3'000 && !tip_at; now += 50) {
      out.clear();
      a.poll({now, 5}, env.ctx(), out);
      if (!tip_texts(out).empty()) {
        tip_at = now;
        EXPECT_EQ(tip_texts(out), std::vector<std::string>{c.tip});
        EXPECT_EQ(count<action::Llm>(out), 1);
      }
    }
    ASSERT_TRUE(tip_at) << "no hero tip within 3 s";
    EXPECT_EQ(*tip_at, 1'300 + 1'000);
  }

  // In a replay the replay's own clock ends the wait.
  TempDir dir;
  const auto p = dir.write("Power.log", hero_offer_log(""));
  Env env;
  HsAdapter a(std::nullopt);
  std::vector<AdapterAction> out;
  ASSERT_TRUE(a.start_replay(p, only_game(p), 1, 0, out).ok());
  std::optional<int64_t> tip_at;
  for (int64_t now = 0; now <= 3'000 && !tip_at; now += 50) {
    out.clear();
    a.poll({now, 0}, env.ctx(), out);
    for (const auto& t : tip_texts(out))
      if (t == "有 2 个英雄可选。") tip_at = now;
  }
  EXPECT_EQ(tip_at, 1'000);
}

// The offers often share the time of lines read well before them: the wait
// for their names counts from when the offers came, so the line that ends it
// (the names, or one a second past the offers in the log's time) brings the
// tip, and no poll ends it before that line.
TEST(HsAdapter, HeroTipGoesOutWithTheLineThatEndsItsWait) {
  const std::string names =
      "D 10:00:00.0070000 GameState.DebugPrintEntityChoices() -   Entities[0]=[entityName=Alpha id=11 zone=HAND "
      "zonePos=1 cardId=H1 player=5]\n"
      "D 10:00:00.0070000 GameState.DebugPrintEntityChoices() -   Entities[1]=[entityName=Beta id=12 zone=HAND "
      "zonePos=2 cardId=H2 player=5]\n";
  const std::string second_on = power_at("10:00:01.0000000", "TAG_CHANGE Entity=GameEntity tag=STEP value=BEGIN_MULLIGAN");
  const std::string same_time = power_at("10:00:00.0000000", "TAG_CHANGE Entity=GameEntity tag=NUM_TURNS_LEFT value=1");
  struct Case {
    const char* name;
    int64_t lines_between;  // same-time lines read one a read between the start and the offers
    int64_t offers_at;      // when the offers are read
    std::string ending;     // the line that ends the wait
    int64_t ending_at;      // and when it is read
    const char* tip;
  };
  const Case cases[] = {
      {"names 600 ms after the offers", 0, 1'900, names, 2'500, "可选英雄：Alpha、Beta。"},
      {"a line a second past the offers", 0, 1'900, second_on, 2'500, "有 2 个英雄可选。"},
      {"names after 900 ms of nothing", 0, 1'900, names, 2'800, "可选英雄：Alpha、Beta。"},
      // One line a read for 1.5 s after the clock last moved.
      {"offers after more lines of the same time", 4, 2'800, names, 3'100, "可选英雄：Alpha、Beta。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto log = dir.write("Logs/Power.log", "D 09:59:59.0000000 x\n");
    Env env;
    env.install = dir.path();
    env.flags.llm_ready = true;
    HsAdapter a(std::nullopt);
    std::vector<AdapterAction> out;
    a.set_source(log_source::Live{}, AdapterMode::Live, out);
    a.poll({1'000, 5}, env.ctx(), out);
    std::ofstream(log, std::ios::app) << bg_start_log();
    std::map<int64_t, std::string> writes{{c.offers_at, hero_offers_log()}, {c.ending_at, c.ending}};
    for (int64_t i = 1; i <= c.lines_between; ++i) writes[1'300 + i * 300] = same_time;
    std::optional<int64_t> tip_at;
    // The engine's tick, every 50 ms; the clock moves at the read at 1300.
    for (int64_t now = 1'300; now <= 5'000 && !tip_at; now += 50) {
      // Written just before the read that takes it in.
      if (auto w = writes.find(now + 50); w != writes.end()) std::ofstream(log, std::ios::app) << w->second;
      out.clear();
      a.poll({now, 5}, env.ctx(), out);
      if (now == 1'300) ASSERT_EQ(a.parser().log_ms(), 36'000'000);
      if (!tip_texts(out).empty()) {
        tip_at = now;
        EXPECT_EQ(tip_texts(out), std::vector<std::string>{c.tip});
        EXPECT_EQ(count<action::Llm>(out), 1);
      }
    }
    EXPECT_EQ(tip_at, c.ending_at);
  }
}

TEST(HsAdapter, RoutingAdvisorOutputs) {
  HsAdapter a(std::nullopt);
  RuntimeFlags flags;
  flags.llm_ready = true;
  auto keyed = [](const char* key) {
    Tip t;
    t.key = key;
    t.text = key;
    return AdvisorOutput(advisor_out::Tip{t});
  };
  Tip fallback;
  fallback.text = "备用";
  BgAsk plan_without_snapshot;
  plan_without_snapshot.kind = BgAskKind::Plan;
  plan_without_snapshot.fallback = fallback;
  BgAsk hero;
  hero.kind = BgAskKind::Hero;
  hero.fallback = fallback;

  std::vector<AdvisorOutput> outputs = {keyed("comp:x"), keyed("comp"), advisor_out::Ask{plan_without_snapshot},
                                        advisor_out::Ask{hero}, advisor_out::NewGame{}};
  std::vector<AdapterAction> out;
  a.route_advisor_output(outputs, flags, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<action::Tip>(out[0]).tip.text, "comp");
  const auto& llm = std::get<action::Llm>(out[1]).ask;
  EXPECT_EQ(llm.purpose, "bg-hero");
  EXPECT_EQ(llm.game, "hearthstone");
  EXPECT_EQ(llm.timeout_ms, 25'000u);
  EXPECT_FALSE(llm.capture);
  const auto& ctx = std::get<LlmTaskBattlegrounds>(llm.task).ctx;
  EXPECT_EQ(ctx.kind, BgAskKind::Hero);
  EXPECT_FALSE(ctx.game_number);
  EXPECT_EQ(ctx.fallback->text, "备用");
  EXPECT_TRUE(std::holds_alternative<action::ResetTips>(out[2]));

  // Switches off: the fallbacks speak instead, and comp tips are kept.
  flags.combatPlan = false;
  flags.heroPick = false;
  BgAsk plan_with_snapshot = plan_without_snapshot;
  plan_with_snapshot.snapshot = BgSnapshot{};
  outputs = {keyed("comp:y"), advisor_out::Ask{plan_with_snapshot}, advisor_out::Ask{hero}};
  out.clear();
  a.route_advisor_output(outputs, flags, out);
  EXPECT_EQ(tip_texts(out), (std::vector<std::string>{"comp:y", "备用", "备用"}));
}

TEST(HsAdapter, ModelAnswers) {
  HsAdapter a(std::nullopt);
  RuntimeFlags flags;
  std::vector<AdapterAction> out;
  LlmReply reply;
  reply.speech = "选二号。";
  reply.ms = 1234;

  a.on_ai_answer(std::nullopt, reply, flags, out);
  EXPECT_TRUE(out.empty());

  BgAskContext hero;
  a.on_ai_answer(hero, reply, flags, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(logs(out), std::vector<std::string>{"大模型 选英雄建议 1234ms"});
  const Tip& t = std::get<action::Tip>(out[1]).tip;
  EXPECT_EQ(t.key, "ai:hero");
  EXPECT_EQ(t.source, "ai");
  EXPECT_EQ(t.p, TipPriority::P1);
  EXPECT_FALSE(t.speak);

  // An answer for another game is dropped after its log line.
  out.clear();
  BgAskContext other = hero;
  other.game_number = 3;
  a.on_ai_answer(other, reply, flags, out);
  EXPECT_EQ(out.size(), 1u);

  out.clear();
  BgAskContext review;
  review.kind = BgAskKind::Review;
  Tip fb;
  fb.text = "这局打完了。";
  fb.p = TipPriority::P3;
  review.fallback = fb;
  a.on_ai_answer(review, reply, flags, out);
  EXPECT_EQ(tip_texts(out), std::vector<std::string>{"这局打完了。选二号。"});
  EXPECT_EQ(std::get<action::Tip>(out.back()).tip.source, "ai");

  out.clear();
  const std::string err(200, 'e');
  a.on_ai_answer(hero, Result<LlmReply>::err(err), flags, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(logs(out), std::vector<std::string>{"大模型 选英雄建议 失败：" + err});
  const Tip& e = std::get<action::Tip>(out[1]).tip;
  EXPECT_EQ(char_count(e.text), 80u);
  EXPECT_TRUE(starts_with(e.text, "AI 建议没拿到：eee"));
  EXPECT_EQ(e.speak, false);
  out.clear();
  a.on_ai_answer(review, Result<LlmReply>::err("x"), flags, out);
  EXPECT_EQ(tip_texts(out), std::vector<std::string>{"这局打完了。"});
}

// Without a login every request of a game fails the same way: one log line
// and one history row, told again once the failure changes or one works.
TEST(HsAdapter, TheSameModelFailureIsToldOnceUntilItChangesOrARequestWorks) {
  HsAdapter a(std::nullopt);
  RuntimeFlags flags;
  BgAskContext hero;
  BgAskContext plan;
  plan.kind = BgAskKind::Plan;
  BgAskContext review;
  review.kind = BgAskKind::Review;
  Tip fb;
  fb.text = "这局打完了。";
  fb.p = TipPriority::P3;
  review.fallback = fb;
  LlmReply ok;
  ok.speech = "升本。";
  ok.ms = 900;
  const auto err = [](const char* e) { return Result<LlmReply>::err(e); };

  struct Step {
    const BgAskContext* ctx;
    Result<LlmReply> reply;
    std::vector<std::string> logs;
    std::vector<std::string> tips;
  };
  const std::vector<Step> steps = {
      {&hero, err("请先登录账号"), {"大模型 选英雄建议 失败：请先登录账号"}, {"AI 建议没拿到：请先登录账号"}},
      {&plan, err("请先登录账号"), {}, {}},
      {&plan, err("请先登录账号"), {}, {}},
      // The fallback review is still said; only the failure is not told again.
      {&review, err("请先登录账号"), {}, {"这局打完了。"}},
      {&plan, err("服务器 30 秒没响应"), {"大模型 回合规划 失败：服务器 30 秒没响应"}, {"AI 建议没拿到：服务器 30 秒没响应"}},
      {&plan, Result<LlmReply>(ok), {"大模型 回合规划 900ms"}, {"升本。"}},
      {&review, err("服务器 30 秒没响应"), {"大模型 复盘 失败：服务器 30 秒没响应"}, {"这局打完了。"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    std::vector<AdapterAction> out;
    a.on_ai_answer(*steps[i].ctx, steps[i].reply, flags, out);
    EXPECT_EQ(logs(out), steps[i].logs) << "step " << i;
    EXPECT_EQ(tip_texts(out), steps[i].tips) << "step " << i;
  }
}

}  // namespace
}  // namespace cv
