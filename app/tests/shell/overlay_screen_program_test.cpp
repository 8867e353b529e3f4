// The real program's overlay among other windows, each case on an X server
// of its own: under i3 (whose frames are override-redirect) with full-screen
// windows, under openbox with a locker, on a screen that changes its size, and
// painted again without a compositor once a window over it goes.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/overlay_program.h"
#include "support/program.h"
#include "support/x_server.h"
#include "test_util.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::Rect;

#define SKIP_WITHOUT(r, what)                                                                    \
  if (!std::filesystem::exists(test::Program::executable())) GTEST_SKIP() << "no program built"; \
  if (!(r).x.ok()) GTEST_SKIP() << "no X server with " << what << ": " << (r).x.why()

bool viewable(Display* d, Window w) {
  for (int i = 0; i < 100; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// How many pixels of the area are near the colour, once they stop being
// (or after the limit): 0 when the card shows there.
size_t covered(Display* d, const Rect& area, unsigned long colour, std::chrono::milliseconds limit,
               const char* name) {
  const auto end = std::chrono::steady_clock::now() + limit;
  test::Shot shot = test::grab(d, area);
  while (test::count_near(shot, area, colour) > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    shot = test::grab(d, area);
  }
  test::keep(shot, name);
  return test::count_near(shot, area, colour);
}

// The program under the window manager given, its card painted; the card's
// middle, clear of its edges and shadow.
struct OnDesktop {
  explicit OnDesktop(const test::XDesktopOptions& o) : r(o) {}
  test::Running r;
  Rect middle;
  bool start(std::string* why) {
    if (!r.start()) return *why = "the program did not start", false;
    const auto shown = r.card_shown(why);
    if (!shown) return false;
    const Rect& card = shown->card;
    middle = Rect{card.x + 20, card.y + 20, card.w - 40, card.h - 40};
    return middle.h > 0;
  }
};

constexpr unsigned long kGreen = 0x00C000;
constexpr unsigned long kLock = 0x802020;

TEST(Smoke, UnderI3FullScreenWindowsStartedLaterLeaveTheCardOnTop) {
  TempDir config;
  OnDesktop on({test::i3_with_config(config.path())});
  SKIP_WITHOUT(on.r, "i3");
  ASSERT_TRUE(on.r.x.start_compositor()) << "xcompmgr did not start";
  std::string why;
  ASSERT_TRUE(on.start(&why)) << why;

  // The game, started after the program, in i3's override-redirect frame;
  // then another window over it.
  const Window game = test::map_full_screen(on.r.d, kGreen);
  ASSERT_TRUE(test::full_screen_shown(on.r.d, game, 1280, 800)) << "the window did not go full screen";
  EXPECT_EQ(covered(on.r.d, on.middle, kGreen, 10s, "i3-fullscreen"), 0u) << "the full-screen window covers the card";
  const Window next = test::map_full_screen(on.r.d, 0x00A000);
  ASSERT_TRUE(viewable(on.r.d, next));
  EXPECT_EQ(covered(on.r.d, on.middle, 0x00A000, 10s, "i3-next"), 0u) << "the next window covers the card";
}

// openbox and metacity keep the frames they map below an override-redirect
// window (xfwm4 and i3 raise a new one above it, so there the window itself
// covers the locker and the card goes over both). metacity restacks its
// frames in a burst as it maps one, with a moment above the locker.
class LockerProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(LockerProgram, ALockerStaysAboveTheCardWhenAWindowMapsDuringTheLock) {
  const std::string wm = GetParam();
  OnDesktop on({wm == "metacity" ? std::vector<std::string>{"metacity", "--replace"} : test::openbox()});
  SKIP_WITHOUT(on.r, wm);
  std::string why;
  ASSERT_TRUE(on.start(&why)) << why;
  Display* d = on.r.d;

  // The game under the card, then a locker over everything, and a window
  // mapped while it locks.
  const Window game = test::map_full_screen(d, 0x0000C0);
  ASSERT_TRUE(viewable(d, game));
  EXPECT_EQ(covered(d, on.middle, 0x0000C0, 10s, "game"), 0u) << "the game covers the card";
  const Window locker = map_unmanaged(d, Rect{0, 0, 1280, 800}, kLock);
  ASSERT_TRUE(viewable(d, locker));
  const Window late = test::map_full_screen(d, kGreen);
  ASSERT_TRUE(viewable(d, late));
  std::this_thread::sleep_for(1s);  // what the overlay does about it, it has done by now
  const test::Shot locked = test::grab(d, on.middle);
  test::keep(locked, "locked");
  EXPECT_EQ(test::count_near(locked, on.middle, kLock), test::pixels(on.middle)) << "the card shows over the locker";

  // Unlocked: the card is on top of the new window, painted again.
  XDestroyWindow(d, locker);
  XSync(d, False);
  EXPECT_EQ(covered(d, on.middle, kGreen, 10s, "unlocked"), 0u) << "the window mapped meanwhile covers the card";
  EXPECT_TRUE(test::card_painted(d, on.middle, 5s)) << "the card is not painted again";
}

INSTANTIATE_TEST_SUITE_P(Smoke, LockerProgram, ::testing::Values("openbox", "metacity"),
                         [](const auto& info) { return std::string(info.param); });

// The root's child that holds the window (a manager's frame around it).
Window top_level(Display* d, Window w) {
  for (;;) {
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return w;
    if (kids != nullptr) XFree(kids);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

// Whether `over` lies above `under` among the root's children.
bool stacked_above(Display* d, Window over, Window under) {
  over = top_level(d, over);
  under = top_level(d, under);
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  long at_over = -1, at_under = -1;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      if (kids[i] == over) at_over = i;
      if (kids[i] == under) at_under = i;
    }
  }
  if (kids != nullptr) XFree(kids);
  return at_over >= 0 && at_under >= 0 && at_over > at_under;
}

// A managed window as the keyring's password prompt is to X (gcr-prompter:
// a normal window kept above, which grabs the keyboard), in one colour.
Window map_system_prompt(Display* d, const Rect& at, unsigned long colour) {
  XSetWindowAttributes wa{};
  wa.background_pixel = colour;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), at.x, at.y, at.w, at.h, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel, &wa);
  XStoreName(d, w, "Unlock Keyring");
  char name[] = "gcr-prompter";
  char type[] = "Gcr-prompter";
  XClassHint hint{name, type};
  XSetClassHint(d, w, &hint);
  XSizeHints size{};
  size.flags = USPosition | USSize;
  size.x = at.x;
  size.y = at.y;
  size.width = at.w;
  size.height = at.h;
  XSetWMNormalHints(d, w, &size);
  Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&above), 1);
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

// Where a window's inside is on the screen.
Rect on_screen(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return Rect{x, y, a.width, a.height};
}

// A menu, a notification or an input-method window over the card, a
// locker over everything, and the keyring's password prompt over the card:
// showing the overlay again and giving it the keyboard leaves each above it.
TEST(Smoke, MenusAndLockersOverTheCardStayAboveItWhenItIsShownAgainOrTakesTheKeyboard) {
  OnDesktop on({test::openbox()});
  SKIP_WITHOUT(on.r, "openbox");
  std::string why;
  ASSERT_TRUE(on.start(&why)) << why;
  Display* d = on.r.d;
  Window overlay = 0;
  ASSERT_TRUE(test::find_overlay(d, on.r.program.pid(), &overlay));
  const Window game = test::map_full_screen(d, kGreen);
  ASSERT_TRUE(test::full_screen_shown(d, game));
  EXPECT_EQ(covered(d, on.middle, kGreen, 10s, "popup-before"), 0u) << "the game covers the card";

  struct Case {
    const char* name;
    Rect at;
    bool prompt = false;
  };
  const Case cases[] = {{"a menu", Rect{on.middle.x, on.middle.y, 60, 40}},
                        {"a locker", Rect{0, 0, 1280, 800}},
                        {"the keyring's prompt", Rect{on.middle.x, on.middle.y, 200, 120}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Window popup = c.prompt ? map_system_prompt(d, c.at, kLock) : map_unmanaged(d, c.at, kLock);
    ASSERT_TRUE(viewable(d, popup));
    if (c.prompt) {
      // The manager puts it above the game; the card then stays beneath it.
      EXPECT_EQ(covered(d, on.middle, kGreen, 10s, "prompt-over-game"), 0u) << "the game covers the card";
      std::this_thread::sleep_for(1s);  // what the overlay does about it, it has done by now
      EXPECT_TRUE(stacked_above(d, popup, overlay)) << "the card went over the keyring's prompt";
    }
    for (int i = 0; i < 2; ++i) {
      test::press_toggle(d);
      for (int j = 0; j < 50 && (test::find_overlay(d, on.r.program.pid()).has_value() == (i == 0)); ++j) {
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_EQ(test::find_overlay(d, on.r.program.pid()).has_value(), i == 1) << "Alt+H did not toggle the overlay";
    }
    EXPECT_TRUE(stacked_above(d, popup, overlay)) << "shown again, the card went over " << c.name;
    EXPECT_TRUE(stacked_above(d, overlay, game)) << "shown again, the card is under the game";
    test::press_key(d, XK_a, true);
    Window focus = None;
    int revert = 0;
    for (int j = 0; j < 50 && (XGetInputFocus(d, &focus, &revert), focus != overlay); ++j) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(focus, overlay) << "Alt+A did not give the overlay the keyboard";
    EXPECT_TRUE(stacked_above(d, popup, overlay)) << "taking the keyboard, the card went over " << c.name;
    const Rect inside = on_screen(d, popup);
    const test::Shot shot = test::grab(d, Rect{inside.x + 5, inside.y + 5, 40, 20});
    EXPECT_EQ(test::count_near(shot, shot.at, kLock), test::pixels(shot.at)) << "the card shows over " << c.name;
    test::press_key(d, XK_Escape, false);
    XDestroyWindow(d, popup);
    XSync(d, False);
  }
}

// Sets the screen to one of the sizes its RandR offers; false when none fits.
bool set_screen_size(Display* d, int width, int height) {
  XRRScreenConfiguration* conf = XRRGetScreenInfo(d, DefaultRootWindow(d));
  if (conf == nullptr) return false;
  int n = 0;
  XRRScreenSize* sizes = XRRConfigSizes(conf, &n);
  int index = -1;
  for (int i = 0; i < n; ++i) {
    if (sizes[i].width == width && sizes[i].height == height) index = i;
  }
  Rotation rotation;
  XRRConfigCurrentConfiguration(conf, &rotation);
  const bool set = index >= 0 && XRRSetScreenConfig(d, conf, DefaultRootWindow(d), index, rotation, CurrentTime) ==
                                     Success;
  XRRFreeScreenConfigInfo(conf);
  XSync(d, False);
  return set;
}

std::optional<Rect> wait_overlay_at(test::Running& r, int x, int y) {
  std::optional<Rect> at;
  for (int i = 0; i < 150; ++i) {
    at = test::find_overlay(r.d, r.program.pid());
    if (at && at->x == x && at->y == y) break;
    std::this_thread::sleep_for(100ms);
  }
  return at;
}

// The card stays inside the screen: a corner saved on a wider screen is
// pulled in at the start, and so is the present one each time the screen
// shrinks; one that lies off the screen goes to the default corner (392 px
// left of the right edge, 72 px below the top).
TEST(Smoke, AfterTheScreenShrinksTheCardStaysOnItShownOrHidden) {
  test::Running r({test::openbox(), 1280, 800, true});
  SKIP_WITHOUT(r, "a size that can change (Xephyr)");
  r.write_settings({{"overlay", {{"x", 1000}, {"y", 150}}}});
  ASSERT_TRUE(r.start());
  std::string why;
  ASSERT_TRUE(r.card_shown(&why)) << why;
  auto at = wait_overlay_at(r, 1280 - 380, 150);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 1280 - 380) << "a saved corner from a wider screen leaves the card's right side off this one";

  struct Step {
    int width, height;
    int x, y;
  };
  // Shown: the corner's probe still on the screen, the window pulled in.
  for (const Step& s : {Step{1024, 768, 1024 - 380, 150}, Step{800, 600, 800 - 380, 150}}) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    ASSERT_TRUE(set_screen_size(r.d, s.width, s.height)) << "no such size";
    at = wait_overlay_at(r, s.x, s.y);
    ASSERT_TRUE(at) << "the overlay is gone";
    EXPECT_EQ(at->x, s.x) << "the card sticks out of the screen";
    EXPECT_EQ(at->y, s.y);
  }

  // Hidden when the screen shrinks past its corner, it shows at the default
  // corner of the new screen.
  test::press_toggle(r.d);
  for (int i = 0; i < 100 && test::find_overlay(r.d, r.program.pid()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(test::find_overlay(r.d, r.program.pid())) << "the hotkey did not hide the overlay";
  ASSERT_TRUE(set_screen_size(r.d, 480, 640));
  std::this_thread::sleep_for(1s);  // the change reaches the program while it is hidden
  test::press_toggle(r.d);
  at = wait_overlay_at(r, 480 - 392, 72);
  ASSERT_TRUE(at) << "the hotkey did not show the overlay";
  EXPECT_EQ(at->x, 480 - 392) << "shown where the screen was";
  EXPECT_EQ(at->y, 72);
}

TEST(Smoke, WithoutACompositorTheCardIsPaintedAgainOnceAWindowOverItGoes) {
  test::Running r;
  SKIP_WITHOUT(r, "openbox");
  ASSERT_TRUE(r.start());
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const Rect& card = shown->card;

  // A menu over the card for a second.
  constexpr unsigned long kMenu = 0x204080;
  const Window menu = map_unmanaged(r.d, Rect{card.x - 10, card.y - 10, card.w + 20, card.h + 20}, kMenu);
  ASSERT_TRUE(viewable(r.d, menu));
  EXPECT_TRUE(test::card_painted(r.d, card, 0ms) == false) << "the menu does not cover the card";
  std::this_thread::sleep_for(1s);
  XDestroyWindow(r.d, menu);
  XSync(r.d, False);

  // Painted again at once, with nothing else changing on the page.
  const bool painted = test::card_painted(r.d, card, 5s);
  test::keep(test::grab(r.d, card), "repainted");
  EXPECT_TRUE(painted) << "the card stays black where the menu was";
}

}  // namespace
}  // namespace cv
