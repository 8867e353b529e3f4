// The real program under Xvfb when the overlay's web process dies (killed,
// or out of memory): the page is loaded again, answers page calls and paints
// its card; past a few deaths a minute the program gives up and says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/overlay_program.h"
#include "support/program.h"
#include "support/program_test.h"
#include "test_util.h"

#include <X11/Xlib.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each load of the overlay: a page call, then the card's rectangle.
constexpr const char* kProbe = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  cv.invoke('status:get').then(() => {
    const r = document.getElementById('mate').getBoundingClientRect();
    log('PROBE up ' + JSON.stringify({x: r.left, y: r.top, w: r.width, h: r.height}));
  }, (e) => log('PROBE failed ' + String(e && e.message || e)));
}
)js";

// The live web processes among the program's children.
std::vector<pid_t> web_processes(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    const char state = stat[close + 2];
    const pid_t ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    if (ppid == parent && state != 'Z' && comm.rfind("WebKitWebProces", 0) == 0) out.push_back(std::stoi(name));
  }
  return out;
}

class WebProcessProgram : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    d_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(d_, nullptr);
    program_.returning_user("{}");
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }

  // The card line of the n-th load of the overlay, once it answered its call.
  std::optional<std::string> load(int n, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (test::occurrences(program_.output(), "PAGE PROBE up ") < static_cast<size_t>(n)) {
      if (!program_.running() || std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
    const std::string all = program_.output();
    size_t at = 0;
    for (int i = 0; i < n; ++i) at = all.find("PAGE PROBE up ", at) + std::string("PAGE PROBE up ").size();
    return all.substr(at, all.find('\n', at) - at);
  }

  bool card_painted(const std::string& line) {
    const auto overlay = test::wait_overlay(d_, program_.pid(), 30s);
    if (!overlay) return false;
    const auto card = test::card_on_screen(line, *overlay);
    return card && test::card_painted(d_, *card);
  }

  // Kills the overlay's web process; false when there was none to kill.
  bool kill_web_process() {
    std::vector<pid_t> procs;
    for (int i = 0; i < 100 && (procs = web_processes(program_.pid())).empty(); ++i) std::this_thread::sleep_for(100ms);
    for (pid_t p : procs) ::kill(p, SIGKILL);
    return !procs.empty();
  }

  test::Program program_{home_.path()};
  Display* d_ = nullptr;
};

TEST_F(WebProcessProgram, AKilledOverlayPageIsLoadedAgainAFewTimesAMinuteThenLeft) {
  ASSERT_TRUE(program_.start({display_, {}, {}, kProbe}));
  const auto first = load(1, 90s);
  ASSERT_TRUE(first) << program_.output();
  ASSERT_TRUE(card_painted(*first)) << "the card was never painted";

  for (int n = 2; n <= 4; ++n) {
    SCOPED_TRACE("death " + std::to_string(n - 1));
    ASSERT_TRUE(kill_web_process()) << "no web process of the program";
    const auto again = load(n, 30s);
    ASSERT_TRUE(again) << "the overlay did not come back\n" << program_.output();
    EXPECT_TRUE(card_painted(*again)) << "the reloaded card was never painted";
  }
  EXPECT_EQ(test::occurrences(program_.output(), "网页进程意外结束"), 3) << program_.output();

  // A fourth death within the minute: no more reloads, and one line that says so.
  ASSERT_TRUE(kill_web_process());
  EXPECT_TRUE(program_.wait_for_output("不再重新载入", 20s)) << program_.output();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(test::occurrences(program_.output(), "PAGE PROBE up "), 4) << program_.output();
  EXPECT_EQ(test::occurrences(program_.output(), "PAGE PROBE failed"), 0) << program_.output();
  EXPECT_TRUE(program_.running());
  EXPECT_TRUE(program_.terminate());
}

}  // namespace
}  // namespace cv
