#include "detect/detect.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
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

// A process's start is field 22 of its stat file, in clock ticks after the
// boot time of the folder's own stat file.
TEST(ProcessList, StartsComeFromTheStatFilesTicksAfterBoot) {
  const int64_t hz = ::sysconf(_SC_CLK_TCK);
  ASSERT_GT(hz, 0);
  // Fields 3 to 21 as a real stat file has them, then the start in ticks.
  const auto stat_line = [](const std::string& comm, uint64_t ticks) {
    return "4242 (" + comm + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 " + std::to_string(ticks) +
           " 123456 789 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n";
  };
  struct Case {
    const char* what;
    std::string root_stat;
    std::string stat;
    std::optional<int64_t> started_ms;
  } cases[] = {
      {"plain", "cpu  1 2 3\nbtime 1765000000\nprocesses 9\n", stat_line("Hearthstone.exe", 250 * hz),
       1'765'000'250'000},
      {"a name with blanks and parentheses", "btime 1765000000\n", stat_line("a) (b c", 3 * hz / 2),
       1'765'000'001'500},
      {"no boot time", "cpu  1 2 3\n", stat_line("Hearthstone.exe", 250 * hz), std::nullopt},
      {"a stat file cut short", "btime 1765000000\n", "4242 (x) S 1 4242\n", std::nullopt},
      {"no stat file", "btime 1765000000\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir proc;
    proc.write("stat", c.root_stat);
    proc.write("4242/cmdline", std::string("C:\\Hearthstone\\Hearthstone.exe\0", 31));
    if (!c.stat.empty()) proc.write("4242/stat", c.stat);
    const auto list = make_process_probe(proc.path())->process_snapshot();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).exe_file, "Hearthstone.exe");
    EXPECT_EQ(list->at(0).started_ms, c.started_ms);
  }
}

// The files opened under a process folder's pid folders, by "pid/file", as
// inotify sees them: what a round of the process list read.
class OpenCounter {
 public:
  explicit OpenCounter(std::filesystem::path root)
      : root_(std::move(root)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenCounter() { ::close(fd_); }
  bool ok() const { return fd_ >= 0; }
  void watch(uint32_t pid) {
    const int wd = ::inotify_add_watch(fd_, (root_ / std::to_string(pid)).c_str(), IN_OPEN);
    if (wd >= 0) dirs_[wd] = std::to_string(pid);
  }
  std::map<std::string, int> take() {
    std::map<std::string, int> out;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* at = buf; at < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        if ((e->mask & IN_OPEN) && e->len > 0) ++out[dirs_[e->wd] + "/" + e->name];
        at += sizeof(inotify_event) + e->len;
      }
    return out;
  }

 private:
  std::filesystem::path root_;
  int fd_;
  std::map<int, std::string> dirs_;
};

// A pid's command line is read when the pid is new and kept while it lives:
// a round over known pids opens only their stat files, for the start that
// tells a pid reused. A process younger than a few seconds is read again each
// round (it may not have exec'd yet).
TEST(ProcessList, ACommandLineIsReadOncePerProcess) {
  TempDir proc;
  const int64_t hz = ::sysconf(_SC_CLK_TCK);
  const int64_t boot = static_cast<int64_t>(std::time(nullptr)) - 3600;
  proc.write("stat", "cpu  1 2 3\nbtime " + std::to_string(boot) + "\n");
  auto put = [&](uint32_t pid, const std::string& exe, int64_t s_after_boot) {
    proc.write(std::to_string(pid) + "/cmdline", exe + std::string(1, '\0'));
    proc.write(std::to_string(pid) + "/stat", std::to_string(pid) + " (x) S 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 " +
                                                  std::to_string(s_after_boot * hz) + " 123456 789\n");
  };
  put(100, "C:\\Games\\Foo.exe", 10);
  put(200, "C:\\Games\\Bar.exe", 20);
  // Young however slow the machine: its start a minute past the clock's now.
  put(300, "C:\\Games\\New.exe", 3660);
  OpenCounter opens(proc.path());
  ASSERT_TRUE(opens.ok());
  for (uint32_t pid : {100, 200, 300}) opens.watch(pid);
  (void)opens.take();

  auto probe = make_process_probe(proc.path());
  auto round = [&] {
    std::map<uint32_t, std::string> names;
    const auto list = probe->process_snapshot();
    EXPECT_TRUE(list);
    if (list)
      for (const auto& e : *list) names[e.pid] = e.exe_file;
    return names;
  };
  using Opens = std::map<std::string, int>;
  using Names = std::map<uint32_t, std::string>;

  EXPECT_EQ(round(), (Names{{100, "Foo.exe"}, {200, "Bar.exe"}, {300, "New.exe"}}));
  EXPECT_EQ(opens.take(), (Opens{{"100/cmdline", 1}, {"100/stat", 1}, {"200/cmdline", 1}, {"200/stat", 1},
                                 {"300/cmdline", 1}, {"300/stat", 1}}));
  EXPECT_EQ(round(), (Names{{100, "Foo.exe"}, {200, "Bar.exe"}, {300, "New.exe"}}));
  EXPECT_EQ(opens.take(), (Opens{{"100/stat", 1}, {"200/stat", 1}, {"300/cmdline", 1}, {"300/stat", 1}}));

  // A pid that went is forgotten: back, even with the same start, it is read.
  std::filesystem::remove_all(proc.path() / "200");
  EXPECT_EQ(round(), (Names{{100, "Foo.exe"}, {300, "New.exe"}}));
  put(200, "C:\\Games\\Other.exe", 20);
  opens.watch(200);
  (void)opens.take();
  EXPECT_EQ(round(), (Names{{100, "Foo.exe"}, {200, "Other.exe"}, {300, "New.exe"}}));
  EXPECT_EQ(opens.take(),
            (Opens{{"100/stat", 1}, {"200/cmdline", 1}, {"200/stat", 1}, {"300/cmdline", 1}, {"300/stat", 1}}));

  // The same pid with a new start is another process.
  put(100, "C:\\Games\\Again.exe", 30);
  (void)opens.take();
  EXPECT_EQ(round(), (Names{{100, "Again.exe"}, {200, "Other.exe"}, {300, "New.exe"}}));
  EXPECT_EQ(opens.take(),
            (Opens{{"100/cmdline", 1}, {"100/stat", 1}, {"200/stat", 1}, {"300/cmdline", 1}, {"300/stat", 1}}));
  // Its path comes from what the round read.
  EXPECT_EQ(probe->process_image_path(100), "C:\\Games\\Again.exe");
  EXPECT_EQ(opens.take(), Opens{});
}

// On this machine's own process folder: this test process started after
// boot and before now.
TEST(ProcessList, ThisProcessStartedBeforeNow) {
  const auto list = make_process_probe("/proc")->process_snapshot();
  ASSERT_TRUE(list);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::optional<int64_t> mine;
  for (const auto& e : *list)
    if (e.pid == static_cast<uint32_t>(::getpid())) mine = e.started_ms;
  ASSERT_TRUE(mine);
  EXPECT_LE(*mine, now + 20);  // ticks round down; a clock step aside
  EXPECT_GT(*mine, now - 3'600'000);
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<detect_msg::Processes> lists_of(const Recorder& rec) {
  std::vector<detect_msg::Processes> out;
  for (const auto& m : rec.msgs)
    if (const auto* p = std::get_if<detect_msg::Processes>(&m)) out.push_back(*p);
  return out;
}

// The game quits and starts again between two lists: the names are the
// same, the start is not, and the engine hears of it.
TEST(Detector, AProgramStartedAgainBetweenTwoListsIsNews) {
  ScriptedDesktop desk;
  desk.snapshots = {std::vector<ProcessEntry>{{7, "Hearthstone.exe", 1'000}, {8, "Hearthstone.exe", 3'000}},
                    std::vector<ProcessEntry>{{7, "Hearthstone.exe", 1'000}, {8, "Hearthstone.exe", 3'000}},
                    std::vector<ProcessEntry>{{9, "Hearthstone.exe", 9'000}}};
  Recorder rec;
  Detector d(desk);
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(d.pass(rec.send()));
  const auto lists = lists_of(rec);
  ASSERT_EQ(lists.size(), 2u);
  using Starts = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(lists[0].starts, (Starts{{"Hearthstone", 3'000}}));  // the latest of the name's processes
  EXPECT_EQ(lists[1].names, lists[0].names);
  EXPECT_EQ(lists[1].starts, (Starts{{"Hearthstone", 9'000}}));
  const auto m = to_engine_msg(lists[1]);
  EXPECT_EQ(std::get<engine_msg::Processes>(m).starts, (Starts{{"Hearthstone", 9'000}}));
}

// A list that gives no starts: a process there at the first look ran for
// who knows how long (no start); one that came later started when first
// seen, and keeps that moment.
TEST(Detector, WithoutStartsALaterProcessStartedWhenFirstSeen) {
  ScriptedDesktop desk;
  desk.snapshots = {std::vector<ProcessEntry>{{7, "Old.exe"}},
                    std::vector<ProcessEntry>{{7, "Old.exe"}, {9, "Hearthstone.exe"}}};
  Recorder rec;
  Detector d(desk);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.pass(rec.send()));
  const int64_t before = wall_ms();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(d.pass(rec.send()));  // two more lists, the same
  const int64_t after = wall_ms();
  const auto lists = lists_of(rec);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_TRUE(lists[0].starts.empty());
  ASSERT_EQ(lists[1].starts.size(), 1u);
  EXPECT_EQ(lists[1].starts[0].first, "Hearthstone");
  EXPECT_GE(lists[1].starts[0].second, before);
  EXPECT_LE(lists[1].starts[0].second, after);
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
