#include "platform/linux/page_input_method.h"

#include <gtest/gtest.h>

#include <string>

namespace cv {
namespace {

TEST(PageInputMethod, XimIsTakenOutOfAModuleList) {
  struct Row {
    const char* asked;
    const char* left;
    bool dropped;
  };
  for (const Row& row : {Row{"xim", "", true}, Row{"fcitx:xim", "fcitx", true}, Row{"xim:ibus", "ibus", true},
                         Row{"ibus", "ibus", false}, Row{"ibus:gtk-im-context-simple", "ibus:gtk-im-context-simple", false},
                         Row{"", "", false}, Row{"ximx:xim::ibus", "ximx:ibus", true}}) {
    bool dropped = !row.dropped;
    EXPECT_EQ(without_xim(row.asked, &dropped), row.left) << row.asked;
    EXPECT_EQ(dropped, row.dropped) << row.asked;
  }
}

TEST(PageInputMethod, LocalesWhereGtkDefaultsToXim) {
  for (const char* lc : {"zh_CN.UTF-8", "zh_TW.UTF-8", "zh_CN", "ja_JP.UTF-8", "ko_KR.UTF-8", "th_TH.UTF-8", "zh"}) {
    EXPECT_TRUE(xim_by_default(lc)) << lc;
  }
  for (const char* lc : {"C", "C.UTF-8", "POSIX", "en_US.UTF-8", "de_DE@euro", "", "zhx_CN"}) {
    EXPECT_FALSE(xim_by_default(lc)) << lc;
  }
}

TEST(PageInputMethod, TheRunningDaemonsModuleElseGtksOwn) {
  struct Row {
    RunningInputMethods running;
    const char* modules;
  };
  for (const Row& row : {
           Row{{false, false, ""}, "gtk-im-context-simple"},
           Row{{false, false, "fcitx"}, "gtk-im-context-simple"},  // named, not running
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
  EXPECT_EQ(xmodifiers_server("@im=ibus@other=1"), "ibus");
  EXPECT_EQ(xmodifiers_server("@im="), "");
  EXPECT_EQ(xmodifiers_server(""), "");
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
  EXPECT_EQ(ibus_daemon_pid("IBUS_DAEMON_PID=-3\n"), std::nullopt);
  EXPECT_EQ(ibus_daemon_pid(""), std::nullopt);
}

}  // namespace
}  // namespace cv
