// Finding and keeping the game's install folder and its logging flag.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "detect/detect.h"
#include "platform/desktop.h"
#include "adapters/hs_adapter.h"
#include "companion/tip_gate.h"
#include "hearthstone/hs_locator.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::GameEnv;
using test::ManualEngine;
using test::World;

std::string stored_hs_path(World& w) {
  std::lock_guard<std::mutex> lock(w.shared->settings->mu);
  return w.shared->settings->store.data.hsPath;
}

TEST(HsInstall, StoredPathIsTakenWithoutAPatch) {
  World w;
  GameEnv env(w);
  const auto dir = env.install("Games/Hearthstone");
  {
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    ASSERT_TRUE(w.shared->settings->store.update({{"hsPath", dir.string()}}));
  }
  const auto before = slurp(w.shared->data_dir / "settings.json");
  ManualEngine m(w);
  ensure_hs_install(*m.e);
  EXPECT_EQ(m->install_dir, dir);
  EXPECT_EQ(m->companion.hs_install, dir);
  EXPECT_TRUE(w.log_has("炉石目录：" + dir.string()));
  EXPECT_FALSE(m->scan_in_flight);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(w.events->payloads("cv:settings").empty());
  EXPECT_EQ(slurp(w.shared->data_dir / "settings.json"), before);
}

TEST(HsInstall, AgentDatabaseFindIsStoredAndAnnouncedOnce) {
  World w;
  GameEnv env(w);
  const auto dir = env.install();
  w.dir.write("prefix/drive_c/ProgramData/Battle.net/Agent/product.db",
              "\x12hs\x12\"C:/Program Files (x86)/Hearthstone\x1a");
  ManualEngine m(w);
  ensure_hs_install(*m.e);
  ASSERT_TRUE(m->install_dir);
  EXPECT_TRUE(std::filesystem::equivalent(*m->install_dir, dir));
  EXPECT_TRUE(w.log_has("炉石目录："));
  EXPECT_TRUE(w.events->wait_count("cv:settings", 1, 2s));
  EXPECT_EQ(stored_hs_path(w), m->install_dir->string());
  const auto view = nlohmann::json::parse(w.events->payloads("cv:settings").at(0));
  EXPECT_EQ(view["hsPath"], m->install_dir->string());
  // Known and valid: the next checks cost one look-up and change nothing.
  m->last_install_check.reset();
  ensure_hs_install(*m.e);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.events->payloads("cv:settings").size(), 1u);
}

// With no game running the status line stays "待命" however the install
// changes; it is sent again on each change so the open pages read hs:status.
TEST(HsInstall, EachChangeOfTheGamesStatusSendsTheStatusLineOnce) {
  World w;
  GameEnv env(w);
  ManualEngine m(w);
  auto check = [&] {
    m->last_install_check.reset();
    ensure_hs_install(*m.e);
    tell_hs_status_change(*m.e);
  };
  auto told = [&] { return w.events->payloads("cv:status").size(); };
  check();  // the start: noted, not told
  EXPECT_EQ(told(), 0u);
  const auto dir = env.install();
  w.dir.write("prefix/drive_c/ProgramData/Battle.net/Agent/product.db",
              "\x12hs\x12\"C:/Program Files (x86)/Hearthstone\x1a");
  check();
  ASSERT_TRUE(m->install_dir);
  ASSERT_EQ(told(), 1u) << "the found install was not told";
  EXPECT_EQ(nlohmann::json::parse(w.events->payloads("cv:status").back()), nlohmann::json::parse(status_line_json(m->companion.status_line())));
  check();
  EXPECT_EQ(told(), 1u) << "nothing changed, yet it was told again";
  std::filesystem::create_directories(env.log_config().parent_path());
  ASSERT_TRUE(enable_power_log(env.log_config()).ok());
  check();
  EXPECT_EQ(told(), 2u) << "logging turned on";
  w.dir.write("prefix/drive_c/Program Files (x86)/Hearthstone/Logs/Power.log", "D 00:00:00.0000000 x\n");
  check();
  EXPECT_EQ(told(), 3u) << "the game's log appeared";
  std::filesystem::remove(dir / "Hearthstone.exe");
  check();
  EXPECT_EQ(told(), 4u) << "the install went";
}

TEST(HsInstall, DriveScanRunsOneAtATimeAndSpacedBy120s) {
  World w;
  GameEnv env(w);
  ManualEngine m(w);
  ensure_hs_install(*m.e);
  EXPECT_TRUE(m->scan_in_flight);
  const auto first_scan = *m->last_drive_scan;
  // Ten seconds later, while the scan still runs: no second one.
  m->last_install_check = MonoClock::now() - 11s;
  ensure_hs_install(*m.e);
  EXPECT_EQ(*m->last_drive_scan, first_scan);
  // The fruitless scan reports back with no folder.
  auto msg = w.next();
  ASSERT_TRUE(msg);
  ASSERT_TRUE(std::holds_alternative<engine_msg::HsInstall>(*msg));
  EXPECT_FALSE(std::get<engine_msg::HsInstall>(*msg).dir);
  handle_message(*m.e, std::move(*msg));
  EXPECT_FALSE(m->scan_in_flight);
  // Shortly after the last start: no new scan.
  m->last_install_check.reset();
  m->last_drive_scan = MonoClock::now() - 119s;
  ensure_hs_install(*m.e);
  EXPECT_FALSE(m->scan_in_flight);
  // The game appeared meanwhile: the next scan finds it on drive C.
  env.install("Hearthstone");
  m->last_install_check.reset();
  m->last_drive_scan = MonoClock::now() - 121s;
  ensure_hs_install(*m.e);
  EXPECT_TRUE(m->scan_in_flight);
  msg = w.next();
  ASSERT_TRUE(msg);
  handle_message(*m.e, std::move(*msg));
  ASSERT_TRUE(m->install_dir);
  EXPECT_TRUE(has_hearthstone_exe(*m->install_dir));
}

TEST(HsInstall, DriveScanSpacingAtItsBoundary) {
  const auto t = MonoClock::now();
  struct Case {
    std::optional<MonoClock::time_point> last;
    bool due;
  } cases[] = {
      {std::nullopt, true},
      {t - 119s, false},
      {t - 120s, false},  // exactly 120 s still counts as too soon
      {t - 120s - 1ns, true},
      {t + 5s, false},  // a last start that reads later than now
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drive_scan_due(c.last, t), c.due) << (c.last ? (t - *c.last).count() : -1);
  }
}

TEST(HsInstall, ScanResultAfterAPickedFolderIsIgnored) {
  World w;
  GameEnv env(w);
  ManualEngine m(w);
  const auto picked = env.install("Games/Hearthstone");
  m->install_dir = picked;
  m->scan_in_flight = true;
  handle_message(*m.e, engine_msg::HsInstall{env.install("Other/Hearthstone")});
  EXPECT_FALSE(m->scan_in_flight);
  EXPECT_EQ(m->install_dir, picked);
}

TEST(HsInstall, UninstalledGameIsNoticedAndStatusShowsNulls) {
  World w;
  GameEnv env(w);
  const auto dir = env.install();
  ManualEngine m(w);
  on_hs_install(*m.e, dir);
  std::filesystem::remove(dir / "Hearthstone.exe");
  auto st = hs_status(*m.e);
  EXPECT_FALSE(m->install_dir);
  EXPECT_FALSE(m->companion.hs_install);
  EXPECT_TRUE(st["installDir"].is_null());
  EXPECT_TRUE(st["latestLog"].is_null());
  EXPECT_EQ(st["logConfig"]["exists"], false);
  EXPECT_EQ(st["logConfig"]["ok"], false);
  EXPECT_EQ(st["logConfig"]["file"], env.log_config().string());
  // Keys come out sorted: a value tree.
  EXPECT_EQ(st.dump().rfind("{\"installDir\":null,\"latestLog\":null,\"logConfig\":{\"exists\":false,\"file\":", 0), 0u);
}

TEST(HsInstall, StatusNamesTheLatestLogAndTheLoggingFlag) {
  World w;
  GameEnv env(w);
  const auto dir = env.install();
  w.dir.write(std::filesystem::relative(dir / "Logs/Hearthstone_2026_12_15_10_00_00/Power.log", w.dir.path()), "");
  ASSERT_TRUE(enable_power_log(env.log_config()));
  {
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    ASSERT_TRUE(w.shared->settings->store.update({{"hsPath", dir.string()}}));
  }
  ManualEngine m(w);
  refresh_log_config_flag(*m.e);
  EXPECT_TRUE(m->companion.log_config_ok);
  auto st = pick_dir_job(*m.e);
  EXPECT_EQ(st["installDir"], dir.string());
  EXPECT_EQ(st["latestLog"], (dir / "Logs/Hearthstone_2026_12_15_10_00_00/Power.log").string());
  EXPECT_EQ(st["logConfig"]["ok"], true);
  log_enabled_job(*m.e, false);
  EXPECT_FALSE(m->companion.log_config_ok);
  EXPECT_EQ(install_dir_job(*m.e), dir);
}

// The games page names the file the live follower reads: while the game's
// newest folder has no Power.log yet, the follower stays on its file, and so
// does the page, never on the root file an older client left.
TEST(HsInstall, LatestLogIsTheFileTheFollowerReads) {
  World w;
  GameEnv env(w);
  const auto dir = env.install();
  const auto rel = [&](const std::string& p) { return std::filesystem::relative(dir / p, w.dir.path()); };
  const auto old_root = w.dir.write(rel("Logs/Power.log"), "");
  std::filesystem::last_write_time(old_root, std::filesystem::file_time_type::clock::now() - 24h);
  const auto held = w.dir.write(rel("Logs/Hearthstone_2026_12_15_10_00_00/Power.log"), "");
  {
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    ASSERT_TRUE(w.shared->settings->store.update({{"hsPath", dir.string()}}));
  }
  ManualEngine m(w);
  EXPECT_EQ(hs_status(*m.e)["latestLog"], held.string());
  const NowMs now = now_ms();
  m->companion.force_hearthstone(now);
  m->companion.tick(now);
  ASSERT_NE(m->companion.hs_adapter(), nullptr);
  ASSERT_NE(m->companion.hs_adapter()->followed_log(), nullptr);

  std::filesystem::create_directories(dir / "Logs/Hearthstone_2026_12_16_10_00_00");
  EXPECT_EQ(hs_status(*m.e)["latestLog"], held.string());
  m->companion.tick(NowMs{now.unix_ms + 3'500, now.day_ms});
  const std::filesystem::path* followed = m->companion.hs_adapter()->followed_log();
  ASSERT_NE(followed, nullptr) << "the follower let go of its file";
  EXPECT_EQ(*followed, held);
  EXPECT_EQ(hs_status(*m.e)["latestLog"], held.string());
}

// A game in a Wine prefix of its own (picked on the page) is judged by that
// prefix's log.config, not the environment's (WINEPREFIX): on each check,
// and so on the card while a game is followed.
TEST(HsInstall, TheLoggingFlagIsTheInstallsOwnPrefixs) {
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    bool own_enabled, environment_enabled;
  } cases[] = {
      {"on in the game's prefix only", true, false},
      {"on in the environment's prefix only", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    const auto environment = w.dir.path() / "wine";
    const auto own = w.dir.path() / "Games/battlenet";
    test::ScopedEnv home("HOME", w.dir.path().string()), user("USER", "me"), local("LOCALAPPDATA", std::nullopt),
        wine("WINEPREFIX", environment.string()), data("ProgramData", std::nullopt),
        data2("PROGRAMDATA", std::nullopt);
    const auto install = own / "drive_c/Program Files (x86)/Hearthstone";
    fs::create_directories(install);
    std::ofstream(install / "Hearthstone.exe") << "MZ";
    for (const auto& [prefix, on] : {std::pair{own, c.own_enabled}, std::pair{environment, c.environment_enabled}}) {
      const auto config = prefix / "drive_c/users/me/AppData/Local/Blizzard/Hearthstone/log.config";
      fs::create_directories(config.parent_path());
      if (on) {
        ASSERT_TRUE(enable_power_log(config));
      }
    }
    {
      std::lock_guard<std::mutex> lock(w.shared->settings->mu);
      ASSERT_TRUE(w.shared->settings->store.update({{"hsPath", install.string()}}));
    }
    ManualEngine m(w);
    ensure_hs_install(*m.e);
    ASSERT_EQ(m->install_dir, install);
    m->companion.force_hearthstone(now_ms());  // the game followed
    m->companion.log_config_ok = !c.own_enabled;
    refresh_log_config_flag(*m.e);
    EXPECT_EQ(m->companion.log_config_ok, c.own_enabled);
    const std::string title = m->companion.status_line().title;
    EXPECT_EQ(title == "需要开启日志", !c.own_enabled) << title;
    EXPECT_EQ(hs_status(*m.e)["logConfig"]["ok"], c.own_enabled);
  }
}

// A game in a prefix of its own, logging on there and not in the
// environment's prefix: the card never asks to turn logging on, neither at
// start (the folder stored) nor when the folder is found later.
TEST(HsInstall, LoggingOnInTheGamesOwnPrefixIsSeenAsSoonAsItsFolderIs) {
  namespace fs = std::filesystem;
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "folder stored before the start" : "folder found after the start");
    World w;
    test::ScopedEnv home("HOME", w.dir.path().string()), user("USER", "me"), local("LOCALAPPDATA", std::nullopt),
        wine("WINEPREFIX", (w.dir.path() / "wine").string()), data("ProgramData", std::nullopt),
        data2("PROGRAMDATA", std::nullopt);
    const auto own = w.dir.path() / "Games/battlenet";
    const auto install = own / "drive_c/Program Files (x86)/Hearthstone";
    fs::create_directories(install);
    std::ofstream(install / "Hearthstone.exe") << "MZ";
    ASSERT_TRUE(enable_power_log(own / "drive_c/users/me/AppData/Local/Blizzard/Hearthstone/log.config"));
    if (stored) {
      std::lock_guard<std::mutex> lock(w.shared->settings->mu);
      ASSERT_TRUE(w.shared->settings->store.update({{"hsPath", install.string()}}));
    }
    auto e = start_engine(w.shared, false);
    if (!stored) handle_message(*e, engine_msg::HsInstall{install});
    ASSERT_EQ(e->install_dir, install);
    EXPECT_TRUE(e->companion.log_config_ok);
    EXPECT_NE(e->companion.status_line().title, "需要开启日志");
    if (stored) {
      for (const auto& p : w.events->payloads("cv:status")) EXPECT_EQ(p.find("需要开启日志"), std::string::npos) << p;
    }
  }
}

// The client updated and runs from a folder the drive scan never looks in,
// its old folder still holding Hearthstone.exe: the process list's command
// line moves the install there at once, and the new folder's log is read.
TEST(HsInstall, TheRunningClientsOwnFolderIsTheInstall) {
  World w;
  GameEnv env(w);
  const auto old_dir = env.install();
  env.install("Battle.net Games/Hearthstone");
  const auto moved = env.prefix / "dosdevices/c:/Battle.net Games/Hearthstone";
  {
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    ASSERT_TRUE(w.shared->settings->store.update({{"hsPath", old_dir.string()}}));
  }
  ManualEngine m(w);
  ensure_hs_install(*m.e);
  ASSERT_EQ(m->install_dir, old_dir);
  m->companion.force_hearthstone(now_ms());

  // The process list of a test's own, as /proc shows a Wine client.
  TempDir proc;
  proc.write("stat", "btime 1765000000\n");
  const auto list_client = [&](const std::string& exe) { proc.write("4242/cmdline", exe + std::string(1, '\0')); };
  list_client("C:\\Battle.net Games\\Hearthstone\\Hearthstone.exe");
  auto probe = make_process_probe(proc.path());
  Detector detector(*probe, 1);
  const auto read_list = [&] {
    // A list is read every fifth pass.
    for (int i = 0; i < 5; ++i)
      detector.pass([&](DetectMsg msg) {
        for (auto& em : to_engine_msgs(std::move(msg))) handle_message(*m.e, std::move(em));
        return true;
      });
  };
  read_list();
  ASSERT_EQ(m->install_dir, moved);
  EXPECT_EQ(m->companion.hs_install, moved);
  EXPECT_TRUE(w.log_has("炉石目录：" + moved.string()));

  // The old folder's log is not the one read; the new folder's is.
  w.dir.write("prefix/drive_c/Program Files (x86)/Hearthstone/Logs/Hearthstone_2026_12_17_09_00_00/Power.log",
              "D 09:00:00.000 GameState.DebugPrintPower() - CREATE_GAME\n");
  const auto new_log = moved / "Logs/Hearthstone_2026_12_17_10_00_00/Power.log";
  w.dir.write(new_log.lexically_relative(w.dir.path()), "D 10:00:00.000 GameState.DebugPrintPower() - CREATE_GAME\n");
  ensure_hs_install(*m.e);
  EXPECT_EQ(m->install_dir, moved);
  // Two reads, past the spacing of live reads.
  NowMs now = now_ms();
  m->companion.tick(now);
  now.unix_ms += 1'000;
  now.day_ms += 1'000;
  m->companion.tick(now);
  const auto* hs = m->companion.hs_adapter();
  ASSERT_NE(hs, nullptr);
  ASSERT_NE(hs->followed_log(), nullptr);
  EXPECT_EQ(*hs->followed_log(), new_log);

  // The client quits: the folder it ran from stays the install.
  std::filesystem::remove_all(proc.path() / "4242");
  for (int i = 0; i < 5; ++i) read_list();
  m->last_install_check.reset();
  ensure_hs_install(*m.e);
  EXPECT_EQ(m->install_dir, moved);
}

TEST(HsInstall, FoundFolderDoesNotOverwriteAFolderPickedMeanwhile) {
  World w;
  GameEnv env(w);
  ManualEngine m(w);
  ensure_hs_install(*m.e);  // reads hsPath empty, starts a scan
  const auto picked = env.install("Picked/Hearthstone");
  {
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    ASSERT_TRUE(w.shared->settings->store.update({{"hsPath", picked.string()}}));
  }
  on_hs_install(*m.e, env.install("Found/Hearthstone"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stored_hs_path(w), picked.string());
}

TEST(HsInstall, PickDirSearchesAtOnceDespiteTheThrottle) {
  World w;
  GameEnv env(w);
  ManualEngine m(w);
  m->last_install_check = MonoClock::now();  // a search just ran
  m->last_drive_scan = MonoClock::now();
  const auto dir = env.install("Picked/Hearthstone");
  {
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    ASSERT_TRUE(w.shared->settings->store.update({{"hsPath", dir.string()}}));
  }
  auto st = pick_dir_job(*m.e);
  EXPECT_EQ(st["installDir"], dir.string());
}

}  // namespace
}  // namespace cv
