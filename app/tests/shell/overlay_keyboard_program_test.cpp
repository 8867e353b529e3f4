// The overlay holds the keyboard only while a question is typed. The real
// program under real window managers, over a focused full-screen window (the
// game) that records the keys it gets: after a question is sent or dismissed,
// the overlay is hidden, the game is clicked or a button of the card takes
// the page's focus, the next key reaches the game again; a click on the
// card's buttons or bar leaves the keyboard where it was, and leaves no grab
// of the pointer behind; while a question is typed, a click on the card's bar
// or the wheel turned over the game leaves the keys with the question box;
// hiding leaves a keyboard another program took there.
// When the window the keys came from is gone, they go to the one on top.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/overlay_program.h"
#include "support/x_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The card and its mute button, what is typed, whether the question box has
// the keyboard, and every press the page hears.
constexpr const char* kKeyboardProbe = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  const rect = (id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return JSON.stringify({x: r.left, y: r.top, w: r.width, h: r.height});
  };
  log('PROBE mute ' + rect('btnMute'));
  log('PROBE card ' + rect('mate'));
  const input = document.getElementById('askInput');
  let typed = '';
  let typing = false;
  let presses = 0;
  let inputAt = '';
  setInterval(() => {
    const at = rect('askInput');
    if (at !== inputAt) log('PROBE input ' + (inputAt = at));
    if (input.value !== typed && (typed = input.value)) log('PROBE typed ' + typed);
    const now = document.hasFocus() && document.activeElement === input;
    if (now !== typing) log('PROBE typing ' + ((typing = now) ? 'on' : 'off'));
  }, 50);
  // After the page's own handlers: what they sent the shell is handled
  // before this line is printed.
  document.addEventListener('mousedown', () => log('PROBE pressed ' + (++presses)));
}
)js";

// Whether one key press reaches `target`, a window of this connection that
// selects KeyPress.
bool key_reaches(Display* d, Window target, KeySym sym) {
  XSync(d, False);
  while (XPending(d)) {
    XEvent drop;
    XNextEvent(d, &drop);
  }
  const KeyCode code = XKeysymToKeycode(d, sym);
  press_key(d, sym, false);
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == KeyPress && e.xkey.window == target && e.xkey.keycode == code) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Whether the page reported the question box's text ending in `tail` (what
// Escape left there stays).
bool typed_ends_with(const std::string& output, const std::string& tail) {
  const std::string marker = "PAGE PROBE typed ";
  for (size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
    const size_t end = output.find('\n', at);
    const std::string text = output.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size());
    if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0) return true;
  }
  return false;
}

// The last rectangle the page reported after the marker.
std::optional<std::string> last_line(const std::string& output, const std::string& marker) {
  const size_t at = output.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = output.find('\n', at);
  return output.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size());
}

// Waits until the page last said the question box has the keys (or, with
// "off", that it has not). (Some
// managers move the focus while they grab, and GTK then misses that it went:
// the page may say so already.)
bool wait_typing(Program& p, std::chrono::milliseconds limit, const char* state = "on") {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (last_line(p.output(), "PAGE PROBE typing ") != state) {
    if (std::chrono::steady_clock::now() >= end || !p.running()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

constexpr auto kManagerSettles = 500ms;

class OverlayKeyboardProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(OverlayKeyboardProgram, TheKeyboardGoesBackToTheGameAndClicksOnTheCardLeaveIt) {
  std::string wm = GetParam();
  const bool xcompmgr = wm.size() > 9 && wm.substr(wm.size() - 9) == "+xcompmgr";
  if (xcompmgr) wm.resize(wm.size() - 9);
  Running r(wm);
  SKIP_WITHOUT_DESKTOP(r);
  if (xcompmgr) ASSERT_TRUE(r.x.start_compositor());
  ASSERT_TRUE(r.start(kKeyboardProbe));
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const auto& [line, overlay, card] = *shown;
  Window overlay_id = 0;
  ASSERT_TRUE(find_overlay(r.d, r.program.pid(), &overlay_id));
  const auto mute_line = r.program.wait_for_line("PAGE PROBE mute ", 5s);
  ASSERT_TRUE(mute_line);
  const auto mute = card_on_screen(*mute_line, overlay);
  ASSERT_TRUE(mute);

  // Start-up ends with the tray's verdict, 3 s in (no panel here); the
  // first Alt+A waits for it, since under load one pressed during start-up
  // was seen to reach neither the page nor the keyboard.
  (void)r.program.wait_for_output("桌面没有通知区域", 15s);

  const Window game = map_full_screen(r.d, 0x00C000);
  XSelectInput(r.d, game, ButtonPressMask | KeyPressMask);
  ASSERT_TRUE(wait_focus(r.d, game, 10s)) << GetParam() << " did not focus the full-screen window";
  ASSERT_TRUE(key_reaches(r.d, game, XK_g)) << "keys do not reach the focused window at all";
  // A manager goes on focusing a new window after the focus moved (its
  // active window, a restack, a compositor's work): an Alt+A a few
  // milliseconds later was seen lost under xfwm4's compositor, and the first
  // keys after one lost under openbox. A user's comes later.
  std::this_thread::sleep_for(kManagerSettles);

  // How a round hands the question box the keys, and how it ends.
  enum class Start { AltA, ClickBox, AltAThenClickBox };
  enum class End { Key, AltH, ClickGame, ClickMute };
  // What happens between two letters and the next two: neither is a
  // press off the card.
  enum class Between { Nothing, ClickBar, WheelOverGame };
  struct Round {
    const char* name;
    Start start;
    const char* letters;
    End end;
    KeySym key = 0;
    Between between = Between::Nothing;
    const char* more = "";
  };
  const Round rounds[] = {
      {"Enter", Start::AltA, "ab", End::Key, XK_Return},
      {"Escape", Start::AltA, "cd", End::Key, XK_Escape},
      // The managers that believe the game kept the keyboard do not give it
      // back on this click: the overlay does.
      {"a click on the game after Alt+A", Start::AltA, "gh", End::ClickGame},
      {"a click on the game after a click in the box", Start::ClickBox, "ij", End::ClickGame},
      // Taken a second time: the game is still the one to give it back to.
      {"Enter after Alt+A and a click in the box", Start::AltAThenClickBox, "kl", End::Key, XK_Return},
      // The bar keeps the page's focus in the box, and the watcher sees a
      // press on the card: the keys stay.
      {"Enter after a click on the bar while typing", Start::AltA, "qr", End::Key, XK_Return, Between::ClickBar, "st"},
      // The wheel's steps are presses of buttons 4 to 7, no click.
      {"Enter after the wheel over the game while typing", Start::AltA, "uv", End::Key, XK_Return,
       Between::WheelOverGame, "wx"},
      // The button takes the page's focus from the box, and the keys go back.
      {"a click on mute after Alt+A", Start::AltA, "mn", End::ClickMute},
      {"Alt+H", Start::AltA, "ef", End::AltH},
  };
  const std::string pressed = "PAGE PROBE pressed ";
  int presses = 0;
  auto click_box = [&] {
    const auto at = last_line(r.program.output(), "PAGE PROBE input ");
    const auto box = at ? card_on_screen(*at, overlay) : std::nullopt;
    ASSERT_TRUE(box && box->w > 0) << "no question box on the page";
    click_at(r.d, box->x + box->w / 2, box->y + box->h / 2);
    ASSERT_TRUE(r.program.wait_for_output(pressed + std::to_string(++presses), 10s)) << "the click missed the box";
  };
  for (const Round& round : rounds) {
    // xfwm4 itself focuses the window the wheel turns over.
    if (round.between == Between::WheelOverGame && wm.rfind("xfwm4", 0) == 0) continue;
    SCOPED_TRACE(round.name);
    if (round.start == Start::ClickBox) {
      click_box();
    } else {
      // Alt+A alone, no click on the card first, hands the question box the keys.
      press_key(r.d, XK_a, true);
    }
    EXPECT_TRUE(wait_focus(r.d, overlay_id, 5s)) << "the overlay did not get the keyboard";
    ASSERT_TRUE(wait_typing(r.program, 10s)) << r.program.output();
    if (round.start == Start::AltAThenClickBox) click_box();
    // Two letters, which must end the box's text.
    auto type_two = [&](const char* two, const std::string& tail, const char* after) {
      XSync(r.d, False);
      while (XPending(r.d)) {
        XEvent drop;
        XNextEvent(r.d, &drop);
      }
      press_key(r.d, XStringToKeysym(std::string(1, two[0]).c_str()), false);
      press_key(r.d, XStringToKeysym(std::string(1, two[1]).c_str()), false);
      bool typed = false;
      for (int i = 0; i < 100 && !(typed = typed_ends_with(r.program.output(), tail)); ++i) {
        std::this_thread::sleep_for(50ms);
      }
      if (typed) return;
      int to_game = 0;
      XSync(r.d, False);
      while (XPending(r.d)) {
        XEvent e;
        XNextEvent(r.d, &e);
        to_game += e.type == KeyPress && e.xkey.window == game;
      }
      FAIL() << "typing" << after << " did not reach the overlay: the game got " << to_game
             << " keys; the focus is on " << input_focus(r.d) << ", the overlay is " << overlay_id << "\n"
             << r.program.output();
    };
    type_two(round.letters, round.letters, "");
    if (HasFatalFailure()) return;
    if (round.between == Between::ClickBar) {
      click_at(r.d, card.x + 25, card.y + 27);
      ASSERT_TRUE(r.program.wait_for_output(pressed + std::to_string(++presses), 10s)) << "the click missed the bar";
    } else if (round.between == Between::WheelOverGame) {
      XSync(r.d, False);
      while (XPending(r.d)) {
        XEvent drop;
        XNextEvent(r.d, &drop);
      }
      XTestFakeMotionEvent(r.d, -1, 100, kScreenH - 100, 0);
      XFlush(r.d);
      std::this_thread::sleep_for(600ms);  // the hit test has seen the pointer leave the card
      for (unsigned button : {4u, 5u, 6u, 7u}) {
        XTestFakeButtonEvent(r.d, button, True, 0);
        XTestFakeButtonEvent(r.d, button, False, 0);
      }
      XFlush(r.d);
      // The game heard the wheel; what the program does about it, it has
      // done well before the next keys.
      bool heard = false;
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!heard && std::chrono::steady_clock::now() < until) {
        while (!heard && XPending(r.d)) {
          XEvent e;
          XNextEvent(r.d, &e);
          heard = e.type == ButtonPress && e.xbutton.window == game && e.xbutton.button == 7;
        }
        if (!heard) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(heard) << "the wheel did not reach the game";
      std::this_thread::sleep_for(500ms);
    }
    if (round.between != Between::Nothing) {
      type_two(round.more, std::string(round.letters) + round.more,
               round.between == Between::ClickBar ? " after the click on the bar" : " after the wheel");
      if (HasFatalFailure()) return;
    }
    switch (round.end) {
      case End::Key:
        press_key(r.d, round.key, false);
        break;
      case End::AltH:
        press_toggle(r.d);
        break;
      case End::ClickGame:
        click_at(r.d, 100, kScreenH - 100);
        break;
      case End::ClickMute:
        click_at(r.d, mute->x + mute->w / 2, mute->y + mute->h / 2);
        ASSERT_TRUE(r.program.wait_for_output(pressed + std::to_string(++presses), 10s)) << "the click missed mute";
        break;
    }
    // The game has the keyboard again, not the root window (whose keys go
    // only where the pointer happens to be).
    EXPECT_TRUE(wait_focus(r.d, game, 5s)) << "the focus is on " << input_focus(r.d);
    EXPECT_TRUE(key_reaches(r.d, game, XK_k)) << "the next key did not reach the game";
    // The page says what it has a few times a second: the next round must
    // not take this one's "on" for its own and type before the box is ready.
    EXPECT_TRUE(wait_typing(r.program, 5s, "off")) << "the page still says the question box has the keys";
    if (round.end == End::AltH) {
      for (int i = 0; i < 50 && find_overlay(r.d, r.program.pid()); ++i) std::this_thread::sleep_for(100ms);
      ASSERT_FALSE(find_overlay(r.d, r.program.pid())) << "Alt+H did not hide the overlay";
      press_toggle(r.d);
      ASSERT_TRUE(wait_overlay(r.d, r.program.pid(), 10s)) << "Alt+H did not show the overlay again";
      EXPECT_TRUE(key_reaches(r.d, game, XK_l)) << "showing the overlay took the keyboard";
    }
  }

  // Escape as soon as the overlay has the keys, before the page has put
  // them in the question box (a moment later, longer on a busy machine):
  // they go back all the same.
  {
    SCOPED_TRACE("Escape at once after Alt+A");
    press_key(r.d, XK_a, true);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (input_focus(r.d) != overlay_id && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(input_focus(r.d), overlay_id) << "Alt+A did not give the overlay the keyboard";
    press_key(r.d, XK_Escape, false);
    EXPECT_TRUE(wait_focus(r.d, game, 5s)) << "the focus is on " << input_focus(r.d);
    EXPECT_TRUE(key_reaches(r.d, game, XK_k)) << "the next key did not reach the game";
    EXPECT_TRUE(wait_typing(r.program, 5s, "off")) << "the page says the question box has the keys";
  }

  // The keyboard moved on to another program meanwhile (a launcher that
  // takes it itself): hiding the overlay leaves it there.
  {
    SCOPED_TRACE("Alt+H after another program took the keyboard");
    press_key(r.d, XK_a, true);
    ASSERT_TRUE(wait_focus(r.d, overlay_id, 5s)) << "Alt+A did not give the overlay the keyboard";
    XSetWindowAttributes wa{};
    wa.override_redirect = True;
    wa.event_mask = KeyPressMask;
    const Window launcher = XCreateWindow(r.d, DefaultRootWindow(r.d), 200, 200, 300, 40, 0, CopyFromParent,
                                          InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &wa);
    XMapRaised(r.d, launcher);
    XSync(r.d, False);
    for (int i = 0; i < 100; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(r.d, launcher, &a) && a.map_state == IsViewable) break;
      std::this_thread::sleep_for(50ms);
    }
    XSetInputFocus(r.d, launcher, RevertToPointerRoot, CurrentTime);
    ASSERT_TRUE(wait_focus(r.d, launcher, 5s));
    press_toggle(r.d);
    for (int i = 0; i < 50 && find_overlay(r.d, r.program.pid()); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(find_overlay(r.d, r.program.pid())) << "Alt+H did not hide the overlay";
    EXPECT_TRUE(key_reaches(r.d, launcher, XK_o)) << "hiding the overlay took the keyboard from the launcher";
    XDestroyWindow(r.d, launcher);
    XSetInputFocus(r.d, game, RevertToPointerRoot, CurrentTime);
    press_toggle(r.d);
    ASSERT_TRUE(wait_overlay(r.d, r.program.pid(), 10s)) << "Alt+H did not show the overlay again";
    ASSERT_TRUE(wait_focus(r.d, game, 5s));
  }

  // The mute button: the click lands (the page hears it), the keys stay the game's.
  click_at(r.d, mute->x + mute->w / 2, mute->y + mute->h / 2);
  ASSERT_TRUE(r.program.wait_for_output(pressed + std::to_string(++presses), 10s)) << "the click on mute did not reach the page";
  EXPECT_EQ(input_focus(r.d), game) << "a click on mute took the keyboard";
  EXPECT_TRUE(key_reaches(r.d, game, XK_m)) << "after a click on mute the key did not reach the game";

  // The bar (its orb), clicked without a move: no drag follows, so nothing
  // holds the pointer and another program can take it.
  click_at(r.d, card.x + 25, card.y + 27);
  ASSERT_TRUE(r.program.wait_for_output(pressed + std::to_string(++presses), 10s)) << "the click on the bar did not reach the page";
  Display* other = XOpenDisplay(r.x.display().c_str());
  ASSERT_NE(other, nullptr);
  const int grabbed = XGrabPointer(other, DefaultRootWindow(other), False, ButtonPressMask, GrabModeAsync,
                                   GrabModeAsync, None, None, CurrentTime);
  if (grabbed == GrabSuccess) XUngrabPointer(other, CurrentTime);
  XCloseDisplay(other);
  EXPECT_EQ(grabbed, GrabSuccess) << "a click on the bar left the pointer grabbed";
  EXPECT_EQ(input_focus(r.d), game) << "a click on the bar took the keyboard";
  EXPECT_TRUE(key_reaches(r.d, game, XK_n)) << "after a click on the bar the key did not reach the game";

}

INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayKeyboardProgram,
                         ::testing::Values("openbox", "xfwm4", "xfwm4-compositor", "i3", "i3+xcompmgr", "fluxbox", "icewm",
                                           "metacity"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-' || c == '+') c = '_';
                           }
                           return name;
                         });

// The window the keys came from is gone by the time the question is
// dismissed (a window the user closed meanwhile): the keys go to the window
// on top now, not to no window. metacity has no active window then; i3 has.
class GoneWindowProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(GoneWindowProgram, EscapeGivesTheKeysToTheWindowOnTopWhenTheirOwnerIsGone) {
  Running r(GetParam());
  SKIP_WITHOUT_DESKTOP(r);
  ASSERT_TRUE(r.start(kKeyboardProbe));
  std::string why;
  ASSERT_TRUE(r.card_shown(&why)) << why;
  Window overlay_id = 0;
  ASSERT_TRUE(find_overlay(r.d, r.program.pid(), &overlay_id));
  (void)r.program.wait_for_output("桌面没有通知区域", 15s);

  const Window game = map_full_screen(r.d, 0x00C000);
  XSelectInput(r.d, game, ButtonPressMask | KeyPressMask);
  ASSERT_TRUE(wait_focus(r.d, game, 10s)) << GetParam() << " did not focus the full-screen window";
  const Window next = map_full_screen(r.d, 0x00A000);
  ASSERT_TRUE(wait_focus(r.d, next, 10s)) << GetParam() << " did not focus the second window";
  std::this_thread::sleep_for(kManagerSettles);
  press_key(r.d, XK_a, true);
  ASSERT_TRUE(wait_focus(r.d, overlay_id, 5s)) << "Alt+A did not give the overlay the keyboard";
  ASSERT_TRUE(wait_typing(r.program, 10s));
  XDestroyWindow(r.d, next);
  XSync(r.d, False);
  std::this_thread::sleep_for(1s);  // the manager hears of it
  press_key(r.d, XK_Escape, false);
  EXPECT_TRUE(wait_focus(r.d, game, 5s)) << "the focus is on " << input_focus(r.d);
  EXPECT_TRUE(key_reaches(r.d, game, XK_p)) << "after Escape the key did not reach the window on top";
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, GoneWindowProgram, ::testing::Values("openbox", "xfwm4", "i3", "metacity"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace cv
