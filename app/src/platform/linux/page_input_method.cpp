/*
 * Replaces XIM with other GTK input method modules for web pages and words a note about the
 * outcome. settle_page_input_method gathers the environment, the desktop's setting, the locale and
 * the running daemons, lets choose_page_modules decide, writes the list into GtkSettings and then
 * probes what GTK really picks. The deciding functions work from their arguments alone. Once
 * keep_xim_out_of_environment has run, GTK_IM_MODULE no longer shows that xim was named, so that
 * fact has to come in as xim_asked.
 */
#include "platform/linux/page_input_method.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <signal.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace cv {

namespace {

// Built into GTK and in need of no daemon, so it ends each list made here as the last resort.
constexpr const char* kSimple = "gtk-im-context-simple";

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty string gives one empty piece, so
// callers must cope with those.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A missing or unreadable file gives an empty string, which the callers take as no answer.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Larger ones would wrap in kill() to -1 (every process) or another pid.
constexpr long kPidMax = std::numeric_limits<pid_t>::max();

// Signal 0 only tests for the process; EPERM means it exists but belongs to another user. Zero and
// negative numbers would address process groups, hence the first check.
bool pid_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// An XIM server owns the selection "@server=<name>" while it runs.
bool xim_server_running(Display* d, const std::string& name) {
  if (d == nullptr || name.empty()) return false;
  // True looks the atom up without creating it: if no client has named it, no server can own that
  // selection.
  const Atom server = XInternAtom(d, ("@server=" + name).c_str(), True);
  return server != None && XGetSelectionOwner(d, server) != None;
}

RunningInputMethods running_input_methods(Display* d) {
  RunningInputMethods r;
  const char* mods = std::getenv("XMODIFIERS");
  r.named = xmodifiers_server(mods != nullptr ? mods : "");
  r.ibus = ibus_daemon_running(IbusPlaces::here()) || xim_server_running(d, "ibus");
  // XMODIFIERS may name a variant such as "fcitx5", whose selection differs from that of plain
  // "fcitx", so that name is tried as well.
  r.fcitx = xim_server_running(d, "fcitx") || (r.named.find("fcitx") != std::string::npos && xim_server_running(d, r.named));
  return r;
}

// The module a new text box would get now: GTK picks it once a context has a window.
std::string module_in_use(GdkDisplay* display) {
  GtkIMContext* probe = gtk_im_multicontext_new();
  // The root window exists before any window of the program does, and serves to make the context
  // choose.
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  gtk_im_context_set_client_window(probe, root);
  const char* id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(probe));
  std::string out = id != nullptr ? id : "";
  gtk_im_context_set_client_window(probe, nullptr);
  g_object_unref(probe);
  return out;
}

}  // namespace

// Matches whole names only: "ibus:xim::simple" becomes "ibus:simple" and sets dropped, while "xim"
// alone leaves an empty string. dropped may be null.
std::string without_xim(std::string_view modules, bool* dropped) {
  bool had = false;
  std::string out;
  for (const std::string& m : split(modules, ':')) {
    if (m == "xim") {
      had = true;
      continue;
    }
    if (m.empty()) continue;
    if (!out.empty()) out += ':';
    out += m;
  }
  if (dropped != nullptr) *dropped = had;
  return out;
}

// Compares the bare language: "zh_CN.UTF-8" is cut to "zh", and a name without any separator, such
// as "C", is compared whole.
bool xim_by_default(std::string_view lc_ctype) {
  const std::string_view lang = lc_ctype.substr(0, lc_ctype.find_first_of("_.@"));
  return lang == "zh" || lang == "ja" || lang == "ko" || lang == "th";
}

// With both daemons running, XMODIFIERS breaks the tie: a name containing "fcitx" picks fcitx,
// anything else ibus. A running daemon otherwise beats one that is merely named.
std::string instead_of_xim(const RunningInputMethods& running) {
  const std::string ibus = std::string("ibus:") + kSimple;
  const std::string fcitx = std::string("fcitx5:fcitx:") + kSimple;
  const bool fcitx_named = running.named.find("fcitx") != std::string::npos;
  if (running.fcitx && fcitx_named) return fcitx;
  if (running.ibus) return ibus;
  if (running.fcitx) return fcitx;
  // Named but not running yet (started after us): its module waits for it.
  if (fcitx_named) return fcitx;
  if (running.named == "ibus") return ibus;
  return kSimple;
}

std::string xmodifiers_server(std::string_view xmodifiers) {
  const size_t at = xmodifiers.find("@im=");
  if (at == std::string_view::npos) return "";
  const std::string_view rest = xmodifiers.substr(at + 4);
  return std::string(rest.substr(0, rest.find('@')));
}

std::optional<long> ibus_daemon_pid(std::string_view address_file) {
  const std::string key = "IBUS_DAEMON_PID=";
  for (const std::string& line : split(address_file, '\n')) {
    if (line.rfind(key, 0) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(line.c_str() + key.size(), &end, 10);
    // Needs at least one digit and nothing but blanks after the number: "1234\r" gives 1234, "12x"
    // is passed over and the search goes on. An overflowing number comes back as the largest long
    // and fails the limit where long is wider than pid_t.
    if (end != line.c_str() + key.size() && trimmed(end).empty() && pid > 0 && pid <= kPidMax) return pid;
  }
  return std::nullopt;
}

IbusPlaces IbusPlaces::here() {
  IbusPlaces p;
  if (const char* a = std::getenv("IBUS_ADDRESS")) p.address = a;
  if (const char* d = std::getenv("DISPLAY")) p.display = d;
  p.config_dir = g_get_user_config_dir();
  p.machine_id_files = {"/var/lib/dbus/machine-id", "/etc/machine-id"};
  return p;
}

// A given address settles the answer alone; only without one is the daemon's own file looked up,
// by machine and display.
bool ibus_daemon_running(const IbusPlaces& places) {
  if (!places.address.empty()) {
    const std::string unix_path = "unix:path=";
    if (places.address.rfind(unix_path, 0) != 0) return true;  // an abstract socket or another transport
    std::string path = places.address.substr(unix_path.size());
    // Drops further address fields: "/run/bus,guid=ab" leaves "/run/bus".
    path = path.substr(0, path.find(','));
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }
  std::string machine;
  for (const std::filesystem::path& f : places.machine_id_files) {
    if (!(machine = trimmed(read_text(f))).empty()) break;
  }
  if (machine.empty() || !places.display) return false;
  // "host:number.screen", the host "unix" when empty.
  const std::string& display = *places.display;
  // ":0.1" has an empty host and number "0", so the file name ends in "-unix-0".
  const size_t colon = display.find(':');
  std::string host = colon == std::string::npos ? display : display.substr(0, colon);
  std::string number = colon == std::string::npos ? "0" : display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (host.empty()) host = "unix";
  const std::filesystem::path file = places.config_dir / "ibus" / "bus" / (machine + "-" + host + "-" + number);
  // The file can outlast its daemon, so the process itself is checked; a missing file yields no
  // pid and thus false.
  const std::optional<long> pid = ibus_daemon_pid(read_text(file));
  return pid && pid_alive(*pid);
}

// Returns whether xim was named, even when other modules remain. It changes the environment of the
// whole process, so it must run before GTK reads the variable and before other threads use getenv.
bool keep_xim_out_of_environment() {
  const char* asked = std::getenv("GTK_IM_MODULE");
  if (asked == nullptr) return false;
  bool dropped = false;
  const std::string rest = without_xim(asked, &dropped);
  if (!dropped) return false;
  if (rest.empty()) {
    ::unsetenv("GTK_IM_MODULE");
  } else {
    ::setenv("GTK_IM_MODULE", rest.c_str(), 1);
  }
  return true;
}

std::optional<PageModuleChoice> choose_page_modules(const PageModuleAsk& ask, const RunningInputMethods& running) {
  bool desktop_xim = false;
  const std::string desktop_rest = without_xim(ask.desktop_module, &desktop_xim);
  const bool env_names_one = !ask.env_module.empty();
  const bool by_default = !env_names_one && ask.desktop_module.empty() && xim_by_default(ask.lc_ctype);
  // A module named without xim is GTK's to use, untouched.
  if (!ask.xim_asked && !desktop_xim && !by_default) return std::nullopt;
  // GTK_IM_MODULE outranks the desktop's setting: that one's xim is never used.
  if (env_names_one && !ask.xim_asked) return std::nullopt;

  PageModuleChoice c;
  // Modules the user named besides xim go first, ours after them: "ibus" with fcitx running and
  // named gives "ibus:fcitx5:fcitx:gtk-im-context-simple".
  c.modules = instead_of_xim(running);
  if (env_names_one) c.modules = ask.env_module + ":" + c.modules;
  else if (!desktop_rest.empty()) c.modules = desktop_rest + ":" + c.modules;
  c.asked = ask.xim_asked ? "GTK_IM_MODULE 所要的 xim" : desktop_xim ? "桌面设置所要的 xim" : "GTK 为这个语言区域默认的 xim";
  return c;
}

std::string page_module_note(const std::string& used, const PageModuleChoice& choice,
                             const RunningInputMethods& running) {
  std::string what = used;
  if (used == kSimple && (running.ibus || running.fcitx)) {
    // The daemon runs, but GTK found no module of its to load.
    what += std::string("（") + (running.ibus ? "ibus" : "fcitx") + " 在运行，但没有装它的 GTK 输入法模块）";
  } else if (used == kSimple) {
    what += "（没有在运行的 ibus 或 fcitx）";
  } else if ((used == "ibus" && !running.ibus) || (used.rfind("fcitx", 0) == 0 && !running.fcitx)) {
    // The prefix test covers "fcitx5" as well as "fcitx".
    what += "（" + used + " 还没在运行，它启动后就接上）";
  }
  return "输入法：网页用 " + what + "，不用" + choice.asked + "（XIM 下网页打字后不再重绘）";
}

std::optional<std::string> settle_page_input_method(bool xim_asked) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return std::nullopt;
  PageModuleAsk ask;
  ask.xim_asked = xim_asked;
  if (const char* env = std::getenv("GTK_IM_MODULE")) ask.env_module = env;
  gchar* from_desktop = nullptr;
  // Hands over a newly allocated string or null; it is copied into ask and then freed.
  g_object_get(settings, "gtk-im-module", &from_desktop, nullptr);
  if (from_desktop != nullptr) ask.desktop_module = from_desktop;
  g_free(from_desktop);
  if (const char* lc = std::setlocale(LC_CTYPE, nullptr)) ask.lc_ctype = lc;

  const RunningInputMethods running = running_input_methods(gdk_x11_display_get_xdisplay(display));
  const std::optional<PageModuleChoice> choice = choose_page_modules(ask, running);
  if (!choice) return std::nullopt;
  // Set by the program, this outranks the desktop's own setting.
  g_object_set(settings, "gtk-im-module", choice->modules.c_str(), nullptr);
  // Must follow the new setting, since the probe reports what GTK picks at this moment, which may
  // be a later entry of the list.
  const std::string used = module_in_use(display);
  // The note claims that xim is not used, so there is none when GTK picks it all the same; the
  // setting stays as written.
  if (used == "xim") return std::nullopt;
  return page_module_note(used, *choice, running);
}

}  // namespace cv
