// The real program under Xvfb with a window manager and a compositor, on a
// temporary home: where the overlay maps and how it stacks, clicks outside
// its card passing to the window below, the page bridge answering, the data
// folder made, and quitting with 0.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/x_input.h"
#include "support/x_desktop.h"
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
  EXPECT_NE(test::active_window(d), overlay->window) << "overlay took the focus";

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
  EXPECT_TRUE(test::click_reaches(d, below, mid_x, overlay->y + overlay->height - 10))
      << "a click in the overlay's empty part did not pass through";
  const int card_y = overlay->y + static_cast<int>(card["y"].get<double>() + card["h"].get<double>() / 2);
  const int card_x = overlay->x + static_cast<int>(card["x"].get<double>() + 30);
  EXPECT_FALSE(test::click_reaches(d, below, card_x, card_y)) << "a click on the card went through it";
  XDestroyWindow(d, below);
  XCloseDisplay(d);

  // The data folder as start-up leaves it on a first run.
  const auto data = program.data_dir();
  EXPECT_TRUE(json::parse(slurp(data / "settings.json"), nullptr, false).is_object());
  // A first run that is not ready to tip opens the welcome once.
  EXPECT_TRUE(std::filesystem::exists(data / ".welcomed"));
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ("corvenna-tts-" + std::to_string(::geteuid()))));
  EXPECT_TRUE(program.wait_for_output("适配包：", 10s)) << program.output();

  // Its threads go by their names in ps and top, cut to the 15 bytes Linux
  // keeps: a longer name is refused whole and the thread shows as "corvenna".
  std::set<std::string> names;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(program.pid()) + "/task")) {
    std::string n = slurp(t.path() / "comm");
    if (!n.empty() && n.back() == '\n') n.pop_back();
    names.insert(n);
  }
  for (const char* want : {"corvenna-engine", "corvenna-detect", "corvenna-hittes", "corvenna-instan", "corvenna-tts"})
    EXPECT_TRUE(names.count(want)) << want << " among the threads";

  // Quitting (the session's end) leaves with 0.
  const auto code = program.terminate();
  ASSERT_TRUE(code) << "the program did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*code) && WEXITSTATUS(*code) == 0) << "wait status " << *code;
}

// A tip the overlay hears, as the shell delivers it, and whether its sound
// starts: an audio element reports "playing", a buffer starts in a running
// audio context. A refused start is logged with its reason.
constexpr const char* kSoundProbe = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    this.addEventListener('playing', () => log('SOUND started element'), { once: true });
    const p = play.apply(this, arguments);
    p.catch((e) => log('SOUND refused ' + e));
    return p;
  };
  if (window.AudioBufferSourceNode) {
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function () {
      const r = start.apply(this, arguments);
      log('SOUND started buffer ' + this.context.state + ' ' + this.buffer.duration.toFixed(2));
      return r;
    };
  }
  setTimeout(() => window.__CV_SHELL__._emit('cv:speak',
    { p: 'P1', text: '先升本，再找机会买强力随从', speak: true, at: Date.now(), source: 'rule' }), 1500);
}
)js";

// Nobody clicks the overlay before its first tip: the tip must still sound.
TEST(Smoke, ATipIsHeardWithoutAClickInTheOverlayFirst) {
  if (!std::filesystem::exists(test::Program::executable())) GTEST_SKIP() << "no program built";
  std::string why;
  const std::string display = test::start_xvfb({true, true}, &why);
  if (display.empty()) GTEST_SKIP() << "no display: " << why;
  TempDir home;
  test::Program program(home.path());
  program.returning_user(json{{"features", {{"detectGames", false}}}}.dump());
  ASSERT_TRUE(program.start({display, {}, {}, kSoundProbe}));
  const auto started = program.wait_for_line("PAGE SOUND started ", 30s);
  ASSERT_TRUE(started) << program.output();
  EXPECT_EQ(program.output().find("PAGE SOUND refused"), std::string::npos) << program.output();
  if (started->rfind("buffer", 0) == 0) {
    EXPECT_NE(started->find("running"), std::string::npos) << *started;
    EXPECT_GT(std::atof(started->c_str() + started->rfind(' ')), 1.0) << "not the tip's speech: " << *started;
  }
  const auto code = program.terminate();
  ASSERT_TRUE(code);
}

// Three tips, one after another: the first as above; the second once the
// audio context has rested (more than 3 s with nothing to play); the third
// after the overlay was hidden. Each sound's start and end is logged with
// its number, and so are the context's rests and the page's visibility.
constexpr const char* kRestAndHiddenProbe = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  let n = 0;
  const tip = (text) => window.__CV_SHELL__._emit('cv:speak',
    { p: 'P1', text, speak: true, at: Date.now(), source: 'rule' });
  const next = [
    // After the first: well past the 3 s rest.
    () => setTimeout(() => { log('SOUND sending 2'); tip('对手这回合很可能打你，先补血线'); }, 4500),
    // After the second: hide the overlay, then speak once the page knows.
    () => {
      cv.send('overlay:hide');
      let sent = false;
      const send = () => {
        if (sent) return;
        sent = true;
        log('SOUND sending 3 ' + document.visibilityState);
        tip('藏起来也要听得到，准备升本');
      };
      if (document.visibilityState === 'hidden') return send();
      const t = setTimeout(send, 3000);
      document.addEventListener('visibilitychange', () => { clearTimeout(t); send(); }, { once: true });
    },
    () => {},
  ];
  const started = (kind, what) => {
    const i = ++n;
    log('SOUND started ' + i + ' ' + kind + ' ' + what);
    return () => { log('SOUND ended ' + i); next[i - 1](); };
  };
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    this.addEventListener('playing', () => {
      const ended = started('element', '');
      this.addEventListener('ended', ended, { once: true });
    }, { once: true });
    const p = play.apply(this, arguments);
    p.catch((e) => log('SOUND refused ' + e));
    return p;
  };
  if (window.AudioBufferSourceNode) {
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function () {
      const r = start.apply(this, arguments);
      this.addEventListener('ended', started('buffer', this.context.state + ' ' + this.buffer.duration.toFixed(2)), { once: true });
      return r;
    };
    const suspend = AudioContext.prototype.suspend;
    AudioContext.prototype.suspend = function () {
      log('SOUND rested after ' + n);
      return suspend.apply(this, arguments);
    };
  }
  setTimeout(() => tip('先升本，再找机会买强力随从'), 1500);
}
)js";

// A tip after the sound rested, and one while the overlay is hidden, are
// heard as the first one is: their sounds start, on a running context.
TEST(Smoke, TipsAreHeardAfterTheSoundRestedAndWhileTheOverlayIsHidden) {
  if (!std::filesystem::exists(test::Program::executable())) GTEST_SKIP() << "no program built";
  std::string why;
  const std::string display = test::start_xvfb({true, true}, &why);
  if (display.empty()) GTEST_SKIP() << "no display: " << why;
  TempDir home;
  test::Program program(home.path());
  program.returning_user(json{{"features", {{"detectGames", false}}}}.dump());
  ASSERT_TRUE(program.start({display, {}, {}, kRestAndHiddenProbe}));
  ASSERT_TRUE(program.wait_for_output("PAGE SOUND started 1 ", 30s)) << program.output();
  ASSERT_TRUE(program.wait_for_output("PAGE SOUND sending 2", 30s)) << program.output();
  const auto second = program.wait_for_line("PAGE SOUND started 2 ", 15s);
  ASSERT_TRUE(second) << "the tip after the rest was not heard:\n" << program.output();
  // A source started on a context still at rest plays nothing.
  const auto heard = [](const std::string& line) {
    if (line.rfind("buffer", 0) != 0) return;
    EXPECT_NE(line.find("running"), std::string::npos) << line;
    EXPECT_GT(std::atof(line.c_str() + line.rfind(' ')), 1.0) << "not the tip's speech: " << line;
  };
  heard(*second);
  const auto hidden = program.wait_for_line("PAGE SOUND sending 3 ", 30s);
  ASSERT_TRUE(hidden) << program.output();
  const auto third = program.wait_for_line("PAGE SOUND started 3 ", 15s);
  ASSERT_TRUE(third) << "the tip while hidden was not heard:\n" << program.output();
  heard(*third);

  const std::string out = program.output();
  EXPECT_EQ(out.find("PAGE SOUND refused"), std::string::npos) << out;
  if (second->rfind("buffer", 0) == 0) {
    // The second tip came to a context that had been let rest.
    const size_t rested = out.find("PAGE SOUND rested after 1");
    EXPECT_NE(rested, std::string::npos) << out;
    EXPECT_LT(rested, out.find("PAGE SOUND sending 2")) << out;
  }
  // The overlay was hidden when the third tip came, and stays so.
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(find_overlay(d)) << "the overlay did not hide (" << *hidden << ")";
  XCloseDisplay(d);
  const auto code = program.terminate();
  ASSERT_TRUE(code);
}

}  // namespace
}  // namespace cv
