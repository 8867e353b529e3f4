// The foreground window from EWMH properties, processes from /proc. A game
// under Wine shows as the Wine loader in /proc/PID/exe and is cut to 15
// bytes in comm, so its .exe comes from the command line.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "platform/desktop.h"
#include "platform/linux/x11_errors.h"

namespace cv {
namespace {

// A process may end between the open and the read (the read then fails with
// ESRCH): what could not be read reads as empty, never as a throw. Only the
// first bytes matter here, so the read is capped.
std::string read_file(const std::string& path) {
  constexpr size_t kCap = 64 * 1024;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  while (out.size() < kCap) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kCap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<std::string> cmdline_args(const std::string& proc, uint32_t pid) {
  const std::string raw = read_file(proc + "/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool is_exe_name(const std::string& s) { return s.size() > 4 && to_lower_ascii(s.substr(s.size() - 4)) == ".exe"; }

std::string link_target(const std::string& proc, uint32_t pid) {
  char buf[PATH_MAX];
  const ssize_t n = readlink((proc + "/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The Windows program a Wine process runs: the first of its first two
// arguments that names an .exe (the loader may come first).
std::string wine_exe(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size() && i < 2; ++i)
    if (is_exe_name(args[i])) return args[i];
  return {};
}

std::string base_name(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The boot time from the btime line of the process folder's stat file, in
// seconds since 1970.
std::optional<int64_t> boot_time_s(const std::string& proc) {
  const std::string stat = read_file(proc + "/stat");
  for (size_t at = 0; at < stat.size();) {
    const size_t nl = stat.find('\n', at);
    const std::string_view line = std::string_view(stat).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.substr(0, 6) == "btime ") {
      char* end = nullptr;
      const std::string digits(line.substr(6));
      const long long v = std::strtoll(digits.c_str(), &end, 10);
      if (end != digits.c_str() && v > 0) return v;
      return std::nullopt;
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

// Field 22 of a process's stat file: its start, in clock ticks after boot;
// empty when the file cannot be read. The name in field 2 may hold blanks
// and parentheses, so fields are counted from its last ')'.
std::string start_ticks(const std::string& proc, uint32_t pid) {
  const std::string stat = read_file(proc + "/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const size_t end = stat.find(' ', at);
    if (field == 22) {
      std::string token = stat.substr(at, end == std::string::npos ? std::string::npos : end - at);
      while (!token.empty() && token.back() == '\n') token.pop_back();
      return token;
    }
    if (end == std::string::npos) return {};
    at = end;
  }
  return {};
}

std::optional<int64_t> started_ms(const std::string& ticks_text, std::optional<int64_t> boot_s) {
  if (!boot_s || ticks_text.empty()) return std::nullopt;
  char* stop = nullptr;
  const unsigned long long ticks = std::strtoull(ticks_text.c_str(), &stop, 10);
  if (*stop != '\0') return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  return *boot_s * 1000 + static_cast<int64_t>(ticks * 1000 / static_cast<unsigned long long>(hz));
}

// The machine's process folder, or the one a test of the real program gives
// it: what else runs on the test machine (a game a developer plays) must not
// start a session in the program under test.
std::string process_root() {
  const char* test_root = std::getenv("CV_TEST_PROC_ROOT");
  return test_root != nullptr && *test_root != '\0' ? test_root : "/proc";
}

class ProcFs : public DesktopProbe {
 public:
  explicit ProcFs(std::string root = process_root()) : proc_(std::move(root)) {}

  // A pid's command line and start do not change while it lives: only its
  // stat is read again each round, the rest once per new pid (or pid reused,
  // seen by a new start). Read every round, 600 processes cost more than the
  // rest of the idle program.
  std::optional<std::vector<ProcessEntry>> process_snapshot() override {
    DIR* dir = opendir(proc_.c_str());
    if (!dir) return std::nullopt;
    std::vector<ProcessEntry> out;
    std::unordered_map<uint32_t, Known> seen;
    seen.reserve(known_.size() + 16);
    // The boot time only changes with the machine: read once it is known.
    if (!boot_s_) boot_s_ = boot_time_s(proc_);
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    while (dirent* e = readdir(dir)) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(e->d_name, &end, 10);
      if (*e->d_name == '\0' || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
      const auto p = static_cast<uint32_t>(pid);
      std::string ticks = start_ticks(proc_, p);
      auto k = known_.find(p);
      Known entry;
      // Without a start (the stat file unreadable) nothing tells a reused
      // pid: read afresh and keep nothing.
      if (!ticks.empty() && k != known_.end() && k->second.start_ticks == ticks && k->second.settled) {
        entry = std::move(k->second);
        if (!entry.started_ms) entry.started_ms = started_ms(entry.start_ticks, boot_s_);
      } else {
        entry.start_ticks = std::move(ticks);
        entry.cmdline = cmdline_args(proc_, p);
        entry.name = base_name(wine_exe(entry.cmdline));
        if (entry.name.empty()) entry.name = base_name(link_target(proc_, p));
        if (entry.name.empty()) {
          entry.name = read_file(proc_ + "/" + std::to_string(p) + "/comm");
          while (!entry.name.empty() && entry.name.back() == '\n') entry.name.pop_back();
        }
        entry.started_ms = started_ms(entry.start_ticks, boot_s_);
        // A process just started may not have exec'd yet, and Wine rewrites
        // its loader's command line to the .exe only once it runs: read it
        // again next round.
        entry.settled = !entry.started_ms || now_ms - *entry.started_ms >= kSettledMs;
      }
      if (!entry.name.empty()) out.push_back({p, entry.name, entry.started_ms, wine_exe(entry.cmdline)});
      if (!entry.start_ticks.empty()) seen.emplace(p, std::move(entry));
    }
    closedir(dir);
    known_ = std::move(seen);
    return out;
  }

  std::string process_image_path(uint32_t pid) override {
    auto k = known_.find(pid);
    std::string exe = wine_exe(k != known_.end() ? k->second.cmdline : cmdline_args(proc_, pid));
    return exe.empty() ? link_target(proc_, pid) : exe;
  }

  std::optional<WindowSnapshot> foreground_window() override { return std::nullopt; }

 private:
  static constexpr int64_t kSettledMs = 3000;

  struct Known {
    std::string start_ticks;  // as the stat file gives it: tells a reused pid
    bool settled = false;     // read when the process was old enough to keep
    std::vector<std::string> cmdline;
    std::string name;
    std::optional<int64_t> started_ms;
  };

  std::string proc_;
  std::optional<int64_t> boot_s_;
  std::unordered_map<uint32_t, Known> known_;
};

class X11Desktop final : public ProcFs {
 public:
  explicit X11Desktop(Display* d) : d_(d) {
    active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    pid_ = XInternAtom(d_, "_NET_WM_PID", False);
    name_ = XInternAtom(d_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    extents_ = XInternAtom(d_, "_NET_FRAME_EXTENTS", False);
    state_ = XInternAtom(d_, "_NET_WM_STATE", False);
    hidden_ = XInternAtom(d_, "_NET_WM_STATE_HIDDEN", False);
    wm_state_ = XInternAtom(d_, "WM_STATE", False);
  }
  ~X11Desktop() override { XCloseDisplay(d_); }

  std::optional<WindowSnapshot> foreground_window() override {
    const Window root = DefaultRootWindow(d_);
    auto active = cardinals(root, active_, XA_WINDOW);
    if (active.empty() || active[0] == 0) return std::nullopt;
    const Window w = static_cast<Window>(active[0]);
    const unsigned long errors = x11_error_count();

    WindowSnapshot s;
    s.hwnd = w;
    if (auto pid = cardinals(w, pid_, XA_CARDINAL); !pid.empty()) s.pid = static_cast<uint32_t>(pid[0]);
    s.title = text_property(w, name_, utf8_);
    if (s.title.empty()) s.title = text_property(w, XA_WM_NAME, AnyPropertyType);
    XClassHint hint{};
    if (XGetClassHint(d_, w, &hint)) {
      if (hint.res_class) s.class_name = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    s.window_rect = outer_rect(w);
    if (s.window_rect) s.monitor_rect = monitor_of(*s.window_rect);
    s.minimized = minimized(w);
    XSync(d_, False);
    // The window went away while we read it: report what the next pass sees.
    if (x11_error_count() != errors) return std::nullopt;
    return s;
  }

 private:
  std::vector<unsigned long> cardinals(Window w, Atom prop, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d_, w, prop, 0, 64, False, type, &actual, &format, &n, &after, &data) == Success &&
        data && format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);  // format 32 arrives as longs
      out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
  }

  std::string text_property(Window w, Atom prop, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, prop, 0, 4096, False, type, &actual, &format, &n, &after, &data) == Success &&
        data && format == 8)
      out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return sanitize_utf8(out);
  }

  std::optional<ScreenRect> outer_rect(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child)) return std::nullopt;
    long left = 0, right = 0, top = 0, bottom = 0;
    if (auto e = cardinals(w, extents_, XA_CARDINAL); e.size() == 4) {
      left = static_cast<long>(e[0]);
      right = static_cast<long>(e[1]);
      top = static_cast<long>(e[2]);
      bottom = static_cast<long>(e[3]);
    }
    return ScreenRect{static_cast<int32_t>(x - left), static_cast<int32_t>(y - top),
                      static_cast<int32_t>(a.width + left + right), static_cast<int32_t>(a.height + top + bottom)};
  }

  // The monitor with the largest overlap, else the one whose centre is nearest.
  std::optional<ScreenRect> monitor_of(const ScreenRect& r) {
    int count = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(d_, DefaultRootWindow(d_), True, &count);
    if (!mons || count <= 0) {
      if (mons) XRRFreeMonitors(mons);
      Screen* scr = DefaultScreenOfDisplay(d_);
      return ScreenRect{0, 0, WidthOfScreen(scr), HeightOfScreen(scr)};
    }
    std::optional<ScreenRect> best;
    long long best_area = -1, best_dist = 0;
    for (int i = 0; i < count; ++i) {
      const ScreenRect m{mons[i].x, mons[i].y, mons[i].width, mons[i].height};
      const long long ox = std::max(0LL, std::min<long long>(r.x + r.w, m.x + m.w) - std::max<long long>(r.x, m.x));
      const long long oy = std::max(0LL, std::min<long long>(r.y + r.h, m.y + m.h) - std::max<long long>(r.y, m.y));
      const long long dx = (2LL * r.x + r.w) - (2LL * m.x + m.w), dy = (2LL * r.y + r.h) - (2LL * m.y + m.h);
      const long long area = ox * oy, dist = dx * dx + dy * dy;
      if (area > best_area || (area == best_area && area == 0 && dist < best_dist)) {
        best = m;
        best_area = area;
        best_dist = dist;
      }
    }
    XRRFreeMonitors(mons);
    return best;
  }

  bool minimized(Window w) {
    for (unsigned long a : cardinals(w, state_, XA_ATOM))
      if (a == hidden_) return true;
    auto ws = cardinals(w, wm_state_, wm_state_);
    return !ws.empty() && ws[0] == IconicState;
  }

  Display* d_;
  Atom active_, pid_, name_, utf8_, extents_, state_, hidden_, wm_state_;
};

}  // namespace

std::unique_ptr<DesktopProbe> make_process_probe(const std::filesystem::path& proc_root) {
  return std::make_unique<ProcFs>(proc_root.empty() ? process_root() : proc_root.string());
}

std::unique_ptr<DesktopProbe> make_desktop_probe() {
  Display* d = open_own_display();
  if (!d) return nullptr;
  return std::make_unique<X11Desktop>(d);
}

}  // namespace cv
