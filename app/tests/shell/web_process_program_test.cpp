// The real program under Xvfb when the overlay's web process dies (killed,
// or out of memory): the page is loaded again, answers page calls and paints
// its card; past a few deaths a minute the program gives up and says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"
#include "support/x_server.h"
#include "test_util.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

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

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The mapped 380 px wide top-level window of the program, on the root.
std::optional<std::pair<int, int>> overlay_origin(Display* d) {
  const test::IgnoreXErrors gone_windows(d);
  for (Window w : test::program_windows(d)) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width != 380) continue;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return std::make_pair(x, y);
  }
  return std::nullopt;
}

// Waits until the card, as the page reported it, shows its light text.
bool card_painted(Display* d, const json& card, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (auto origin = overlay_origin(d)) {
      const int x = origin->first + static_cast<int>(card["x"].get<double>());
      const int y = origin->second + static_cast<int>(card["y"].get<double>());
      const int w = static_cast<int>(card["w"].get<double>()), h = static_cast<int>(card["h"].get<double>());
      if (w > 0 && h > 0) {
        const test::IgnoreXErrors off_screen(d);
        if (XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, w, h, AllPlanes, ZPixmap)) {
          size_t light = 0;
          for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
              const unsigned long p = XGetPixel(img, i, j);
              light += ((p >> 16) & 0xFF) > 170 && ((p >> 8) & 0xFF) > 170 && (p & 0xFF) > 170;
            }
          XDestroyImage(img);
          if (light > 100) return true;
        }
      }
    }
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

class WebProcessProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(test::Program::executable())) GTEST_SKIP() << "no program built";
    std::string why;
    display_ = test::start_xvfb({}, &why);
    if (display_.empty()) GTEST_SKIP() << "no display: " << why;
    d_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(d_, nullptr);
    program_.returning_user("{}");
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }

  // The card of the n-th load of the overlay, once it answered its call.
  std::optional<json> load(int n, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count(program_.output(), "PAGE PROBE up ") < n) {
      if (!program_.running() || std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
    std::string all = program_.output();
    size_t at = 0;
    for (int i = 0; i < n; ++i) at = all.find("PAGE PROBE up ", at) + std::string("PAGE PROBE up ").size();
    return json::parse(all.substr(at, all.find('\n', at) - at), nullptr, false);
  }

  // Kills the overlay's web process; false when there was none to kill.
  bool kill_web_process() {
    std::vector<pid_t> procs;
    for (int i = 0; i < 100 && (procs = web_processes(program_.pid())).empty(); ++i) std::this_thread::sleep_for(100ms);
    for (pid_t p : procs) ::kill(p, SIGKILL);
    return !procs.empty();
  }

  TempDir home_;
  test::Program program_{home_.path()};
  std::string display_;
  Display* d_ = nullptr;
};

TEST_F(WebProcessProgram, AKilledOverlayPageIsLoadedAgainAFewTimesAMinuteThenLeft) {
  ASSERT_TRUE(program_.start({display_, {}, {}, kProbe}));
  const auto first = load(1, 90s);
  ASSERT_TRUE(first) << program_.output();
  ASSERT_TRUE(card_painted(d_, *first, 30s)) << "the card was never painted";

  for (int n = 2; n <= 4; ++n) {
    SCOPED_TRACE("death " + std::to_string(n - 1));
    ASSERT_TRUE(kill_web_process()) << "no web process of the program";
    const auto again = load(n, 30s);
    ASSERT_TRUE(again) << "the overlay did not come back\n" << program_.output();
    EXPECT_TRUE(card_painted(d_, *again, 30s)) << "the reloaded card was never painted";
  }
  EXPECT_EQ(count(program_.output(), "网页进程意外结束"), 3) << program_.output();

  // A fourth death within the minute: no more reloads, and one line that says so.
  ASSERT_TRUE(kill_web_process());
  EXPECT_TRUE(program_.wait_for_output("不再重新载入", 20s)) << program_.output();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count(program_.output(), "PAGE PROBE up "), 4) << program_.output();
  EXPECT_EQ(count(program_.output(), "PAGE PROBE failed"), 0) << program_.output();
  EXPECT_TRUE(program_.running());
  EXPECT_TRUE(program_.terminate());
}

}  // namespace
}  // namespace cv
