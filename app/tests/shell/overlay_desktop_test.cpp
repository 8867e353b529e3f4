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

#include "support/program.h"
#include "support/x_input.h"
#include "support/x_server.h"
#include "test_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kScreenW = 1280;
constexpr int kScreenH = 800;

// Logs the card's rectangle once the overlay page is laid out.
constexpr const char* kCardProbe = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  const r = document.getElementById('mate').getBoundingClientRect();
  log('PROBE card ' + JSON.stringify({x: r.left, y: r.top, w: r.width, h: r.height}));
  // What the user types into the overlay, once there is something.
  let typed = '';
  setInterval(() => {
    const el = document.activeElement;
    const v = el && typeof el.value === 'string' ? el.value : '';
    if (v && v !== typed) log('PROBE typed ' + (typed = v));
  }, 100);
}
)js";

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The mapped 380 px wide top-level window of the program.
std::optional<Rect> find_overlay(Display* d, pid_t pid, Window* id = nullptr) {
  const test::IgnoreXErrors gone_windows(d);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  for (Window w : test::program_windows(d)) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* p = nullptr;
    long owner = -1;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &p) == Success &&
        p != nullptr) {
      if (n == 1) owner = *reinterpret_cast<long*>(p);
      XFree(p);
    }
    XWindowAttributes a;
    if (owner != pid || !XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width != 380) continue;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    if (id) *id = w;
    return Rect{x, y, a.width, a.height};
  }
  return std::nullopt;
}

std::optional<Rect> wait_overlay(Display* d, pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::optional<Rect> r;
  while (!(r = find_overlay(d, pid)) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  return r;
}

// The card in screen pixels (scale 1), from the probe's line.
std::optional<Rect> card_on_screen(const std::string& line, const Rect& overlay) {
  const json c = json::parse(line, nullptr, false);
  if (!c.is_object()) return std::nullopt;
  return Rect{overlay.x + static_cast<int>(c["x"].get<double>()), overlay.y + static_cast<int>(c["y"].get<double>()),
              static_cast<int>(c["w"].get<double>()), static_cast<int>(c["h"].get<double>())};
}

struct Shot {
  Rect at;
  std::vector<uint32_t> rgb;  // 0xRRGGBB
  uint32_t px(int sx, int sy) const {
    return rgb[static_cast<size_t>(sy - at.y) * at.w + (sx - at.x)];
  }
};

Shot grab(Display* d, const Rect& r) {
  Shot s{r, std::vector<uint32_t>(static_cast<size_t>(r.w) * r.h, 0)};
  XImage* img = XGetImage(d, DefaultRootWindow(d), r.x, r.y, r.w, r.h, AllPlanes, ZPixmap);
  if (img == nullptr) return s;
  for (int y = 0; y < r.h; ++y) {
    for (int x = 0; x < r.w; ++x) s.rgb[static_cast<size_t>(y) * r.w + x] = XGetPixel(img, x, y) & 0xFFFFFF;
  }
  XDestroyImage(img);
  return s;
}

// CV_OVERLAY_SHOTS=DIR keeps each picture as DIR/<name>.ppm, to look at.
void keep(const Shot& s, const std::string& name) {
  const char* dir = std::getenv("CV_OVERLAY_SHOTS");
  if (dir == nullptr) return;
  std::ofstream out(std::filesystem::path(dir) / (name + ".ppm"), std::ios::binary);
  out << "P6 " << s.at.w << " " << s.at.h << " 255\n";
  for (uint32_t p : s.rgb) {
    const char c[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    out.write(c, 3);
  }
}

bool near(uint32_t a, uint32_t b, int tolerance = 6) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

// Pixels of `area` (screen coordinates, inside the shot) near `colour`.
size_t count_near(const Shot& s, const Rect& area, uint32_t colour) {
  size_t n = 0;
  for (int y = area.y; y < area.y + area.h; ++y) {
    for (int x = area.x; x < area.x + area.w; ++x) n += near(s.px(x, y), colour) ? 1 : 0;
  }
  return n;
}

size_t pixels(const Rect& r) { return static_cast<size_t>(r.w) * r.h; }

// Waits until the card shows its light text (the page has painted).
bool card_painted(Display* d, const Rect& card) {
  for (int i = 0; i < 150; ++i) {
    const Shot s = grab(d, card);
    size_t light = 0;
    for (uint32_t p : s.rgb) light += ((p >> 16) & 0xFF) > 170 && ((p >> 8) & 0xFF) > 170 && (p & 0xFF) > 170;
    if (light > 100) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}


// A managed window that asks for full screen before it maps, as a game does,
// in a plain colour, listening for clicks.
Window map_full_screen(Display* d, unsigned long colour) {
  XSetWindowAttributes wa{};
  wa.background_pixel = colour;
  wa.event_mask = ButtonPressMask;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 640, 480, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel | CWEventMask, &wa);
  XStoreName(d, w, "game");
  Atom full = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&full), 1);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, w, &hints);
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

void press_key(Display* d, KeySym sym, bool with_alt) {
  const KeyCode alt = XKeysymToKeycode(d, XK_Alt_L);
  const KeyCode key = XKeysymToKeycode(d, sym);
  if (with_alt) XTestFakeKeyEvent(d, alt, True, 0);
  XTestFakeKeyEvent(d, key, True, 0);
  XTestFakeKeyEvent(d, key, False, 0);
  if (with_alt) XTestFakeKeyEvent(d, alt, False, 0);
  XFlush(d);
}

// The default toggle hotkey, Alt+H, as a user types it.
void press_toggle(Display* d) { press_key(d, XK_h, true); }

// The program on its own server, started and its overlay's card drawn.
struct Running {
  test::XSession x{true, kScreenW, kScreenH};
  TempDir home;
  test::Program program{home.path()};
  Display* d = nullptr;

  ~Running() {
    if (d) XCloseDisplay(d);
  }
  void write_settings(const json& s) {
    std::filesystem::create_directories(program.data_dir());
    std::ofstream(program.data_dir() / "settings.json") << s.dump();
  }
  bool open() {
    if (d == nullptr) d = XOpenDisplay(x.display().c_str());
    return d != nullptr;
  }
  bool start() {
    // Welcomed before: no settings window opens under the overlay.
    std::filesystem::create_directories(program.data_dir());
    std::ofstream(program.data_dir() / ".welcomed") << "";
    return open() && program.start({x.display(), {}, {}, kCardProbe});
  }
  std::optional<std::string> card_line() { return program.wait_for_line("PAGE PROBE card ", 90s); }
  // The overlay and its card once the card is painted on the screen.
  struct Shown {
    std::string line;  // the page's report of the card
    Rect overlay, card;
  };
  std::optional<Shown> card_shown(std::string* why) {
    const auto line = card_line();
    if (!line) return *why = program.output(), std::nullopt;
    const auto overlay = wait_overlay(d, program.pid(), 30s);
    if (!overlay) return *why = "no overlay mapped", std::nullopt;
    const auto card = card_on_screen(*line, *overlay);
    if (!card) return *why = "no card in " + *line, std::nullopt;
    if (!card_painted(d, *card)) return *why = "the card was never painted", std::nullopt;
    return Shown{*line, *overlay, *card};
  }
};

#define SKIP_WITHOUT_DESKTOP(r)                                                                      \
  if (!std::filesystem::exists(test::Program::executable())) GTEST_SKIP() << "no program built";     \
  if (!(r).x.ok()) GTEST_SKIP() << "no X server with openbox: " << (r).x.why()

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

// The desktop: a window of the desktop type in one colour, which the window
// manager keeps below all others (a compositor paints no root colour).
constexpr unsigned long kDesk = 0x3366CC;

void map_desktop(Display* d) {
  XSetWindowAttributes wa{};
  wa.background_pixel = kDesk;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kScreenW, kScreenH, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel, &wa);
  Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&desktop), 1);
  XMapWindow(d, w);
  XSync(d, False);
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

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

constexpr const char* kOpaqueNote = "浮窗不透明";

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
