#include "shell/overlay_watcher.h"

#include <poll.h>
#include <pthread.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status  // Xlib's macro would rename our result type

#include <system_error>

#include <thread>
#include <utility>

#include "engine/loop_guard.h"
#include "platform/thread_name.h"
#include "platform/linux/x11_clients.h"
#include "platform/linux/x11_errors.h"

namespace cv {

bool cursor_over_card(const HitRect& c, int32_t cx, int32_t cy, int32_t wx, int32_t wy, double scale) {
  if (!(scale > 0)) scale = 1.0;
  // Differences in 64 bits: far-apart monitors must not wrap.
  const double dx = static_cast<double>(static_cast<int64_t>(cx) - wx) / scale;
  const double dy = static_cast<double>(static_cast<int64_t>(cy) - wy) / scale;
  return c.x <= dx && dx <= c.x + c.width && c.y <= dy && dy <= c.y + c.height;
}

std::optional<OverlayMove> take_if_rested(std::optional<OverlayMove>& pending,
                                          std::chrono::steady_clock::time_point now) {
  if (!pending) return std::nullopt;
  const auto rested = now > pending->at ? now - pending->at : std::chrono::steady_clock::duration::zero();
  if (rested <= OverlayWatcher::kRest) return std::nullopt;
  return std::exchange(pending, std::nullopt);
}

void OverlayWatcher::cycle(std::chrono::steady_clock::time_point now, const WatcherIo& io) {
  if (io.take_rested_move) {
    // The move's lock is released before the settings are touched.
    if (auto move = io.take_rested_move(now); move && io.save_position) io.save_position(move->x, move->y);
  }
  // Taken every cycle: a press while the overlay is hidden is nobody's.
  const bool pressed = io.take_press && io.take_press();
  if (!io.window_exists || !io.window_exists()) return;
  auto visible = io.window_visible ? io.window_visible() : std::nullopt;
  if (!visible || !*visible) return;
  auto card = io.hit_rect ? io.hit_rect() : std::nullopt;
  if (!card) return;
  auto cursor = io.cursor ? io.cursor() : std::nullopt;
  if (!cursor) return;
  auto pos = io.window_position ? io.window_position() : std::nullopt;
  if (!pos) return;
  const double scale = io.window_scale ? io.window_scale().value_or(1.0) : 1.0;
  const bool over = cursor_over_card(*card, cursor->x, cursor->y, pos->x, pos->y, scale);
  if (over != last_ && io.set_click_through) io.set_click_through(!over);
  last_ = over;
  if (pressed && !over && io.pressed_off_card) {
    io.pressed_off_card(io.pressed_window ? io.pressed_window() : std::nullopt);
  }
}

bool press_gives_keyboard_back(const std::optional<PressedWindow>& p, long own_pid,
                               std::optional<unsigned long> keys_from) {
  if (!p || p->top == 0) return true;
  if (keys_from && *keys_from != 0 && (*keys_from == p->top || *keys_from == p->client)) return true;
  if (!p->managed) return false;
  return p->pid < 0 || p->pid != own_pid;
}

namespace {

// This thread's own X connection for the pointer. With XInput 2 it hears raw
// motion, so the pointer is asked for (a round trip, a second wake-up per
// cycle) only when it may have moved. A warp makes no raw motion: the pointer
// is asked for at least once a second anyway. Raw presses come to it
// whichever window gets the click, and during other clients' grabs.
struct PointerWatch {
  Display* d = nullptr;
  bool raw = false;
  bool moved = true;
  bool pressed = false;
  std::optional<ScreenPoint> last;
  std::chrono::steady_clock::time_point asked{};

  PointerWatch() {
    d = open_own_display();
    if (!d) return;
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return;
    int major = 2, minor = 2;  // raw events even while another client grabs
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    raw = XISelectEvents(d, DefaultRootWindow(d), &mask, 1) == Success;
    XFlush(d);
  }

  // Reads what came without waiting: any event is the pointer moving.
  void drain() {
    if (!d || !raw) return;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      moved = true;
      if (e.type != GenericEvent || e.xcookie.evtype != XI_RawButtonPress || !XGetEventData(d, &e.xcookie)) continue;
      // The wheel's steps are presses of buttons 4 to 7: no click.
      const int button = static_cast<const XIRawEvent*>(e.xcookie.data)->detail;
      if (button >= 1 && button <= 3) pressed = true;
      XFreeEventData(d, &e.xcookie);
    }
  }
};

PointerWatch& pointer_watch() {
  thread_local PointerWatch w;
  return w;
}

}  // namespace

std::function<std::optional<ScreenPoint>()> make_cursor_reader() {
  return []() -> std::optional<ScreenPoint> {
    PointerWatch& w = pointer_watch();
    if (!w.d) return std::nullopt;
    w.drain();
    const auto now = std::chrono::steady_clock::now();
    if (w.raw && !w.moved && w.last && now - w.asked < kPointerRecheck) return w.last;
    w.moved = false;
    Window root_ret, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(w.d, DefaultRootWindow(w.d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
      w.last.reset();
      return std::nullopt;
    }
    w.last = ScreenPoint{rx, ry};
    w.asked = now;
    return w.last;
  };
}

void drain_pointer_events() { pointer_watch().drain(); }

namespace {

long window_pid(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                         &after, &data) == Success &&
      data != nullptr) {
    if (type == XA_CARDINAL && format == 32 && n == 1) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

}  // namespace

std::optional<PressedWindow> window_under_pointer() {
  Display* d = pointer_watch().d;
  if (!d) return std::nullopt;
  // A window gone meanwhile fails a request: the error handler records it,
  // and the answer is then incomplete rather than wrong.
  const unsigned long errors = x11_error_count();
  Window root_ret = None, child = None;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  PressedWindow p;
  if (child == None) return p;
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  p.top = child;
  p.client = client_window(d, child, wm_state);
  p.managed = is_managed(d, child, wm_state);
  p.pid = window_pid(d, p.client != None ? p.client : child);
  XSync(d, False);
  if (x11_error_count() != errors) return std::nullopt;
  return p;
}

void wait_for_button_press(std::chrono::steady_clock::time_point until) {
  PointerWatch& w = pointer_watch();
  if (!w.d || !w.raw) {
    std::this_thread::sleep_until(until);
    return;
  }
  for (;;) {
    w.drain();
    const auto now = std::chrono::steady_clock::now();
    if (w.pressed || now >= until) return;
    pollfd p{ConnectionNumber(w.d), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
}

bool take_button_press() {
  PointerWatch& w = pointer_watch();
  w.drain();
  return std::exchange(w.pressed, false);
}

Status start_overlay_watcher(WatcherIo io) {
  try {
    std::thread t([io = std::move(io)] {
      name_this_thread("corvenna-hittest");
      OverlayWatcher w;
      LoopGuard guard("浮窗线程", io.log);
      for (;;) {
        // A press ends the wait early: the keyboard goes back before the
        // user's next key, not up to a period later (after a take that
        // followed the press).
        if (io.take_press) {
          wait_for_button_press(std::chrono::steady_clock::now() + OverlayWatcher::kPeriod);
        } else {
          std::this_thread::sleep_for(OverlayWatcher::kPeriod);
        }
        guard.run([&] {
          // Raw motion keeps coming while the overlay is hidden: read it
          // every cycle, or the X server holds it for us without end.
          if (io.cursor) drain_pointer_events();
          w.cycle(std::chrono::steady_clock::now(), io);
        });
      }
    });
    t.detach();
    return Status::success();
  } catch (const std::system_error& e) {
    return Status::err(std::string("浮窗线程启动失败：") + e.code().message());
  }
}

}  // namespace cv
