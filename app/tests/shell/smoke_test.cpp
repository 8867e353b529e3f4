// The real program under Xvfb with a window manager and a compositor, on a
// temporary home: the overlay maps at its place, the data folder is made.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "shell/xvfb.h"
#include "test_util.h"

namespace cv {
namespace {

TEST(Smoke, ProgramStartsAndShowsTheOverlayAtItsPlace) {
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "corvenna";
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << "no program built at " << exe;
  std::string why;
  const std::string display = test::start_xvfb({true, true}, &why);
  if (display.empty()) GTEST_SKIP() << "no display: " << why;
  TempDir home;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
    ::setenv("TMPDIR", home.path().c_str(), 1);
    ::freopen((home.path() / "out.log").c_str(), "w", stdout);
    ::execl(exe.c_str(), exe.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  // The overlay's frame or window at the default corner of a 1920 x 1080 screen.
  bool placed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!placed && std::chrono::steady_clock::now() < end) {
    Window root = DefaultRootWindow(d), parent;
    Window* kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, root, &root, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && a.x == 1528 && a.y == 72 &&
            a.width == 380) {
          placed = true;
        }
      }
      if (kids) XFree(kids);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  XCloseDisplay(d);
  EXPECT_TRUE(placed) << "no 380 px wide window at (1528, 72)";
  const auto data = home.path() / "data" / "com.corvenna.app";
  for (int i = 0; i < 100 && !std::filesystem::exists(data / "settings.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(std::filesystem::exists(data / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(data / "models"));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the program ended early";
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  EXPECT_NE(slurp(home.path() / "out.log").find("适配包："), std::string::npos);
}

}  // namespace
}  // namespace cv
