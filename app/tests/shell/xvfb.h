// A private X server for display tests: Xvfb on a display it picks itself,
// optionally with openbox and xcompmgr, stopped when the process ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cv::test {

struct XvfbOptions {
  bool window_manager = false;
  bool compositor = false;
};

namespace detail {

inline std::vector<pid_t>& children() {
  static std::vector<pid_t> pids;
  return pids;
}

inline void stop_children() {
  auto& pids = children();
  for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
    ::kill(*it, SIGTERM);
    ::waitpid(*it, nullptr, 0);
  }
  pids.clear();
}

inline pid_t spawn(const std::vector<std::string>& argv, int keep_fd = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 2);
    if (keep_fd != 1) ::dup2(devnull, 1);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

inline bool display_answers(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace detail

// Starts a helper program on the display and remembers it for the end.
inline bool start_on_display(const std::vector<std::string>& argv, const std::string& display) {
  ::setenv("DISPLAY", display.c_str(), 1);
  const pid_t pid = detail::spawn(argv);
  if (pid <= 0) return false;
  detail::children().push_back(pid);
  return true;
}

// Starts the server once per process and sets DISPLAY; later calls return
// the same display. Empty, with a reason in *why, when it cannot start.
inline std::string start_xvfb(const XvfbOptions& options = {}, std::string* why = nullptr) {
  static std::mutex mu;
  static std::string display;
  static bool wm = false;
  static bool comp = false;
  std::lock_guard<std::mutex> lock(mu);
  if (display.empty()) {
    int fds[2];
    if (::pipe(fds) != 0) {
      if (why) *why = "pipe failed";
      return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::close(fds[0]);
      const int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               "+extension", "XTEST", "+extension", "RANDR", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      if (why) *why = "fork failed";
      return {};
    }
    std::string num;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(fds[0]);
    if (num.empty()) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      if (why) *why = "Xvfb did not start (is it installed?)";
      return {};
    }
    detail::children().push_back(pid);
    std::atexit(detail::stop_children);
    display = ":" + num;
    ::setenv("DISPLAY", display.c_str(), 1);
    // GTK must not find a Wayland session or a desktop's bus of the caller.
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  if (options.window_manager && !wm) {
    wm = start_on_display({"openbox", "--sm-disable"}, display);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  if (options.compositor && !comp) {
    comp = start_on_display({"xcompmgr"}, display);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return display;
}

}  // namespace cv::test
