// Typing into the real program's overlay in the locale its users have,
// zh_CN.UTF-8, with the input-method settings their desktops come with: no
// module named (GTK's default there is XIM), XIM asked for with no XIM server
// or with one that is not running, and ibus running while XIM is asked for.
// What counts is what the screen shows: the page's box held the text all
// along while nothing of it was drawn.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/input_method.h"
#include "support/overlay_program.h"
#include "support/x_input.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The card and the question box once it has the keyboard, and what the box holds.
constexpr const char* kTypingProbe = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  const still = document.createElement('style');
  still.textContent = '*, *::before, *::after { transition: none !important; animation: none !important; }' +
      ' input, textarea { caret-color: transparent !important; }';
  document.head.appendChild(still);
  const rect = (el) => {
    const r = el.getBoundingClientRect();
    return JSON.stringify({x: r.left, y: r.top, w: r.width, h: r.height});
  };
  log('PROBE card ' + rect(document.getElementById('mate')));
  const input = document.getElementById('askInput');
  let typed = null, typing = false;
  setInterval(() => {
    const now = '[' + input.value + ']';
    if (now !== typed) log('PROBE typed ' + (typed = now));
    const keys = document.hasFocus() && document.activeElement === input;
    if (keys !== typing) {
      typing = keys;
      log('PROBE typing ' + (keys ? 'on ' + rect(input) : 'off'));
    }
  }, 50);
}
)js";

size_t differing(const Shot& a, const Shot& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.rgb.size() && i < b.rgb.size(); ++i) n += near(a.rgb[i], b.rgb[i]) ? 0 : 1;
  return n;
}

// The area once it has not changed for a second; the last picture after the limit.
Shot settled(Display* d, const Rect& area, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Shot last = grab(d, area);
  for (int same = 0; same < 4 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(250ms);
    Shot now = grab(d, area);
    same = differing(now, last) == 0 ? same + 1 : 0;
    last = std::move(now);
  }
  return last;
}

void type_text(Display* d, const std::string& text) {
  for (char c : text) press_key(d, c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str()), false);
}

std::optional<std::string> last_line(const std::string& output, const std::string& marker) {
  const size_t at = output.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = output.find('\n', at);
  return output.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size());
}

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  bool ibus;             // an ibus daemon runs (XMODIFIERS names it)
  const char* used;      // what the log says the pages use instead of XIM
  const char* asked;     // and the XIM it says they do not use
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr const char* kXimAsked = "GTK_IM_MODULE 所要的 xim";

class PageTypingProgram : public testing::TestWithParam<Case> {};

TEST_P(PageTypingProgram, WhatIsTypedIsDrawn) {
  const Case& c = GetParam();
  if (!users_locale_installed()) GTEST_SKIP() << kUsersLocale << " is not installed (scripts/install-deps makes it)";
  Running r("openbox");
  SKIP_WITHOUT_DESKTOP(r);
  std::vector<std::pair<std::string, std::string>> env = c.env;
  TempDir ime_dir;
  std::optional<PinyinInputMethod> ime;
  if (c.ibus) {
    ime.emplace(r.x.display(), ime_dir.path());
    if (!ime->ok()) GTEST_SKIP() << "no input method: " << ime->why();
    for (const auto& kv : ime->env()) {
      if (kv.first != "GTK_IM_MODULE") env.push_back(kv);
    }
    env.emplace_back("XMODIFIERS", "@im=ibus");
  }
  std::filesystem::create_directories(r.program.data_dir());
  std::ofstream(r.program.data_dir() / ".welcomed") << "";
  ASSERT_TRUE(r.open());
  ASSERT_TRUE(r.program.start({r.x.display(), {}, env, kTypingProbe}));
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  Window overlay_id = 0;
  ASSERT_TRUE(find_overlay(r.d, r.program.pid(), &overlay_id));

  press_key(r.d, XK_a, true);
  ASSERT_TRUE(wait_focus(r.d, overlay_id, 10s)) << "Alt+A did not give the overlay the keyboard";
  ASSERT_TRUE(r.program.wait_for_output("PAGE PROBE typing on ", 10s)) << r.program.output();
  // The panel opened with the box: the whole window, drawn and at rest.
  const Shot before = settled(r.d, shown->overlay, 20s);
  keep(before, std::string(c.name) + "-before");

  // With ibus the box gets what its engine makes of the keys; either way
  // something to draw.
  type_text(r.d, "hello world");
  EXPECT_TRUE(r.program.wait_for(
      [&](const std::string& out) {
        const auto t = last_line(out, "PAGE PROBE typed ");
        return c.ibus ? t && *t != "[]" : t == "[hello world]";
      },
      30s, "hello world in the box"));
  // The text drawn: on a frozen page not one pixel changed. A word of
  // letters in the box changes well over a few hundred.
  constexpr size_t kDrawn = 300;
  size_t changed = 0;
  Shot after = before;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while ((changed = differing(before, after)) < kDrawn && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    after = grab(r.d, shown->overlay);
  }
  keep(after, std::string(c.name) + "-after");
  EXPECT_GE(changed, kDrawn) << "typing changed " << changed << " pixels on the screen; the box holds "
                             << last_line(r.program.output(), "PAGE PROBE typed ").value_or("nothing");

  // Said once, in the log, which module the pages use instead.
  const std::string out = r.program.output();
  EXPECT_EQ(occurrences(out, std::string("输入法：网页用 ") + c.used), 1u) << out;
  EXPECT_EQ(occurrences(out, std::string("，不用") + c.asked + "（"), 1u) << out;
  EXPECT_EQ(occurrences(out, "输入法："), 1u) << out;
}

// An input method started after the program (autostart order), named in
// XMODIFIERS only: the pages take its module at start, and its pinyin
// reaches the question box once its daemon runs.
TEST(PageTypingLaterInputMethodProgram, IbusStartedAfterTheProgramReachesTheBox) {
  if (!users_locale_installed()) GTEST_SKIP() << kUsersLocale << " is not installed (scripts/install-deps makes it)";
  Running r("openbox");
  SKIP_WITHOUT_DESKTOP(r);
  std::filesystem::create_directories(r.program.data_dir());
  std::ofstream(r.program.data_dir() / ".welcomed") << "";
  ASSERT_TRUE(r.open());
  ASSERT_TRUE(r.program.start({r.x.display(), {}, {{"XMODIFIERS", "@im=ibus"}}, kTypingProbe}));
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  EXPECT_EQ(occurrences(r.program.output(), "输入法：网页用 ibus（ibus 还没在运行，它启动后就接上），不用GTK 为这个语言区域默认的 xim"),
            1u)
      << r.program.output();
  Window overlay_id = 0;
  ASSERT_TRUE(find_overlay(r.d, r.program.pid(), &overlay_id));

  // Its address file where the program's module looks, as on a desktop.
  TempDir ime_dir;
  PinyinInputMethod ime(r.x.display(), ime_dir.path(), r.program.home() / "config");
  if (!ime.ok()) GTEST_SKIP() << "no input method: " << ime.why();
  press_key(r.d, XK_a, true);
  ASSERT_TRUE(wait_focus(r.d, overlay_id, 10s)) << "Alt+A did not give the overlay the keyboard";
  ASSERT_TRUE(r.program.wait_for_output("PAGE PROBE typing on ", 10s)) << r.program.output();
  ASSERT_TRUE(ime.select_pinyin()) << ime.log();
  type_text(r.d, "nihao ");
  EXPECT_TRUE(r.program.wait_for(
      [&](const std::string& out) { return last_line(out, "PAGE PROBE typed ") == "[你好]"; }, 30s,
      "你好 in the box"))
      << "the box holds " << last_line(r.program.output(), "PAGE PROBE typed ").value_or("nothing");
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, PageTypingProgram,
    testing::Values(Case{"NoModuleNamed", {}, false, "gtk-im-context-simple", "GTK 为这个语言区域默认的 xim"},
                    Case{"XimWithoutServer", {{"GTK_IM_MODULE", "xim"}}, false, "gtk-im-context-simple", kXimAsked},
                    Case{"XimServerNotRunning", {{"GTK_IM_MODULE", "xim"}, {"XMODIFIERS", "@im=fcitx"}}, false,
                         "gtk-im-context-simple", kXimAsked},
                    Case{"XimAskedWhileIbusRuns", {{"GTK_IM_MODULE", "xim"}}, true, "ibus", kXimAsked}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cv
