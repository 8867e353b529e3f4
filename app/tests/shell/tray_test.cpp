#include "shell/tray.h"

#include <gtest/gtest.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <thread>

#include "lone_fork.h"
#include "support/x_desktop.h"
#include "test_util.h"

namespace cv {
namespace {

// A separator becomes "-", so one vector comparison checks the wording, the order and where the
// groups split. Ids, ticks and submenus are left out and need their own checks.
std::vector<std::string> texts(const std::vector<TrayItem>& items) {
  std::vector<std::string> out;
  for (auto& i : items) out.push_back(i.kind == TrayItem::Separator ? "-" : i.text);
  return out;
}

TEST(TrayMenu, RowsFollowTheState) {
  TrayState s;
  s.overlay_visible = true;
  auto m = build_tray_menu(s);
  EXPECT_EQ(texts(m), (std::vector<std::string>{"隐藏浮窗", "截图提问（Alt+Q）", "-", "静音", "播报详细度", "设置…", "-",
                                                "退出 Corvenna"}));
  // Separators count as rows: in the list above index 3 is 静音 and index 4 is 播报详细度, whose choices
  // are its children.
  EXPECT_FALSE(m[3].checked);
  ASSERT_EQ(m[4].children.size(), 3u);
  EXPECT_EQ(m[4].children[1].id, "v:standard");

  s.overlay_visible = false;
  s.ask_hotkey = "Ctrl+Shift+Q";
  s.muted = true;
  s.verbosity = "quiet";
  m = build_tray_menu(s);
  EXPECT_EQ(m[0].text, "显示浮窗");
  EXPECT_EQ(m[1].text, "截图提问（Ctrl+Shift+Q）");
  EXPECT_TRUE(m[3].checked);
  // Each tick adds 0 or 1, so a sum of 1 means one choice is ticked, and the check after it says
  // which.
  int checked = 0;
  for (auto& v : m[4].children) checked += v.checked;
  EXPECT_EQ(checked, 1);
  EXPECT_TRUE(m[4].children[2].checked);
}

TEST(TrayMenu, ClicksReachTheirActions) {
  std::vector<std::string> ran;
  TrayActions a;
  a.toggle_overlay = [&] { ran.push_back("toggle"); };
  a.request_ask = [&] { ran.push_back("ask"); };
  a.toggle_mute = [&] { ran.push_back("mute"); };
  a.open_settings = [&] { ran.push_back("settings"); };
  a.quit = [&] { ran.push_back("quit"); };
  a.set_verbosity = [&](const std::string& v) { ran.push_back("verbosity=" + v); };
  // Ten ids, seven calls. "v:quiet" passes on what follows the colon, and "v:" still calls with an
  // empty string. "verbosity" has no colon after its v, so it runs nothing, like "other" and the
  // empty id.
  for (const char* id : {"toggle", "ask", "mute", "settings", "quit", "v:quiet", "v:", "verbosity", "other", ""})
    on_tray_menu_event(id, a);
  EXPECT_EQ(ran, (std::vector<std::string>{"toggle", "ask", "mute", "settings", "quit", "verbosity=quiet",
                                           "verbosity="}));
}

TEST(TrayMenu, IconIsAnOpaque32By32Picture) {
  auto px = tray_icon_pixels();
  // 32 x 32 pixels of 4 bytes are 4096, with the alpha in the last byte of each four, hence the
  // start at 3 and the step of 4.
  ASSERT_EQ(px.size(), 4096u);
  for (size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], 255);
}

// A session bus of the test's own.
struct SessionBus {
  pid_t pid = -1;
  bool ok = false;
  SessionBus() {
    int fds[2];
    if (pipe(fds) != 0) return;
    // Found before the fork: the child only execs.
    const std::string program = test::on_path("dbus-daemon");
    pid = fork();
    if (pid == 0) {
      // The pipe becomes the child's standard output, which is where --print-address=1 writes.
      dup2(fds[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      // With --nofork the daemon stays this very child, so the pid kept here is the one to stop
      // later.
      execl(program.c_str(), "dbus-daemon", "--session", "--nofork", "--print-address=1", static_cast<char*>(nullptr));
      // Reached only when the exec fails. It skips the exit handlers and stdio buffers copied from
      // the test process.
      _exit(127);
    }
    // The parent's copy of the write end has to go: while it is open, a daemon that dies early
    // would never give the read below its end of file. With it closed, a failed start or fork
    // leaves addr empty and ok false.
    close(fds[1]);
    std::string addr;
    // One byte at a time up to the newline, because the running daemon keeps its end open and no
    // end of file comes.
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') addr += c;
    close(fds[0]);
    if (addr.empty()) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus helpers outliving the test
    ok = true;
  }
  ~SessionBus() {
    // Guards the -1 of a pipe or fork that failed: kill with -1 would signal every process the
    // user may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The notification host's registry, as a desktop panel provides it.
const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

// start() only asks for the name; acquired() runs later from the main loop and gets this object's
// address, so a watcher must stay where it is from start() until it is destroyed.
struct FakeWatcher {
  std::vector<std::string> items;
  GDBusNodeInfo* info = nullptr;
  guint owner = 0;
  GDBusConnection* conn = nullptr;
  guint object = 0;

  // The name and the object go with the watcher: the bus connection outlives
  // the test and would call into it.
  ~FakeWatcher() {
    if (object != 0) g_dbus_connection_unregister_object(conn, object);
    if (owner != 0) g_bus_unown_name(owner);
    if (info != nullptr) g_dbus_node_info_unref(info);
  }

  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* item = nullptr;
      g_variant_get(params, "(&s)", &item);
      // The & in the format borrows the text from params, so it is copied. Sender and item are
      // joined without a gap: ":1.7" and "/Item" give ":1.7/Item".
      static_cast<FakeWatcher*>(self)->items.push_back(std::string(sender) + item);
    }
    // Both methods in the XML get an empty reply; without one the caller would wait for its
    // timeout.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                       gpointer) {
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }
  static void acquired(GDBusConnection* conn, const gchar*, gpointer self) {
    static const GDBusInterfaceVTable vt = {&FakeWatcher::call, &FakeWatcher::get, nullptr, {}};
    auto* w = static_cast<FakeWatcher*>(self);
    // The test's bus goes with the test; the process's shared connection to
    // it must not end the process (SIGTERM) when it closes.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    w->conn = conn;
    w->object = g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", w->info->interfaces[0], &vt, w,
                                                  nullptr, nullptr);
  }
  void start() {
    info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // acquired sits in the bus-acquired slot, which GIO calls before it requests the name, so the
    // object is already there when others see the name.
    owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                           &FakeWatcher::acquired, nullptr, nullptr, this, nullptr);
  }
};

// Runs the main loop for at most 300 rounds of 10 ms, about 3 s, and stops early once done()
// holds. It doesn't report which happened, so callers check the condition again. A done that stays
// false makes it a plain wait.
void spin(const std::function<bool()>& done) {
  for (int i = 0; i < 300 && !done(); ++i) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(TrayIcon, RegistersWithThePanelWhenOneIsPresent) {
  test::XDesktop x{test::XDesktopOptions{}};
  if (!x.ok()) GTEST_SKIP() << "Xvfb could not start";
  SessionBus bus;
  if (!bus.ok) GTEST_SKIP() << "dbus-daemon could not start";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Declared after the bus and so destroyed before it, giving up the name while the daemon still
  // runs.
  FakeWatcher watcher;
  watcher.start();
  spin([&] { return false; });  // let the name settle
  TempDir dir;
  auto tray = create_tray_icon(build_tray_menu({}), {}, dir.path().string());
  ASSERT_TRUE(tray);
  spin([&] { return tray->shown(); });
  EXPECT_TRUE(tray->shown());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "corvenna-tray.png"));
  tray->set_menu(build_tray_menu({true, true, "quiet", "Alt+Q"}));  // rebuilt, not edited
  // Dropped by hand, as at the end of the scope it would outlive the display closed below.
  tray.reset();
  gdk_display_close(gdk_display_get_default());  // before the X server goes
}

TEST(TrayIcon, WithoutAPanelItSaysSo) {
  test::XDesktop x{test::XDesktopOptions{}};
  if (!x.ok()) GTEST_SKIP() << "Xvfb could not start";
  SessionBus bus;
  if (!bus.ok) GTEST_SKIP() << "dbus-daemon could not start";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  auto tray = create_tray_icon(build_tray_menu({}), {}, dir.path().string());
  ASSERT_TRUE(tray);
  // Absence shows only by giving the icon time to appear, so this waits the full 3 s.
  spin([&] { return false; });
  EXPECT_FALSE(tray->shown());
  tray.reset();
  gdk_display_close(gdk_display_get_default());
}

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t at = 0; at <= dirs.size();) {
    // Clamping to the size ends the loop after the last entry. For "/bin::/usr/bin" the entries
    // start at 0, 5 and 6; the empty one is skipped, the last ends at 14, and 15 is past the end.
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// No notification host on the bus, but a panel with an XEmbed tray (trayer;
// icewm, fluxbox and i3bar have the same): the indicator's fallback icon sits
// in it, so the icon is shown.
TEST(TrayIcon, AnXEmbedTrayShowsTheFallbackIcon) {
  if (!on_path("trayer")) GTEST_SKIP() << "trayer not installed (scripts/install-deps)";
  test::XDesktop x{test::XDesktopOptions{}};
  if (!x.ok()) GTEST_SKIP() << "Xvfb could not start";
  ASSERT_TRUE(x.start_tray()) << "trayer did not take the tray";
  SessionBus bus;
  if (!bus.ok) GTEST_SKIP() << "dbus-daemon could not start";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  auto tray = create_tray_icon(build_tray_menu({}), {}, dir.path().string());
  ASSERT_TRUE(tray);
  // One spin gives up after about 3 s, so it is repeated until 30 s have passed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!tray->shown() && std::chrono::steady_clock::now() < end) spin([&] { return tray->shown(); });
  EXPECT_TRUE(tray->shown()) << "the icon sits in the tray, yet the program would say there is none";
  tray->set_menu(build_tray_menu({true, true, "quiet", "Alt+Q"}));
  // The counter passes 10 on the eleventh check, after ten rounds or roughly 100 ms.
  spin([n = 0]() mutable { return ++n > 10; });
  EXPECT_TRUE(tray->shown());
  tray.reset();
  gdk_display_close(gdk_display_get_default());
}

// What the process writes on standard error while `body` runs.
std::string stderr_of(const std::function<void()>& body) {
  TempDir dir;
  const std::string path = (dir.path() / "stderr.txt").string();
  std::fflush(stderr);
  // Descriptor 2 itself is redirected, not the stream, so what libraries and child processes write
  // is caught as well. The flushes on either side keep buffered text on its own side of the
  // switch.
  const int saved = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return slurp(path);
}

TEST(TrayIcon, RebuildingTheMenuWritesNoWarnings) {
  test::XDesktop x{test::XDesktopOptions{}};
  if (!x.ok()) GTEST_SKIP() << "Xvfb could not start";
  SessionBus bus;
  if (!bus.ok) GTEST_SKIP() << "dbus-daemon could not start";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  FakeWatcher watcher;
  watcher.start();
  spin([&] { return false; });
  TempDir dir;
  // Lives outside the lambda so that the icon can be checked once standard error is back and
  // failures print normally.
  std::unique_ptr<TrayIcon> tray;
  const std::string err = stderr_of([&] {
    tray = create_tray_icon(build_tray_menu({}), {}, dir.path().string());
    if (!tray) return;
    spin([&] { return tray->shown(); });
    // Visibility, mute and verbosity all flip from one round to the next, so each menu differs
    // from the one before.
    for (bool visible : {true, false, true}) {
      tray->set_menu(build_tray_menu({visible, !visible, visible ? "quiet" : "detailed", "Alt+Q"}));
      spin([n = 0]() mutable { return ++n > 30; });  // the indicator sends the new menu
    }
  });
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->shown());
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
  tray.reset();
  gdk_display_close(gdk_display_get_default());
}

}  // namespace
}  // namespace cv
