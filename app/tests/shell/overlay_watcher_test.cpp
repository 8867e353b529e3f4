#include "shell/overlay_watcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "channels/page_send.h"
#include "support/x_desktop.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>

namespace cv {
namespace {

TEST(CursorOverCard, BoundsInclusiveAcrossScalesAndMonitors) {
  const HitRect card{10, 10, 356, 200};
  struct Case {
    double scale;
    int32_t wx, wy, cx, cy;
    bool over;
  };
  const Case cases[] = {
      {1.0, 1000, 100, 1010, 110, true},   {1.0, 1000, 100, 1366, 310, true},
      {1.0, 1000, 100, 1367, 200, false},  {1.0, 1000, 100, 1009, 200, false},
      {1.25, 1000, 100, 1013, 113, true},  {1.25, 1000, 100, 1012, 113, false},
      {1.25, 1000, 100, 1457, 350, true},  {1.25, 1000, 100, 1458, 350, false},
      {1.5, 1000, 100, 1015, 115, true},   {1.5, 1000, 100, 1014, 115, false},
      {1.5, 1000, 100, 1549, 415, true},   {1.5, 1000, 100, 1550, 415, false},
      // A monitor left of and above the primary.
      {1.0, -1920, -300, -1910, -290, true}, {1.0, -1920, -300, -1911, -290, false},
      {1.25, -1920, -300, -1907, -287, true},
      // Far apart: no wrap-around of the difference.
      {1.0, 2147483000, 0, -2147483000, 20, false},
  };
  for (auto& c : cases)
    EXPECT_EQ(cursor_over_card(card, c.cx, c.cy, c.wx, c.wy, c.scale), c.over)
        << c.scale << " window " << c.wx << "," << c.wy << " cursor " << c.cx << "," << c.cy;
}

TEST(HitRectFromJson, MissingOrNonNumbersAreZero) {
  EXPECT_EQ(hit_rect_from_json(nlohmann::json::parse(R"({"x":1.5,"y":2,"width":3,"height":4})")),
            (HitRect{1.5, 2, 3, 4}));
  EXPECT_EQ(hit_rect_from_json(nlohmann::json::parse(R"({"x":"1","width":null})")), (HitRect{}));
  EXPECT_EQ(hit_rect_from_json(nlohmann::json::parse("[1,2]")), (HitRect{}));
  // An empty card is hit only exactly at the window's corner.
  EXPECT_TRUE(cursor_over_card(HitRect{}, 500, 500, 500, 500, 1.0));
  EXPECT_FALSE(cursor_over_card(HitRect{}, 501, 500, 500, 500, 1.0));
}

struct World {
  std::optional<OverlayMove> move;
  std::vector<std::pair<int32_t, int32_t>> saved;
  bool exists = true;
  std::optional<bool> visible = true;
  std::optional<HitRect> card = HitRect{10, 10, 356, 200};
  ScreenPoint cursor{0, 0};
  std::vector<bool> switches;

  WatcherIo io() {
    WatcherIo io;
    io.take_rested_move = [this](std::chrono::steady_clock::time_point now) { return take_if_rested(move, now); };
    io.save_position = [this](int32_t x, int32_t y) { saved.emplace_back(x, y); };
    io.window_exists = [this] { return exists; };
    io.window_visible = [this] { return visible; };
    io.hit_rect = [this] { return card; };
    io.cursor = [this] { return std::optional<ScreenPoint>(cursor); };
    io.window_position = [] { return std::optional<ScreenPoint>(ScreenPoint{1000, 100}); };
    io.window_scale = [] { return std::optional<double>(1.0); };
    io.set_click_through = [this](bool ignore) { switches.push_back(ignore); };
    return io;
  }
};

TEST(OverlayWatcher, SwitchesOnlyWhenTheCursorCrossesTheEdge) {
  World w;
  OverlayWatcher watch;
  const auto t = std::chrono::steady_clock::now();
  w.cursor = {500, 500};
  watch.cycle(t, w.io());
  EXPECT_TRUE(w.switches.empty());  // already click-through
  w.cursor = {1100, 200};
  watch.cycle(t, w.io());
  watch.cycle(t, w.io());
  EXPECT_EQ(w.switches, std::vector<bool>{false});

  // Hidden while over the card: nothing changes until shown and left.
  w.visible = false;
  w.cursor = {500, 500};
  watch.cycle(t, w.io());
  EXPECT_EQ(w.switches, std::vector<bool>{false});
  w.visible = true;
  watch.cycle(t, w.io());
  EXPECT_EQ(w.switches, (std::vector<bool>{false, true}));
}

TEST(OverlayWatcher, NoCardReportedYetKeepsClicksPassing) {
  World w;
  w.card.reset();
  w.cursor = {1100, 200};
  OverlayWatcher watch;
  watch.cycle(std::chrono::steady_clock::now(), w.io());
  EXPECT_TRUE(w.switches.empty());
  EXPECT_FALSE(watch.over_card());
}

TEST(OverlayWatcher, ADragIsSavedOnceAfterHalfASecondOfRest) {
  World w;
  w.exists = false;  // the move is saved even without the window
  OverlayWatcher watch;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    w.move = OverlayMove{-100 - i, 40 + i, t0 + std::chrono::milliseconds(80 * i)};
    watch.cycle(t0 + std::chrono::milliseconds(80 * i), w.io());
  }
  const auto last = t0 + std::chrono::milliseconds(320);
  watch.cycle(last + std::chrono::milliseconds(500), w.io());  // exactly 500 ms: not yet
  EXPECT_TRUE(w.saved.empty());
  watch.cycle(last + std::chrono::milliseconds(580), w.io());
  watch.cycle(last + std::chrono::milliseconds(660), w.io());
  EXPECT_EQ(w.saved, (std::vector<std::pair<int32_t, int32_t>>{{-104, 44}}));

  // A move stamped in the future waits.
  w.move = OverlayMove{1, 2, last + std::chrono::hours(1)};
  watch.cycle(last + std::chrono::seconds(2), w.io());
  EXPECT_EQ(w.saved.size(), 1u);
  EXPECT_TRUE(w.move.has_value());
}

// Which presses off the card give the keyboard back: the game's, not an
// input method's candidates or another popup's, nor our own windows' unless
// the keys came from there.
TEST(PressGivesKeyboardBack, TheGameGetsItPopupsAndOurOwnWindowsDoNot) {
  constexpr long kOwn = 4242;
  constexpr unsigned long kGameFrame = 0x400010, kGame = 0x600001;
  struct Case {
    const char* what;
    std::optional<PressedWindow> pressed;
    std::optional<unsigned long> keys_from;
    bool back;
  };
  const Case cases[] = {
      {"the game in its frame", PressedWindow{kGameFrame, kGame, true, 77}, kGame, true},
      {"another managed window", PressedWindow{0x500010, 0x700001, true, 88}, kGame, true},
      {"a managed window of unknown owner", PressedWindow{0x500010, 0x700001, true, -1}, kGame, true},
      {"the desktop (no window)", PressedWindow{}, kGame, true},
      {"a press that could not be placed", std::nullopt, kGame, true},
      {"an input method's candidates", PressedWindow{0x800020, 0, false, 99}, kGame, false},
      {"a popup of unknown owner", PressedWindow{0x800020, 0, false, -1}, kGame, false},
      {"our own settings window", PressedWindow{0x900010, 0xa00001, true, kOwn}, kGame, false},
      // The keys were taken from its client, which a framing manager puts
      // inside a frame of its own: the press is on the frame.
      {"our own settings window, which had the keys", PressedWindow{0x900010, 0xa00001, true, kOwn}, 0xa00001ul,
       true},
      {"our own overlay outside the card", PressedWindow{0xa0000e, 0, false, kOwn}, kGame, false},
      // A game that is itself unmanaged (full screen without a manager's
      // frame) and had the keyboard.
      {"an unmanaged game that had the keys", PressedWindow{0xb00001, 0, false, 77}, 0xb00001ul, true},
      {"an unmanaged popup, keys from nowhere known", PressedWindow{0xb00001, 0, false, 77}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(press_gives_keyboard_back(c.pressed, kOwn, c.keys_from), c.back) << c.what;
  }
}

// The watcher passes the pressed window on only for a press off the card.
TEST(OverlayWatcher, APressOffTheCardIsReportedWithTheWindowItWentDownOn) {
  World w;
  OverlayWatcher watch;
  bool pressed = false;
  std::vector<std::optional<PressedWindow>> reported;
  WatcherIo io = w.io();
  io.take_press = [&] { return std::exchange(pressed, false); };
  io.pressed_window = [] { return std::optional<PressedWindow>(PressedWindow{0x800020, 0, false, 99}); };
  io.pressed_off_card = [&](std::optional<PressedWindow> on) { reported.push_back(on); };
  const auto t = std::chrono::steady_clock::now();
  w.cursor = {1100, 200};  // on the card
  pressed = true;
  watch.cycle(t, io);
  EXPECT_TRUE(reported.empty());
  w.cursor = {500, 500};
  watch.cycle(t, io);  // no press
  pressed = true;
  watch.cycle(t, io);
  ASSERT_EQ(reported.size(), 1u);
  ASSERT_TRUE(reported[0]);
  EXPECT_EQ(reported[0]->top, 0x800020ul);
}

// The cursor as the hit test reads it, on a real X server: a move the mouse
// makes is seen on the next read; a warp, which the server reports to nobody,
// within the recheck.
TEST(CursorReader, SeesAMoveAtOnceAndAWarpWithinTheRecheck) {
  test::XDesktop x{test::XDesktopOptions{}};
  if (!x.ok()) GTEST_SKIP() << "no X server: " << x.why();
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  using namespace std::chrono_literals;
  std::optional<ScreenPoint> moved, warped;
  std::chrono::steady_clock::duration warp_seen{};
  // Its own thread: the reader keeps its connection per thread.
  std::thread reader([&] {
    auto read = make_cursor_reader();
    ASSERT_TRUE(read());
    XTestFakeMotionEvent(d, -1, 100, 200, 0);
    XSync(d, False);
    std::this_thread::sleep_for(100ms);
    moved = read();
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 300, 400);
    XSync(d, False);
    const auto warped_at = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - warped_at < 3 * kPointerRecheck) {
      warped = read();
      if (warped && warped->x == 300 && warped->y == 400) break;
      std::this_thread::sleep_for(80ms);
    }
    warp_seen = std::chrono::steady_clock::now() - warped_at;
  });
  reader.join();
  XCloseDisplay(d);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, 100);
  EXPECT_EQ(moved->y, 200);
  ASSERT_TRUE(warped);
  EXPECT_EQ(warped->x, 300);
  EXPECT_EQ(warped->y, 400);
  // Its age limit plus a margin a busy machine does not eat; a reader that
  // kept its answer twice as long still fails.
  EXPECT_LE(warp_seen, kPointerRecheck + 800ms);
}

// Pointer queries (core QueryPointer requests) that reach one X server, from
// any client, counted with the RECORD extension while it lives.
class PointerQueryCount {
 public:
  explicit PointerQueryCount(const std::string& display) {
    control_ = XOpenDisplay(display.c_str());
    data_ = XOpenDisplay(display.c_str());
    if (control_ == nullptr || data_ == nullptr) return;
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control_, &major, &minor)) return;
    XRecordRange* range = XRecordAllocRange();
    if (range == nullptr) return;
    range->core_requests.first = X_QueryPointer;
    range->core_requests.last = X_QueryPointer;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    if (context_ == 0) return;
    XSync(control_, False);
    if (!XRecordEnableContextAsync(data_, context_, &PointerQueryCount::seen, reinterpret_cast<XPointer>(this))) return;
    ok_ = true;
  }
  ~PointerQueryCount() {
    if (ok_) {
      XRecordDisableContext(control_, context_);
      XSync(control_, False);
      XRecordProcessReplies(data_);
    }
    if (context_ != 0) XRecordFreeContext(control_, context_);
    if (data_ != nullptr) XCloseDisplay(data_);
    if (control_ != nullptr) XCloseDisplay(control_);
  }
  bool ok() const { return ok_; }
  // Reads what the server recorded so far.
  int count() {
    for (int i = 0; ok_ && i < 5; ++i) {
      XSync(control_, False);
      XRecordProcessReplies(data_);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return count_;
  }

 private:
  static void seen(XPointer self, XRecordInterceptData* data) {
    if (data->category == XRecordFromClient) ++reinterpret_cast<PointerQueryCount*>(self)->count_;
    XRecordFreeData(data);
  }
  Display* control_ = nullptr;
  Display* data_ = nullptr;
  XRecordContext context_ = 0;
  bool ok_ = false;
  int count_ = 0;
};

// The hit test reads the cursor every 80 ms; with raw motion from XInput 2 a
// mouse that stands still costs no round trip to the X server but the
// once-a-second recheck.
TEST(CursorReader, AStillMouseIsAskedForAboutOnceASecond) {
  test::XDesktop x{test::XDesktopOptions{}};
  if (!x.ok()) GTEST_SKIP() << "no X server: " << x.why();
  PointerQueryCount queries(x.display());
  ASSERT_TRUE(queries.ok()) << "the X server does not record requests";
  using namespace std::chrono_literals;
  int reads = 0;
  std::chrono::steady_clock::duration took{};
  std::thread reader([&] {
    auto read = make_cursor_reader();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 2500ms) {
      if (read()) ++reads;
      std::this_thread::sleep_for(80ms);
    }
    took = std::chrono::steady_clock::now() - start;
  });
  reader.join();
  const int asked = queries.count();
  ASSERT_GE(reads, 10);
  // The first read, then one per started second, with one to spare for a
  // slow machine.
  const int allowed = 1 + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + 1;
  EXPECT_GE(asked, 1);
  EXPECT_LE(asked, allowed) << reads << " reads asked the X server " << asked << " times";
}

}  // namespace
}  // namespace cv
