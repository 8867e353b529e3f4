/*
 * Checks how a foreground window is judged to be a game, matched to a pack, and given a storage
 * key and a display name. The judgement draws on the program name, window size, window class,
 * install path and monitor coverage, so the cases vary one of these while the others stay fixed.
 * Program names are normalised before they are compared, which is why several tests mix letter
 * case and the .exe ending.
 */
#include "session/game_match.h"

#include <gtest/gtest.h>

#include <set>

#include "packs/packs.h"

namespace cv {
namespace {

// The window starts at 100,100 on a 2560 by 1440 monitor, so even one of the monitor's own size
// leaves the left and top edges uncovered. Full-screen cases must therefore set the rectangle
// themselves.
ForegroundInfo window(std::string exe, int w, int h, std::string cls = "Win32Window", std::string path = "") {
  ForegroundInfo f;
  f.exe = std::move(exe);
  f.exe_path = std::move(path);
  f.class_name = std::move(cls);
  f.window_rect = ScreenRect{100, 100, w, h};
  f.monitor_rect = ScreenRect{0, 0, 2560, 1440};
  return f;
}

TEST(GameMatch, NormalizeExeName) {
  // Trimming includes the ideographic space, and the ending is removed whatever its case. A bare
  // ".exe" leaves nothing, while "exe" without a dot is an ordinary name.
  EXPECT_EQ(normalize_exe_name("  Hearthstone.EXE \u3000"), "hearthstone");
  EXPECT_EQ(normalize_exe_name(".exe"), "");
  EXPECT_EQ(normalize_exe_name("a.exe"), "a");
  EXPECT_EQ(normalize_exe_name("QQ.exe"), "qq");
  EXPECT_EQ(normalize_exe_name("exe"), "exe");
}

TEST(GameMatch, EverydayListIsExactAndDistinct) {
  const auto list = everyday_programs();
  ASSERT_EQ(list.size(), 110u);
  EXPECT_EQ(list.front(), "explorer");
  EXPECT_EQ(list.back(), "corvenna-client");
  EXPECT_EQ(std::set<std::string_view>(list.begin(), list.end()).size(), 110u);
  // Each entry must already be in normalised form, since a name such as "QQ.exe" is reduced to
  // "qq" before it is looked up.
  for (auto name : list) EXPECT_EQ(normalize_exe_name(name), name) << name;
}

TEST(GameMatch, LooksLikeGameTable) {
  struct Case {
    const char* what;
    ForegroundInfo fg;
    bool game;
  };
  // Has an engine class and a good size, so the minimised flag alone makes the answer false.
  auto minimised = window("mygame", 1920, 1080, "UnityWndClass");
  minimised.minimized = true;
  auto fullscreen = window("mygame", 2560, 1440);
  fullscreen.window_rect = fullscreen.monitor_rect;
  auto bigger = window("mygame", 2600, 1500);
  // Reaches from -10 to 2590 and 1490, past the monitor on all four sides, so coverage does not
  // require equal rectangles.
  bigger.window_rect = ScreenRect{-10, -10, 2600, 1500};
  auto no_rect = window("mygame", 1, 1, "UnityWndClass");
  no_rect.window_rect.reset();
  std::vector<Case> cases = {
      {"unity class", window("mygame", 1920, 1080, "UnityWndClass"), true},
      {"engine class is case-sensitive", window("mygame", 1920, 1080, "unitywndclass"), false},
      {"too narrow whatever the class", window("mygame", 600, 400, "UnityWndClass"), false},
      {"too low", window("mygame", 1920, 359, "UnityWndClass"), false},
      {"exact minimum", window("mygame", 640, 360, "UnityWndClass"), true},
      {"everyday program maximised", window("QQ.exe", 2560, 1440, "UnityWndClass"), false},
      {"empty exe", window(" .exe", 1920, 1080, "UnityWndClass"), false},
      {"minimised full-screen game", minimised, false},
      {"no window rect", no_rect, false},
      {"steam install path", window("x", 1280, 720, "Other", "D:\\SteamApps\\Common\\X\\x.exe"), true},
      {"netease without game after", window("x", 1280, 720, "Other", "d:\\netease\\mygame\\x.exe"), false},
      {"netease compound marker", window("x", 1280, 720, "Other", "d:\\netease\\mc\\gamefiles\\x.exe"), true},
      {"ordinary path, windowed", window("x", 1280, 720, "Other", "c:\\tools\\x.exe"), false},
      {"borderless full screen", fullscreen, true},
      {"larger than its monitor", bigger, true},
  };
  for (int side = 0; side < 4; ++side) {
    auto f = fullscreen;
    auto& r = *f.window_rect;
    // Moving the edge by one and shrinking by one keeps the opposite edge in place: x 1 with width
    // 2559 still ends at 2560. Each round thus uncovers one side only.
    if (side == 0) r.x += 1, r.w -= 1;
    if (side == 1) r.y += 1, r.h -= 1;
    if (side == 2) r.w -= 1;
    if (side == 3) r.h -= 1;
    cases.push_back({"one pixel short", f, false});
  }
  for (const auto& c : cases) EXPECT_EQ(looks_like_game(&c.fg), c.game) << c.what;
  EXPECT_FALSE(looks_like_game(nullptr));
}

TEST(GameMatch, InstallPathMarkers) {
  EXPECT_TRUE(is_game_install_path("C:\\Program Files\\Epic Games\\Foo\\foo.exe"));
  EXPECT_TRUE(is_game_install_path("e:\\Games\\foo.exe"));
  EXPECT_FALSE(is_game_install_path("e:\\gamesx\\foo.exe"));
  EXPECT_FALSE(is_game_install_path("e:/steamapps/common/foo.exe"));  // markers use backslashes
  // Here "game" comes before "netease" and does not count; in the table above it follows and does.
  EXPECT_FALSE(is_game_install_path("d:\\mc\\game_netease\\x.exe"));
}

TEST(GameMatch, PackRules) {
  const auto packs = builtin_packs();
  const Pack* hs = nullptr;
  for (const auto& p : packs)
    if (p.id == "hearthstone") hs = &p;
  ASSERT_NE(hs, nullptr);
  ForegroundInfo f;
  // Matches the rule "Hearthstone.exe" because both sides are normalised. Process and title are
  // alternatives, so the title alone is enough further down.
  f.exe = "Hearthstone";
  EXPECT_TRUE(pack_matches(*hs, f));
  f.exe = "other";
  f.title = "炉石传说";
  EXPECT_TRUE(pack_matches(*hs, f));
  f.title = "";
  EXPECT_FALSE(pack_matches(*hs, f));

  Pack p;
  p.match.window_title = {"Dota"};
  p.match.window_class = {"SDL_app"};
  // Titles match on a part of the text without regard to case. The window class is an extra
  // condition and must be exactly equal, so "sdl_app" fails.
  f.title = "DOTA 2";
  f.class_name = "SDL_app";
  EXPECT_TRUE(pack_matches(p, f));
  f.class_name = "sdl_app";
  EXPECT_FALSE(pack_matches(p, f));
  p.match.window_title = {""};  // matches any titled window
  p.match.window_class = {};
  EXPECT_TRUE(pack_matches(p, f));
  f.exe = "";
  p.match.process = {""};
  f.title = "";
  EXPECT_FALSE(pack_matches(p, f));  // an empty exe never matches by process
}

TEST(GameMatch, GameKey) {
  EXPECT_EQ(game_key("My Game-2"), "mygame-2");
  // No character of this name can be kept, so the key is made from a hash. Other names are
  // lower-cased, lose their blanks and are cut at 80 characters.
  EXPECT_EQ(game_key("游戏"), "pdbad7");
  EXPECT_EQ(game_key(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(game_key("Foo.EXE"), "foo");
  // The hash runs over the name as passed, blanks included.
  EXPECT_NE(game_key(" 游戏"), game_key("游戏"));
}

TEST(GameMatch, DisplayName) {
  ForegroundInfo f;
  f.exe = "MyGame.EXE";
  f.title = "  Elden Ring \t";
  EXPECT_EQ(game_display_name(&f), "Elden Ring");
  std::string long_title;
  for (int i = 0; i < 31; ++i) long_title += "游";
  f.title = long_title;
  EXPECT_EQ(game_display_name(&f), "MyGame");
  // Dropping three bytes removes one character. The limit counts UTF-16 units, so 30 of these
  // characters fit although they take 90 bytes; with 31 the program name is used.
  f.title = long_title.substr(3);  // 30 code units
  EXPECT_EQ(game_display_name(&f), long_title.substr(3));
  f.title = " ";
  f.exe = ".exe";
  EXPECT_EQ(game_display_name(&f), "这款游戏");
  f.exe = "";
  EXPECT_EQ(game_display_name(&f), "这款游戏");
  EXPECT_EQ(game_display_name(nullptr), "这款游戏");
}

}  // namespace
}  // namespace cv
