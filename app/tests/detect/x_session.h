// A private X server (and optionally a window manager) for one test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace cv::test {

// Forks Xvfb, learns its display number through a pipe, and optionally forks openbox on that
// display. The constructor blocks until the server has reported and the window manager has
// announced itself, so ok() turns true only after both. The destructor ends whichever children
// were forked, even when start-up stopped halfway.
class XSession {
 public:
  // Starts Xvfb on a free display and points DISPLAY at it; ok() is false
  // when it cannot start.
  explicit XSession(bool window_manager) {
    int fds[2];
    if (pipe(fds) != 0) return;
    xvfb_ = fork();
    if (xvfb_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // With the parent's write end closed, a child that dies early gives end of file here, not an
    // endless wait.
    close(fds[1]);
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (num.empty()) return;
    // Xvfb writing "99\n" gives ":99".
    display_ = ":" + num;
    // Set before the second fork, because openbox inherits its display from the environment.
    setenv("DISPLAY", display_.c_str(), 1);
    if (window_manager) {
      wm_ = fork();
      if (wm_ == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        _exit(127);
      }
      if (!wait_for_wm()) return;
    }
    ok_ = true;
  }
  ~XSession() {
    for (pid_t p : {wm_, xvfb_}) {
      // An unforked child stays -1, and kill(-1) would signal every process it may.
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    }
  }
  bool ok() const { return ok_; }
  const std::string& display() const { return display_; }

 private:
  bool wait_for_wm() {
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return false;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool up = false;
    // At most 100 tries 50 ms apart, about five seconds.
    for (int i = 0; i < 100 && !up; ++i) {
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      // A missing property also returns Success, so n tells whether it exists.
      if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &n,
                             &after, &data) == Success && n > 0)
        up = true;
      if (data) XFree(data);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    XCloseDisplay(d);
    return up;
  }

  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  std::string display_;
  bool ok_ = false;
};

}  // namespace cv::test
