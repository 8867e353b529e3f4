// A Chinese input method for a test's own X server: ibus with its pinyin
// engine on a private session bus, and the window that shows its candidates.
// The program under test reaches it by GTK's ibus module (env()).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lone_fork.h"
#include "support/session_bus.h"
#include "support/x_server.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace cv::test {

class PinyinInputMethod {
 public:
  // Started for `display`; ok() once the pinyin engine is the one in use.
  // Its address file goes under `config_home` (a program's own, to find it
  // there as on a desktop), else under `dir`.
  PinyinInputMethod(const std::string& display, const std::filesystem::path& dir,
                    const std::filesystem::path& config_home = {})
      : bus_(dir), address_("unix:path=" + (dir / "ibus").string()) {
    for (const char* tool : {"ibus-daemon", "ibus", "gdbus"}) {
      if (on_path(tool) == tool) {
        why_ = std::string(tool) + " is not installed (scripts/install-deps installs it)";
        return;
      }
    }
    for (const char* part : {"ibus-ui-gtk3", "ibus-memconf"}) {
      if (!std::filesystem::exists(kLibexec + part)) {
        why_ = kLibexec + part + " is missing (scripts/install-deps installs ibus)";
        return;
      }
    }
    if (!std::filesystem::exists("/usr/share/ibus/component/libpinyin.xml")) {
      why_ = "ibus-libpinyin is not installed (scripts/install-deps installs it)";
      return;
    }
    if (!gtk_module_installed()) {
      why_ = "GTK's ibus module is not installed (scripts/install-deps installs ibus-gtk3)";
      return;
    }
    if (bus_.address().empty()) {
      why_ = "no session bus for ibus";
      return;
    }
    env_ = {{"DISPLAY", display},
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"IBUS_ADDRESS", address_},
            {"HOME", dir.string()},
            {"XDG_CONFIG_HOME", (config_home.empty() ? dir / "config" : config_home).string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            // The engine's and the panel's defaults, without a settings service.
            {"GSETTINGS_BACKEND", "memory"},
            {"NO_AT_BRIDGE", "1"}};
    // In the foreground of its own process group: its panel and engine
    // stay in the group, and end with it.
    // Settings in memory (the pinyin engine waits for a config component).
    log_ = dir / "ibus.log";
    const int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    daemon_ = spawn({"ibus-daemon", "--address=" + address_, "--panel=" + kLibexec + "ibus-ui-gtk3",
                     "--config=" + kLibexec + "ibus-memconf", "--emoji-extension=disable", "--verbose"},
                    -1, log_fd);
    if (log_fd >= 0) ::close(log_fd);
    if (daemon_ <= 0) {
      why_ = "ibus-daemon did not start";
      return;
    }
    // Ready once it takes the pinyin engine as the one in use.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      (void)run({"ibus", "engine", "libpinyin"});
      // And once its panel, which shows the candidates, is there.
      if (run({"ibus", "engine"}).rfind("libpinyin", 0) == 0 &&
          run({"gdbus", "call", "--address", address_, "--dest", "org.freedesktop.DBus", "--object-path",
               "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.IBus.Panel"})
                  .rfind("(true,)", 0) == 0) {
        ok_ = true;
        return;
      }
      if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
        daemon_ = -1;
        why_ = "ibus-daemon ended at start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    why_ = "ibus did not take the pinyin engine, or its panel did not start, within 30 s:\n" + log();
  }
  ~PinyinInputMethod() {
    if (daemon_ <= 0) return;
    ::kill(-daemon_, SIGTERM);
    x_server_detail::stop(daemon_);
    ::kill(-daemon_, SIGKILL);  // a panel or engine that outlived it
  }
  PinyinInputMethod(const PinyinInputMethod&) = delete;
  PinyinInputMethod& operator=(const PinyinInputMethod&) = delete;

  bool ok() const { return ok_; }
  // Pinyin for the window that has the keyboard now, as a user picks it
  // there: ibus may give a newly focused box its default engine instead.
  bool select_pinyin() {
    for (int i = 0; i < 10; ++i) {
      (void)run({"ibus", "engine", "libpinyin"});
      if (run({"ibus", "engine"}).rfind("libpinyin", 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // What ibus printed so far, for a failure's message.
  std::string log() const {
    std::ifstream in(log_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const std::string& why() const { return why_; }
  // What a program needs in its environment to type with it through GTK.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"GTK_IM_MODULE", "ibus"}, {"IBUS_ADDRESS", address_}};
  }

 private:
  inline static const std::string kLibexec = "/usr/libexec/";

  static bool gtk_module_installed() {
    std::error_code ec;
    for (const auto& lib : std::filesystem::directory_iterator("/usr/lib", ec)) {
      if (std::filesystem::exists(lib.path() / "gtk-3.0/3.0.0/immodules/im-ibus.so", ec)) return true;
    }
    return false;
  }

  pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1, int err_fd = -1) {
    std::vector<std::string> args = argv;
    const std::string program = on_path(args.at(0));
    std::vector<std::string> env = environment_with(env_);
    const std::vector<char*> argp = pointers(args), envp = pointers(env);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (out_fd < 0) ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(out_fd >= 0 ? out_fd : devnull, 1);
      ::dup2(err_fd >= 0 ? err_fd : devnull, 2);
    }
    ::execve(program.c_str(), argp.data(), envp.data());
    ::_exit(127);
  }
  // What the command printed, once it ended.
  std::string run(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return "";
    const pid_t pid = spawn(argv, fds[1]);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return out;
  }

  PrivateSessionBus bus_;
  std::filesystem::path log_;
  std::string address_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t daemon_ = -1;
  bool ok_ = false;
  std::string why_;
};

// The mapped candidate window of ibus's panel (an unmanaged popup), where
// it lies on the screen.
struct ScreenArea {
  int x = 0, y = 0, w = 0, h = 0;
};
inline std::optional<ScreenArea> candidate_window(Display* d) {
  const IgnoreXErrors gone_windows(d);
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return std::nullopt;
  std::optional<ScreenArea> found;
  for (unsigned i = n; i-- > 0 && !found;) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || !a.override_redirect || a.map_state != IsViewable) continue;
    // The panel's small helper windows are no candidate list.
    if (a.width < 60 || a.height < 20) continue;
    XClassHint hint{};
    if (!XGetClassHint(d, kids[i], &hint)) continue;
    const bool ibus = hint.res_name != nullptr && std::string(hint.res_name).rfind("ibus-ui-gtk", 0) == 0;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (ibus) found = ScreenArea{a.x, a.y, a.width, a.height};
  }
  if (kids) XFree(kids);
  return found;
}

// The mapped unmanaged windows, for a failure's message.
inline std::string describe_popups(Display* d) {
  const IgnoreXErrors gone_windows(d);
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return "";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || !a.override_redirect || a.map_state != IsViewable) continue;
    XClassHint hint{};
    std::string name = "?";
    if (XGetClassHint(d, kids[i], &hint)) {
      if (hint.res_name) name = hint.res_name, XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    out += " " + name + " " + std::to_string(a.width) + "x" + std::to_string(a.height) + "+" + std::to_string(a.x) +
           "+" + std::to_string(a.y);
  }
  if (kids) XFree(kids);
  return out;
}

}  // namespace cv::test
