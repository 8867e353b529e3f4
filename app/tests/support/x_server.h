// Private X servers for display tests. Xvfb picks a free display itself
// (-displayfd), so tests running side by side never share one.
//   XSession    one test's own server (and window manager), gone with it;
//   start_xvfb  one server per test process, optionally with openbox and
//               xcompmgr, stopped when the process ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cv::test {

struct XvfbOptions {
  bool window_manager = false;
  bool compositor = false;
};

namespace x_server_detail {

// Runs argv in its own process group with its output dropped (keep_fd stays
// open for Xvfb's display number).
inline pid_t spawn(const std::vector<std::string>& argv, int keep_fd = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    for (int fd : {0, 1, 2}) {
      if (fd != keep_fd) ::dup2(devnull, fd);
    }
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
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

inline std::vector<pid_t>& process_children() {
  static std::vector<pid_t> pids;
  return pids;
}

inline void stop_process_children() {
  auto& pids = process_children();
  for (auto it = pids.rbegin(); it != pids.rend(); ++it) stop(*it);
  pids.clear();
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

// i3 as it comes, less its key bindings (Alt is its modifier, and ours) and
// its bar.
inline constexpr const char* kI3Config = "# i3 config file (v4)\nfont pango:monospace 8\n";

}  // namespace x_server_detail

// One test's own X server on a free display, pointed at by DISPLAY while it
// lives; ok() is false when it (or the asked-for window manager) cannot start.
class XSession {
 public:
  explicit XSession(bool window_manager, int width = 1280, int height = 800)
      : XSession(std::string(window_manager ? "openbox" : ""), width, height) {}
  XSession(const char* window_manager, int width, int height)
      : XSession(std::string(window_manager), width, height) {}
  // With the window manager of that name (see window_manager_command), none
  // for an empty name.
  XSession(const std::string& window_manager, int width, int height) {
    namespace xd = x_server_detail;
    if (const char* d = std::getenv("DISPLAY")) previous_display_ = d;
    auto started = xd::launch_xvfb(width, height, &why_);
    if (!started) return;
    xvfb_ = started->pid;
    display_ = started->display;
    ::setenv("DISPLAY", display_.c_str(), 1);
    xd::point_gtk_at_x11();
    if (!window_manager.empty()) {
      if (window_manager == "i3") {
        char path[] = "/tmp/cv-i3-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0 || ::write(fd, xd::kI3Config, std::strlen(xd::kI3Config)) < 0) {
          why_ = "no i3 config could be written";
          if (fd >= 0) ::close(fd);
          return;
        }
        ::close(fd);
        i3_config_ = path;
      }
      const std::vector<std::string> command = xd::window_manager_command(window_manager, i3_config_);
      if (command.empty()) {
        why_ = "no window manager called " + window_manager;
        return;
      }
      // Some take seconds to announce themselves on a busy machine.
      wm_ = xd::spawn(command);
      if (wm_ <= 0 || !xd::wait_on_display(display_, xd::wm_running, 600)) {
        why_ = window_manager + " did not start";
        return;
      }
    }
    ok_ = true;
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  ~XSession() {
    x_server_detail::stop(compositor_);
    x_server_detail::stop(wm_);
    x_server_detail::stop(xvfb_);
    if (!i3_config_.empty()) ::unlink(i3_config_.c_str());
    if (!display_.empty() && std::getenv("DISPLAY") != nullptr && display_ == std::getenv("DISPLAY")) {
      if (previous_display_) {
        ::setenv("DISPLAY", previous_display_->c_str(), 1);
      } else {
        ::unsetenv("DISPLAY");
      }
    }
  }
  bool ok() const { return ok_; }
  const std::string& display() const { return display_; }
  // A compositing manager (xcompmgr) on this server until stopped; false
  // when it did not take the screen.
  bool start_compositor() {
    namespace xd = x_server_detail;
    if (compositor_ > 0) return true;
    compositor_ = xd::spawn({"xcompmgr"});
    return compositor_ > 0 && xd::wait_on_display(display_, xd::compositor_running);
  }
  // Stops it and waits until the screen has no compositor.
  bool stop_compositor() {
    namespace xd = x_server_detail;
    xd::stop(compositor_);
    compositor_ = -1;
    return xd::wait_on_display(display_, [](Display* d) { return !xd::compositor_running(d); });
  }
  // Why ok() is false.
  const std::string& why() const { return why_; }

 private:
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  pid_t compositor_ = -1;
  std::string i3_config_;
  std::string display_;
  std::optional<std::string> previous_display_;
  std::string why_;
  bool ok_ = false;
};

// Starts a helper program on the display for the rest of the process.
inline bool start_on_display(const std::vector<std::string>& argv, const std::string& display) {
  ::setenv("DISPLAY", display.c_str(), 1);
  const pid_t pid = x_server_detail::spawn(argv);
  if (pid <= 0) return false;
  x_server_detail::process_children().push_back(pid);
  return true;
}

// The process's one 1920 x 1080 server, started on the first call, with DISPLAY
// set; later calls return the same display and add the window manager or
// compositor if now asked for. Empty, with a reason in *why, when it cannot
// start.
inline std::string start_xvfb(const XvfbOptions& options = {}, std::string* why = nullptr) {
  namespace xd = x_server_detail;
  static std::mutex mu;
  static std::string display;
  static bool wm = false;
  static bool comp = false;
  std::lock_guard<std::mutex> lock(mu);
  if (display.empty()) {
    auto started = xd::launch_xvfb(1920, 1080, why);
    if (!started) return {};
    xd::process_children().push_back(started->pid);
    std::atexit(xd::stop_process_children);
    display = started->display;
    xd::point_gtk_at_x11();
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  // Used only once it has announced itself, which takes seconds on a busy
  // machine: a test that ran ahead would see a screen without it.
  if (options.window_manager && !wm) {
    wm = start_on_display({"openbox", "--sm-disable"}, display) && xd::wait_on_display(display, xd::wm_running, 600);
    if (!wm) {
      if (why) *why = "openbox did not start";
      return {};
    }
  }
  if (options.compositor && !comp) {
    comp = start_on_display({"xcompmgr"}, display) && xd::wait_on_display(display, xd::compositor_running, 600);
    if (!comp) {
      if (why) *why = "xcompmgr did not start";
      return {};
    }
  }
  return display;
}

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
