#include "detect/detect.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <ios>
#include <map>

#include "test_util.h"

namespace cv {
namespace {

// A desktop scripted pass by pass.
struct ScriptedDesktop : DesktopProbe {
  std::deque<std::optional<std::vector<ProcessEntry>>> snapshots;
  std::optional<WindowSnapshot> window;
  std::map<uint32_t, std::string> paths;
  int snapshot_calls = 0;

  std::optional<std::vector<ProcessEntry>> process_snapshot() override {
    ++snapshot_calls;
    if (snapshots.empty()) return std::vector<ProcessEntry>{};
    auto s = snapshots.front();
    if (snapshots.size() > 1) snapshots.pop_front();
    return s;
  }
  std::optional<WindowSnapshot> foreground_window() override { return window; }
  std::string process_image_path(uint32_t pid) override {
    auto it = paths.find(pid);
    return it == paths.end() ? std::string() : it->second;
  }
};

struct Recorder {
  std::vector<DetectMsg> msgs;
  bool engine_alive = true;
  DetectSend send() {
    return [this](DetectMsg m) {
      if (!engine_alive) return false;
      msgs.push_back(std::move(m));
      return true;
    };
  }
  size_t foregrounds() const {
    size_t n = 0;
    for (auto& m : msgs) n += std::holds_alternative<detect_msg::Foreground>(m);
    return n;
  }
};

WindowSnapshot game_window() {
  WindowSnapshot w;
  w.hwnd = 42;
  w.pid = 7;
  w.title = "Foo";
  w.class_name = "FooClass";
  w.window_rect = ScreenRect{0, 0, 800, 600};
  w.monitor_rect = ScreenRect{0, 0, 1920, 1080};
  return w;
}

TEST(ExeStem, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Games\\FooGame.exe", "FooGame"}, {"D:/x/FooGame.EXE", "FooGame"}, {"tool.exe.bak", "tool.exe.bak"},
      {".exe", ""},          {"readme", "readme"},          {"/usr/bin/sleep", "sleep"},
      {"C:\\a/b\\Mixed.Exe", "Mixed"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(exe_stem(in), want) << in;
}

TEST(CutUtf16, CountsUnitsAndNeverSplitsACharacter) {
  EXPECT_EQ(cut_utf16(std::string(600, 'a'), 511).size(), 511u);
  // "😀" is two units: 255 of them do not fit in 511 units plus one more.
  std::string emoji;
  for (int i = 0; i < 256; ++i) emoji += "😀";
  EXPECT_EQ(cut_utf16(emoji, 511), emoji.substr(0, 255 * 4));
  EXPECT_EQ(cut_utf16("短标题", 511), "短标题");
}

TEST(Detector, ProcessListSortedDistinctAndSentOnlyOnChange) {
  ScriptedDesktop desk;
  desk.snapshots = {std::vector<ProcessEntry>{{1, "game.exe"}, {2, "Game.exe"}, {3, "game.exe"}, {4, "/usr/bin/zsh"}}};
  Recorder rec;
  Detector d(desk);
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(d.pass(rec.send()));
  EXPECT_EQ(desk.snapshot_calls, 3);  // passes 0, 5 and 10
  ASSERT_TRUE(std::holds_alternative<detect_msg::Processes>(rec.msgs.at(0)));
  EXPECT_EQ(std::get<detect_msg::Processes>(rec.msgs[0]).names, (std::vector<std::string>{"Game", "game", "zsh"}));
  size_t lists = 0;
  for (auto& m : rec.msgs) lists += std::holds_alternative<detect_msg::Processes>(m);
  EXPECT_EQ(lists, 1u);
}

TEST(Detector, NoWindowAtStartIsSentOnceThenQuietUntilAWindowComes) {
  ScriptedDesktop desk;
  Recorder rec;
  Detector d(desk);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(d.pass(rec.send()));
  ASSERT_EQ(rec.foregrounds(), 1u);
  EXPECT_FALSE(std::get<detect_msg::Foreground>(rec.msgs.back()).info.has_value());
  desk.window = game_window();
  ASSERT_TRUE(d.pass(rec.send()));
  EXPECT_EQ(rec.foregrounds(), 2u);
}

TEST(Detector, EachFieldChangeIsSentAndNothingElse) {
  using Change = void (*)(WindowSnapshot&);
  const std::pair<const char*, Change> changes[] = {
      {"title", [](WindowSnapshot& w) { w.title = "Foo - 第二关"; }},
      {"minimised", [](WindowSnapshot& w) { w.minimized = true; }},
      {"window", [](WindowSnapshot& w) { w.hwnd = 43; }},
      {"class", [](WindowSnapshot& w) { w.class_name = "Other"; }},
      {"rect", [](WindowSnapshot& w) { w.window_rect->x = 1; }},
      {"no rect", [](WindowSnapshot& w) { w.window_rect.reset(); }},
      {"monitor", [](WindowSnapshot& w) { w.monitor_rect->w = 2560; }},
      {"pid", [](WindowSnapshot& w) { w.pid = 8; }},
  };
  for (auto& [name, change] : changes) {
    ScriptedDesktop desk;
    desk.window = game_window();
    Recorder rec;
    Detector d(desk);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.pass(rec.send()));
    EXPECT_EQ(rec.foregrounds(), 1u) << name;
    change(*desk.window);
    ASSERT_TRUE(d.pass(rec.send()));
    EXPECT_EQ(rec.foregrounds(), 2u) << name;
  }
}

TEST(Detector, ExeNameFromPathElseFromTheLastSnapshot) {
  ScriptedDesktop desk;
  desk.snapshots = {std::vector<ProcessEntry>{{7, "Protected.exe"}}};
  desk.window = game_window();
  Recorder rec;
  Detector d(desk);
  ASSERT_TRUE(d.pass(rec.send()));
  auto fg = std::get<detect_msg::Foreground>(rec.msgs.back()).info;
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->exe, "Protected");
  EXPECT_EQ(fg->exe_path, "");

  desk.paths[7] = "C:\\Games\\FooGame.EXE";
  ASSERT_TRUE(d.pass(rec.send()));
  fg = std::get<detect_msg::Foreground>(rec.msgs.back()).info;
  EXPECT_EQ(fg->exe, "FooGame");
  EXPECT_EQ(fg->exe_path, "C:\\Games\\FooGame.EXE");
}

TEST(Detector, FirstSnapshotFailureSendsOnlyTheFailure) {
  ScriptedDesktop desk;
  desk.snapshots = {std::nullopt};
  desk.window = game_window();
  Recorder rec;
  Detector d(desk);
  EXPECT_FALSE(d.pass(rec.send()));
  ASSERT_EQ(rec.msgs.size(), 1u);
  EXPECT_EQ(std::get<detect_msg::Failed>(rec.msgs[0]).error, "读不到进程列表");
}

TEST(Detector, LaterSnapshotFailureKeepsTheMapAndList) {
  ScriptedDesktop desk;
  desk.snapshots = {std::vector<ProcessEntry>{{7, "Seen.exe"}}, std::nullopt};
  desk.window = game_window();
  Recorder rec;
  Detector d(desk);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(d.pass(rec.send()));  // pass 5 fails silently
  desk.window->title = "changed";
  ASSERT_TRUE(d.pass(rec.send()));
  EXPECT_EQ(std::get<detect_msg::Foreground>(rec.msgs.back()).info->exe, "Seen");
  size_t lists = 0;
  for (auto& m : rec.msgs) lists += std::holds_alternative<detect_msg::Processes>(m);
  EXPECT_EQ(lists, 1u);
}

TEST(Detector, EndsWhenTheEngineIsGone) {
  ScriptedDesktop desk;
  desk.window = game_window();
  Recorder rec;
  rec.engine_alive = false;
  int sleeps = 0;
  detect_thread_main(desk, rec.send(), [&](std::chrono::milliseconds ms) {
    EXPECT_EQ(ms.count(), 1000);
    ++sleeps;
  });
  EXPECT_EQ(sleeps, 0);
}

TEST(Detector, SleepsASecondBetweenPasses) {
  ScriptedDesktop desk;
  Recorder rec;
  int sleeps = 0;
  detect_thread_main(desk, rec.send(), [&](std::chrono::milliseconds) {
    if (++sleeps == 3) rec.engine_alive = false;
    desk.window = game_window();
    desk.window->title = std::to_string(sleeps);
  });
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(rec.foregrounds(), 3u);  // first pass, then one change per pass until the engine left
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

TEST(DetectToEngine, NoWindowBecomesAnEmptyRecordAndTheRestPassesThrough) {
  auto m = to_engine_msg(detect_msg::Foreground{std::nullopt});
  ASSERT_TRUE(std::holds_alternative<engine_msg::Foreground>(m));
  EXPECT_EQ(std::get<engine_msg::Foreground>(m).info, ForegroundInfo{});
  EXPECT_FALSE(looks_like_game(std::get<engine_msg::Foreground>(m).info));
  m = to_engine_msg(detect_msg::Processes{{"a", "b"}});
  EXPECT_EQ(std::get<engine_msg::Processes>(m).names, (std::vector<std::string>{"a", "b"}));
  m = to_engine_msg(detect_msg::Failed{"读不到进程列表"});
  EXPECT_EQ(std::get<engine_msg::DetectFailed>(m).error, "读不到进程列表");
}

TEST(DetectThread, ReportsToTheEngineChannelAndEndsWhenItIsGone) {
  auto [tx, rx] = EngineChannel::make();
  ASSERT_TRUE(spawn_detect_thread(tx));
  std::optional<EngineMsg> first;
  rx.recv_until(first, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<engine_msg::Processes>(*first));  // the process list comes first
  rx.close();  // the thread's next send fails and it ends
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

// A process folder laid out by hand. A folder where a file belongs makes the
// read fail after a good open, as a process that ends in between does.
TEST(ProcessList, AProcessWhoseFilesCannotBeReadIsEmptyNotAThrow) {
  TempDir proc;
  proc.write("100/cmdline", std::string("C:\\Games\\Foo.exe\0--x\0", 22));
  std::filesystem::create_directories(proc.path() / "200/cmdline");  // vanished mid-read
  proc.write("200/comm", "gone-but-named\n");
  std::filesystem::create_directories(proc.path() / "300/cmdline");
  std::filesystem::create_directories(proc.path() / "300/comm");  // nothing readable at all
  proc.write("self/cmdline", "not a pid");

  auto probe = make_process_probe(proc.path());
  std::optional<std::vector<ProcessEntry>> list;
  ASSERT_NO_THROW(list = probe->process_snapshot());
  ASSERT_TRUE(list);
  std::map<uint32_t, std::string> got;
  for (const auto& e : *list) got[e.pid] = e.exe_file;
  EXPECT_EQ(got, (std::map<uint32_t, std::string>{{100, "Foo.exe"}, {200, "gone-but-named"}}));
  std::string path;
  ASSERT_NO_THROW(path = probe->process_image_path(300));
  EXPECT_EQ(path, "");
}

// A desktop whose reading throws in one pass, as a failing read did.
struct ThrowingDesktop : ScriptedDesktop {
  int reads = 0;
  std::optional<WindowSnapshot> foreground_window() override {
    if (++reads == 2) throw std::ios_base::failure("basic_filebuf::underflow error reading the file");
    return window;
  }
};

TEST(DetectThread, APassThatThrowsIsLoggedOnceAndTheThreadGoesOn) {
  ThrowingDesktop desk;
  desk.window = game_window();
  Recorder rec;
  std::vector<std::string> log;
  int sleeps = 0;
  auto send = rec.send();
  detect_thread_main(
      desk,
      [&](DetectMsg m) {
        // The engine goes away after the fourth pass: that ends the thread.
        if (sleeps >= 4) return false;
        return send(std::move(m));
      },
      [&](std::chrono::milliseconds) {
        ++sleeps;
        desk.window->title = "Foo " + std::to_string(sleeps);
      },
      [&](std::string line) { log.push_back(std::move(line)); });
  EXPECT_EQ(sleeps, 4);
  EXPECT_EQ(desk.reads, 5);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("识别线程出错"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("underflow"), std::string::npos) << log[0];
  // Passes after the failed one still report what is in front.
  ASSERT_GE(rec.foregrounds(), 3u);
  EXPECT_EQ(std::get<detect_msg::Foreground>(rec.msgs.back()).info->title, "Foo 3");
}

}  // namespace
}  // namespace cv
