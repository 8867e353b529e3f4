// settings:set from a page of the real program, seen from outside it: both
// pages hear cv:settings, the tray menu on the session bus is rebuilt, and the
// global hotkeys on the X server follow the new combination.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/program.h"
#include "support/x_desktop.h"
#include "test_util.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

// The overlay, once it listens, makes a first change; the settings page,
// once it sees that change, makes the one under test. Both log every
// cv:settings they hear.
constexpr const char* kPages = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
const page = location.pathname.indexOf('overlay') >= 0 ? 'overlay' : 'settings';
cv.on('settings', (v) => log('PROBE heard ' + page + ' ' + v.verbosity + ' ' + v.hotkeys.ask));
if (page === 'overlay') {
  setTimeout(() => cv.invoke('settings:set', {verbosity: 'quiet'}), 500);
} else {
  let sent = false;
  const go = (v) => {
    if (sent || !v || v.verbosity !== 'quiet') return;
    sent = true;
    cv.invoke('settings:set', {hotkeys: {ask: 'Alt+W'}}).then(
      (view) => log('PROBE answer ' + view.hotkeys.ask), (e) => log('PROBE refused ' + String(e && e.message)));
  };
  cv.on('settings', go);
  cv.invoke('settings:get').then(go);
}
)js";

// A session bus of the test's own that starts no services: no keyring or
// other helper is woken up for the program.
class PrivateBus {
 public:
  // Writes the bus config, forks the daemon and reads its address from a pipe. If the pipe, the
  // fork or the exec fails, address() stays empty, and the test takes that as its cue to skip.
  explicit PrivateBus(const std::filesystem::path& dir) {
    const auto config = dir / "bus.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Made before the fork: the child only execs.
    std::vector<std::string> args = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"};
    const std::string program = test::on_path(args[0]);
    const std::vector<char*> argv = test::pointers(args);
    pid_ = ::fork();
    // The daemon prints its address to descriptor 1, so the child puts the pipe's write end there.
    // If the exec fails, _exit leaves at once, without running the test process's exit handlers in
    // the copy.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // Ends at the newline after the address or at end of file. The latter comes when the child
    // dies early, but only because the parent has closed its own copy of the write end above.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
  }
  ~PrivateBus() {
    // pid_ is still -1 when the pipe or the fork failed, and kill(-1) would signal every process
    // the user may signal. The waitpid reaps the daemon so that no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Opens a new connection on each call, not GLib's shared one, so the watcher and the test have
// separate ones. Returns null on failure; otherwise the caller owns the reference and must unref
// it.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The notification host's registry a desktop panel keeps, on a thread of its
// own; it remembers where each tray icon said it lives.
class Watcher {
 public:
  // Returns once run() has set up the registry and asked for its bus name, or after 10 s. The
  // program is started after this, so its icon finds a registry to report to.
  explicit Watcher(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return started_; });
  }
  ~Watcher() {
    {
      std::lock_guard lock(mu_);
      // loop_ is non-null only between its creation and its clearing in run(), both under mu_, so
      // the loop quit here has not been freed yet.
      if (loop_ != nullptr) g_main_loop_quit(loop_);
      stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
  }
  // (bus name, object path) of the first icon registered.
  std::optional<std::pair<std::string, std::string>> item(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Gives an empty optional when no icon registers within the limit. The result is copied under
    // the lock because call() writes item_ on the bus thread.
    cv_.wait_for(lock, limit, [this] { return item_.has_value(); });
    return item_;
  }

 private:
  // GDBus checks incoming calls against this description and turns away wrong argument types
  // itself, so call() can unpack its one string without a check.
  static constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>)";

  // Runs on the watcher's thread, inside the main loop of run(), hence the lock around item_. Both
  // registration methods land here, but only an item's registration is stored.
  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      const std::string a = arg != nullptr ? arg : "";
      std::lock_guard lock(w->mu_);
      if (!w->item_) {
        // An icon may register with an object path or with a bus name. "/tray/1" sent by ":1.7"
        // gives (":1.7", "/tray/1"); "org.example.Icon" gives ("org.example.Icon",
        // "/StatusNotifierItem"), the usual path.
        w->item_ = a.starts_with("/") ? std::make_pair(std::string(sender), a) : std::make_pair(a, std::string("/StatusNotifierItem"));
      }
      w->cv_.notify_all();
    }
    // A null value is sent as an empty reply. Without one the caller would wait for its time-out.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                       gpointer) {
    // Tells the icon's side that a panel is there to show it. The list of items below is empty
    // even after a registration; the test reads item() instead.
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  void run() {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers an object's calls to the context that was the thread's default when the
    // object was registered. This must therefore come before the registration, or this thread's
    // loop would never see the calls.
    g_main_context_push_thread_default(ctx);
    GDBusConnection* conn = connect(address_);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    guint owner = 0;
    // Without a connection the thread still goes on to report started_ and run its loop, so the
    // constructor does not sit out its 10 s and the test fails later for want of an icon.
    if (conn != nullptr && info != nullptr) {
      static const GDBusInterfaceVTable vt = {&Watcher::call, &Watcher::get, nullptr, {}};
      g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vt, this, nullptr,
                                        nullptr);
      owner = g_bus_own_name_on_connection(conn, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                           nullptr, nullptr, nullptr, nullptr);
    }
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lock(mu_);
      loop_ = loop;
      started_ = true;
    }
    cv_.notify_all();
    if (!stopping_) g_main_loop_run(loop);
    {
      // Cleared before the unref below, so that the destructor finds either a live loop or null.
      std::lock_guard lock(mu_);
      loop_ = nullptr;
    }
    if (owner != 0) g_bus_unown_name(owner);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (conn != nullptr) g_object_unref(conn);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::string address_;
  // Started in the constructor's body, not in its initialiser list: run() uses the members
  // declared after this one, which must exist by then.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  GMainLoop* loop_ = nullptr;
  bool started_ = false;
  bool stopping_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

// Walks one menu node (id, properties, children) depth first and appends its label before those of
// its children. Nodes without a label are passed over.
void collect_labels(GVariant* node, std::vector<std::string>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The @ formats hand out new references, released at the end. The label read below is only
  // borrowed from props, so it is copied into out before that.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  const gchar* label = nullptr;
  if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(label);
  GVariantIter it;
  g_variant_iter_init(&it, children);
  // Each child comes boxed in a variant; the box and the node inside it are separate references,
  // and both are released.
  while (GVariant* child = g_variant_iter_next_value(&it)) {
    GVariant* inner = g_variant_get_variant(child);
    collect_labels(inner, out);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

// The labels of the tray icon's menu as a panel would show them.
std::vector<std::string> tray_labels(GDBusConnection* conn, const std::pair<std::string, std::string>& item) {
  std::vector<std::string> out;
  // The icon only names its menu's object path, so this takes two calls: one for the path, one for
  // the layout. If either fails the list comes back empty, and the polling test simply tries
  // again.
  GVariant* menu = g_dbus_connection_call_sync(conn, item.first.c_str(), item.second.c_str(),
                                               "org.freedesktop.DBus.Properties", "Get",
                                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (menu == nullptr) return out;
  GVariant* boxed = nullptr;
  g_variant_get(menu, "(v)", &boxed);
  const std::string path = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(menu);
  const gchar* props[] = {"label", nullptr};
  // Parent 0 is the menu's root and depth -1 asks for all levels, so one call brings the whole
  // tree, with labels as the only properties asked for.
  GVariant* layout = g_dbus_connection_call_sync(conn, item.first.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                                 "GetLayout", g_variant_new("(ii^as)", 0, -1, props),
                                                 G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                 nullptr, nullptr);
  if (layout == nullptr) return out;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  collect_labels(root, out);
  g_variant_unref(root);
  g_variant_unref(layout);
  return out;
}

// Whether another client's grab of Alt+key is refused: someone holds it.
bool alt_key_held(Display* d, KeySym sym) {
  // Static because an X error handler is a plain function pointer and its lambda can capture
  // nothing. It is reset on each call so that an earlier refusal does not count again.
  static int error = 0;
  error = 0;
  // Lets errors of earlier requests reach the old handler before the new one is set.
  XSync(d, False);
  auto* old = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
    error = e->error_code;
    return 0;
  });
  const KeyCode code = XKeysymToKeycode(d, sym);
  XGrabKey(d, code, Mod1Mask, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
  // XGrabKey only queues its request; a refusal arrives as an error event, which this round trip
  // brings in before error is read.
  XSync(d, False);
  const bool held = error == BadAccess;
  // A grab that succeeded is the probe's own and must be given back, or it would keep the
  // combination from the program.
  if (!held) XUngrabKey(d, code, Mod1Mask, DefaultRootWindow(d));
  XSync(d, False);
  XSetErrorHandler(old);
  return held;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  // The limit is checked between tries only, so pred runs at least once and a slow pred can
  // overrun it.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(SettingsSetProgram, APagesPatchReachesThePagesTheTrayAndTheHotkeys) {
  if (!std::filesystem::exists(test::Program::executable())) GTEST_SKIP() << "no program built";
  std::string why;
  const std::string display = test::start_xvfb({}, &why);
  if (display.empty()) GTEST_SKIP() << "no display: " << why;
  TempDir home;
  PrivateBus bus(home.path());
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start";
  Watcher watcher(bus.address());

  test::Program program(home.path());
  ASSERT_TRUE(program.start({display,
                             {},
                             {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"NO_AT_BRIDGE", "1"},
                              {"GSETTINGS_BACKEND", "memory"}},
                             kPages}));

  // Every page hears the change, the one that made it and the other one.
  for (const char* page : {"settings", "overlay"}) {
    // "quiet" comes from the overlay's patch and Alt+W from the settings page's, so this line also
    // shows that the second patch kept the first one's value.
    EXPECT_TRUE(program.wait_for_output(std::string("PAGE PROBE heard ") + page + " quiet Alt+W", 90s))
        << page << "\n" << program.output();
  }
  EXPECT_TRUE(program.wait_for_output("PAGE PROBE answer Alt+W", 5s)) << program.output();

  // The global hotkeys moved: Alt+W is the program's now, Alt+Q free again.
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  // Both conditions must hold in the same try; polling allows for grabs that change after the page
  // has its answer.
  EXPECT_TRUE(eventually([&] { return alt_key_held(d, XK_w) && !alt_key_held(d, XK_q); }, 10s))
      << "Alt+W held " << alt_key_held(d, XK_w) << ", Alt+Q held " << alt_key_held(d, XK_q);
  XCloseDisplay(d);

  // The tray's question item names the new combination.
  const auto item = watcher.item(20s);
  ASSERT_TRUE(item) << "no tray icon registered on the bus\n" << program.output();
  GDBusConnection* conn = connect(bus.address());
  ASSERT_NE(conn, nullptr);
  std::vector<std::string> labels;
  const bool rebuilt = eventually(
      [&] {
        // Kept outside the lambda so that a failure prints the labels of the last try.
        labels = tray_labels(conn, *item);
        return std::find(labels.begin(), labels.end(), "截图提问（Alt+W）") != labels.end();
      },
      10s);
  EXPECT_TRUE(rebuilt) << ::testing::PrintToString(labels);
  g_object_unref(conn);

  const auto code = program.terminate();
  // The program must exit by itself with code 0; being killed by the signal fails WIFEXITED.
  EXPECT_TRUE(code && WIFEXITED(*code) && WEXITSTATUS(*code) == 0);
}

}  // namespace
}  // namespace cv
