// The real program's overlay on desktops as players have them, each on an X
// server of its own with openbox: over a focused full-screen window (the
// game), without a compositor (only the card is drawn, the desktop shows
// around it), and started hidden with a saved corner.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/overlay_program.h"
#include "support/x_input.h"
#include "test_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
using namespace test;
using nlohmann::json;

TEST(Smoke, OverlayStaysOverAFocusedFullScreenWindowThatStillGetsTheClicksBesideTheCard) {
  Running r;
  SKIP_WITHOUT_DESKTOP(r);
  ASSERT_TRUE(r.x.start_compositor()) << "xcompmgr did not start";
  ASSERT_TRUE(r.start());
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const auto& [line, overlay, card] = *shown;

  constexpr unsigned long kGreen = 0x00C000;
  const Window game = map_full_screen(r.d, kGreen);
  // Full screen and focused, as the window manager has it.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    XWindowAttributes a;
    ready = XGetWindowAttributes(r.d, game, &a) && a.map_state == IsViewable && a.width == kScreenW &&
            a.height == kScreenH && test::active_window(r.d) == game;
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << "the full-screen window did not map focused";

  // The card's middle, clear of its edges and shadow.
  const Rect middle{card.x + 20, card.y + 20, card.w - 40, card.h - 40};
  ASSERT_GT(middle.h, 0);
  auto card_seen = [&](const char* name) {
    Shot shot;
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(200ms);
      shot = grab(r.d, Rect{0, 0, kScreenW, kScreenH});
      if (count_near(shot, middle, kGreen) == 0) break;
    }
    keep(shot, name);
    return count_near(shot, middle, kGreen);
  };
  EXPECT_EQ(card_seen("fullscreen"), 0u) << "the full-screen window covers the card";
  EXPECT_EQ(test::active_window(r.d), game) << "the overlay took the focus";

  // Hidden and shown again with the hotkey while the game has the focus.
  press_toggle(r.d);
  for (int i = 0; i < 50 && find_overlay(r.d, r.program.pid()); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(find_overlay(r.d, r.program.pid())) << "the hotkey did not hide the overlay";
  press_toggle(r.d);
  EXPECT_TRUE(wait_overlay(r.d, r.program.pid(), 5s)) << "the hotkey did not show the overlay";
  EXPECT_EQ(card_seen("fullscreen-reshown"), 0u) << "shown again, the card is under the full-screen window";
  EXPECT_EQ(test::active_window(r.d), game) << "showing the overlay took the focus";

  // Clicks beside the card reach the game; on the card they do not.
  ASSERT_LT(card.y + card.h + 30, overlay.y + overlay.h);
  EXPECT_TRUE(test::click_reaches(r.d, game, overlay.x + overlay.w / 2, overlay.y + overlay.h - 10))
      << "a click beside the card did not reach the full-screen window";
  EXPECT_FALSE(test::click_reaches(r.d, game, card.x + 30, card.y + card.h / 2)) << "a click on the card went through";

  // The typing hotkey (Alt+A) hands the keyboard to the overlay's question box.
  press_key(r.d, XK_a, true);
  std::this_thread::sleep_for(1s);
  press_key(r.d, XK_x, false);
  press_key(r.d, XK_y, false);
  EXPECT_TRUE(r.program.wait_for_output("PAGE PROBE typed xy", 5s)) << "typing did not reach the overlay";

  // Still not among the taskbar's windows.
  Window id = 0;
  ASSERT_TRUE(find_overlay(r.d, r.program.pid(), &id));
  const auto managed = test::client_list(r.d);
  if (std::find(managed.begin(), managed.end(), id) != managed.end()) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool skips = false;
    if (XGetWindowProperty(r.d, id, XInternAtom(r.d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                           &n, &after, &data) == Success && data != nullptr) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      skips = std::find(atoms, atoms + n, XInternAtom(r.d, "_NET_WM_STATE_SKIP_TASKBAR", False)) != atoms + n;
      XFree(data);
    }
    EXPECT_TRUE(skips) << "the overlay is on the taskbar";
  }
}

// The overlay's part well below the card (clear of its shadow) shows the
// desktop; returns how many of its pixels do not.
size_t hidden_desktop(Running& r, const Rect& overlay, const Rect& card, const char* name) {
  const Rect below{overlay.x + 4, card.y + card.h + 50, overlay.w - 8, overlay.y + overlay.h - 4 - (card.y + card.h + 50)};
  size_t off = pixels(below);
  Shot shot;
  for (int i = 0; i < 30 && off > 0; ++i) {
    std::this_thread::sleep_for(200ms);
    shot = grab(r.d, overlay);
    off = pixels(below) - count_near(shot, below, kDesk);
  }
  keep(shot, name);
  return off;
}

constexpr const char* kOpaqueNote = "浮窗不透明";

// The bits per pixel of the overlay's window: 32 with an alpha channel.
int overlay_depth(Running& r) {
  Window id = 0;
  if (!find_overlay(r.d, r.program.pid(), &id)) return 0;
  XWindowAttributes a;
  return XGetWindowAttributes(r.d, id, &a) ? a.depth : 0;
}

TEST(Smoke, WithoutACompositorTheDesktopShowsAroundTheCard) {
  Running r;
  SKIP_WITHOUT_DESKTOP(r);
  ASSERT_TRUE(r.open());
  map_desktop(r.d);
  ASSERT_TRUE(r.start());
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const auto& [line, overlay, card] = *shown;
  ASSERT_LT(card.y + card.h + 60, overlay.y + overlay.h) << line;
  EXPECT_EQ(hidden_desktop(r, overlay, card, "no-compositor"), 0u) << "the overlay is an opaque box";
  // The card itself is still drawn.
  const Shot shot = grab(r.d, overlay);
  const Rect middle{card.x + 20, card.y + 20, card.w - 40, card.h - 40};
  EXPECT_EQ(count_near(shot, middle, kDesk), 0u) << "the card is cut away";
  EXPECT_EQ(occurrences(r.program.output(), kOpaqueNote), 1u) << r.program.output();
  // The window has an alpha channel even so (a compositor started later
  // then casts no box of it), while its page is drawn by the CPU on black:
  // the test beside this one sees it painted again once uncovered.
  EXPECT_EQ(overlay_depth(r), 32) << "no alpha channel: xcompmgr -c started later would shade the whole window";
}

TEST(Smoke, WhenTheCompositorStopsTheDesktopStillShowsAroundTheCard) {
  Running r;
  SKIP_WITHOUT_DESKTOP(r);
  ASSERT_TRUE(r.x.start_compositor()) << "xcompmgr did not start";
  ASSERT_TRUE(r.open());
  map_desktop(r.d);
  ASSERT_TRUE(r.start());
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const auto& [line, overlay, card] = *shown;
  EXPECT_EQ(hidden_desktop(r, overlay, card, "composited"), 0u) << "transparent with a compositor";
  EXPECT_EQ(occurrences(r.program.output(), kOpaqueNote), 0u);
  EXPECT_EQ(overlay_depth(r), 32) << "no alpha channel with a compositor";
  // The card's shadow fades out before the window's left and top edges:
  // no line where the window ends.
  {
    const Shot shot = grab(r.d, overlay);
    const Rect left_edge{overlay.x, card.y, 1, card.h + 20};
    const Rect top_edge{card.x, overlay.y, card.w, 1};
    EXPECT_EQ(count_near(shot, left_edge, kDesk), pixels(left_edge)) << "the shadow is cut at the left edge";
    EXPECT_EQ(count_near(shot, top_edge, kDesk), pixels(top_edge)) << "the shadow is cut at the top edge";
  }
  ASSERT_TRUE(r.x.stop_compositor());
  EXPECT_EQ(hidden_desktop(r, overlay, card, "compositor-stopped"), 0u) << "an opaque box once the compositor left";
  EXPECT_TRUE(r.program.wait_for_output(kOpaqueNote, 5s)) << r.program.output();
}

TEST(Smoke, StartedHiddenTheOverlayShowsAtItsSavedCornerAndDragsToANewOne) {
  Running r;
  SKIP_WITHOUT_DESKTOP(r);
  r.write_settings({{"overlay", {{"hidden", true}, {"x", 300}, {"y", 200}}}});
  ASSERT_TRUE(r.start());
  const auto line = r.card_line();
  ASSERT_TRUE(line) << r.program.output();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(find_overlay(r.d, r.program.pid())) << "started hidden, yet shown";
  press_toggle(r.d);
  const auto shown = wait_overlay(r.d, r.program.pid(), 10s);
  ASSERT_TRUE(shown) << "the hotkey did not show the overlay";
  // Once placed it stays there.
  std::this_thread::sleep_for(500ms);
  const auto settled = find_overlay(r.d, r.program.pid());
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->x, 300);
  EXPECT_EQ(settled->y, 200);

  // Dragged by the card's bar (its orb), 100 px left and 50 down.
  const auto card = card_on_screen(*line, *settled);
  ASSERT_TRUE(card);
  const int gx = card->x + 25;
  const int gy = card->y + 27;
  XTestFakeMotionEvent(r.d, -1, gx, gy, 0);
  XFlush(r.d);
  std::this_thread::sleep_for(600ms);  // the card catches the pointer once the watcher saw it
  XTestFakeButtonEvent(r.d, 1, True, 0);
  XFlush(r.d);
  std::this_thread::sleep_for(300ms);
  for (int step = 1; step <= 10; ++step) {
    XTestFakeMotionEvent(r.d, -1, gx - 10 * step, gy + 5 * step, 0);
    XFlush(r.d);
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
  XTestFakeButtonEvent(r.d, 1, False, 0);
  XFlush(r.d);
  std::optional<Rect> moved;
  for (int i = 0; i < 50; ++i) {
    moved = find_overlay(r.d, r.program.pid());
    if (moved && moved->x == 200 && moved->y == 250) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, 200) << "the drag did not move the overlay";
  EXPECT_EQ(moved->y, 250);
  // Saved once it rests.
  json corner = json::object();
  for (int i = 0; i < 50; ++i) {
    const json saved = json::parse(slurp(r.program.data_dir() / "settings.json"), nullptr, false);
    if (saved.is_object() && saved.contains("overlay")) corner = saved["overlay"];
    if (corner.value("x", 0) == 200 && corner.value("y", 0) == 250) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(corner.value("x", 0), 200) << corner.dump();
  EXPECT_EQ(corner.value("y", 0), 250);
}

}  // namespace
}  // namespace cv
