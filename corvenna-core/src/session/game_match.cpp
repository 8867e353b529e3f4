/*
 * Judges a foreground window by its program name, title, class, path and rectangles: whether a
 * pack recognises it, whether it resembles a game, and which name and key it goes under. Program
 * names are compared after normalize_exe_name, so pack entries and the everyday table meet in one
 * form. looks_like_game makes its refusals first and then accepts on the first of three signs:
 * window class, install path, full monitor cover. No function keeps state that a later call
 * depends on, so they may be called in any order.
 */
#include "session/game_match.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "packs/packs.h"
#include "base/text.h"

namespace cv {

namespace {

// Shells, browsers, chat, office, editors, players, streaming tools,
// launchers and ourselves: a maximised window of any of these is no game.
constexpr std::array<std::string_view, 110> kEveryday = {
    "explorer", "searchhost", "searchapp", "shellexperiencehost", "startmenuexperiencehost",
    "applicationframehost", "lockapp", "textinputhost", "taskmgr", "systemsettings", "dwm",
    "rundll32", "consent", "mmc", "cmd", "powershell", "pwsh", "windowsterminal", "conhost",
    "chrome", "msedge", "firefox", "opera", "brave", "vivaldi", "360se", "360chrome",
    "qqbrowser", "sogouexplorer", "msedgewebview2", "wechat", "weixin", "qq", "tim",
    "dingtalk", "feishu", "lark", "teams", "ms-teams", "slack", "discord", "telegram", "kook",
    "yy", "wemeetapp", "zoom", "winword", "excel", "powerpnt", "onenote", "outlook", "wps",
    "et", "wpp", "acrord32", "acrobat", "notepad", "notepad++", "code", "devenv", "idea64",
    "pycharm64", "webstorm64", "cursor", "sublime_text", "vlc", "potplayermini64",
    "potplayermini", "potplayer", "mpv", "mpc-hc64", "mpc-be64", "wmplayer", "video.ui",
    "microsoft.media.player", "qqmusic", "cloudmusic", "kugou", "kuwomusic", "spotify",
    "bilibili", "douyin", "iqiyi", "tencentvideo", "youku", "obs64", "obs32", "streamlabs obs",
    "nvidia share", "nvcontainer", "gamebar", "gamebarftserver", "steam", "steamwebhelper",
    "epicgameslauncher", "battle.net", "wegame", "wegameapp", "origin", "eadesktop",
    "galaxyclient", "ubisoftconnect", "riotclientux", "riotclientservices", "leagueclientux",
    "xboxapp", "gamingservices", "electron", "corvenna", "corvenna-client",
};

// Compared exactly, case included, because the window's class name is not lowered before the
// search.
constexpr std::array<std::string_view, 11> kEngineClasses = {
    "GLFW30",       "SDL_app",      "Valve001",      "CryENGINE",       "GodotEngine",
    "UnrealWindow", "OgreD3D11Wnd", "RenderWindow",  "UnityWndClass",   "TankWindowClass",
    "LaunchUnrealUWindowsClient",
};

// Searched for in a lowered path, so entries must be lower case. The backslashes at both ends make
// them match whole folder names: "d:\games\x.exe" matches, "d:\mygames\x.exe" does not.
constexpr std::array<std::string_view, 12> kInstallMarkers = {
    "\\steamapps\\common\\", "\\epic games\\",   "\\wegameapps\\",
    "\\riot games\\",        "\\xboxgames\\",    "\\ubisoft game launcher\\games\\",
    "\\gog galaxy\\games\\", "\\ea games\\",     "\\mihoyo\\",
    "\\hoyoplay\\games\\",   "\\game\\",         "\\games\\",
};

}  // namespace

std::span<const std::string_view> everyday_programs() { return kEveryday; }

bool is_everyday_program(std::string_view exe_norm) {
  return std::find(kEveryday.begin(), kEveryday.end(), exe_norm) != kEveryday.end();
}

std::string normalize_exe_name(std::string_view name) {
  std::string s = to_lower(trim(name));
  // A bare ".exe" becomes empty, which pack_matches and looks_like_game treat as no name at all.
  if (s.size() > 3 && ends_with(s, ".exe")) s.resize(s.size() - 4);
  return s;
}

// A process name alone is enough for a match; the title is tried only when no process name fits.
bool pack_matches(const Pack& pack, const ForegroundInfo& fg) {
  const std::string exe = normalize_exe_name(fg.exe);
  if (!exe.empty()) {
    for (const auto& p : pack.match.process)
      if (normalize_exe_name(p) == exe) return true;
  }
  const std::string title = to_lower(fg.title);
  if (title.empty()) return false;
  for (const auto& t : pack.match.window_title) {
    if (!contains(title, to_lower(t))) continue;
    // The class list narrows title matches only, and an empty list accepts any class.
    if (pack.match.window_class.empty()) return true;
    // This answer is final even when more titles follow: the class test does not depend on the
    // title, so a later title would end the same way.
    return std::find(pack.match.window_class.begin(), pack.match.window_class.end(), fg.class_name) !=
           pack.match.window_class.end();
  }
  return false;
}

bool is_game_install_path(std::string_view path) {
  const std::string p = to_lower(path);
  for (auto m : kInstallMarkers)
    if (contains(p, m)) return true;
  // This folder counts only with "\game" deeper inside. The 9 skips "\netease\" with its closing
  // backslash, so "d:\netease\abc\gamefiles\x.exe" matches and "d:\netease\abc\x.exe" does not.
  const auto at = p.find("\\netease\\");
  if (at == std::string::npos) return false;
  return std::string_view(p).substr(at + 9).find("\\game") != std::string_view::npos;
}

bool covers_monitor(const ForegroundInfo& fg) {
  if (!fg.window_rect || !fg.monitor_rect) return false;
  const auto& w = *fg.window_rect;
  const auto& m = *fg.monitor_rect;
  // Added in 64 bits so that the right and bottom edges cannot overflow. A window larger than the
  // monitor still covers it: x -8 with width 1936 ends at 1928, past a 1920 edge.
  const int64_t wr = int64_t{w.x} + w.w, wb = int64_t{w.y} + w.h;
  const int64_t mr = int64_t{m.x} + m.w, mb = int64_t{m.y} + m.h;
  return w.x <= m.x && w.y <= m.y && wr >= mr && wb >= mb;
}

bool looks_like_game(const ForegroundInfo* fg) {
  if (!fg || fg->minimized) return false;
  const std::string exe = normalize_exe_name(fg->exe);
  // Comes before the positive signs, so a browser in full screen is refused although it covers the
  // monitor.
  if (exe.empty() || is_everyday_program(exe)) return false;
  // An unknown size is refused like a small one; exactly 640 by 360 passes.
  if (!fg->window_rect || fg->window_rect->w < 640 || fg->window_rect->h < 360) return false;
  if (std::find(kEngineClasses.begin(), kEngineClasses.end(), fg->class_name) != kEngineClasses.end())
    return true;
  if (!fg->exe_path.empty() && is_game_install_path(fg->exe_path)) return true;
  return covers_monitor(*fg);
}

// Keeps only ASCII letters, digits, dot, underscore and hyphen, at most 80 of them: "My Game.exe"
// gives "mygame".
std::string game_key(std::string_view exe) {
  std::string key;
  for (char c : normalize_exe_name(exe)) {
    if (key.size() == 80) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') key += c;
  }
  if (!key.empty()) return key;
  // Reached when no character was kept, as with a name written wholly in Chinese. The hash runs
  // over exe as passed in, not the normalised name, and wraps at 32 bits; an empty exe gives "p0".
  uint32_t h = 0;
  for (size_t i = 0; i < exe.size();) h = h * 31u + static_cast<uint32_t>(utf8_next(exe, i));
  char buf[16];
  std::snprintf(buf, sizeof buf, "p%x", h);
  return buf;
}

// A title of up to 30 UTF-16 units wins; a longer or blank one gives way to the program name,
// whose letter case is kept because only the copy used for the suffix test is lowered.
std::string game_display_name(const ForegroundInfo* fg) {
  static const std::string kThisGame = "这款游戏";
  if (!fg) return kThisGame;
  const std::string_view title = trim(fg->title);
  if (!title.empty() && utf16_length(title) <= 30) return std::string(title);
  std::string exe = fg->exe;
  if (exe.size() >= 4 && to_lower_ascii(exe.substr(exe.size() - 4)) == ".exe") exe.resize(exe.size() - 4);
  return exe.empty() ? kThisGame : exe;
}

}  // namespace cv
