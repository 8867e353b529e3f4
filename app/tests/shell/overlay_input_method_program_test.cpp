// A question typed in Chinese with a real input method (ibus, pinyin) into
// the real program's overlay, over a focused full-screen game: a click on the
// candidate window where it lies outside the card leaves the keyboard with
// the question box, the send button sends what was being composed, and a
// click on the game still gives the keyboard back.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/input_method.h"
#include "support/overlay_program.h"
#include "support/x_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The card, the question box and its send button, the box's text and
// whether it has the keyboard, and the questions the answers came for.
constexpr const char* kImeProbe = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  const rect = (el) => {
    const r = el.getBoundingClientRect();
    return JSON.stringify({x: r.left, y: r.top, w: r.width, h: r.height});
  };
  log('PROBE card ' + rect(document.getElementById('mate')));
  const input = document.getElementById('askInput');
  const send = document.querySelector('.ask-btn');
  let typed = null, typing = false, composing = false, at = '', sendAt = '';
  input.addEventListener('compositionstart', () => { composing = true; });
  input.addEventListener('compositionend', () => { composing = false; });
  setInterval(() => {
    if (rect(input) !== at) log('PROBE input ' + (at = rect(input)));
    if (rect(send) !== sendAt) log('PROBE send ' + (sendAt = rect(send)));
    const now = '[' + input.value + ']' + (composing ? ' (composing)' : '');
    if (now !== typed) log('PROBE typed ' + (typed = now));
    const keys = document.hasFocus() && document.activeElement === input;
    if (keys !== typing) log('PROBE typing ' + ((typing = keys) ? 'on' : 'off'));
  }, 50);
  window.cv.on('speak', (item) => {
    if (item && item.p === 'ANSWER') log('PROBE asked [' + item.q + ']');
  });
}
)js";

std::optional<std::string> last_line(const std::string& output, const std::string& marker) {
  const size_t at = output.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = output.find('\n', at);
  return output.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size());
}

bool wait_last(Program& p, const std::string& marker, const std::string& want, std::chrono::milliseconds limit) {
  return p.wait_for([&](const std::string& out) { return last_line(out, marker) == want; }, limit,
                    marker + want);
}

void type_letters(Display* d, const std::string& letters) {
  for (char c : letters) press_key(d, XStringToKeysym(std::string(1, c).c_str()), false);
}

std::optional<ScreenArea> wait_candidates(Display* d, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::optional<ScreenArea> c;
  while (!(c = candidate_window(d)) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  return c;
}

// The candidate window once it kept its place and size for 300 ms.
std::optional<ScreenArea> wait_settled_candidates(Display* d, ScreenArea seen, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto same_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    const auto now = candidate_window(d);
    if (!now) return std::nullopt;
    if (now->x != seen.x || now->y != seen.y || now->w != seen.w || now->h != seen.h) {
      seen = *now;
      same_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - same_since >= 300ms) {
      break;
    }
  }
  return seen;
}

// Longer than the watcher's period (80 ms) with a margin for a busy
// machine: a press it would give the keyboard back for has been acted on.
constexpr auto kWatcherActed = 1500ms;

TEST(OverlayInputMethodProgram, CandidatesAndTheSendButtonKeepWhatIsComposed) {
  Running r("openbox");
  SKIP_WITHOUT_DESKTOP(r);
  TempDir ime_dir;
  PinyinInputMethod ime(r.x.display(), ime_dir.path());
  if (!ime.ok()) GTEST_SKIP() << "no input method: " << ime.why();
  std::filesystem::create_directories(r.program.data_dir());
  std::ofstream(r.program.data_dir() / ".welcomed") << "";
  ASSERT_TRUE(r.open());
  ASSERT_TRUE(r.program.start({r.x.display(), {}, ime.env(), kImeProbe}));
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const Rect overlay = shown->overlay;
  Window overlay_id = 0;
  ASSERT_TRUE(find_overlay(r.d, r.program.pid(), &overlay_id));
  (void)r.program.wait_for_output("桌面没有通知区域", 15s);

  const Window game = map_full_screen(r.d, 0x00C000);
  ASSERT_TRUE(wait_focus(r.d, game, 10s)) << "openbox did not focus the full-screen window";
  std::this_thread::sleep_for(500ms);  // the manager settles, as a user's Alt+A comes later

  auto start_typing = [&] {
    press_key(r.d, XK_a, true);
    ASSERT_TRUE(wait_focus(r.d, overlay_id, 5s)) << "Alt+A did not give the overlay the keyboard";
    ASSERT_TRUE(wait_last(r.program, "PAGE PROBE typing ", "on", 10s)) << r.program.output();
  };
  const std::string typed = "PAGE PROBE typed ";

  // Pinyin: the candidates show beside the box, and at the card's default
  // place they reach past its right edge (the page arrow lies there).
  start_typing();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ime.select_pinyin()) << ime.log();
  type_letters(r.d, "nihao");
  ASSERT_TRUE(wait_last(r.program, typed, "[你好] (composing)", 30s)) << r.program.output();
  const auto card = card_on_screen(*last_line(r.program.output(), "PAGE PROBE card "), overlay);
  ASSERT_TRUE(card);
  const int card_right = card->x + card->w;
  auto cand = wait_candidates(r.d, 30s);
  ASSERT_TRUE(cand) << "no candidate window; unmanaged windows:" << describe_popups(r.d) << "\nibus:\n" << ime.log();
  // The list is drawn and sized after it maps (seen narrow at first on a
  // busy machine): the place that counts is the one it settles at.
  cand = wait_settled_candidates(r.d, *cand, 10s);
  ASSERT_TRUE(cand) << "the candidate window went away";
  const int cand_right = cand->x + cand->w;
  ASSERT_GT(cand_right, card_right + 4) << "the candidates lie inside the card: nothing to click outside it";
  {
    SCOPED_TRACE("a click on the candidates outside the card");
    click_at(r.d, (card_right + 1 + cand_right) / 2, cand->y + cand->h * 3 / 4);
    std::this_thread::sleep_for(kWatcherActed);
    EXPECT_EQ(input_focus(r.d), overlay_id) << "the keyboard went to " << input_focus(r.d) << ", the game is " << game;
    // The word is still being composed, and the keys still reach it.
    type_letters(r.d, "a");
    EXPECT_TRUE(wait_last(r.program, typed, "[你好啊] (composing)", 5s));
    press_key(r.d, XK_space, false);
    EXPECT_TRUE(wait_last(r.program, typed, "[你好啊]", 5s));
    press_key(r.d, XK_Return, false);
    EXPECT_TRUE(r.program.wait_for_output("PAGE PROBE asked [你好啊]", 20s));
    EXPECT_TRUE(wait_focus(r.d, game, 5s)) << "Enter did not give the keyboard back";
  }

  // The send button pressed while a word is composed: that word is asked.
  {
    SCOPED_TRACE("the send button while composing");
    (void)wait_focus(r.d, game, 5s);
    ASSERT_TRUE(wait_last(r.program, "PAGE PROBE typing ", "off", 5s));
    start_typing();
    if (HasFatalFailure()) return;
    // What an earlier step left in the box goes.
    const KeyCode ctrl = XKeysymToKeycode(r.d, XK_Control_L);
    XTestFakeKeyEvent(r.d, ctrl, True, 0);
    press_key(r.d, XK_a, false);
    XTestFakeKeyEvent(r.d, ctrl, False, 0);
    press_key(r.d, XK_BackSpace, false);
    ASSERT_TRUE(wait_last(r.program, typed, "[]", 5s));
    type_letters(r.d, "women");
    ASSERT_TRUE(wait_last(r.program, typed, "[我们] (composing)", 30s)) << r.program.output();
    const auto send = card_on_screen(*last_line(r.program.output(), "PAGE PROBE send "), overlay);
    ASSERT_TRUE(send && send->w > 0);
    click_at(r.d, send->x + send->w / 2, send->y + send->h / 2);
    EXPECT_TRUE(r.program.wait_for_output("PAGE PROBE asked [我们]", 20s))
        << "asked instead: " << last_line(r.program.output(), "PAGE PROBE asked ").value_or("nothing");
    EXPECT_TRUE(wait_focus(r.d, game, 5s)) << "the send did not give the keyboard back";
    EXPECT_TRUE(wait_last(r.program, typed, "[]", 5s)) << "the box was not emptied";
  }

  // A click on the game while a word is composed gives the keyboard back.
  {
    SCOPED_TRACE("a click on the game while composing");
    ASSERT_TRUE(wait_last(r.program, "PAGE PROBE typing ", "off", 5s));
    start_typing();
    if (HasFatalFailure()) return;
    type_letters(r.d, "ni");
    ASSERT_TRUE(r.program.wait_for([&](const std::string& out) {
      const auto t = last_line(out, typed);
      return t && t->find("(composing)") != std::string::npos;
    }, 10s));
    click_at(r.d, 100, kScreenH - 100);
    EXPECT_TRUE(wait_focus(r.d, game, 5s)) << "the focus is on " << input_focus(r.d);
  }
}

}  // namespace
}  // namespace cv
