// A test's own desktop: an X server on a free display with the window
// manager the test names, optionally a screen whose size can change (Xephyr
// inside an Xvfb of 1600 x 1200, since Xvfb cannot change its own), and a
// compositor on demand. DISPLAY points at it while it lives; ok() is false
// when a part cannot start. start_xvfb gives the whole test process one.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/x_server.h"

namespace cv::test {

struct XDesktopOptions {
  // The window manager's command line; empty for none.
  std::vector<std::string> window_manager;
  int width = 1280;
  int height = 800;
  bool resizable = false;
};

inline std::vector<std::string> openbox() { return {"openbox", "--sm-disable"}; }

// An i3 configuration that only names a font: no bar, no key bindings.
inline std::vector<std::string> i3_with_config(const std::filesystem::path& folder) {
  const auto config = folder / "i3.config";
  std::ofstream(config) << "font pango:monospace 8\n";
  return {"i3", "-c", config.string()};
}

class XDesktop {
 public:
  explicit XDesktop(const XDesktopOptions& o) {
    namespace xd = x_server_detail;
    if (const char* d = std::getenv("DISPLAY")) previous_display_ = d;
    auto host = xd::launch_xvfb(o.resizable ? 1600 : o.width, o.resizable ? 1200 : o.height, &why_);
    if (!host) return;
    xvfb_ = host->pid;
    display_ = host->display;
    if (o.resizable && !start_nested(o)) return;
    ::setenv("DISPLAY", display_.c_str(), 1);
    xd::point_gtk_at_x11();
    if (!o.window_manager.empty() && !start_window_manager(o.window_manager)) return;
    ok_ = true;
  }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;
  ~XDesktop() {
    namespace xd = x_server_detail;
    xd::stop(tray_);
    xd::stop(compositor_);
    xd::stop(wm_);
    xd::stop(nested_);
    xd::stop(xvfb_);
    if (previous_display_) {
      ::setenv("DISPLAY", previous_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  bool ok() const { return ok_; }
  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }
  // A window manager on this server, unless one runs; false when it did not
  // announce itself.
  bool start_window_manager(const std::vector<std::string>& command) {
    if (wm_ > 0) return true;
    wm_ = x_server_detail::spawn(command);
    if (wm_ <= 0 || !wait_for(x_server_detail::wm_running)) {
      why_ = command.front() + " did not start";
      return false;
    }
    return true;
  }
  // xcompmgr on this server (with these options: "-c" draws shadows);
  // false when it did not take the screen.
  bool start_compositor(const std::vector<std::string>& options = {}) {
    std::vector<std::string> command{"xcompmgr"};
    command.insert(command.end(), options.begin(), options.end());
    return launch_compositor(command);
  }
  // picom with shadows on, as its sample configuration has them, drawn with
  // XRender (no GL under Xvfb), and these options; false when it did not
  // take the screen.
  bool start_picom(const std::vector<std::string>& options = {}) {
    std::vector<std::string> command{"picom", "--config", "/dev/null", "--backend", "xrender", "-c"};
    command.insert(command.end(), options.begin(), options.end());
    return launch_compositor(command);
  }
  // trayer, a panel with only an XEmbed notification area, on this server;
  // false when it did not take the tray selection.
  bool start_tray() {
    namespace xd = x_server_detail;
    if (tray_ > 0) return true;
    tray_ = xd::spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request"});
    return tray_ > 0 && wait_for(xd::tray_running);
  }
  // Stops it and waits until the screen has no compositor.
  bool stop_compositor() {
    namespace xd = x_server_detail;
    xd::stop(compositor_);
    compositor_ = -1;
    return wait_for([](Display* d) { return !xd::compositor_running(d); });
  }

 private:
  // A window manager or compositor on a loaded machine may take a while.
  template <class Pred>
  bool wait_for(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      if (x_server_detail::wait_on_display(display_, pred)) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  bool launch_compositor(const std::vector<std::string>& command) {
    namespace xd = x_server_detail;
    if (compositor_ > 0) return true;
    compositor_ = xd::spawn(command);
    return compositor_ > 0 && wait_for(xd::compositor_running);
  }

  bool start_nested(const XDesktopOptions& o) {
    namespace xd = x_server_detail;
    int fds[2];
    if (::pipe(fds) != 0) return why_ = "pipe failed", false;
    // Xephyr opens its window on the Xvfb below it.
    ::setenv("DISPLAY", display_.c_str(), 1);
    const std::string screen = std::to_string(o.width) + "x" + std::to_string(o.height);
    nested_ = xd::spawn({"Xephyr", "-displayfd", std::to_string(fds[1]), "-screen", screen, "-resizeable", "-nolisten",
                         "tcp", "+extension", "XTEST", "+extension", "RANDR"},
                        fds[1]);
    ::close(fds[1]);
    std::string num;
    char c;
    while (nested_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(fds[0]);
    if (num.empty()) return why_ = "Xephyr did not start (is it installed?)", false;
    display_ = ":" + num;
    return true;
  }

  pid_t xvfb_ = -1;
  pid_t nested_ = -1;
  pid_t wm_ = -1;
  pid_t compositor_ = -1;
  pid_t tray_ = -1;
  std::string display_;
  std::optional<std::string> previous_display_;
  std::string why_;
  bool ok_ = false;
};

struct XvfbOptions {
  bool window_manager = false;  // openbox
  bool compositor = false;
};

// The process's one 1920 x 1080 desktop, started on the first call, with
// DISPLAY set; later calls return the same display and add the window manager
// or compositor if now asked for. Empty, with a reason in *why, when it cannot
// start. It stops when the process ends.
inline std::string start_xvfb(const XvfbOptions& options = {}, std::string* why = nullptr) {
  static std::mutex mu;
  static std::optional<XDesktop> desktop;
  std::lock_guard<std::mutex> lock(mu);
  if (!desktop) desktop.emplace(XDesktopOptions{{}, 1920, 1080});
  if (!desktop->ok()) {
    if (why) *why = desktop->why();
    return {};
  }
  ::setenv("DISPLAY", desktop->display().c_str(), 1);
  // Used only once it has announced itself: a test that ran ahead would see
  // a screen without it.
  if (options.window_manager && !desktop->start_window_manager(openbox())) {
    if (why) *why = "openbox did not start";
    return {};
  }
  if (options.compositor && !desktop->start_compositor()) {
    if (why) *why = "xcompmgr did not start";
    return {};
  }
  return desktop->display();
}

}  // namespace cv::test
