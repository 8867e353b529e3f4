// The real program's settings window on the common laptop screens where its
// centre lies under the overlay's card: it has no frame, so a title bar under
// the card would leave no close button to click.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Before the X headers: Xlib defines Status as a macro.
#include "support/overlay_program.h"
#include "support/program.h"
#include "support/x_input.h"
#include "support/x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr int kTitleBar = 38;  // the settings page's own title bar

// The program's mapped managed window 900 px wide, on the screen.
std::optional<Rect> find_settings(Display* d, pid_t pid) { return find_program_window(d, pid, client_list(d), 900); }

bool meet(const Rect& a, const Rect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

struct Case {
  const char* name;
  int width, height;
  bool first_run;  // the welcome opens it with the overlay; else a second launch, later
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SettingsPlaceProgram : public testing::TestWithParam<Case> {};

TEST_P(SettingsPlaceProgram, TheCardLeavesItsTitleBarFree) {
  const Case c = GetParam();
  Running r(XDesktopOptions{openbox(), c.width, c.height});
  SKIP_WITHOUT_DESKTOP(r);
  if (c.first_run) {
    ASSERT_TRUE(r.open());
    ASSERT_TRUE(r.program.start({r.x.display(), {}, {}, kCardProbe}));
  } else {
    ASSERT_TRUE(r.start());
  }
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const Rect card = shown->card;
  if (!c.first_run) {
    Program second(r.home.path());
    ASSERT_TRUE(second.start({r.x.display(), {}, {}, ""}));
    ASSERT_TRUE(second.wait_exit(60s)) << "the second launch did not hand over\n" << second.output();
  }

  std::optional<Rect> settings;
  for (int i = 0; i < 600 && !(settings = find_settings(r.d, r.program.pid())); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(settings) << "no settings window\n" << r.program.output();
  const Rect bar{settings->x, settings->y, settings->w, kTitleBar};
  EXPECT_FALSE(meet(bar, card)) << "the title bar " << bar.x << "," << bar.y << " " << bar.w << "x" << bar.h
                                << " lies under the card " << card.x << "," << card.y << " " << card.w << "x"
                                << card.h;
  EXPECT_GE(bar.y, 0);
  EXPECT_LE(bar.y + bar.h, c.height);
  EXPECT_GE(bar.x, 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, SettingsPlaceProgram,
                         testing::Values(Case{"first_run_1600x900", 1600, 900, true},
                                         Case{"second_launch_1440x900", 1440, 900, false}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The root child holding the window: its frame under a window manager.
Window top_level(Display* d, Window w) {
  const IgnoreXErrors gone(d);
  for (;;) {
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    if (kids) XFree(kids);
    if (parent == root) return w;
    w = parent;
  }
}

// Whether `lower` lies below `upper` among the root's children.
bool stacked_below(Display* d, Window lower, Window upper) {
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return false;
  int lo = -1, up = -1;
  for (unsigned i = 0; i < n; ++i) {
    if (kids[i] == lower) lo = static_cast<int>(i);
    if (kids[i] == upper) up = static_cast<int>(i);
  }
  if (kids) XFree(kids);
  return lo >= 0 && up >= 0 && lo < up;
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void activate(Display* d, Window client) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = client;
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager: the user asked for it
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

// At 1366 x 768 the centred window's buttons lay under the card: the window
// opens beside it, and dragged under it the card goes beneath it while it
// is the active window, and over every other window as before.
TEST(SettingsClearProgram, OpensBesideTheCardAndWhileActiveHasTheCardBeneathIt) {
  Running r(XDesktopOptions{openbox(), 1366, 768});
  SKIP_WITHOUT_DESKTOP(r);
  ASSERT_TRUE(r.start());
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const Rect card = shown->card;
  Window overlay = 0;
  ASSERT_TRUE(find_overlay(r.d, r.program.pid(), &overlay));
  Program second(r.home.path());
  ASSERT_TRUE(second.start({r.x.display(), {}, {}, ""}));
  ASSERT_TRUE(second.wait_exit(60s)) << "the second launch did not hand over\n" << second.output();

  std::optional<Rect> settings;
  Window client = 0;
  ASSERT_TRUE(within(60s, [&] { return (settings = find_program_window(r.d, r.program.pid(), client_list(r.d), 900, &client)).has_value(); }))
      << "no settings window\n" << r.program.output();
  EXPECT_FALSE(meet(*settings, card)) << "the window " << settings->x << "," << settings->y << " " << settings->w << "x"
                                      << settings->h << " lies under the card " << card.x << "," << card.y << " "
                                      << card.w << "x" << card.h;
  EXPECT_GE(settings->x, 0);
  EXPECT_LE(settings->x + settings->w, 1366);
  ASSERT_TRUE(within(20s, [&] { return active_window(r.d) == client; })) << "the new window is not the active one";

  // Dragged right, under the card: the card goes beneath it.
  const Window frame = top_level(r.d, client);
  ASSERT_NE(frame, 0u);
  XMoveWindow(r.d, client, 1366 - 900, 4);
  XFlush(r.d);
  ASSERT_TRUE(within(20s, [&] {
    const auto at = find_program_window(r.d, r.program.pid(), client_list(r.d), 900);
    return at && meet(*at, card);
  })) << "the window did not move";
  EXPECT_TRUE(within(10s, [&] { return stacked_below(r.d, overlay, frame); }))
      << "the card covers the active settings window";

  // Another program's window comes to the front: the card is over it again.
  const Window other = map_full_screen(r.d, 0x228B22);
  ASSERT_TRUE(full_screen_shown(r.d, other, 1366, 768));
  const Window other_frame = top_level(r.d, other);
  EXPECT_TRUE(within(10s, [&] { return stacked_below(r.d, other_frame, overlay); }))
      << "the card went under another program's window";

  // The settings window active again: on top, the card beneath it and still
  // over the other window.
  activate(r.d, client);
  EXPECT_TRUE(within(10s, [&] { return active_window(r.d) == client; }));
  EXPECT_TRUE(within(10s, [&] { return stacked_below(r.d, overlay, frame) && stacked_below(r.d, other_frame, overlay); }))
      << "with the settings window active again the card is not between it and the other window";
  // The other window active: the card over everything again.
  activate(r.d, other);
  EXPECT_TRUE(within(10s, [&] { return stacked_below(r.d, frame, overlay) && stacked_below(r.d, other_frame, overlay); }))
      << "the card stayed beneath the settings window after it lost the focus";
}


// A panel along the bottom, as tint2 is: a dock window with a strut, which
// the window manager keeps above every normal window.
Window map_dock(Display* d, int screen_w, int screen_h, int height) {
  XSetWindowAttributes wa{};
  wa.background_pixel = 0x303030;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, screen_h - height, screen_w, height, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWBackPixel, &wa);
  Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dock), 1);
  long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screen_w - 1};
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 12);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 4);
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

// A windowed game: a normal window that takes the keyboard.
Window map_game(Display* d, const Rect& at) {
  XSetWindowAttributes wa{};
  wa.background_pixel = 0x228B22;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), at.x, at.y, at.w, at.h, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel, &wa);
  XStoreName(d, w, "game");
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, w, &hints);
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

bool viewable(Display* d, Window w) {
  const IgnoreXErrors gone(d);
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// With a panel on the screen (always above normal windows), the settings
// window is over the card while the user works in it, however it became
// active, and the card is over it once the game has the keyboard, even
// where the game stays beneath it.
TEST(SettingsPanelProgram, TheActiveSettingsWindowIsOverTheCardAndTheGameIsNot) {
  constexpr int kW = 1366, kH = 768;
  Running r(XDesktopOptions{openbox(), kW, kH});
  SKIP_WITHOUT_DESKTOP(r);
  ASSERT_TRUE(r.open());
  const Window dock = map_dock(r.d, kW, kH, 30);
  // A window manager still starting up can drop a map request: ask again.
  ASSERT_TRUE(within(20s, [&] {
    if (viewable(r.d, dock)) return true;
    XMapWindow(r.d, dock);
    XSync(r.d, False);
    return false;
  })) << "the panel did not map";
  ASSERT_TRUE(r.start());
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const Rect card = shown->card;
  Window overlay = 0;
  ASSERT_TRUE(find_overlay(r.d, r.program.pid(), &overlay));
  const Window game = map_game(r.d, Rect{0, 0, 1000, 700});
  ASSERT_TRUE(within(20s, [&] {
    if (viewable(r.d, game)) return true;
    XMapWindow(r.d, game);
    XSync(r.d, False);
    return false;
  })) << "the game did not map";
  const Window game_frame = top_level(r.d, game);
  const Window dock_frame = top_level(r.d, dock);
  EXPECT_TRUE(within(10s, [&] { return stacked_below(r.d, game_frame, overlay) && stacked_below(r.d, dock_frame, overlay); }))
      << "the card is not over the game and the panel";

  Program second(r.home.path());
  ASSERT_TRUE(second.start({r.x.display(), {}, {}, ""}));
  ASSERT_TRUE(second.wait_exit(60s)) << "the second launch did not hand over\n" << second.output();
  Window client = 0;
  std::optional<Rect> settings;
  ASSERT_TRUE(within(60s, [&] { return (settings = find_program_window(r.d, r.program.pid(), client_list(r.d), 900, &client)).has_value(); }))
      << "no settings window\n" << r.program.output();
  EXPECT_GE(settings->y, 0) << "the title bar is above the screen";
  ASSERT_TRUE(within(20s, [&] { return active_window(r.d) == client; })) << "the new window is not the active one";
  const Window frame = top_level(r.d, client);

  // Moved under the card while active: the card goes beneath it.
  XMoveWindow(r.d, client, kW - 900, 4);
  XFlush(r.d);
  ASSERT_TRUE(within(20s, [&] {
    return (settings = find_program_window(r.d, r.program.pid(), client_list(r.d), 900)) && meet(*settings, card);
  })) << "the window did not move";
  EXPECT_TRUE(within(10s, [&] { return stacked_below(r.d, overlay, frame); }))
      << "with a panel the card covers the active settings window";

  // The game takes the keyboard and stays beneath the settings window: the
  // card is over both.
  XSetInputFocus(r.d, game, RevertToParent, CurrentTime);
  XFlush(r.d);
  ASSERT_TRUE(within(10s, [&] { return active_window(r.d) == game; })) << "the game did not become active";
  EXPECT_TRUE(within(10s, [&] { return stacked_below(r.d, frame, overlay); }))
      << "the card stayed beneath the settings window after the user left it for the game";

  // The settings window takes the keyboard back, as a click on it gives it
  // under openbox: active again, and already the top normal window, so
  // nothing is restacked.
  XSetInputFocus(r.d, client, RevertToParent, CurrentTime);
  XFlush(r.d);
  ASSERT_TRUE(within(10s, [&] { return active_window(r.d) == client; })) << "it did not become active";
  EXPECT_TRUE(within(10s, [&] { return stacked_below(r.d, overlay, frame); }))
      << "active again without a restack, the settings window stays beneath the card";

  // The game active again: the card over everything.
  XSetInputFocus(r.d, game, RevertToParent, CurrentTime);
  XFlush(r.d);
  ASSERT_TRUE(within(10s, [&] { return active_window(r.d) == game; })) << "the game did not become active";
  EXPECT_TRUE(within(10s, [&] {
    return stacked_below(r.d, frame, overlay) && stacked_below(r.d, dock_frame, overlay);
  })) << "with the game active the card is not over the settings window and the panel";

  // The settings window made active by the manager, as a click on it does:
  // GTK puts the keys on a 1x1 input-only child of it. A question asked and
  // dismissed gives them back to that window, not to the panel on top.
  activate(r.d, client);
  auto focus_in_settings = [&] { return top_level(r.d, input_focus(r.d)) == frame; };
  ASSERT_TRUE(within(10s, focus_in_settings)) << "the settings window did not get the keyboard";
  const Window gtk_focus = input_focus(r.d);
  std::this_thread::sleep_for(500ms);  // the manager has done with it
  for (const KeySym end : {XK_Escape, XK_Return}) {
    SCOPED_TRACE(end == XK_Escape ? "Escape" : "Enter");
    press_key(r.d, XK_a, true);
    ASSERT_TRUE(wait_focus(r.d, overlay, 10s)) << "Alt+A did not give the overlay the keyboard";
    std::this_thread::sleep_for(300ms);
    press_key(r.d, end, false);
    EXPECT_TRUE(within(5s, focus_in_settings))
        << "the keys went to " << input_focus(r.d) << " (the panel is " << dock << "), not to the settings window "
        << client << " that had them on " << gtk_focus;
  }
}

// 2560 x 1440 at scale 2: 14 logical px short of room beside the card, the
// settings window opens where it covers the least of the card, its title bar
// clear.
TEST(SettingsScaledProgram, TooNarrowBesideTheCardItCoversTheLeastOfIt) {
  constexpr int kW = 2560, kH = 1440;
  Running r(XDesktopOptions{openbox(), kW, kH});
  SKIP_WITHOUT_DESKTOP(r);
  ASSERT_TRUE(r.open());
  std::filesystem::create_directories(r.program.data_dir());
  std::ofstream(r.program.data_dir() / ".welcomed") << "";
  const std::vector<std::pair<std::string, std::string>> scale2 = {{"GDK_SCALE", "2"}};
  ASSERT_TRUE(r.program.start({r.x.display(), {}, scale2, kCardProbe}));
  const auto line = r.card_line();
  ASSERT_TRUE(line) << r.program.output();
  std::optional<Rect> overlay;
  ASSERT_TRUE(within(30s, [&] { return (overlay = find_program_window(r.d, r.program.pid(), program_windows(r.d), 760)).has_value(); }))
      << "no overlay twice 380 px wide";
  const auto css = card_on_screen(*line, Rect{0, 0, 0, 0});
  ASSERT_TRUE(css) << *line;
  const Rect card{overlay->x + 2 * css->x, overlay->y + 2 * css->y, 2 * css->w, 2 * css->h};
  ASSERT_TRUE(card_painted(r.d, card)) << "the card was never painted";

  Program second(r.home.path());
  ASSERT_TRUE(second.start({r.x.display(), {}, scale2, ""}));
  ASSERT_TRUE(second.wait_exit(60s)) << "the second launch did not hand over\n" << second.output();
  std::optional<Rect> settings;
  ASSERT_TRUE(within(60s, [&] { return (settings = find_program_window(r.d, r.program.pid(), client_list(r.d), 1800)).has_value(); }))
      << "no settings window\n" << r.program.output();
  // Where it settles: the window manager may still move it once.
  std::this_thread::sleep_for(1s);
  settings = find_program_window(r.d, r.program.pid(), client_list(r.d), 1800);
  ASSERT_TRUE(settings);
  const Rect& s = *settings;
  const long w = std::max(0, std::min(s.x + s.w, card.x + card.w) - std::max(s.x, card.x));
  const long h = std::max(0, std::min(s.y + s.h, card.y + card.h) - std::max(s.y, card.y));
  const long covered = w * h, whole = static_cast<long>(card.w) * card.h;
  EXPECT_LE(covered * 100, whole * 2) << "the window " << s.x << "," << s.y << " " << s.w << "x" << s.h << " covers "
                                      << covered * 100 / whole << " % of the card " << card.x << "," << card.y << " "
                                      << card.w << "x" << card.h;
  EXPECT_FALSE(meet(Rect{s.x, s.y, s.w, 2 * kTitleBar}, card)) << "the title bar lies under the card";
  EXPECT_GE(s.y, 0);
  EXPECT_GE(s.x, 0);
}

}  // namespace
}  // namespace cv
