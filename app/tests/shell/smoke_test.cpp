// The real program under Xvfb with a window manager and a compositor, on a
// temporary home: where the overlay maps and how it stacks, clicks outside
// its card passing to the window below, the page bridge answering, the data
// folder made, and quitting with 0.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/x_server.h"
#include "support/program.h"
#include "test_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Logs the card's place and the answer of one bridge call, from the overlay only.
constexpr const char* kProbe = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  const r = document.getElementById('mate').getBoundingClientRect();
  log('PROBE card ' + JSON.stringify({x: r.left, y: r.top, w: r.width, h: r.height}));
  cv.invoke('status:get').then(
    (s) => log('PROBE status ' + JSON.stringify(s)),
    (e) => log('PROBE status-error ' + String(e && e.message)));
}
)js";

std::vector<Atom> atoms_of(Display* d, Window w, const char* prop) {
  std::vector<Atom> out;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, prop, False), 0, 64, False, XA_ATOM, &type, &format, &n, &after,
                         &data) == Success && data != nullptr) {
    auto* a = reinterpret_cast<Atom*>(data);
    out.assign(a, a + n);
    XFree(data);
  }
  return out;
}

Window active_window(Display* d) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  Window w = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &n, &after, &data) == Success && data != nullptr) {
    if (n == 1) w = *reinterpret_cast<Window*>(data);
    XFree(data);
  }
  return w;
}

struct Placed {
  Window window;
  int x, y, width, height;
};

// The program's top-level window that is 380 px wide (the overlay), placed.
std::optional<Placed> find_overlay(Display* d) {
  const test::IgnoreXErrors gone_windows(d);
  for (Window w : test::program_windows(d)) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width != 380) continue;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return Placed{w, x, y, a.width, a.height};
  }
  return std::nullopt;
}

// Whether a click at (x, y) reaches `target` (a plain window we own).
bool click_reaches(Display* d, Window target, int x, int y) {
  while (XPending(d)) {
    XEvent drop;
    XNextEvent(d, &drop);
  }
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XFlush(d);
  std::this_thread::sleep_for(600ms);  // the watcher looks at the pointer a few times a second
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ButtonPress && e.xbutton.window == target) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Smoke, RealProgramPlacesItsOverlayAnswersThePageAndQuitsCleanly) {
  if (!std::filesystem::exists(test::Program::executable())) GTEST_SKIP() << "no program built";
  std::string why;
  const std::string display = test::start_xvfb({true, true}, &why);
  if (display.empty()) GTEST_SKIP() << "no display: " << why;
  TempDir home;
  test::Program program(home.path());
  ASSERT_TRUE(program.start({display, {}, {}, kProbe}));

  // Status through the real bridge: the answer is the status line object.
  const auto status = program.wait_for_line("PAGE PROBE status ", 60s);
  ASSERT_TRUE(status) << program.output();
  const json s = json::parse(*status, nullptr, false);
  ASSERT_TRUE(s.is_object()) << *status;
  for (const char* key : {"title", "badge", "text", "live"}) EXPECT_TRUE(s.contains(key)) << key << " in " << *status;
  EXPECT_TRUE(s["text"].is_string() && !s["text"].get<std::string>().empty()) << *status;
  EXPECT_EQ(program.output().find("PAGE PROBE status-error"), std::string::npos);

  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  std::optional<Placed> overlay;
  for (int i = 0; i < 200 && !(overlay = find_overlay(d)); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(overlay) << "no overlay window mapped";
  // Top right of a 1920 x 1080 screen at scale 1: 12 px from the right, 72 from the top.
  EXPECT_EQ(overlay->x, 1920 - 380 - 12);
  EXPECT_EQ(overlay->y, 72);
  const auto state = atoms_of(d, overlay->window, "_NET_WM_STATE");
  EXPECT_NE(std::find(state.begin(), state.end(), XInternAtom(d, "_NET_WM_STATE_ABOVE", False)), state.end())
      << "overlay is not kept above";
  EXPECT_NE(active_window(d), overlay->window) << "overlay took the focus";

  // A window of ours under the whole overlay: clicks outside the card reach it.
  XSetWindowAttributes wa{};
  wa.override_redirect = True;
  wa.event_mask = ButtonPressMask;
  const Window below = XCreateWindow(d, DefaultRootWindow(d), overlay->x - 20, overlay->y - 20, overlay->width + 40,
                                     overlay->height + 40, 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWEventMask, &wa);
  XMapWindow(d, below);
  XLowerWindow(d, below);
  XSync(d, False);
  const auto card_line = program.wait_for_line("PAGE PROBE card ", 5s);
  ASSERT_TRUE(card_line);
  const json card = json::parse(*card_line, nullptr, false);
  ASSERT_TRUE(card.is_object());
  const int card_bottom = overlay->y + static_cast<int>(card["y"].get<double>() + card["h"].get<double>());
  ASSERT_LT(card_bottom + 20, overlay->y + overlay->height) << "the card fills the overlay: " << *card_line;
  const int mid_x = overlay->x + overlay->width / 2;
  EXPECT_TRUE(click_reaches(d, below, mid_x, overlay->y + overlay->height - 10))
      << "a click in the overlay's empty part did not pass through";
  const int card_y = overlay->y + static_cast<int>(card["y"].get<double>() + card["h"].get<double>() / 2);
  const int card_x = overlay->x + static_cast<int>(card["x"].get<double>() + 30);
  EXPECT_FALSE(click_reaches(d, below, card_x, card_y)) << "a click on the card went through it";
  XDestroyWindow(d, below);
  XCloseDisplay(d);

  // The data folder as start-up leaves it on a first run.
  const auto data = program.data_dir();
  EXPECT_TRUE(json::parse(slurp(data / "settings.json"), nullptr, false).is_object());
  // A first run that is not ready to tip opens the welcome once.
  EXPECT_TRUE(std::filesystem::exists(data / ".welcomed"));
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ("corvenna-tts-" + std::to_string(::geteuid()))));
  EXPECT_TRUE(program.wait_for_output("适配包：", 10s)) << program.output();

  // Quitting (the session's end) leaves with 0.
  const auto code = program.terminate();
  ASSERT_TRUE(code) << "the program did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*code) && WEXITSTATUS(*code) == 0) << "wait status " << *code;
}

}  // namespace
}  // namespace cv
