/*
 * Table-driven checks of the steps that replace GTK's xim input module for the web pages. Text
 * parsing comes first: module lists, locales, the XMODIFIERS value and ibus's address file. Those
 * answers feed the question of which daemon runs, then the choice of a module list, then the log
 * note worded from that choice. Most functions get their inputs as arguments, so a row is a
 * complete case. The GTK_IM_MODULE test instead changes the process environment and puts it back,
 * and the daemon test uses real files and pids.
 */
#include "platform/linux/page_input_method.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "test_util.h"

namespace cv {
namespace {

TEST(PageInputMethod, XimIsTakenOutOfAModuleList) {
  struct Row {
    const char* asked;
    const char* left;
    bool dropped;
  };
  // Entries are compared whole, so "ximx" survives. In "ximx:xim::ibus" the xim goes and the empty
  // entry goes with it, leaving "ximx:ibus" with no double colon.
  for (const Row& row : {Row{"xim", "", true}, Row{"fcitx:xim", "fcitx", true}, Row{"xim:ibus", "ibus", true},
                         Row{"ibus", "ibus", false}, Row{"ibus:gtk-im-context-simple", "ibus:gtk-im-context-simple", false},
                         Row{"", "", false}, Row{"ximx:xim::ibus", "ximx:ibus", true}}) {
    // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
    // fails the row, including rows where nothing is dropped.
    bool dropped = !row.dropped;
    EXPECT_EQ(without_xim(row.asked, &dropped), row.left) << row.asked;
    EXPECT_EQ(dropped, row.dropped) << row.asked;
  }
}

TEST(PageInputMethod, LocalesWhereGtkDefaultsToXim) {
  for (const char* lc : {"zh_CN.UTF-8", "zh_TW.UTF-8", "zh_CN", "ja_JP.UTF-8", "ko_KR.UTF-8", "th_TH.UTF-8", "zh"}) {
    EXPECT_TRUE(xim_by_default(lc)) << lc;
  }
  // "zhx_CN" guards against a bare prefix match: the language part must be exactly "zh", although
  // "zh" without a territory counts above.
  for (const char* lc : {"C", "C.UTF-8", "POSIX", "en_US.UTF-8", "de_DE@euro", "", "zhx_CN"}) {
    EXPECT_FALSE(xim_by_default(lc)) << lc;
  }
}

TEST(PageInputMethod, TheRunningDaemonsModuleElseGtksOwn) {
  struct Row {
    // The two flags are ibus running, then fcitx running; the string is the server that was named.
    RunningInputMethods running;
    const char* modules;
  };
  // Each expected list ends in gtk-im-context-simple, so typing still has a module if the ones
  // before it can't be loaded. A named server that is neither ibus nor fcitx, such as kinput2,
  // adds nothing to the list.
  for (const Row& row : {
           Row{{false, false, ""}, "gtk-im-context-simple"},
           // Named, not running yet: its module connects when it comes.
           Row{{false, false, "fcitx"}, "fcitx5:fcitx:gtk-im-context-simple"},
           Row{{false, false, "ibus"}, "ibus:gtk-im-context-simple"},
           Row{{false, false, "kinput2"}, "gtk-im-context-simple"},
           Row{{true, false, ""}, "ibus:gtk-im-context-simple"},
           Row{{false, true, ""}, "fcitx5:fcitx:gtk-im-context-simple"},
           Row{{true, true, "fcitx"}, "fcitx5:fcitx:gtk-im-context-simple"},  // both: the one named
           Row{{true, true, "ibus"}, "ibus:gtk-im-context-simple"},
       }) {
    EXPECT_EQ(instead_of_xim(row.running), row.modules) << row.running.named;
  }
}

TEST(PageInputMethod, ServerNamedInXmodifiers) {
  EXPECT_EQ(xmodifiers_server("@im=fcitx"), "fcitx");
  // The name stops at the next "@", so a further modifier doesn't become part of it.
  EXPECT_EQ(xmodifiers_server("@im=ibus@other=1"), "ibus");
  EXPECT_EQ(xmodifiers_server("@im="), "");
  EXPECT_EQ(xmodifiers_server(""), "");
  // Without the "@im=" key the text names no server, even when it is a server's name by itself.
  EXPECT_EQ(xmodifiers_server("ibus"), "");
}

TEST(PageInputMethod, DaemonPidFromIbussAddressFile) {
  const std::string file =
      "# This file is created by ibus-daemon, please do not modify it.\n"
      "IBUS_ADDRESS=unix:path=/tmp/ibus/dbus-abc,guid=0123\n"
      "IBUS_DAEMON_PID=4242\n";
  EXPECT_EQ(ibus_daemon_pid(file), 4242);
  EXPECT_EQ(ibus_daemon_pid("IBUS_ADDRESS=unix:path=/x\n"), std::nullopt);
  EXPECT_EQ(ibus_daemon_pid("IBUS_DAEMON_PID=\n"), std::nullopt);
  // To kill() a negative number means a process group, so it can't stand for one daemon.
  EXPECT_EQ(ibus_daemon_pid("IBUS_DAEMON_PID=-3\n"), std::nullopt);
  EXPECT_EQ(ibus_daemon_pid(""), std::nullopt);
  EXPECT_EQ(ibus_daemon_pid("IBUS_DAEMON_PID=4242\r\n"), 4242);
  // Not a pid: kill() would test another process, or all of them (-1).
  for (const char* line : {"IBUS_DAEMON_PID=42x\n", "IBUS_DAEMON_PID=42 43\n", "IBUS_DAEMON_PID=4294967297\n",
                           "IBUS_DAEMON_PID=99999999999999999999\n", "IBUS_DAEMON_PID=abc\n"}) {
    // 4294967297 is 2^32 + 1: cut to 32 bits it would turn into pid 1, a process that exists. The
    // longer number overflows 64 bits as well.
    EXPECT_EQ(ibus_daemon_pid(line), std::nullopt) << line;
  }
}

// A pid that no process has: a child's, once it has ended and been reaped.
long dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) {
    // Only exec in the child: the test binary has other threads.
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until it is reaped, an ended child stays a zombie whose pid still answers kill(pid, 0), so the
  // wait has to come before the pid is used as a dead one.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(PageInputMethod, IbusDaemonByAddressOrByTheDisplaysAddressFile) {
  TempDir home;
  const std::string machine = "0123456789abcdef0123456789abcdef";
  home.write("etc-machine-id", machine + "\n");
  // A plain empty file stands in for the socket: the address row needs only a path that exists.
  home.write("sock", "");
  // The test's own pid is sure to exist while the rows run.
  const long live = ::getpid();
  const long dead = dead_pid();
  struct Row {
    const char* name;
    std::string address;
    std::optional<std::string> display;
    const char* file;  // under ibus/bus, named after the machine id
    long pid;
    bool running;
  };
  const std::string sock = (home.path() / "sock").string();
  // The file suffix comes from the display: an empty host becomes "unix" and the screen number is
  // dropped, so ":0.0" gives "-unix-0" and "localhost:1.0" gives "-localhost-1". A given address
  // decides alone: with its socket gone the answer is no, though the display's file holds a live
  // pid. An abstract address has no path to look for and counts as running.
  for (const Row& row : {
           Row{"ordinary desktop", "", ":0", "-unix-0", live, true},
           Row{"screen number", "", ":0.0", "-unix-0", live, true},
           Row{"named host", "", "localhost:1.0", "-localhost-1", live, true},
           Row{"daemon ended", "", ":0", "-unix-0", dead, false},
           Row{"another display's", "", ":1", "-unix-0", live, false},
           Row{"no display", "", std::nullopt, "-unix-0", live, false},
           Row{"no address file", "", ":0", nullptr, 0, false},
           Row{"address socket there", "unix:path=" + sock + ",guid=01", ":1", nullptr, 0, true},
           Row{"address socket gone", "unix:path=" + sock + "-gone", ":0", "-unix-0", live, false},
           Row{"abstract address", "unix:abstract=/tmp/dbus-x", std::nullopt, nullptr, 0, true},
       }) {
    // New for each row, so an address file written for an earlier row can't answer for this one.
    TempDir config;
    if (row.file != nullptr) {
      config.write(std::string("ibus/bus/") + machine + row.file,
                   "IBUS_ADDRESS=unix:path=/tmp/ibus-x\nIBUS_DAEMON_PID=" + std::to_string(row.pid) + "\n");
    }
    IbusPlaces places;
    places.address = row.address;
    places.display = row.display;
    places.config_dir = config.path();
    // The first id file missing: the next one's id counts.
    places.machine_id_files = {home.path() / "no-machine-id", home.path() / "etc-machine-id"};
    EXPECT_EQ(ibus_daemon_running(places), row.running) << row.name;
  }
}

// GTK_IM_MODULE before GTK starts: only xim is taken out of it.
TEST(PageInputMethod, XimTakenOutOfTheEnvironmentAndNothingElse) {
  const char* was = std::getenv("GTK_IM_MODULE");
  // Copied into a string because the setenv and unsetenv calls below may invalidate the pointer
  // getenv returned.
  const std::optional<std::string> saved = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
  struct Row {
    const char* set;    // null: unset
    bool asked;
    const char* after;  // null: unset
  };
  // Unset and empty are different results: a lone "xim" leaves the variable unset, while a value
  // that was already empty stays set and empty.
  for (const Row& row : {Row{nullptr, false, nullptr}, Row{"ibus", false, "ibus"}, Row{"", false, ""},
                         Row{"xim", true, nullptr}, Row{"ibus:xim", true, "ibus"}, Row{"fcitx:ximx", false, "fcitx:ximx"}}) {
    if (row.set != nullptr) ::setenv("GTK_IM_MODULE", row.set, 1);
    else ::unsetenv("GTK_IM_MODULE");
    const std::string name = row.set != nullptr ? row.set : "(unset)";
    // EXPECT rather than ASSERT, so a failing row doesn't return before the variable is restored
    // below.
    EXPECT_EQ(keep_xim_out_of_environment(), row.asked) << name;
    const char* now = std::getenv("GTK_IM_MODULE");
    EXPECT_EQ(now != nullptr ? std::optional<std::string>(now) : std::nullopt,
              row.after != nullptr ? std::optional<std::string>(row.after) : std::nullopt)
        << name;
  }
  if (saved) ::setenv("GTK_IM_MODULE", saved->c_str(), 1);
  else ::unsetenv("GTK_IM_MODULE");
}

TEST(PageInputMethod, ModulesChosenForThePagesAndWhy) {
  const RunningInputMethods none{};
  const RunningInputMethods ibus{true, false, "ibus"};
  const RunningInputMethods ibus_later{false, false, "ibus"};
  const RunningInputMethods fcitx_later{false, false, "fcitx"};
  constexpr const char* kLocale = "GTK 为这个语言区域默认的 xim";
  constexpr const char* kEnv = "GTK_IM_MODULE 所要的 xim";
  constexpr const char* kDesktop = "桌面设置所要的 xim";
  struct Row {
    const char* name;
    // In order: whether xim was taken out of GTK_IM_MODULE, what remained of that variable, the
    // desktop setting, and the locale.
    PageModuleAsk ask;
    RunningInputMethods running;
    const char* modules;  // null: GTK's own choice stands
    const char* asked;
  };
  // Modules left beside xim are kept as asked: "fcitx" gives "fcitx:gtk-im-context-simple" with no
  // daemon running and without the fcitx5 entry a named fcitx would bring. Only when nothing
  // remains does the running or named daemon decide. The locale matters last, when neither the
  // variable nor the desktop asks for anything.
  for (const Row& row : {
           Row{"Chinese, nothing named", {false, "", "", "zh_CN.UTF-8"}, none, "gtk-im-context-simple", kLocale},
           Row{"Chinese, ibus runs", {false, "", "", "zh_CN.UTF-8"}, ibus, "ibus:gtk-im-context-simple", kLocale},
           Row{"ibus named, started later", {false, "", "", "zh_CN.UTF-8"}, ibus_later, "ibus:gtk-im-context-simple",
               kLocale},
           Row{"fcitx named, started later", {true, "", "", "en_US.UTF-8"}, fcitx_later,
               "fcitx5:fcitx:gtk-im-context-simple", kEnv},
           Row{"English, nothing named", {false, "", "", "en_US.UTF-8"}, ibus, nullptr, nullptr},
           Row{"xim asked", {true, "", "", "en_US.UTF-8"}, ibus, "ibus:gtk-im-context-simple", kEnv},
           Row{"xim asked after another", {true, "fcitx", "", "zh_CN.UTF-8"}, none, "fcitx:gtk-im-context-simple",
               kEnv},
           Row{"ibus asked", {false, "ibus", "", "zh_CN.UTF-8"}, none, nullptr, nullptr},
           // GTK_IM_MODULE outranks the desktop: its xim is never used.
           Row{"ibus asked, desktop xim", {false, "ibus", "xim", "zh_CN.UTF-8"}, ibus, nullptr, nullptr},
           Row{"desktop xim", {false, "", "xim", "en_US.UTF-8"}, ibus, "ibus:gtk-im-context-simple", kDesktop},
           Row{"desktop xim then ibus", {false, "", "xim:ibus", "en_US.UTF-8"}, none, "ibus:gtk-im-context-simple",
               kDesktop},
           Row{"desktop ibus", {false, "", "ibus", "zh_CN.UTF-8"}, none, nullptr, nullptr},
       }) {
    const std::optional<PageModuleChoice> c = choose_page_modules(row.ask, row.running);
    if (row.modules == nullptr) {
      // The message reads through c only when the expectation fails, which is exactly when c holds
      // a value.
      EXPECT_FALSE(c) << row.name << ": " << c->modules;
      continue;
    }
    // ASSERT, because the next lines read through c and an empty optional must not reach them.
    ASSERT_TRUE(c) << row.name;
    EXPECT_EQ(c->modules, row.modules) << row.name;
    EXPECT_EQ(c->asked, row.asked) << row.name;
  }
}

// The log says what the pages got, and whether its daemon is still to come.
TEST(PageInputMethod, NoteSaysWhatThePagesUse) {
  const PageModuleChoice choice{"ibus:gtk-im-context-simple", "GTK 为这个语言区域默认的 xim"};
  const std::string tail = "，不用GTK 为这个语言区域默认的 xim（XIM 下网页打字后不再重绘）";
  // The first argument is the module the pages really got, which can differ from the first one in
  // the choice when that couldn't be loaded.
  EXPECT_EQ(page_module_note("ibus", choice, {true, false, "ibus"}), "输入法：网页用 ibus" + tail);
  EXPECT_EQ(page_module_note("ibus", choice, {false, false, "ibus"}),
            "输入法：网页用 ibus（ibus 还没在运行，它启动后就接上）" + tail);
  // The fcitx5 module is matched to the daemon state kept under "fcitx", while the note prints the
  // module's own name.
  EXPECT_EQ(page_module_note("fcitx5", choice, {false, false, "fcitx"}),
            "输入法：网页用 fcitx5（fcitx5 还没在运行，它启动后就接上）" + tail);
  EXPECT_EQ(page_module_note("gtk-im-context-simple", choice, {}),
            "输入法：网页用 gtk-im-context-simple（没有在运行的 ibus 或 fcitx）" + tail);
  // The simple module with a daemon running means that daemon's GTK module isn't installed, so the
  // note gives that reason instead of saying no daemon runs.
  EXPECT_EQ(page_module_note("gtk-im-context-simple", choice, {true, false, "ibus"}),
            "输入法：网页用 gtk-im-context-simple（ibus 在运行，但没有装它的 GTK 输入法模块）" + tail);
  EXPECT_EQ(page_module_note("gtk-im-context-simple", choice, {false, true, ""}),
            "输入法：网页用 gtk-im-context-simple（fcitx 在运行，但没有装它的 GTK 输入法模块）" + tail);
}

}  // namespace
}  // namespace cv
