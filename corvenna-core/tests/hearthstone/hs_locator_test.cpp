/*
 * Checks the way from finding the game to following its log on a host that runs it under Wine. An
 * install is found by scanning drive links, reading the agent's product.db or taking a running
 * client's path, with Windows paths mapped into a prefix's dosdevices folder. The install leads to
 * its prefix's log.config, which is rewritten to switch Power.log on, and separate tests choose
 * the log to follow. The last tests change environment variables and the working folder, which are
 * process-wide, so they restore them on the way out.
 */
#include "hearthstone/hs_locator.h"
#include "hearthstone/client_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "test_util.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

// A Wine-like prefix: dosdevices/<letter>: links to folders standing in for drives.
class WinePrefix {
 public:
  WinePrefix() { fs::create_directories(dosdevices()); }
  fs::path dosdevices() const { return tmp_.path() / "prefix" / "dosdevices"; }
  // Makes drive `letter` (lower case) and returns its root.
  fs::path drive(char letter) const {
    // The drive's contents live outside the prefix and dosdevices holds just a link, so the
    // returned root is the host folder, not the path the locator reports.
    const fs::path root = tmp_.path() / "drives" / std::string(1, letter);
    fs::create_directories(root);
    const fs::path link = dosdevices() / std::string{letter, ':'};
    // install() can be called twice for one letter; creating the link again would throw.
    if (!fs::is_symlink(link)) fs::create_directory_symlink(root, link);
    return root;
  }
  // An install at a Windows-style relative path under a drive.
  fs::path install(char letter, const std::string& rel) const {
    fs::path dir = drive(letter);
    size_t i = 0;
    // Appends rel part by part, since a backslash is an ordinary character in a host path. For
    // "Games\Hearthstone" (17 characters) the parts are 0 to 5 and 6 to 17; i then becomes 18 and
    // the loop ends.
    while (i <= rel.size()) {
      size_t j = rel.find('\\', i);
      // Without this, npos + 1 would wrap i to 0 and the loop would never end.
      if (j == std::string::npos) j = rel.size();
      dir /= rel.substr(i, j - i);
      i = j + 1;
    }
    fs::create_directories(dir);
    std::ofstream(dir / "Hearthstone.exe") << "MZ";
    return dir;
  }
  fs::path dosdevice_path(char letter, const std::string& rel) const {
    // Spells a path as the locator does, through the drive link: d and "Games\Hearthstone" give
    // dosdevices/d:/Games/Hearthstone below the prefix. The optional is dereferenced unchecked, so
    // the mapping must succeed.
    return *host_path_of_windows_path(std::string{letter, ':', '\\'} + rel, dosdevices());
  }
  const TempDir& tmp() const { return tmp_; }

 private:
  TempDir tmp_;
};

TEST(HsEnv, EnvironmentValuesWinOverThePrefix) {
  const auto env = hs_env_from("/x/local", "/x/pd", "/w", "/home/u", "u");
  EXPECT_EQ(env.local_app_data, fs::path("/x/local"));
  EXPECT_EQ(env.program_data, fs::path("/x/pd"));
  EXPECT_EQ(env.dosdevices, fs::path("/w/dosdevices"));
}

TEST(HsEnv, UnsetOrEmptyValuesFallBackToTheWinePrefix) {
  // An empty string counts as unset. The prefix then defaults to .wine in the home folder, and the
  // account name picks the folder under users.
  auto env = hs_env_from("", std::nullopt, std::nullopt, "/home/u", "u");
  EXPECT_EQ(env.local_app_data, fs::path("/home/u/.wine/drive_c/users/u/AppData/Local"));
  EXPECT_EQ(env.program_data, fs::path("/home/u/.wine/drive_c/ProgramData"));
  EXPECT_EQ(env.dosdevices, fs::path("/home/u/.wine/dosdevices"));

  env = hs_env_from(std::nullopt, "", "/p", "/home/u", "u");
  EXPECT_EQ(env.program_data, fs::path("/p/drive_c/ProgramData"));

  // Nothing to go on: the paths stay unknown and log.config is the bare relative path.
  env = hs_env_from(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(env.local_app_data.empty());
  EXPECT_TRUE(env.program_data.empty());
  EXPECT_TRUE(env.dosdevices.empty());
  // A relative path would resolve against the working folder, so code that writes must refuse it;
  // NeverWritesIntoTheWorkingFolder checks that the log switch does.
  EXPECT_EQ(log_config_path_in(env.local_app_data), fs::path("Blizzard/Hearthstone/log.config"));
}

TEST(HsLocator, LogConfigPathJoinsComponents) {
  EXPECT_EQ(log_config_path_in("/a/Local"), fs::path("/a/Local/Blizzard/Hearthstone/log.config"));
}

TEST(HsLocator, HasHearthstoneExe) {
  TempDir tmp;
  EXPECT_FALSE(has_hearthstone_exe(tmp.path()));
  fs::create_directories(tmp.path() / "dir" / "Hearthstone.exe");  // a folder of that name counts
  EXPECT_TRUE(has_hearthstone_exe(tmp.path() / "dir"));
  tmp.write("file/Hearthstone.exe", "MZ");
  EXPECT_TRUE(has_hearthstone_exe(tmp.path() / "file"));
  EXPECT_FALSE(has_hearthstone_exe(tmp.path() / "missing"));

  // The empty path never means the working folder.
  const auto old = fs::current_path();
  // The working folder now does hold the exe, so joining the name to an empty path would find it.
  // The check must stay an EXPECT: an ASSERT would return before the old folder is restored.
  fs::current_path(tmp.path() / "file");
  EXPECT_FALSE(has_hearthstone_exe(fs::path()));
  fs::current_path(old);
}

// In the first block the letter decides: D is taken over E, and C, which exists without the game,
// is passed by. In the second both folders are on C, and the table puts Program Files (x86) first
// although it was made last.
TEST(HsLocator, DriveScanPrefersLetterOrderThenTableOrder) {
  {
    WinePrefix w;
    const auto on_d = w.install('d', "Games\\Hearthstone");
    w.install('e', "Program Files (x86)\\Hearthstone");
    w.drive('c');
    EXPECT_EQ(scan_drives_for_install_in(w.dosdevices()), w.dosdevice_path('d', "Games\\Hearthstone"));
    EXPECT_TRUE(fs::equivalent(*scan_drives_for_install_in(w.dosdevices()), on_d));
  }
  {
    WinePrefix w;
    w.install('c', "Hearthstone");
    w.install('c', "Program Files (x86)\\Hearthstone");
    EXPECT_EQ(scan_drives_for_install_in(w.dosdevices()), w.dosdevice_path('c', "Program Files (x86)\\Hearthstone"));
  }
}

TEST(HsLocator, DriveScanSkipsFloppyLettersAndAbsentDrives) {
  WinePrefix w;
  w.install('a', "Hearthstone");
  w.install('b', "Hearthstone");
  // A drive whose target is gone is not ready.
  fs::create_directory_symlink(w.tmp().path() / "gone", w.dosdevices() / "f:");
  EXPECT_EQ(scan_drives_for_install_in(w.dosdevices()), std::nullopt);
  EXPECT_EQ(scan_drives_for_install_in(fs::path()), std::nullopt);

  // A and B still hold the game here, yet the scan goes on to Z, the last letter; the table also
  // has a folder name outside ASCII.
  w.install('z', "Games\\炉石传说");
  EXPECT_EQ(scan_drives_for_install_in(w.dosdevices()), w.dosdevice_path('z', "Games\\炉石传说"));
}

TEST(HsLocator, ExtractDrivePath) {
  struct Case {
    std::string_view segment;
    std::optional<std::string> want;
  };
  // The path starts at the first letter, colon and slash of either kind; what stands before is
  // dropped and every later slash becomes a backslash. A second drive pattern does not restart it,
  // so the third case gives one long path.
  const Case cases[] = {
      {"C:/Program Files (x86)/Hearthstone", "C:\\Program Files (x86)\\Hearthstone"},
      {"xyz d:\\Games/Hearthstone", "d:\\Games\\Hearthstone"},
      {"C:/x D:/Games/Hearthstone", "C:\\x D:\\Games\\Hearthstone"},
      {"1:/Hearthstone", std::nullopt},
      {"C:Hearthstone", std::nullopt},
      {"hearthstone", std::nullopt},
      {"C:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_drive_path(c.segment), c.want) << c.segment;
}

TEST(HsLocator, WindowsPathMapsIntoThePrefix) {
  // The letter is lowered to match the link's name, and doubled or trailing backslashes add no
  // empty parts. A path without a drive, or an empty dosdevices path, has no mapping.
  EXPECT_EQ(host_path_of_windows_path("D:\\Games\\\\Hearthstone\\", "/w/dosdevices"),
            fs::path("/w/dosdevices/d:/Games/Hearthstone"));
  EXPECT_EQ(host_path_of_windows_path("Games\\Hearthstone", "/w/dosdevices"), std::nullopt);
  EXPECT_EQ(host_path_of_windows_path("D:\\Games", fs::path()), std::nullopt);
}

// The folder a running client's command line names, under the prefixes
// given in order; the first that holds the game wins.
TEST(HsLocator, InstallOfTheRunningClientsPath) {
  WinePrefix other, w;
  w.install('c', "Battle.net Games\\Hearthstone");
  const fs::path on_d = w.install('d', "Games\\Hearthstone");
  // A prefix whose dosdevices has no c: link: its drive_c is drive C.
  TempDir bare;
  // dosdevices must exist but stay empty, so that only the drive_c folder beside it can answer for
  // C.
  fs::create_directories(bare.path() / "dosdevices");
  const fs::path in_drive_c = bare.path() / "drive_c" / "Battle.net Games" / "Hearthstone";
  fs::create_directories(in_drive_c);
  std::ofstream(in_drive_c / "Hearthstone.exe") << "MZ";
  const std::vector<fs::path> both = {other.dosdevices(), w.dosdevices()};
  struct Case {
    const char* what;
    std::string exe;
    std::vector<fs::path> dosdevices;
    std::optional<fs::path> want;
  };
  // The wanted value is the folder of the named exe, and only if the game is in it. A host path
  // needs no prefix, hence the empty list. In the sixth case the folder exists, but the exe is one
  // level further down.
  const std::vector<Case> cases = {
      {"a folder outside the drive scan's table", "C:\\Battle.net Games\\Hearthstone\\Hearthstone.exe", both,
       w.dosdevice_path('c', "Battle.net Games\\Hearthstone")},
      {"slashes and a lower-case letter", "d:/Games/Hearthstone/Hearthstone.exe", both,
       w.dosdevice_path('d', "Games\\Hearthstone")},
      {"drive C without its link", "C:\\Battle.net Games\\Hearthstone\\Hearthstone.exe", {bare.path() / "dosdevices"},
       in_drive_c},
      {"a host path", (on_d / "Hearthstone.exe").string(), {}, on_d},
      {"no prefix holds it", "E:\\Hearthstone\\Hearthstone.exe", both, std::nullopt},
      {"a folder without the game", "C:\\Battle.net Games\\Hearthstone.exe", both, std::nullopt},
      {"no folder at all", "Hearthstone.exe", both, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(install_of_client_path(c.exe, c.dosdevices), c.want) << c.what;
}

// Writes a product.db below a program data folder and searches it with the drives of w. Tests
// install on w first, since a path in the file counts only if the game is there.
class AgentDb : public ::testing::Test {
 protected:
  void write_db(const std::string& bytes) { w.tmp().write("pd/Battle.net/Agent/product.db", bytes); }
  std::optional<fs::path> find() { return find_install_from_agent_db(w.tmp().path() / "pd", w.dosdevices()); }
  WinePrefix w;
};

TEST_F(AgentDb, QuoteEndsTheWalkAndSlashesBecomeBackslashes) {
  w.install('c', "Program Files (x86)\\Hearthstone");
  // The walk back from the matched word stops at the quote, which keeps the bytes before it out of
  // the path. No closing quote is needed because the match itself marks the end.
  write_db("\x01\x02hs_beta\x12\"C:/Program Files (x86)/Hearthstone\x1a\x05");
  EXPECT_EQ(find(), w.dosdevice_path('c', "Program Files (x86)\\Hearthstone"));
}

TEST_F(AgentDb, CapitalsMatchAndAreKept) {
  // The word is matched without regard to case but the path keeps its own spelling, which a
  // case-sensitive file system needs to find the folder.
  w.install('d', "GAMES\\HEARTHSTONE");
  // The literal is split because D is a hex digit and would otherwise be read as part of the \x20
  // escape.
  write_db("\x0a\x20" "D:\\GAMES\\HEARTHSTONE\x12");
  EXPECT_EQ(find(), w.dosdevice_path('d', "GAMES\\HEARTHSTONE"));
}

TEST_F(AgentDb, OccurrencesWithoutAValidInstallAreSkipped) {
  w.install('d', "Games\\Hearthstone");
  // A product code, a segment with two drive patterns (its candidate starts at
  // the first and fails), then the real path.
  write_db(std::string("\x12hearthstone\x12") + "\"C:/x D:/Games/Hearthstone\"" + "\x12" +
           "\"D:/Games/Hearthstone\"");
  EXPECT_EQ(find(), w.dosdevice_path('d', "Games\\Hearthstone"));
}

TEST_F(AgentDb, SegmentEndsWithTheMatchedWord) {
  // The text after the matched word is cut off, so the candidate is D:\Games\Hearthstone. The same
  // file succeeds once the game is there: the earlier miss is not remembered.
  write_db("\"D:/Games/Hearthstone Beta/\"");
  EXPECT_EQ(find(), std::nullopt);  // D:\Games\Hearthstone has no exe yet
  w.install('d', "Games\\Hearthstone");
  EXPECT_EQ(find(), w.dosdevice_path('d', "Games\\Hearthstone"));
}

TEST_F(AgentDb, InvalidUtf8IsReplacedNotFatal) {
  w.install('c', "Hearthstone");
  // The stray bytes become U+FFFD, a path character, so the first candidate
  // holds them and fails; the second one is clean.
  write_db("\"C:/\xff\xfeHearthstone\" \"C:/Hearthstone\"");
  EXPECT_EQ(find(), w.dosdevice_path('c', "Hearthstone"));
}

TEST(AgentDbText, CandidatesInFileOrder) {
  // The callback turns every candidate down, so the whole text is walked and got holds them in
  // order. In the second case the first match has no drive pattern; the next finds e:/ starting at
  // the last letter of the earlier word. In the fourth, control bytes cut off the bare word, which
  // gives nothing.
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      // Segments that run on share their start and their first drive pattern,
      // also one that begins in the last letters of the previous word.
      {"\"C:/a/hearthstone/HearthStone\"", {"C:\\a\\hearthstone", "C:\\a\\hearthstone\\HearthStone"}},
      {"\"x hearthstone:/G/hearthstone\"", {"e:\\G\\hearthstone"}},
      {"\"x hearthstonE:/G/hearthstone\"", {"E:\\G\\hearthstone"}},
      {"D:/hearthstone\x12hearthstone\x12Q:/hearthstone", {"D:\\hearthstone", "Q:\\hearthstone"}},
      {"hearthstonehearthstone", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    EXPECT_EQ(search_agent_db_text(c.text,
                                   [&](const std::string& s) {
                                     got.push_back(s);
                                     return false;
                                   }),
              std::nullopt);
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_EQ(search_agent_db_text("C:/hearthstone", [](const std::string&) { return true; }), "C:\\hearthstone");
}

TEST(AgentDbText, RepeatedWordsCostLinearTimeAndLongCandidatesAreSkipped) {
  // Each occurrence used to walk back over the whole run before it.
  std::string text = "\"D:/";
  // The longest candidate would be 14 + 59999 * 12 = 720002 bytes; the call count below relies on
  // the bound being lower, so that it is the bound that stops the calls.
  constexpr size_t kWords = 60000;
  for (size_t i = 0; i < kWords; ++i) text += "hearthstone/";
  // Counts the candidates offered to the callback. A bound of 40, say, would let through 14, 26
  // and 38 bytes: (40 - 14) / 12 + 1 = 3 calls.
  size_t calls = 0;
  size_t longest = 0;
  (void)search_agent_db_text(text, [&](const std::string& s) {
    ++calls;
    longest = std::max(longest, s.size());
    return false;
  });
  // Candidates are 14 bytes long, then 12 more each time, up to the bound.
  EXPECT_EQ(calls, (kMaxWindowsPath - 14) / 12 + 1);
  EXPECT_LE(longest, kMaxWindowsPath);
  EXPECT_GT(longest, kMaxWindowsPath - 12);
}

TEST_F(AgentDb, MissingFileOrBaseGivesNone) {
  EXPECT_EQ(find(), std::nullopt);
  EXPECT_EQ(find_install_from_agent_db(fs::path(), w.dosdevices()), std::nullopt);
}

// --- log.config ---

class LogConfig : public ::testing::Test {
 protected:
  fs::path path() const { return log_config_path_in(tmp.path() / "Local"); }
  void write(const std::string& text) { tmp.write(path().lexically_relative(tmp.path()), text); }
  std::string read() const { return slurp(path()); }
  TempDir tmp;
};

// Also the order in which missing keys are appended to an existing [Power] section; the tests
// compare whole files, so the order counts.
constexpr const char* kFreshPower =
    "[Power]\nLogLevel=1\nFilePrinting=True\nConsolePrinting=False\nScreenPrinting=False\nVerbose=True\n";

TEST_F(LogConfig, MissingFileAndFolderAreCreated) {
  ASSERT_FALSE(fs::exists(path().parent_path()));
  const auto st = enable_power_log(path());
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read(), kFreshPower);
  EXPECT_TRUE(st->ok);
  EXPECT_TRUE(st->exists);
  EXPECT_EQ(st->file, path().string());

  // An empty file ends the same way.
  write("");
  ASSERT_TRUE(enable_power_log(path()).ok());
  EXPECT_EQ(read(), kFreshPower);
}

TEST_F(LogConfig, ExistingPairsAreSetInPlaceAndKeysAreCaseSensitive) {
  // LogLevel is changed at its place, and the spaces around it and the carriage returns go.
  // Lower-case verbose is a different key: it stays, and Verbose is added.
  write("[Power]\r\n  LogLevel = 2 \r\nverbose=true\r\n");
  ASSERT_TRUE(enable_power_log(path()).ok());
  EXPECT_EQ(read(),
            "[Power]\nLogLevel=1\nverbose=true\nFilePrinting=True\nConsolePrinting=False\n"
            "ScreenPrinting=False\nVerbose=True\n");
}

TEST_F(LogConfig, OtherSectionsKeepTheirOrderAndPairs) {
  // Blank lines, comments without an equals sign and pairs before the first section are lost. The
  // two [A] blocks merge into the first, where x keeps its place and takes the later value 3. "#
  // a=b" survives because it reads as a pair with the key "# a"; "[]" is dropped.
  write("; header comment\nstray=before any section\n"
        "[A]\nx = 1\n\n[power]\nLogLevel=1\n[Power]\nFilePrinting=False\n"
        "[ B ]\n# note\n# a=b\n[A]\ny=2\nx=3\n[]\n");
  ASSERT_TRUE(enable_power_log(path()).ok());
  EXPECT_EQ(read(),
            "[A]\nx=3\ny=2\n"
            "[power]\nLogLevel=1\n"
            "[Power]\nFilePrinting=True\nLogLevel=1\nConsolePrinting=False\nScreenPrinting=False\nVerbose=True\n"
            "[ B ]\n# a=b\n");
}

TEST_F(LogConfig, LowerCasePowerSectionGetsANewPowerAtTheEnd) {
  write("[power]\nLogLevel=1\n");
  ASSERT_TRUE(enable_power_log(path()).ok());
  EXPECT_EQ(read(), std::string("[power]\nLogLevel=1\n") + kFreshPower);
}

TEST_F(LogConfig, AlreadyOnIsRewrittenToTheSameSettings) {
  // True is accepted in any case when reading but written in one spelling. The absent console and
  // screen keys do not stop the status from being ok, though switching on adds them.
  write("[Power]\nLogLevel=1\nFilePrinting=true\nVerbose=TRUE\n");
  EXPECT_TRUE(read_log_config_status(path()).ok);
  const auto st = enable_power_log(path());
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->ok);
  EXPECT_EQ(read(), "[Power]\nLogLevel=1\nFilePrinting=True\nVerbose=True\nConsolePrinting=False\nScreenPrinting=False\n");
}

TEST_F(LogConfig, Status) {
  struct Case {
    const char* text;
    bool ok;
  };
  // LogLevel must be the text 1, so 01 fails, and the section name must match to the letter and
  // the space. exists stays true for each case, even the empty file, as it does not depend on the
  // settings.
  const Case cases[] = {
      {"[Power]\nLogLevel=1\nFilePrinting=TRUE\nVerbose=true\n", true},
      {"[Power]\nLogLevel=1\nFilePrinting=True\n", false},
      {"[Power]\nLogLevel=01\nFilePrinting=True\nVerbose=True\n", false},
      {"[power]\nLogLevel=1\nFilePrinting=True\nVerbose=True\n", false},
      {"[ Power ]\nLogLevel=1\nFilePrinting=True\nVerbose=True\n", false},
      {"LogLevel=1\nFilePrinting=True\nVerbose=True\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write(c.text);
    const auto st = read_log_config_status(path());
    EXPECT_EQ(st.ok, c.ok) << c.text;
    EXPECT_TRUE(st.exists) << c.text;
  }
  fs::remove(path());
  const auto st = read_log_config_status(path());
  EXPECT_FALSE(st.exists);
  EXPECT_FALSE(st.ok);
}

TEST_F(LogConfig, NonUtf8FileIsReportedAndLeftAlone) {
  const std::string latin1 = "[Achievements]\nName=Caf\xe9\n[Power]\nLogLevel=1\nFilePrinting=True\nVerbose=True\n";
  write(latin1);
  // The settings in the file are right, but text that is not UTF-8 is reported as if the file were
  // absent. Switching on must then refuse and leave every byte as it was.
  const auto st = read_log_config_status(path());
  EXPECT_FALSE(st.exists);
  EXPECT_FALSE(st.ok);

  const auto r = enable_power_log(path());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read(), latin1);
}

TEST_F(LogConfig, UnreadableFileIsAnErrorNotAnEmptyFile) {
  // A folder where the file should be: it exists but cannot be read.
  fs::create_directories(path());
  const auto r = enable_power_log(path());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_directory(path()));
  EXPECT_FALSE(read_log_config_status(path()).exists);
}

TEST_F(LogConfig, UnreachablePathIsAnError) {
  // The Blizzard folder is a file, so log.config can be neither read nor written.
  tmp.write("Local/Blizzard", "not a folder");
  const auto r = enable_power_log(path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(slurp(tmp.path() / "Local" / "Blizzard"), "not a folder");
}

TEST(IniDoc, ParseAndWrite) {
  // The second [S] goes on with the first, so a is set to 1 at its old place. A pair splits at its
  // first equals sign, giving k the value v=w, and an empty key is kept. The unclosed "[x" is
  // ignored.
  const auto doc = parse_ini("[S]\r\n a =  \r\n=v\r\nk=v=w\n[T]\n[S]\na=1\n[x");
  ASSERT_EQ(doc.order, (std::vector<std::string>{"S", "T"}));
  EXPECT_EQ(doc.sections.at("S"), (IniDoc::Pairs{{"a", "1"}, {"", "v"}, {"k", "v=w"}}));
  EXPECT_TRUE(doc.sections.at("T").empty());
  EXPECT_EQ(write_ini(doc), "[S]\na=1\n=v\nk=v=w\n[T]\n");
  EXPECT_EQ(write_ini(IniDoc{}), "");
}

// --- log folders ---

class LogFolders : public ::testing::Test {
 protected:
  fs::path logs() const { return tmp.path() / "Logs"; }
  // An empty folder name means the file straight under Logs. The time, in seconds since 1970, is
  // set after the write, which would otherwise replace it. The text is 21 bytes long, a size the
  // list test checks.
  fs::path power(const std::string& folder, int64_t mtime_s) {
    const fs::path p = folder.empty() ? logs() / "Power.log" : logs() / folder / "Power.log";
    tmp.write(p.lexically_relative(tmp.path()), "D 10:00:00.0000000 x\n");
    set_mtime(p, mtime_s);
    return p;
  }
  static void set_mtime(const fs::path& p, int64_t s) {
    const auto sys = std::chrono::sys_seconds(std::chrono::seconds(s));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
  }
  TempDir tmp;
};

TEST_F(LogFolders, LatestUsesOnlyTheNewestDatedFolder) {
  power("Hearthstone_2024_05_01_10_00_00", 1000);
  fs::create_directories(logs() / "Hearthstone_2024_05_02_09_00_00");
  // The newest folder has no Power.log yet: neither the older one nor the
  // root file an older client left is a new log.
  EXPECT_EQ(latest_power_log(tmp.path()), std::nullopt);
  // A root file appearing now changes nothing: while the newest dated folder lacks its log, that
  // log is awaited and no file is returned.
  power("", 500);
  const auto look = look_up_power_log(tmp.path());
  EXPECT_EQ(look.file, std::nullopt);
  EXPECT_EQ(look.awaited, logs() / "Hearthstone_2024_05_02_09_00_00" / "Power.log");
  EXPECT_EQ(look.newest_folder, "Hearthstone_2024_05_02_09_00_00");
  // Time 400 is older than the root file's 500, so the root file is chosen; with a log in the
  // newest folder, nothing is awaited any more.
  const auto dated = power("Hearthstone_2024_05_02_09_00_00", 400);
  EXPECT_EQ(latest_power_log(tmp.path()), logs() / "Power.log");  // the newer of the two
  EXPECT_EQ(look_up_power_log(tmp.path()).awaited, std::nullopt);
  set_mtime(dated, 600);
  EXPECT_EQ(latest_power_log(tmp.path()), dated);
}

TEST_F(LogFolders, LatestComparesTheRootFileByTime) {
  const auto dated = power("Hearthstone_2024_05_02_09_00_00", 2000);
  // The older folder has the latest time of all, but the folder is chosen by its name, so this log
  // is not considered.
  power("Hearthstone_2024_05_01_10_00_00", 3000);
  const auto root = power("", 2000);
  EXPECT_EQ(latest_power_log(tmp.path()), dated);  // a tie goes to the dated folder
  set_mtime(root, 2001);
  EXPECT_EQ(latest_power_log(tmp.path()), root);
  EXPECT_EQ(latest_power_log(tmp.path() / "nowhere"), std::nullopt);
}

TEST_F(LogFolders, FolderNames) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  const Case cases[] = {
      {"Hearthstone_2024_05_02_09_00_00", true},
      {"Hearthstone_9999_99_99_99_99_99", true},
      {"Hearthstone_2024_5_02_09_00_00", false},
      {"Hearthstone_2024_05_02_09_00_00_", false},
      {"Hearthstone_2024_05_02_09_00", false},
      {"Hearthstone_2024_05_02_09_00_0a", false},
      {"hearthstone_2024_05_02_09_00_00", false},
      {"Hearthstone_", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_log_folder_name(c.name), c.ok) << c.name;
}

TEST_F(LogFolders, ListIsNewestFirstAndLooserThanLatest) {
  EXPECT_TRUE(list_power_logs(tmp.path()).empty());  // no Logs folder

  // A folder with one-digit date parts is listed but never followed.
  const auto odd = power("Hearthstone_2024_5_3_1_2_3", 4000);
  EXPECT_EQ(latest_power_log(tmp.path()), std::nullopt);
  ASSERT_EQ(list_power_logs(tmp.path()).size(), 1u);

  const auto a = power("Hearthstone_2024_05_01_10_00_00", 1000);
  const auto b = power("Hearthstone_x", 3000);
  const auto c = power("Hearthstone_y", 1000);
  power("", 9000);                                      // the root file is not a dated folder
  power("Other_2024_05_01_10_00_00", 9000);             // wrong prefix
  fs::create_directories(logs() / "Hearthstone_empty");  // no Power.log
  const auto list = list_power_logs(tmp.path());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].path, odd.string());
  EXPECT_EQ(list[0].mtime, 4000000u);
  EXPECT_EQ(list[0].size, 21u);
  EXPECT_EQ(list[1].path, b.string());
  // Equal times keep the listing's order.
  std::vector<std::string> tail = {list[2].path, list[3].path};
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(tail, (std::vector<std::string>{a.string(), c.string()}));
}

TEST_F(LogFolders, EntriesBefore1970AreSkipped) {
  const auto p = power("Hearthstone_2024_05_01_10_00_00", 100);
  // The name and the file are valid, so only the time, 100 seconds before 1970, can keep the entry
  // out.
  set_mtime(p, -100);
  EXPECT_TRUE(list_power_logs(tmp.path()).empty());
}

TEST(HsLocatorJson, FieldsInDeclaredOrder) {
  JsonWriter w;
  write_json(w, LogConfigStatus{true, false, "C:\\x\\log.config"});
  EXPECT_EQ(w.str(), R"({"ok":true,"exists":false,"file":"C:\\x\\log.config"})");
  EXPECT_EQ(log_folders_json({{"/a/Power.log", 12, 1714557600000}}),
            R"([{"path":"/a/Power.log","size":12,"mtime":1714557600000}])");
  EXPECT_EQ(log_folders_json({}), "[]");
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

// Restores one environment variable when the test ends.
struct EnvGuard {
  std::string name;
  // Empty means that the variable was not set, which the destructor restores by unsetting it, not
  // by an empty value.
  std::optional<std::string> old;
  explicit EnvGuard(std::string n) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
  }
  ~EnvGuard() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

// With no LOCALAPPDATA and no account name in the environment, switching
// the log on writes under the install's Wine prefix, or refuses; it never
// writes into the folder the program was started from.
TEST(HsEnableLog, NeverWritesIntoTheWorkingFolder) {
  // Declared first so that they are destroyed last: back leaves cwd and the guards restore the
  // environment before these objects go.
  TempDir home, cwd;
  std::vector<EnvGuard> guards;
  // All guards are made before any variable changes. The destructor leaves EnvGuard without an
  // implicit move, so a growing vector copies and destroys guards, and each destruction writes the
  // old value back; after a change that would undo it.
  for (const char* n : {"LOCALAPPDATA", "WINEPREFIX", "USER", "LOGNAME", "HOME"}) guards.emplace_back(n);
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("WINEPREFIX");
  ::unsetenv("USER");
  ::unsetenv("LOGNAME");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  // Returns to the old folder also when an ASSERT leaves the test early.
  struct Back {
    std::filesystem::path p;
    ~Back() { std::filesystem::current_path(p); }
  } back{old_cwd};

  ::setenv("HOME", home.path().c_str(), 1);
  // A prefix whose one user folder is not named after the account (Proton's).
  const auto prefix = home.path() / ".wine";
  const auto install = prefix / "drive_c" / "Program Files (x86)" / "Hearthstone";
  std::filesystem::create_directories(install);
  std::ofstream(install / "Hearthstone.exe") << "MZ";
  // With USER and LOGNAME unset, the account's folder has to be found from what is under users,
  // where this is the single entry.
  std::filesystem::create_directories(prefix / "drive_c" / "users" / "steamuser" / "AppData" / "Local");
  const auto with_home = hs_enable_log_task(install);
  ASSERT_TRUE(with_home.ok()) << with_home.error();
  EXPECT_EQ(with_home->file,
            (prefix / "drive_c/users/steamuser/AppData/Local/Blizzard/Hearthstone/log.config").string());
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));

  ::unsetenv("HOME");
  // No drive_c above this folder and no HOME: nothing names a prefix, so the task has to refuse.
  const auto elsewhere = home.path() / "native" / "Hearthstone";
  std::filesystem::create_directories(elsewhere);
  const auto without = hs_enable_log_task(elsewhere);
  ASSERT_FALSE(without.ok());
  EXPECT_NE(without.error().find("找不到炉石的设置文件夹"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// A game in a prefix of its own (as Lutris, Bottles or Steam make them) reads
// the log.config of that prefix, however its folder was reached; ~/.wine is
// never touched, and without an install nothing is made at all.
TEST(HsEnableLog, WritesTheLogConfigOfTheInstallsOwnPrefix) {
  TempDir home;
  std::vector<EnvGuard> guards;
  for (const char* n : {"LOCALAPPDATA", "WINEPREFIX", "USER", "HOME"}) guards.emplace_back(n);
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("WINEPREFIX");
  ::setenv("USER", "me", 1);
  ::setenv("HOME", home.path().c_str(), 1);
  namespace fs = std::filesystem;
  const auto prefix = home.path() / "Games" / "battlenet";
  const auto install = prefix / "drive_c" / "Program Files (x86)" / "Hearthstone";
  fs::create_directories(install);
  std::ofstream(install / "Hearthstone.exe") << "MZ";
  fs::create_directories(prefix / "dosdevices");
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  fs::create_directory_symlink(install, home.path() / "hs-link");
  const auto expected = prefix / "drive_c/users/me/AppData/Local/Blizzard/Hearthstone/log.config";

  // Before the prefix's user folder exists: refused, nothing made.
  auto early = hs_enable_log_task(install);
  ASSERT_FALSE(early.ok());
  EXPECT_NE(early.error().find("找不到炉石的设置文件夹"), std::string::npos) << early.error();
  EXPECT_FALSE(fs::exists(prefix / "drive_c" / "users"));

  fs::create_directories(prefix / "drive_c/users/me/AppData/Local");
  const std::pair<const char*, fs::path> ways[] = {
      {"the folder itself", install},
      {"through the prefix's drive letter", prefix / "dosdevices" / "c:" / "Program Files (x86)" / "Hearthstone"},
      {"through a link of the user's", home.path() / "hs-link"},
  };
  for (const auto& [how, picked] : ways) {
    SCOPED_TRACE(how);
    fs::remove(expected);
    // hs-link lies outside the prefix, so the link has to be followed before the prefix can be
    // recognised; all three ways must end at the same one.
    EXPECT_EQ(wine_prefix_of(picked), prefix);
    EXPECT_EQ(log_config_path_for(picked), expected);
    auto written = hs_enable_log_task(picked);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(written->file, expected.string());
    EXPECT_TRUE(written->ok);
    EXPECT_TRUE(read_log_config_status(log_config_path_for(picked)).ok);
  }
  EXPECT_FALSE(fs::exists(home.path() / ".wine"));

  auto none = hs_enable_log_task(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("还没找到炉石"), std::string::npos) << none.error();
  EXPECT_FALSE(fs::exists(home.path() / ".wine"));
  EXPECT_EQ(wine_prefix_of(home.path() / "native" / "Hearthstone"), std::nullopt);
}

}  // namespace
}  // namespace cv
