// The real program's overlay as its page changes and other windows come and
// go, under openbox without a compositor, with xcompmgr, and with xcompmgr
// stopped after the start: what the screen shows once content is removed or a
// window over the card goes is what it showed before; an answer on the open
// card, its caption fading and a second answer leave no ghost of the card as
// it was, inside the cut or below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Before the X headers: Xlib defines Status as a macro.
#include "shell/overlay.h"
#include "support/fake_provider.h"
#include "support/overlay_program.h"
#include "support/program.h"
#include "test_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
using namespace test;

// Once the program has told the page its state (the card says "待命" and
// shows the verbosity), opens the panel at once (no transitions: each change
// is one picture), reports the card, and on the repeat hotkey (Alt+R, with
// nothing to repeat) puts a yellow block at the top of the history; on the
// next one takes it away.
//
// With a model provider (the card muted by its settings: an answer then
// plays silently for its time and rests): points the model at it and waits
// for the card to show itself muted before opening it; tells when the
// question box takes the keyboard, and tells the card's rectangle once each
// answer is laid out and once its caption has gone.
std::string block_probe(const std::string& provider_base = "") {
  nlohmann::json patch = nullptr;
  if (!provider_base.empty()) {
    patch = {{"llm",
              {{"mode", "direct"},
               {"provider", "openai"},
               {"baseURL", provider_base + "/v1"},
               {"model", "text-m"},
               {"apiKey", "sk-test"}}}};
  }
  return "const PATCH = " + patch.dump() + ";\n" + R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  if (PATCH) cv.invoke('settings:set', PATCH);
  const card = () => {
    const r = document.getElementById('mate').getBoundingClientRect();
    return JSON.stringify({x: r.left, y: r.top, w: r.width, h: r.height});
  };
  let answers = 0;
  let gone = 0;
  cv.on('speak', (item) => {
    if (item.p !== 'ANSWER') return;
    const n = ++answers;
    setTimeout(() => log('PROBE answer' + n + ' ' + card()), 300);
  });
  const caption = document.getElementById('caption');
  new MutationObserver(() => {
    if (answers > gone && !caption.classList.contains('show')) {
      gone = answers;
      setTimeout(() => log('PROBE gone' + gone + ' ' + card()), 300);
    }
  }).observe(caption, {attributes: true, attributeFilter: ['class']});
  let focused = 0;
  document.getElementById('askInput').addEventListener('focus', () => log('PROBE focus' + ++focused));
  const still = document.createElement('style');
  still.textContent = '*, *::before, *::after { transition: none !important; animation: none !important; }';
  document.head.appendChild(still);
  const ready = setInterval(() => {
    if (document.getElementById('mateTier').textContent !== '待命') return;
    if (!document.querySelector('#segVerbosity .active')) return;
    if (PATCH && !document.getElementById('mate').classList.contains('muted')) return;
    clearInterval(ready);
    document.getElementById('btnExpand').click();
    const r = document.getElementById('mate').getBoundingClientRect();
    log('PROBE card ' + JSON.stringify({x: r.left, y: r.top, w: r.width, h: r.height}));
  }, 100);
  let block = null;
  let repeats = 0;
  const mate = document.getElementById('mate');
  cv.on('hotkey', (what) => {
    if (what !== 'repeat') return;
    // The third press sets the orb turning.
    if (++repeats === 3) {
      mate.dataset.state = 'watching';
      const o = document.querySelector('.orb');
      setTimeout(() => {
        const r = o.getBoundingClientRect();
        log('PROBE watching ' + o.classList.contains('orb-drawn') + ' ' + JSON.stringify({x: r.left, y: r.top, w: r.width, h: r.height}));
      }, 300);
      return;
    }
    // The fourth changes what lies under the turning orb, the fifth puts
    // both back.
    if (repeats === 4) {
      document.querySelector('.orb').style.background = 'rgb(128, 48, 96)';
      log('PROBE recoloured');
      return;
    }
    if (repeats === 5) {
      document.querySelector('.orb').style.background = '';
      mate.dataset.state = 'idle';
      log('PROBE rest');
      return;
    }
    if (block) {
      block.remove();
      block = null;
      log('PROBE removed');
      return;
    }
    block = document.createElement('li');
    block.textContent = 'GHOST 幽灵';
    block.style.cssText = 'background:#ffcc00;color:#000;font-size:26px;line-height:56px;text-align:center';
    document.getElementById('history').prepend(block);
    log('PROBE added');
  });
}
)js";
}

constexpr uint32_t kBlock = 0xFFCC00;
constexpr uint32_t kCover = 0x204080;

size_t differing(const Shot& a, const Shot& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.rgb.size() && i < b.rgb.size(); ++i) n += near(a.rgb[i], b.rgb[i]) ? 0 : 1;
  return n;
}

// The area once it shows what `ready` looks for and has not changed for a
// second (a loaded machine may leave a part of the page undrawn for a
// while); the last picture after the limit.
template <class Ready>
Shot settled(Display* d, const Rect& area, std::chrono::milliseconds limit, Ready ready) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Shot last = grab(d, area);
  int same = 0;
  for (;;) {
    std::this_thread::sleep_for(250ms);
    Shot now = grab(d, area);
    same = differing(now, last) == 0 ? same + 1 : 0;
    last = std::move(now);
    if ((same >= 4 && ready(last)) || std::chrono::steady_clock::now() >= end) return last;
  }
}

// The picture once a window over the card came and went: the card drawn
// anew, whole, from what its page holds. Whether the window did cover it.
struct Repainted {
  bool covered = false;
  Shot shot;
};

Repainted cover_and_uncover(Display* d, const Rect& overlay, const Rect& card, const Shot& now) {
  const Window cover = map_unmanaged(d, Rect{card.x - 10, card.y - 10, card.w + 20, card.h + 20}, kCover);
  std::this_thread::sleep_for(1s);
  Repainted out;
  out.covered = count_near(grab(d, card), card, kCover) > pixels(card) / 2;
  XDestroyWindow(d, cover);
  XSync(d, False);
  out.shot = settled(d, overlay, 20s, [&](const Shot& s) { return differing(s, now) == 0; });
  return out;
}

enum class Compositor { kNone, kRunning, kStoppedAfterStart };

struct Case {
  const char* name;
  Compositor compositor;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OverlayPaintProgram : public testing::TestWithParam<Case> {};

TEST_P(OverlayPaintProgram, RemovedContentAndAGoneWindowLeaveThePictureAsBefore) {
  const Case c = GetParam();
  Running r;
  SKIP_WITHOUT_DESKTOP(r);
  if (c.compositor != Compositor::kNone) {
    ASSERT_TRUE(r.x.start_compositor()) << "xcompmgr did not start";
  }
  // Answers to the card's questions, at once.
  FakeProvider provider;
  provider.reply(FakeReply::json(
      {{"model", "text-m"}, {"choices", {{{"message", {{"role", "assistant"}, {"content", "先升本，再买嘲讽。"}}}}}}}));
  const bool asks = c.compositor != Compositor::kRunning;
  if (asks) r.write_settings({{"muted", true}});
  ASSERT_TRUE(r.open());
  map_desktop(r.d);
  ASSERT_TRUE(r.start(block_probe(asks ? provider.base() : "").c_str()));
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const auto& [line, overlay, card] = *shown;
  const std::string name = c.name;
  if (c.compositor == Compositor::kStoppedAfterStart) {
    ASSERT_TRUE(r.x.stop_compositor());
    ASSERT_TRUE(r.program.wait_for_output(kOpaqueOverlayNote, 10s)) << r.program.output();
  }

  // The open panel drawn: nothing of the desktop, nor black where the page
  // has not drawn yet, in the card's middle.
  const Rect middle{card.x + 20, card.y + 20, card.w - 40, card.h - 40};
  const Shot before = settled(r.d, overlay, 20s, [&](const Shot& s) {
    return count_near(s, middle, kDesk) == 0 && count_near(s, middle, 0x000000) == 0;
  });
  keep(before, name + "-before");
  if (c.compositor == Compositor::kRunning) {
    // The desktop shows through the card a little, and fully below it.
    const Rect below{overlay.x + 4, card.y + card.h + 50, overlay.w - 8, 40};
    ASSERT_LT(below.y + below.h, overlay.y + overlay.h) << line;
    EXPECT_EQ(count_near(before, below, kDesk), pixels(below)) << "the overlay is opaque below the card";
    // rgba(12, 16, 25, .9) over the desktop, in the panel's padding.
    const uint32_t through = 0x10192B;
    EXPECT_TRUE(near(before.px(card.x + 5, card.y + card.h / 2), through, 4))
        << std::hex << before.px(card.x + 5, card.y + card.h / 2) << " is not the card over the desktop";
  }

  // A block comes and goes at the top of the history; the text and the
  // question box below it move down and back up.
  auto as_before = [&](const Shot& s) { return differing(s, before) == 0; };
  press_key(r.d, XK_r, true);
  ASSERT_TRUE(r.program.wait_for_output("PAGE PROBE added", 10s)) << r.program.output();
  auto block_drawn = [&](const Shot& s) { return count_near(s, overlay, kBlock) > 3000; };
  const Shot added = settled(r.d, overlay, 20s, block_drawn);
  keep(added, name + "-added");
  ASSERT_TRUE(block_drawn(added)) << "the block was not drawn";
  press_key(r.d, XK_r, true);
  ASSERT_TRUE(r.program.wait_for_output("PAGE PROBE removed", 10s)) << r.program.output();
  const Shot removed = settled(r.d, overlay, 20s, as_before);
  keep(removed, name + "-removed");
  EXPECT_EQ(differing(removed, before), 0u) << "what the block left differs from the picture before it";

  // A window over the card for a second: once it goes, the card is as before.
  const Repainted uncovered = cover_and_uncover(r.d, overlay, card, before);
  ASSERT_TRUE(uncovered.covered) << "the window does not cover the card";
  keep(uncovered.shot, name + "-uncovered");
  EXPECT_EQ(differing(uncovered.shot, before), 0u) << "where the window was, the card differs from before";

  // The orb the window draws turns over the page's orb, the cyan of its arc
  // in every step; the card elsewhere stays as it was; at rest again, all
  // of it is as before.
  press_key(r.d, XK_r, true);
  const auto turning = r.program.wait_for_line("PAGE PROBE watching ", 10s);
  ASSERT_TRUE(turning) << r.program.output();
  const std::string drawn = turning->substr(0, turning->find(' '));
  EXPECT_EQ(drawn, "true") << "the page draws its own orb: " << *turning;
  const auto orb = card_on_screen(turning->substr(turning->find(' ') + 1), overlay);
  ASSERT_TRUE(orb) << *turning;
  constexpr uint32_t kArc = 0x38D5F5;
  auto arc_shown = [&](const Shot& s) { return count_near(s, *orb, kArc) > 10; };
  // The orb once it shows what `ready` looks for, or after two seconds.
  auto orb_once = [&](auto ready) {
    Shot s = grab(r.d, *orb);
    for (int i = 0; i < 40 && !ready(s); ++i) {
      std::this_thread::sleep_for(50ms);
      s = grab(r.d, *orb);
    }
    return s;
  };
  const Shot first = orb_once(arc_shown);
  std::this_thread::sleep_for(400ms);  // three steps of the ring
  const Shot second = grab(r.d, *orb);
  keep(first, name + "-orb1");
  keep(second, name + "-orb2");
  EXPECT_TRUE(arc_shown(first)) << "no arc over the orb";
  EXPECT_TRUE(arc_shown(second)) << "no arc over the orb a moment later";
  EXPECT_GT(differing(first, second), 20u) << "the arc does not turn";
  const Rect right_of_orb{orb->x + orb->w + 10, card.y + 2, card.x + card.w - (orb->x + orb->w + 10) - 2, orb->h + 16};
  const Shot text = grab(r.d, right_of_orb);
  size_t changed = 0;
  for (int y = right_of_orb.y; y < right_of_orb.y + right_of_orb.h; ++y) {
    for (int x = right_of_orb.x; x < right_of_orb.x + right_of_orb.w; ++x) changed += near(text.px(x, y), before.px(x, y)) ? 0 : 1;
  }
  EXPECT_EQ(changed, 0u) << "the card beside the turning orb changed";
  // The page changes under the turning orb: the steps after show the new
  // colour in the orb's corners, not what lay there before. (A clear page
  // has the window lay the card's colour under the orb: nothing to see.)
  press_key(r.d, XK_r, true);
  ASSERT_TRUE(r.program.wait_for_output("PAGE PROBE recoloured", 10s)) << r.program.output();
  constexpr uint32_t kUnder = 0x803060;
  auto under_shown = [&](const Shot& s) { return count_near(s, *orb, kUnder) > 100; };
  if (under_shown(orb_once(under_shown))) {
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(170ms);  // past a step of the ring
      const Shot later = grab(r.d, *orb);
      if (i == 5) keep(later, name + "-recoloured");
      EXPECT_TRUE(under_shown(later) && arc_shown(later))
          << "step " << i << " after the page changed under the orb shows " << count_near(later, *orb, kUnder)
          << " pixels of the new colour";
    }
  }
  press_key(r.d, XK_r, true);
  ASSERT_TRUE(r.program.wait_for_output("PAGE PROBE rest", 10s)) << r.program.output();
  const Shot rested = settled(r.d, overlay, 20s, as_before);
  keep(rested, name + "-rested");
  EXPECT_EQ(differing(rested, before), 0u) << "the orb at rest again differs from before";

  // Cut to its card, the overlay grows and shrinks with it. (A clear window
  // shows the desktop around the card whatever it holds.)
  if (!asks) return;
  // Asked as a user asks (Alt+A, a letter, Enter); the answer's caption and
  // row push the question box and the buttons down.
  auto ask = [&](int n) {
    press_key(r.d, XK_a, true);
    ASSERT_TRUE(r.program.wait_for_output("PAGE PROBE focus" + std::to_string(n), 10s)) << r.program.output();
    press_key(r.d, XK_x, false);
    press_key(r.d, XK_Return, false);
  };
  // The card now, from the page's line; what lies below its bottom edge
  // within the window, which is to show the desktop only.
  auto card_at = [&](const std::string& marker) -> std::optional<Rect> {
    const auto l = r.program.wait_for_line("PAGE PROBE " + marker + " ", 40s);
    return l ? card_on_screen(*l, overlay) : std::nullopt;
  };
  auto below = [&](const Rect& now) {
    const int top = now.y + now.h + 2;
    return Rect{overlay.x, top, overlay.w, std::max(0, overlay.y + overlay.h - top)};
  };
  // A muted answer plays silently for a couple of seconds, then rests.
  auto at_rest = [&] { return settled(r.d, overlay, 15s, [](const Shot&) { return true; }); };
  // What the screen shows of the card is what the page draws: the same
  // picture as once all of it is drawn anew; below it, the desktop.
  auto drawn_as_the_page_has_it = [&](const std::string& step, const Rect& now) {
    const Shot shot = at_rest();
    keep(shot, name + "-" + step);
    // Its last rows, inside the rounded corners, are on the screen.
    const Rect bottom{now.x + 20, now.y + now.h - 6, now.w - 40, 4};
    EXPECT_EQ(count_near(shot, bottom, kDesk), 0u) << step << ": the card's bottom rows are cut off";
    const Rect under = below(now);
    EXPECT_EQ(count_near(shot, under, kDesk), pixels(under))
        << step << ": below the card (from y " << under.y << ") the overlay shows something other than the desktop, "
        << "such as " << std::hex << shot.px(under.x + under.w / 2, under.y);
    const Repainted fresh = cover_and_uncover(r.d, overlay, now, shot);
    ASSERT_TRUE(fresh.covered) << step << ": the window does not cover the card";
    keep(fresh.shot, name + "-" + step + "-repainted");
    EXPECT_EQ(differing(fresh.shot, shot), 0u)
        << step << ": the card on the screen differs from the card drawn anew (a ghost of what it showed before)";
  };

  ask(1);
  const auto grown = card_at("answer1");
  ASSERT_TRUE(grown) << r.program.output();
  ASSERT_GT(grown->h, card.h) << "the answer did not make the card taller";
  drawn_as_the_page_has_it("answer", *grown);

  // The caption goes after its hold: the strip the card leaves shows the
  // desktop, not what the card drew there.
  const auto shrunk = card_at("gone1");
  ASSERT_TRUE(shrunk) << r.program.output();
  ASSERT_LT(shrunk->h, grown->h) << "the card did not get shorter";
  const Shot after = at_rest();
  keep(after, name + "-shrunk");
  const Rect strip = below(*shrunk);
  EXPECT_EQ(count_near(after, strip, kDesk), pixels(strip))
      << "the strip the card left (from y " << strip.y << ") keeps something other than the desktop, such as "
      << std::hex << after.px(strip.x + strip.w / 2, strip.y + 4);

  // It grows into that strip again with the next answer.
  ask(2);
  const auto regrown = card_at("answer2");
  ASSERT_TRUE(regrown) << r.program.output();
  ASSERT_GT(regrown->h, shrunk->h) << "the second answer did not make the card taller";
  drawn_as_the_page_has_it("second-answer", *regrown);
}

// The window's _COMPTON_SHADOW (a 32-bit CARDINAL), none when unset.
std::optional<long> compton_shadow(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* p = nullptr;
  std::optional<long> value;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_COMPTON_SHADOW", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                         &after, &p) == Success &&
      p != nullptr) {
    if (type == XA_CARDINAL && format == 32 && n == 1) value = *reinterpret_cast<long*>(p);
    XFree(p);
  }
  return value;
}

// Under a compositor that draws shadows (xcompmgr -c; picom does by
// default), the game shows through the overlay's clear parts as it is: only
// the card and the shadow it draws itself differ from the game's colour.
// The names of the threads of every child process of `parent` named `comm`.
std::vector<std::string> child_threads(pid_t parent, const std::string& comm) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(p.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != comm) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent) continue;
    for (const auto& t : std::filesystem::directory_iterator(p.path() / "task", ec)) {
      std::ifstream c(t.path() / "comm");
      std::string name;
      if (std::getline(c, name)) names.push_back(name);
    }
  }
  return names;
}

TEST(OverlayShadowProgram, TheGameOutsideTheCardKeepsItsColour) {
  Running r;
  SKIP_WITHOUT_DESKTOP(r);
  ASSERT_TRUE(r.open());
  constexpr uint32_t kGame = 0x20A040;
  const Window game = map_full_screen(r.d, kGame);
  // A busy machine's window manager may take a while, and one still
  // starting up can drop the map request: ask again.
  bool full = false;
  for (int i = 0; i < 4 && !(full = full_screen_shown(r.d, game)); ++i) {
    XMapWindow(r.d, game);
    XSync(r.d, False);
  }
  XWindowAttributes a{};
  XGetWindowAttributes(r.d, game, &a);
  ASSERT_TRUE(full) << "the game never went full screen: map state " << a.map_state << ", " << a.width << "x"
                    << a.height;
  // The compositor comes before the program, which makes its overlay clear
  // only when one runs.
  ASSERT_TRUE(r.x.start_compositor({"-c"})) << "xcompmgr -c did not start";
  ASSERT_TRUE(r.start());
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const auto& [line, overlay, card] = *shown;

  // picom (shadows on in its sample configuration) draws none for a window
  // whose _COMPTON_SHADOW is 0; xcompmgr knows no such property.
  Window id = 0;
  ASSERT_TRUE(find_overlay(r.d, r.program.pid(), &id));
  EXPECT_EQ(compton_shadow(r.d, id), std::optional<long>(0)) << "the overlay does not ask picom for no shadow";

  // The overlay and what a shadow of it would reach (xcompmgr: 15 px up and
  // left, 12 px of blur), on the screen.
  const int x0 = std::max(overlay.x - 40, 0), y0 = std::max(overlay.y - 40, 0);
  const int x1 = std::min(overlay.x + overlay.w + 40, kScreenW), y1 = std::min(overlay.y + overlay.h + 40, kScreenH);
  const Rect around{x0, y0, x1 - x0, y1 - y0};
  // The card with its own soft shadow (at most 26 px below it, 11 px aside).
  const Rect own{card.x - 16, card.y - 16, card.w + 32, card.h + 48};
  auto outside_own = [&](const Shot& s) {
    size_t n = 0;
    for (int y = around.y; y < around.y + around.h; ++y) {
      for (int x = around.x; x < around.x + around.w; ++x) {
        const bool in_own = x >= own.x && x < own.x + own.w && y >= own.y && y < own.y + own.h;
        if (!in_own && !near(s.px(x, y), kGame)) ++n;
      }
    }
    return n;
  };
  const Shot s = settled(r.d, around, 20s, [&](const Shot& shot) { return outside_own(shot) == 0; });
  keep(s, "shadow");
  const size_t n = outside_own(s);
  EXPECT_EQ(n, 0u) << n << " pixels around the card differ from the game, such as " << std::hex
                   << s.px(overlay.x + overlay.w / 2, overlay.y + overlay.h - 20) << " near the overlay's bottom";

  // Accelerated without a GPU, the page is drawn by Mesa's llvmpipe, which
  // woke a thread per core for every frame of the orb: none may run.
  const std::vector<std::string> threads = child_threads(r.program.pid(), "WebKitWebProces");
  ASSERT_FALSE(threads.empty()) << "no web process found";
  for (const auto& t : threads) EXPECT_NE(t.rfind("llvmpipe", 0), 0u) << "the web process runs " << t;
}

// A compositor started after the program, whose overlay is then opaque and
// cut to its card: no shadow box over the game (xcompmgr -c shades a
// window it takes for solid whole, cut or not), nor a card dimmed while it
// has no keyboard (picom's inactive-opacity, as common configurations set
// it); the overlay asks picom for no shadow.
class LaterCompositorProgram : public testing::TestWithParam<const char*> {};

TEST_P(LaterCompositorProgram, CastsNoShadowOverTheGameAndLeavesTheCardAsItWas) {
  const std::string compositor = GetParam();
  Running r;
  SKIP_WITHOUT_DESKTOP(r);
  ASSERT_TRUE(r.open());
  constexpr uint32_t kGame = 0x20A040;
  const Window game = map_full_screen(r.d, kGame);
  bool full = false;
  for (int i = 0; i < 4 && !(full = full_screen_shown(r.d, game)); ++i) {
    XMapWindow(r.d, game);
    XSync(r.d, False);
  }
  ASSERT_TRUE(full) << "the game never went full screen";
  // The card as it stays: once the page has put its status in place of
  // the loading line (a loaded machine can take more than a second).
  const std::string probe = std::string(kCardProbe) + R"js(
if (location.pathname.indexOf('overlay') >= 0) {
  const status = document.getElementById('mateStatus');
  const told = () => status.textContent !== '正在加载…' && (log('PROBE status ' + status.textContent), true);
  if (!told()) {
    const watch = new MutationObserver(() => { if (told()) watch.disconnect(); });
    watch.observe(status, {childList: true, characterData: true, subtree: true});
  }
}
)js";
  ASSERT_TRUE(r.start(probe.c_str()));
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const auto& [line, overlay, card] = *shown;
  ASSERT_TRUE(r.program.wait_for_output("PAGE PROBE status ", 30s)) << r.program.output();
  // The card's text, right of its orb (which moves).
  const Rect middle{card.x + 60, card.y + 20, card.w - 80, card.h - 40};
  const Shot before = settled(r.d, middle, 20s, [](const Shot&) { return true; });
  keep(before, "card-before-" + compositor);
  if (compositor == "picom") {
    if (!r.x.start_picom({"--inactive-opacity", "0.8"})) GTEST_SKIP() << "picom did not start (is it installed?)";
  } else {
    ASSERT_TRUE(r.x.start_compositor({"-c"})) << "xcompmgr -c did not start";
  }
  Window id = 0;
  ASSERT_TRUE(find_overlay(r.d, r.program.pid(), &id));
  EXPECT_EQ(compton_shadow(r.d, id), std::optional<long>(0)) << "the overlay does not ask picom for no shadow";

  // The overlay and what a shadow of it reaches (15 px up and left, 12 px
  // of blur): the game's colour all round the card, whose corners are
  // rounded.
  const int x0 = std::max(overlay.x - 40, 0), y0 = std::max(overlay.y - 40, 0);
  const int x1 = std::min(overlay.x + overlay.w + 40, kScreenW), y1 = std::min(overlay.y + overlay.h + 40, kScreenH);
  const Rect around{x0, y0, x1 - x0, y1 - y0};
  const Rect own{card.x - 2, card.y - 2, card.w + 4, card.h + 4};
  auto outside_card = [&](const Shot& s) {
    size_t n = 0;
    for (int y = around.y; y < around.y + around.h; ++y) {
      for (int x = around.x; x < around.x + around.w; ++x) {
        const bool in_card = x >= own.x && x < own.x + own.w && y >= own.y && y < own.y + own.h;
        if (!in_card && !near(s.px(x, y), kGame)) ++n;
      }
    }
    return n;
  };
  // A compositor paints a moment after it takes the screen.
  const Shot s = settled(r.d, around, 20s, [&](const Shot& shot) { return card_painted(r.d, card, 0s) && outside_card(shot) == 0; });
  keep(s, "shadow-later-" + compositor);
  const size_t n = outside_card(s);
  EXPECT_EQ(n, 0u) << n << " pixels around the card differ from the game, such as " << std::hex
                   << s.px(overlay.x + overlay.w / 2, overlay.y + overlay.h - 20) << " near the overlay's bottom";
  const Shot after = grab(r.d, middle);
  keep(after, "card-later-" + compositor);
  const size_t dimmed = differing(after, before);
  EXPECT_EQ(dimmed, 0u) << dimmed << " pixels of the card changed, such as " << std::hex
                        << before.px(middle.x + 10, middle.y + 10) << " to " << after.px(middle.x + 10, middle.y + 10);
}

INSTANTIATE_TEST_SUITE_P(Compositors, LaterCompositorProgram, testing::Values("picom", "xcompmgr"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

INSTANTIATE_TEST_SUITE_P(Desktops, OverlayPaintProgram,
                         testing::Values(Case{"no_compositor", Compositor::kNone},
                                         Case{"xcompmgr", Compositor::kRunning},
                                         Case{"xcompmgr_stopped", Compositor::kStoppedAfterStart}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace cv
