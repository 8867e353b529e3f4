/*
 * Checks hotkey settings from text to action: accelerator parsing first, then registration against
 * a fake service, then dispatch by id, and last the whole path with real key presses on an X
 * server. Registration fills a map from accelerator id to action name, and dispatch looks a
 * pressed id up in that same map under the same mutex. The last test keeps one service through
 * several registrations, so what an earlier one grabbed must be gone before the next press is
 * judged.
 */
#include "shell/hotkeys.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
// Xlib after gtest: its None macro breaks gtest's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/x_desktop.h"

namespace cv {
namespace {

TEST(Accelerator, ParsesTheSettingsGrammar) {
  struct Case {
    const char* text;
    // The combination in GTK's accelerator form; nullopt means the text must be rejected.
    std::optional<std::string> grab;
  };
  const Case cases[] = {
      {"Alt+Q", "<Alt>q"},          {"alt+q", "<Alt>q"},           {"Ctrl+Shift+F5", "<Ctrl><Shift>F5"},
      {"Super+Space", "<Super>space"}, {"Alt + PageUp", "<Alt>Page_Up"}, {"F12", "F12"},
      {"Control+1", "<Ctrl>1"},     {"Alt+", std::nullopt},         {"Alt", std::nullopt},
      {"Alt+Q+W", std::nullopt},    {"Hyper+Q", std::nullopt},      {"Alt+F25", std::nullopt},
      {"", std::nullopt},           {"Alt++", std::nullopt},        {"Alt+问", std::nullopt},
  };
  for (auto& c : cases) {
    auto a = parse_accelerator(c.text);
    // Stops the test on a mismatch, so `*c.grab` below is not read when it is empty.
    ASSERT_EQ(a.has_value(), c.grab.has_value()) << c.text;
    if (a) {
      EXPECT_EQ(grab_form(*a), *c.grab) << c.text;
    }
  }
  // The id follows the parsed combination, not its spelling, which is how two settings that differ
  // in case count as a duplicate.
  EXPECT_EQ(accelerator_id(*parse_accelerator("alt+q")), accelerator_id(*parse_accelerator("Alt+Q")));
  EXPECT_NE(accelerator_id(*parse_accelerator("Alt+Q")), accelerator_id(*parse_accelerator("Alt+A")));
}

// Stands in for the desktop's grabs. Dropping them empties `registered`, so the list holds what
// was granted since the last drop, in order; a combination in `refuse` acts as one taken by
// another program.
struct FakeShortcuts : ShortcutService {
  std::set<std::string> refuse;
  std::vector<std::string> registered;
  int unregisters = 0;
  void unregister_all() override {
    ++unregisters;
    registered.clear();
  }
  bool register_shortcut(const Accelerator& a, uint32_t) override {
    if (refuse.count(grab_form(a))) return false;
    registered.push_back(grab_form(a));
    return true;
  }
};

HotkeyTexts defaults() { return {"Alt+Q", "Alt+A", "Alt+R", "Alt+M", "Alt+H"}; }

TEST(RegisterHotkeys, DefaultsBlanksAndFailures) {
  struct Case {
    const char* name;
    HotkeyTexts texts;
    std::set<std::string> refuse;
    std::vector<std::string> registered;
    std::vector<std::string> logs;
  };
  HotkeyTexts padded = defaults(), cleared = defaults(), bad = defaults(), two = defaults(), clash = defaults();
  // An ideographic space (U+3000) is trimmed like an ASCII one.
  padded.ask = "  Alt+Q\u3000";
  // Blank means the action has no hotkey: it is skipped without a log line, unlike text that does
  // not parse.
  cleared.ask = "   ";
  bad.mute = "Alt+";
  // Together with the refused Alt+H this gives two failures of different kinds, reported in one
  // line in action order and as the user typed them.
  two.type = "Ctrl+";
  clash.mute = "Alt+K";
  clash.toggle = "alt+k";
  const Case cases[] = {
      {"defaults", defaults(), {}, {"<Alt>q", "<Alt>a", "<Alt>r", "<Alt>m", "<Alt>h"}, {}},
      {"padded", padded, {}, {"<Alt>q", "<Alt>a", "<Alt>r", "<Alt>m", "<Alt>h"}, {}},
      {"cleared", cleared, {}, {"<Alt>a", "<Alt>r", "<Alt>m", "<Alt>h"}, {}},
      {"unparsable", bad, {}, {"<Alt>q", "<Alt>a", "<Alt>r", "<Alt>h"}, {"快捷键被占用：Alt+"}},
      {"two in order", two, {"<Alt>h"}, {"<Alt>q", "<Alt>r", "<Alt>m"}, {"快捷键被占用：Ctrl+、Alt+H"}},
      // One grab for one combination; the later action owns it.
      {"clash", clash, {}, {"<Alt>q", "<Alt>a", "<Alt>r", "<Alt>k"},
       {"快捷键重复：Alt+K（静音）和 alt+k（显示/隐藏浮窗）是同一组合，只留给后者"}},
  };
  for (auto& c : cases) {
    FakeShortcuts svc;
    svc.refuse = c.refuse;
    std::mutex mu;
    // A leftover from an earlier registration, which must not survive this one.
    std::map<uint32_t, std::string> actions{{1, "stale"}};
    std::vector<std::string> logs;
    register_hotkeys(c.texts, svc, mu, actions, [&](std::string l) { logs.push_back(l); });
    EXPECT_EQ(svc.unregisters, 1) << c.name;
    EXPECT_EQ(svc.registered, c.registered) << c.name;
    EXPECT_EQ(logs, c.logs) << c.name;
    // One entry per granted grab: the clash case has five texts but four grabs, so four actions.
    EXPECT_EQ(actions.size(), c.registered.size()) << c.name;
    EXPECT_EQ(actions.count(1), 0u) << c.name;
  }
}

// Handles what GTK has pending without blocking, then sleeps 10 ms, so 30 rounds last at least 300
// ms.
void pump_gtk(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(OnHotkey, PressesRunTheirActionReleasesAndStrangersDoNothing) {
  std::mutex mu;
  std::map<uint32_t, std::string> actions{{10, "ask"}, {11, "type"}, {12, "repeat"}, {13, "mute"}, {14, "toggle"}};
  std::vector<std::string> ran;
  HotkeyHandlers h{[&] { ran.push_back("ask"); }, [&] { ran.push_back("type"); }, [&] { ran.push_back("repeat"); },
                   [&] { ran.push_back("mute"); }, [&] { ran.push_back("toggle"); }};
  for (uint32_t id = 10; id <= 14; ++id) on_hotkey(id, true, mu, actions, h);
  // A release of a known id and a press of an unknown one; either would add a sixth entry to
  // `ran`.
  on_hotkey(10, false, mu, actions, h);
  on_hotkey(99, true, mu, actions, h);
  EXPECT_EQ(ran, (std::vector<std::string>{"ask", "type", "repeat", "mute", "toggle"}));
}

// The modifier goes down first and comes up last, so the key arrives with it held. The flush sends
// the requests, which Xlib would otherwise keep buffered.
void press(Display* d, KeySym mod, KeySym key) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, mod), True, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, mod), False, 0);
  XFlush(d);
}

TEST(KeybinderHotkeys, AltQFromAnywhereAndAComboHeldByAnotherClient) {
  test::XDesktop x{test::XDesktopOptions{}};
  if (!x.ok()) GTEST_SKIP() << "Xvfb could not start";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  // Another client holds Alt+M before us.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  XGrabKey(other, XKeysymToKeycode(other, XK_m), Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync,
           GrabModeAsync);
  // Waits until the server has handled the grab; otherwise our own Alt+M could get in first.
  XSync(other, False);

  std::mutex mu;
  std::map<uint32_t, std::string> actions;
  std::vector<std::string> ran;
  HotkeyHandlers h{[&] { ran.push_back("ask"); }, {}, {}, [&] { ran.push_back("mute"); }, {}};
  // `h` is captured by reference, so assigning to it later changes the handlers without making a
  // new service.
  auto svc = make_keybinder_service([&](uint32_t id) { on_hotkey(id, true, mu, actions, h); });
  std::vector<std::string> logs;
  register_hotkeys(defaults(), *svc, mu, actions, [&](std::string l) { logs.push_back(l); });
  EXPECT_EQ(logs, (std::vector<std::string>{"快捷键被占用：Alt+M"}));
  // Five defaults less the refused Alt+M.
  EXPECT_EQ(actions.size(), 4u);

  Display* keys = XOpenDisplay(nullptr);
  ASSERT_TRUE(keys);
  press(keys, XK_Alt_L, XK_q);
  for (int i = 0; i < 200 && ran.empty(); ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"ask"}));

  // Re-registering drops the old grab: after clearing "ask", Alt+Q does nothing.
  HotkeyTexts no_ask = defaults();
  no_ask.ask = "";
  // Alt+M is still held by the other client, so this also covers a failed grab with no logger.
  register_hotkeys(no_ask, *svc, mu, actions, nullptr);
  press(keys, XK_Alt_L, XK_q);
  // Runs all its rounds, as no event marks that nothing happened.
  for (int i = 0; i < 30; ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ran.size(), 1u);

  // One combination for mute and show/hide: one grab, the later action, once a press.
  HotkeyHandlers both{{}, {}, {}, [&] { ran.push_back("mute"); }, [&] { ran.push_back("toggle"); }};
  h = both;
  HotkeyTexts clash = defaults();
  clash.mute = "Alt+K";
  clash.toggle = "alt+k";
  logs.clear();
  // Mute has moved off Alt+M, so the duplicate is the one thing left to report.
  register_hotkeys(clash, *svc, mu, actions, [&](std::string l) { logs.push_back(l); });
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("快捷键重复"), std::string::npos) << logs[0];
  ran.clear();
  press(keys, XK_Alt_L, XK_k);
  for (int i = 0; i < 200 && ran.empty(); ++i) pump_gtk(1);
  pump_gtk(30);  // room for a second run, if one were coming
  EXPECT_EQ(ran, (std::vector<std::string>{"toggle"}));
  // The service goes while GTK's display is still open and the objects its callback refers to
  // still exist.
  svc.reset();
  XCloseDisplay(keys);
  XCloseDisplay(other);
  gdk_display_close(gdk_display_get_default());  // before the X server goes
}

}  // namespace
}  // namespace cv
