// The real program under Xvfb and openbox: a later launch on the same home
// hands over and ends without a window or a file touched, a copy killed hard
// does not block the next start, and the first-run welcome opens once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hearthstone/hs_locator.h"
#include "shell/single_instance.h"
#include "support/program.h"
#include "support/program_test.h"
#include "test_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Says which page loaded, and for the settings page which sub-page shows.
constexpr const char* kProbe = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('settings') >= 0) {
  const sec = document.querySelector('section.page:not([hidden])');
  log('PROBE settings ' + JSON.stringify({hash: location.hash, page: sec ? sec.dataset.page : ''}));
} else if (location.pathname.indexOf('overlay') >= 0) {
  log('PROBE overlay');
}
)js";

constexpr int kOverlayWidth = 380;
constexpr int kSettingsWidth = 900;

struct ClientWindow {
  Window id;
  long pid;
  bool viewable;
  int width;
};

// The programs' top-level windows with the process that owns each.
std::vector<ClientWindow> clients(Display* d) {
  const test::IgnoreXErrors gone_windows(d);
  std::vector<ClientWindow> out;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  const std::vector<Window> ids = test::program_windows(d);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  for (Window w : ids) {
    ClientWindow c{w, -1, false, 0};
    unsigned char* p = nullptr;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &p) == Success &&
        p != nullptr) {
      if (n == 1) c.pid = *reinterpret_cast<long*>(p);
      XFree(p);
    }
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a)) {
      c.viewable = a.map_state == IsViewable;
      c.width = a.width;
    }
    out.push_back(c);
  }
  return out;
}

class Screen {
 public:
  explicit Screen(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Screen() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // Mapped windows of `pid` that are `width` wide.
  int count(pid_t pid, int width) {
    const auto all = clients(d_);
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const ClientWindow& c) {
      return c.pid == pid && c.viewable && c.width == width;
    }));
  }
  bool wait_for(pid_t pid, int width, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count(pid, width) == 0) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // Clients whose owner is `pid`, mapped or not.
  int owned_by(pid_t pid) {
    const auto all = clients(d_);
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const ClientWindow& c) { return c.pid == pid; }));
  }

 private:
  Display* d_;
};

struct FileId {
  ino_t inode;
  off_t size;
  timespec mtime;
  bool operator==(const FileId& o) const {
    return inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_ino, st.st_size, st.st_mtim};
}

bool exited_with_zero(const std::optional<int>& status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

class RealProgram : public test::ProgramTest {
 protected:
  RealProgram() : ProgramTest({true, false}) {}
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    screen_.emplace(display_);
    ASSERT_TRUE(screen_->ok());
    // The game's folders stay inside the home: no log.config unless a test writes one.
    local_ = home_.path() / "localappdata";
    fs::create_directories(local_);
  }

  test::ProgramOptions options(std::vector<std::string> args = {}) const {
    return {display_, std::move(args), {{"LOCALAPPDATA", local_.string()}}, kProbe};
  }
  fs::path data_dir() const { return home_.path() / "data" / std::string(app_config().identifier); }

  // Marks the home as welcomed before, so a start opens only the overlay.
  void welcomed_before() {
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / ".welcomed") << "1700000000000";
  }

  // Starts the first copy and waits until it runs: overlay mapped, settings saved.
  void start_first(test::Program& first) {
    ASSERT_TRUE(first.start(options()));
    ASSERT_TRUE(first.wait_for_output("PAGE PROBE overlay", 60s)) << first.output();
    ASSERT_TRUE(screen_->wait_for(first.pid(), kOverlayWidth, 20s)) << "no overlay mapped\n" << first.output();
    ASSERT_TRUE(fs::exists(data_dir() / "settings.json"));
  }

  fs::path local_;
  std::optional<Screen> screen_;
};

// A second launch, with or without a file to open, as a user would start it again.
class SecondLaunch : public RealProgram, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(SecondLaunch, EndsWithZeroAndTheFirstShowsItsSettingsWindow) {
  welcomed_before();
  test::Program first(home_.path());
  start_first(first);
  if (HasFatalFailure()) return;
  EXPECT_EQ(screen_->count(first.pid(), kSettingsWidth), 0) << "a welcomed home opened its settings window";
  // Whatever the start itself saves has been saved by now.
  std::this_thread::sleep_for(1s);
  const auto before = file_id(data_dir() / "settings.json");
  ASSERT_TRUE(before);

  std::vector<std::string> args = GetParam();
  if (!args.empty()) {
    // A real file in the folder the launch is made from.
    std::ofstream(home_.path() / args[0]) << "D 00:00:00.0000000 GameState.DebugPrintPower() - CREATE_GAME\n";
    args[0] = (home_.path() / args[0]).string();
  }
  test::Program second(home_.path());
  const auto launched_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(second.start(options(args)));
  // Watched while it lives: a window it mapped for a moment counts too.
  int own_windows = 0;
  while (second.running() && std::chrono::steady_clock::now() - launched_at < 60s) {
    own_windows = std::max(own_windows, screen_->owned_by(second.pid()));
    std::this_thread::sleep_for(20ms);
  }
  const auto status = second.wait_exit(0ms);
  const auto took = std::chrono::steady_clock::now() - launched_at;
  ASSERT_TRUE(status) << "the second launch did not end\n" << second.output();
  EXPECT_TRUE(exited_with_zero(status)) << "wait status " << *status << "\n" << second.output();
  // It ends instead of waiting: a hand-over that found nobody gives up
  // after its limits (3 s to connect, 3 s for the answer) and exits
  // non-zero. How fast a start is belongs in the benchmarks; the margin here
  // is for a start-up on a busy machine.
  EXPECT_LT(took, 30s) << "the hand-over is slow";
  EXPECT_EQ(own_windows, 0) << "the second launch showed a window";
  EXPECT_EQ(second.output().find("PAGE "), std::string::npos) << "the second launch loaded a page\n" << second.output();
  EXPECT_EQ(second.output().find("适配包"), std::string::npos) << "the second launch ran the start-up\n" << second.output();

  ASSERT_TRUE(screen_->wait_for(first.pid(), kSettingsWidth, 20s)) << "the first copy showed no settings window\n"
                                                                   << first.output();
  EXPECT_EQ(screen_->count(first.pid(), kSettingsWidth), 1);
  const auto page = first.wait_for_line("PAGE PROBE settings ", 20s);
  ASSERT_TRUE(page) << first.output();
  EXPECT_EQ(*page, R"({"hash":"","page":"home"})") << "opened without a page, it shows its default one";
  const auto after = file_id(data_dir() / "settings.json");
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after == *before) << "settings.json changed: inode " << before->inode << " -> " << after->inode
                                 << ", size " << before->size << " -> " << after->size;
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(exited_with_zero(first.terminate()));
}

INSTANTIATE_TEST_SUITE_P(Args, SecondLaunch,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"Power.log"}),
                         [](const auto& info) { return info.param.empty() ? "NoArguments" : "WithAFilePath"; });

class StaleInstance : public RealProgram {};
class WelcomeProgram : public RealProgram {};

TEST_F(StaleInstance, ACopyKilledHardLeavesItsSocketAndTheNextStartRunsInstead) {
  welcomed_before();
  test::Program first(home_.path());
  start_first(first);
  if (HasFatalFailure()) return;
  const fs::path sock = home_.path() / "run" / instance_socket_name(data_dir(), app_config().identifier);
  ASSERT_TRUE(fs::exists(sock)) << "no socket where the next launch looks";
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  ASSERT_TRUE(first.wait_exit(10s));
  EXPECT_TRUE(fs::exists(sock)) << "a hard kill removes nothing, so this case is not tested";
  EXPECT_TRUE(fs::exists(data_dir() / "instance.lock"));

  test::Program next(home_.path());
  ASSERT_TRUE(next.start(options()));
  ASSERT_TRUE(screen_->wait_for(next.pid(), kOverlayWidth, 60s)) << "the next start did not run\n" << next.output();
  EXPECT_TRUE(next.running()) << next.output();

  // It listens where the dead copy did: a later launch reaches it.
  test::Program later(home_.path());
  ASSERT_TRUE(later.start(options()));
  EXPECT_TRUE(exited_with_zero(later.wait_exit(10s))) << later.output();
  EXPECT_TRUE(screen_->wait_for(next.pid(), kSettingsWidth, 20s)) << next.output();
  EXPECT_TRUE(exited_with_zero(next.terminate()));
}

class UnguardedStart : public RealProgram {};

// Where the guard cannot be set up whole, the program still runs, and says
// so once: a socket too long for its runtime folder goes to the private
// folder in TMPDIR (nothing to say, a later start hands over); a runtime
// folder of another user leaves the copy holding its data without a socket
// (a later start says why and ends); a lock that cannot be opened leaves it
// unguarded.
TEST_F(UnguardedStart, WhereTheGuardCannotBeWholeTheProgramRunsAndSaysSoOnce) {
  welcomed_before();
  const fs::path long_run = home_.path() / ("run-" + std::string(120, 'x'));
  fs::create_directories(long_run);
  ::chmod(long_run.c_str(), 0700);
  // Not private, so the program falls back to its own folder in TMPDIR (the
  // home), made to belong to somebody else.
  const fs::path open_run = home_.path() / "open-run";
  fs::create_directories(open_run);
  ::chmod(open_run.c_str(), 0777);
  const fs::path theirs = home_.path() / ("corvenna-run-" + std::to_string(::getuid()));
  const fs::path lock = data_dir() / "instance.lock";

  struct Case {
    const char* name;
    std::function<bool()> arrange;  // false: cannot be arranged here
    fs::path run_dir;
    const char* line;     // what the log says, once; empty: nothing
    const char* why;      // in that line
    const char* later;    // what a later start prints; empty: it hands over
  } cases[] = {
      {"socket path too long", [] { return true; }, long_run, "", "", ""},
      {"runtime folder of another user",
       [&] {
         fs::create_directories(theirs);
         ::chmod(theirs.c_str(), 0700);
         return ::chown(theirs.c_str(), 65534, 65534) == 0;  // not root: cannot
       },
       open_run, "单实例监听没有建起来", theirs.c_str(), "收不了启动请求"},
      {"a folder where the lock would be", [&] { return fs::remove(lock) && fs::create_directories(lock); }, home_.path() / "run",
       "单实例保护没有建起来", "instance.lock", nullptr},
  };
  test::Program p(home_.path());  // one per home: each start has an output file of its own
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.arrange()) continue;
    auto o = options();
    o.env.emplace_back("XDG_RUNTIME_DIR", c.run_dir.string());
    ASSERT_TRUE(p.start(o));
    ASSERT_TRUE(screen_->wait_for(p.pid(), kOverlayWidth, 60s)) << "it did not run\n" << p.output();
    if (*c.line != 0) {
      const auto line = p.wait_for_line(c.line, 20s);
      ASSERT_TRUE(line) << p.output();
      EXPECT_NE(line->find(c.why), std::string::npos) << *line;
      EXPECT_EQ(test::occurrences(p.output(), c.line), 1) << p.output();
    }
    EXPECT_EQ(p.output().find("单实例保护没有建起来", 0) != std::string::npos, std::string(c.line) == "单实例保护没有建起来")
        << p.output();
    if (c.later != nullptr) {
      // A home of its own for its output, the same data folder.
      TempDir later_home;
      test::Program later(later_home.path());
      auto lo = o;
      lo.env.emplace_back("XDG_DATA_HOME", (home_.path() / "data").string());
      ASSERT_TRUE(later.start(lo));
      EXPECT_TRUE(exited_with_zero(later.wait_exit(30s))) << "the later start did not end\n" << later.output();
      if (*c.later == 0) {
        EXPECT_EQ(later.output().find("没能交给它"), std::string::npos) << later.output();
      } else {
        EXPECT_NE(later.output().find(c.later), std::string::npos) << later.output();
      }
    }
    EXPECT_TRUE(exited_with_zero(p.terminate()));
  }
}

TEST_F(WelcomeProgram, FirstRunWelcomeOpensTheGamesPageOnceThenNeverAgain) {
  test::Program first(home_.path());
  ASSERT_TRUE(first.start(options()));
  ASSERT_TRUE(screen_->wait_for(first.pid(), kSettingsWidth, 60s)) << "no welcome\n" << first.output();
  const auto page = first.wait_for_line("PAGE PROBE settings ", 20s);
  ASSERT_TRUE(page) << first.output();
  // The game's log is not switched on: the games page, where it is.
  EXPECT_EQ(*page, R"({"hash":"#game","page":"games"})");
  const std::string marker = slurp(data_dir() / ".welcomed");
  EXPECT_TRUE(std::regex_match(marker, std::regex("[0-9]{13}"))) << marker;
  ASSERT_TRUE(screen_->wait_for(first.pid(), kOverlayWidth, 20s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(screen_->count(first.pid(), kSettingsWidth), 1);
  EXPECT_EQ(test::occurrences(first.output(), "PAGE PROBE settings "), 1) << first.output();
  ASSERT_TRUE(exited_with_zero(first.terminate()));

  test::Program again(home_.path());
  ASSERT_TRUE(again.start(options()));
  ASSERT_TRUE(again.wait_for_output("PAGE PROBE overlay", 60s)) << again.output();
  ASSERT_TRUE(screen_->wait_for(again.pid(), kOverlayWidth, 20s));
  // The welcome is the start-up's last step, long done once the overlay's page has loaded.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(screen_->count(again.pid(), kSettingsWidth), 0) << "welcomed a second time";
  EXPECT_EQ(again.output().find("PAGE PROBE settings"), std::string::npos) << again.output();
  EXPECT_EQ(slurp(data_dir() / ".welcomed"), marker) << "the marker is never rewritten";
  EXPECT_TRUE(exited_with_zero(again.terminate()));
}

TEST_F(WelcomeProgram, FirstRunWithTheLogOnButNoModelWelcomesOnTheModelSection) {
  fs::create_directories(log_config_path_in(local_).parent_path());
  ASSERT_TRUE(enable_power_log(log_config_path_in(local_)).ok());
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings.json") << R"({"llm":{"mode":"direct"}})";
  test::Program first(home_.path());
  ASSERT_TRUE(first.start(options()));
  const auto page = first.wait_for_line("PAGE PROBE settings ", 60s);
  ASSERT_TRUE(page) << first.output();
  EXPECT_EQ(*page, R"({"hash":"#llm","page":"settings"})");
  EXPECT_TRUE(fs::exists(data_dir() / ".welcomed"));
  EXPECT_TRUE(exited_with_zero(first.terminate()));
}

TEST_F(WelcomeProgram, FirstRunThatIsReadyOpensNoWindowAndLeavesNoMarker) {
  fs::create_directories(log_config_path_in(local_).parent_path());
  ASSERT_TRUE(enable_power_log(log_config_path_in(local_)).ok());
  test::Program first(home_.path());
  ASSERT_TRUE(first.start(options()));
  ASSERT_TRUE(first.wait_for_output("PAGE PROBE overlay", 60s)) << first.output();
  ASSERT_TRUE(screen_->wait_for(first.pid(), kOverlayWidth, 20s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(screen_->count(first.pid(), kSettingsWidth), 0);
  EXPECT_EQ(first.output().find("PAGE PROBE settings"), std::string::npos) << first.output();
  EXPECT_FALSE(fs::exists(data_dir() / ".welcomed"));
  EXPECT_TRUE(exited_with_zero(first.terminate()));
}

}  // namespace
}  // namespace cv
