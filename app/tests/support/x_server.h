// The plumbing under the test desktops (support/x_desktop.h): starting Xvfb
// on a free display (-displayfd, so tests side by side never share one),
// waiting on it, the window managers by name; and queries of a running
// server that the display tests share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lone_fork.h"

namespace cv::test {

namespace x_server_detail {

// Runs argv in its own process group with its output dropped (keep_fd stays
// open for Xvfb's display number). The child only execs: what it needs is
// made before the fork.
inline pid_t spawn(const std::vector<std::string>& argv, int keep_fd = -1) {
  std::vector<std::string> args = argv;
  const std::string program = on_path(args.at(0));
  const std::vector<char*> ptrs = pointers(args);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    for (int fd : {0, 1, 2}) {
      if (fd != keep_fd) ::dup2(devnull, fd);
    }
  }
  ::execv(program.c_str(), ptrs.data());
  ::_exit(127);
}

// SIGTERM, then SIGKILL after 3 s: fluxbox's SIGTERM handler calls XSync and
// can deadlock on libX11's own lock, which would hang the test for good.
inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || done < 0) return;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Starts Xvfb with one screen of the given size; its display (":N") and pid,
// or nullopt with a reason.
struct Started {
  std::string display;
  pid_t pid;
};
inline std::optional<Started> launch_xvfb(int width, int height, std::string* why) {
  int fds[2];
  if (::pipe(fds) != 0) {
    if (why) *why = "pipe failed";
    return std::nullopt;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const pid_t pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                           "+extension", "XTEST", "+extension", "RANDR"},
                          fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    if (why) *why = "fork failed";
    return std::nullopt;
  }
  std::string num;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
  ::close(fds[0]);
  if (num.empty()) {
    stop(pid);
    if (why) *why = "Xvfb did not start (is it installed?)";
    return std::nullopt;
  }
  return Started{":" + num, pid};
}

// Polls until pred(display) holds, for at most ~5 s (or `tries` × 50 ms).
template <class Pred>
bool wait_on_display(const std::string& display, Pred pred, int tries = 100) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  bool up = false;
  for (int i = 0; i < tries && !(up = pred(d)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XCloseDisplay(d);
  return up;
}

// A window manager has announced itself (EWMH).
inline bool wm_running(Display* d) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const bool up = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                                     False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
                  n > 0;
  if (data) XFree(data);
  return up;
}

// A compositing manager owns the screen's selection.
inline bool compositor_running(Display* d) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != 0;
}

// An XEmbed tray (a panel's notification area) has taken the screen.
inline bool tray_running(Display* d) {
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != 0;
}

// GTK must not find a Wayland session or a desktop's accessibility bus of the caller.
inline void point_gtk_at_x11() {
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

// The command line of a window manager by name: openbox, xfwm4 (its
// compositor off), xfwm4-compositor, i3 (with the config file given), fluxbox,
// icewm, metacity. Empty for a name not known here.
inline std::vector<std::string> window_manager_command(const std::string& name, const std::string& i3_config) {
  if (name == "openbox") return {"openbox", "--sm-disable"};
  if (name == "xfwm4") return {"xfwm4", "--compositor=off"};
  if (name == "xfwm4-compositor") return {"xfwm4", "--compositor=on", "--vblank=off"};
  if (name == "i3") return {"i3", "-c", i3_config};
  if (name == "fluxbox") return {"fluxbox"};
  if (name == "icewm") return {"icewm"};
  if (name == "metacity") return {"metacity", "--replace"};
  return {};
}

}  // namespace x_server_detail

// While it lives, X errors on any connection are ignored: windows of the
// program under test may go between listing them and asking about them,
// and Xlib's default answer to that is to end the test process.
class IgnoreXErrors {
 public:
  explicit IgnoreXErrors(Display* d) : d_(d) {
    XSync(d_, False);
    old_ = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  }
  ~IgnoreXErrors() {
    XSync(d_, False);
    XSetErrorHandler(old_);
  }
  IgnoreXErrors(const IgnoreXErrors&) = delete;
  IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

 private:
  Display* d_;
  int (*old_)(Display*, XErrorEvent*) = nullptr;
};

// The window manager's focused window (_NET_ACTIVE_WINDOW); 0 without one.
inline Window active_window(Display* d) {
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

// The window manager's client windows (_NET_CLIENT_LIST); empty without one.
inline std::vector<Window> client_list(Display* d) {
  std::vector<Window> out;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 1024, False,
                         XA_WINDOW, &type, &format, &n, &after, &data) == Success && data != nullptr) {
    auto* w = reinterpret_cast<Window*>(data);
    out.assign(w, w + n);
    XFree(data);
  }
  return out;
}

// The top-level windows programs show: the window manager's clients, then
// the mapped unmanaged (override-redirect) children of the root that name
// their process (_NET_WM_PID), as a window kept above everything is.
inline std::vector<Window> program_windows(Display* d) {
  std::vector<Window> out = client_list(d);
  const IgnoreXErrors gone_windows(d);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || !a.override_redirect || a.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool named = XGetWindowProperty(d, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                          &after, &data) == Success && items == 1;
    if (data) XFree(data);
    if (named) out.push_back(kids[i]);
  }
  if (kids) XFree(kids);
  return out;
}

}  // namespace cv::test
