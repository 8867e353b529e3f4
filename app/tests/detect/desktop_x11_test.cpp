#include <gtest/gtest.h>

#include "detect/detect.h"

// Xlib after gtest and our headers: its None and Status macros break them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lone_fork.h"
#include "platform/desktop.h"
#include "platform/linux/x11_errors.h"
#include "support/x_desktop.h"

namespace cv {
namespace {

// Maps a titled window that names its process, as programs on a desktop do.
Window open_window(Display* d, const char* title, const char* res_class) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 300, 200, 0, 0, 0xffffff);
  XStoreName(d, w, title);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title), static_cast<int>(strlen(title)));
  const long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XClassHint hint{const_cast<char*>("test"), const_cast<char*>(res_class)};
  XSetClassHint(d, w, &hint);
  XMapWindow(d, w);
  XFlush(d);
  return w;
}

// Run as a child under a Windows-looking name: shows one window until killed.
TEST(DesktopChild, ShowsAGameWindow) {
  if (!getenv("CV_DETECT_CHILD")) GTEST_SKIP() << "only as the game stand-in of DesktopX11";
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  open_window(d, "假游戏 - 第一关", "FakeGame");
  for (;;) pause();
}

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 100; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(DesktopX11, ReportsTheActiveWindowOfAWineStyleGameAndItsChanges) {
  test::XDesktop x{test::XDesktopOptions{test::openbox()}};
  if (!x.ok()) GTEST_SKIP() << "Xvfb or openbox could not start";

  // The stand-in game: this test binary, run with a Wine-style .exe as argv[0].
  std::vector<std::string> env = test::environment_with({{"CV_DETECT_CHILD", "1"}});
  std::vector<std::string> args = {"C:\\Games\\Fake\\Game.exe", "--gtest_filter=DesktopChild.ShowsAGameWindow"};
  const std::vector<char*> envp = test::pointers(env), argv = test::pointers(args);
  const pid_t child = fork();
  if (child == 0) {
    execve("/proc/self/exe", argv.data(), envp.data());
    _exit(127);
  }
  auto probe = make_desktop_probe();
  ASSERT_TRUE(probe);

  std::optional<WindowSnapshot> w;
  ASSERT_TRUE(eventually([&] {
    w = probe->foreground_window();
    return w && w->pid == static_cast<uint32_t>(child);
  })) << "the game window never became active";
  EXPECT_EQ(w->title, "假游戏 - 第一关");
  EXPECT_EQ(w->class_name, "FakeGame");
  ASSERT_TRUE(w->window_rect);
  EXPECT_GE(w->window_rect->w, 300);
  ASSERT_TRUE(w->monitor_rect);
  EXPECT_EQ(*w->monitor_rect, (ScreenRect{0, 0, 1280, 800}));
  EXPECT_FALSE(w->minimized);

  // The detector names the game by its .exe, from the path and the process list.
  // This test's own windows stand in for other programs' below, so the
  // detector is not told which process it runs in.
  Detector det(*probe, 0);
  std::vector<DetectMsg> msgs;
  auto send = [&](DetectMsg m) {
    msgs.push_back(std::move(m));
    return true;
  };
  ASSERT_TRUE(det.pass(send));
  bool listed = false;
  for (auto& m : msgs)
    if (auto* p = std::get_if<detect_msg::Processes>(&m))
      for (auto& n : p->names) listed |= n == "Game";
  EXPECT_TRUE(listed);
  auto fg = std::get<detect_msg::Foreground>(msgs.back()).info;
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->exe, "Game");
  EXPECT_EQ(fg->exe_path, "C:\\Games\\Fake\\Game.exe");

  // Another window comes to the front: one new message, then quiet.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  Window mine = open_window(d, "Second", "Other");
  ASSERT_TRUE(eventually([&] {
    const size_t before = msgs.size();
    EXPECT_TRUE(det.pass(send));
    return msgs.size() > before && std::get<detect_msg::Foreground>(msgs.back()).info &&
           std::get<detect_msg::Foreground>(msgs.back()).info->title == "Second";
  }));
  // The window manager may still move or frame it; once it rests, silence.
  EXPECT_TRUE(eventually([&] {
    const size_t before = msgs.size();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(det.pass(send));
    return msgs.size() == before;
  }));

  // Windows vanishing while they are read never end the process.
  for (int i = 0; i < 30; ++i) {
    Window t = open_window(d, "short-lived", "Flash");
    XSync(d, False);
    std::thread reader([&] { (void)probe->foreground_window(); });
    XDestroyWindow(d, t);
    XFlush(d);
    reader.join();
  }
  XDestroyWindow(d, mine);
  XCloseDisplay(d);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// The program's own folder dialog names the game's .exe in its title; a
// window of this process is never taken for the game, whichever is in front.
TEST(DesktopX11, OwnWindowsAreNeverAGame) {
  test::XDesktop x{test::XDesktopOptions{test::openbox()}};
  if (!x.ok()) GTEST_SKIP() << "Xvfb or openbox could not start";
  auto probe = make_desktop_probe();
  ASSERT_TRUE(probe);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  Window dialog = open_window(d, "选择炉石目录 - Hearthstone.exe", "Corvenna");
  std::optional<WindowSnapshot> w;
  ASSERT_TRUE(eventually([&] {
    // Asked for as a pager would: openbox may not focus a new window itself.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = dialog;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(d);
    w = probe->foreground_window();
    return w && w->title == "选择炉石目录 - Hearthstone.exe";
  })) << "the dialog never became active";
  ASSERT_EQ(w->pid, static_cast<uint32_t>(getpid()));

  Detector det(*probe);
  std::vector<DetectMsg> msgs;
  ASSERT_TRUE(det.pass([&](DetectMsg m) {
    msgs.push_back(std::move(m));
    return true;
  }));
  ASSERT_FALSE(msgs.empty());
  const auto* fg = std::get_if<detect_msg::Foreground>(&msgs.back());
  ASSERT_TRUE(fg);
  EXPECT_FALSE(fg->info) << "our own window was reported: " << fg->info->title;
  // As the engine receives it: nothing in front that a pack or rule could match.
  const auto m = to_engine_msg(msgs.back());
  const auto& sent = std::get<engine_msg::Foreground>(m).info;
  EXPECT_EQ(sent.hwnd, 0u);
  EXPECT_EQ(sent.title, "");
  XDestroyWindow(d, dialog);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace cv
