// The real program's overlay on a test's own X server with a window manager:
// finding the overlay, reading its card from the page, pictures of the
// screen, and the input a user gives.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"
#include "support/x_desktop.h"
#include "support/x_server.h"
#include "test_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace cv::test {

using namespace std::chrono_literals;

inline constexpr int kScreenW = 1280;
inline constexpr int kScreenH = 800;

// Logs the card's rectangle once the overlay page is laid out.
inline constexpr const char* kCardProbe = R"js(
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

// The mapped window `width` px wide among `windows` that the process `pid`
// made (by _NET_WM_PID), on the screen.
inline std::optional<Rect> find_program_window(Display* d, pid_t pid, const std::vector<Window>& windows, int width,
                                               Window* id = nullptr) {
  const IgnoreXErrors gone_windows(d);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  for (Window w : windows) {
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
    if (owner != pid || !XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width != width) continue;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    if (id) *id = w;
    return Rect{x, y, a.width, a.height};
  }
  return std::nullopt;
}

// The mapped 380 px wide top-level window of the program.
inline std::optional<Rect> find_overlay(Display* d, pid_t pid, Window* id = nullptr) {
  return find_program_window(d, pid, program_windows(d), 380, id);
}

inline std::optional<Rect> wait_overlay(Display* d, pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::optional<Rect> r;
  while (!(r = find_overlay(d, pid)) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  return r;
}

// The card in screen pixels (scale 1), from the probe's line.
inline std::optional<Rect> card_on_screen(const std::string& line, const Rect& overlay) {
  const nlohmann::json c = nlohmann::json::parse(line, nullptr, false);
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

// What the screen shows in the rectangle; black where it lies off the screen.
inline Shot grab(Display* d, const Rect& r) {
  Shot s{r, std::vector<uint32_t>(static_cast<size_t>(r.w) * r.h, 0)};
  const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  const int x1 = std::min(r.x + r.w, DisplayWidth(d, DefaultScreen(d)));
  const int y1 = std::min(r.y + r.h, DisplayHeight(d, DefaultScreen(d)));
  if (x1 <= x0 || y1 <= y0) return s;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap);
  if (img == nullptr) return s;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      s.rgb[static_cast<size_t>(y - r.y) * r.w + (x - r.x)] = XGetPixel(img, x - x0, y - y0) & 0xFFFFFF;
    }
  }
  XDestroyImage(img);
  return s;
}

// CV_OVERLAY_SHOTS=DIR keeps each picture as DIR/<name>.ppm, to look at.
inline void keep(const Shot& s, const std::string& name) {
  const char* dir = std::getenv("CV_OVERLAY_SHOTS");
  if (dir == nullptr) return;
  std::ofstream out(std::filesystem::path(dir) / (name + ".ppm"), std::ios::binary);
  out << "P6 " << s.at.w << " " << s.at.h << " 255\n";
  for (uint32_t p : s.rgb) {
    const char c[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    out.write(c, 3);
  }
}

inline bool near(uint32_t a, uint32_t b, int tolerance = 6) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

// Pixels of `area` (screen coordinates, inside the shot) near `colour`.
inline size_t count_near(const Shot& s, const Rect& area, uint32_t colour) {
  size_t n = 0;
  for (int y = area.y; y < area.y + area.h; ++y) {
    for (int x = area.x; x < area.x + area.w; ++x) n += near(s.px(x, y), colour) ? 1 : 0;
  }
  return n;
}

inline size_t pixels(const Rect& r) { return static_cast<size_t>(r.w) * r.h; }

// Waits until the card shows its light text (the page has painted).
inline bool card_painted(Display* d, const Rect& card, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const Shot s = grab(d, card);
    size_t light = 0;
    for (uint32_t p : s.rgb) light += ((p >> 16) & 0xFF) > 170 && ((p >> 8) & 0xFF) > 170 && (p & 0xFF) > 170;
    if (light > 100) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(200ms);
  }
}

// A managed window that asks for full screen before it maps, as a game does,
// in a plain colour, listening for clicks.
inline Window map_full_screen(Display* d, unsigned long colour) {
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

// The desktop: a window of the desktop type in one colour, which the window
// manager keeps below all others (a compositor paints no root colour).
inline constexpr uint32_t kDesk = 0x3366CC;

inline void map_desktop(Display* d) {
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

// A window of another program mapped over everything, in one colour:
// override-redirect, as lockers, menus and tooltips are.
inline Window map_unmanaged(Display* d, const Rect& at, unsigned long colour) {
  XSetWindowAttributes wa{};
  wa.override_redirect = True;
  wa.background_pixel = colour;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), at.x, at.y, at.w, at.h, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &wa);
  XMapRaised(d, w);
  XSync(d, False);
  return w;
}

inline void press_key(Display* d, KeySym sym, bool with_alt) {
  const KeyCode alt = XKeysymToKeycode(d, XK_Alt_L);
  const KeyCode key = XKeysymToKeycode(d, sym);
  if (with_alt) XTestFakeKeyEvent(d, alt, True, 0);
  XTestFakeKeyEvent(d, key, True, 0);
  XTestFakeKeyEvent(d, key, False, 0);
  if (with_alt) XTestFakeKeyEvent(d, alt, False, 0);
  XFlush(d);
}

// The default toggle hotkey, Alt+H, as a user types it.
inline void press_toggle(Display* d) { press_key(d, XK_h, true); }

// Waits until the window is mapped at the screen's full size.
inline bool full_screen_shown(Display* d, Window w, int width = kScreenW, int height = kScreenH) {
  for (int i = 0; i < 150; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.width == width && a.height == height) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The program's usual screen under the window manager of that name.
inline XDesktopOptions desktop_named(const std::string& window_manager) {
  XDesktopOptions o{{}, kScreenW, kScreenH};
  if (window_manager == "i3") {
    // One configuration for the whole test process: i3 reads it at start only.
    static const std::filesystem::path folder = [] {
      char dir[] = "/tmp/cv-i3-XXXXXX";
      return std::filesystem::path(::mkdtemp(dir) ? dir : "/tmp");
    }();
    o.window_manager = i3_with_config(folder);
  } else {
    o.window_manager = x_server_detail::window_manager_command(window_manager, "");
  }
  return o;
}

// The program on its own server, started and its overlay's card drawn.
// openbox on a 1280 x 800 Xvfb unless other options are given.
struct Running {
  explicit Running(const XDesktopOptions& o = {openbox(), kScreenW, kScreenH}) : x(o) {}
  // Under the window manager of that name (see window_manager_command).
  explicit Running(const std::string& window_manager) : x(desktop_named(window_manager)) {}
  XDesktop x;
  TempDir home;
  Program program{home.path()};
  Display* d = nullptr;

  ~Running() {
    if (d) XCloseDisplay(d);
  }
  void write_settings(const nlohmann::json& s) {
    std::filesystem::create_directories(program.data_dir());
    std::ofstream(program.data_dir() / "settings.json") << s.dump();
  }
  bool open() {
    if (d == nullptr) d = XOpenDisplay(x.display().c_str());
    return d != nullptr;
  }
  // With a page script that logs the card's rectangle, as kCardProbe does.
  bool start(const char* probe = kCardProbe) {
    // Welcomed before: no settings window opens under the overlay.
    std::filesystem::create_directories(program.data_dir());
    std::ofstream(program.data_dir() / ".welcomed") << "";
    return open() && program.start({x.display(), {}, {}, probe});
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
  if (!std::filesystem::exists(cv::test::Program::executable())) GTEST_SKIP() << "no program built"; \
  if (!(r).x.ok()) GTEST_SKIP() << "no X server with its window manager: " << (r).x.why()

}  // namespace cv::test
