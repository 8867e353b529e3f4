// The real program's settings window on the common laptop screens where its
// centre lies under the overlay's card: it has no frame, so a title bar under
// the card would leave no close button to click.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

// Before the X headers: Xlib defines Status as a macro.
#include "support/overlay_program.h"
#include "support/program.h"
#include "support/x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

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

}  // namespace
}  // namespace cv
