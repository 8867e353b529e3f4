// The card's history once it scrolls, in the real web view with the scroll
// bars WebKitGTK draws: ▶ (再听一遍) and the skip reasons lie clear of the
// bar, and two real clicks on ▶ replay the row twice.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_fixture.h"
#include "shell/web_view_page.h"

// After our headers: Xlib defines Status as int.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace cv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLabel = "overlay";

// What the page asked of the back end, and the texts it asked to speak.
struct Calls {
  std::mutex mu;
  std::vector<std::string> synth;
  void clear() {
    std::lock_guard<std::mutex> lock(mu);
    synth.clear();
  }
  std::vector<std::string> spoken() {
    std::lock_guard<std::mutex> lock(mu);
    return synth;
  }
};

Calls& calls() {
  static Calls c;
  return c;
}

class OverlayHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static test::TestAssets assets;
    std::string why;
    app_ = test::test_app(&assets, &why);
    if (app_ == nullptr) GTEST_SKIP() << "no display: " << why;
    calls().clear();
    app_->set_invoke_handler([](PageCall& call) {
      const Json p = *call.payload;
      const std::string ch = p.value("channel", "");
      if (ch == "settings:get") return call.reply(Json{{"muted", false}, {"volume", 0.9}, {"verbosity", "standard"}});
      if (ch == "status:get") {
        return call.reply(Json{{"title", "酒馆战棋"}, {"badge", "3 本"}, {"text", "第 12 回合"}, {"live", true}});
      }
      if (ch == "tts:synth") {
        {
          std::lock_guard<std::mutex> lock(calls().mu);
          const Json& args = p["args"];
          calls().synth.push_back(args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>()
                                                                                         : std::string());
        }
        // No voice here: the page plays the row silently for its time.
        return call.reply(Result<Json>::err("没有语音"));
      }
      call.reply(Json(nullptr));
    });
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (app_ == nullptr) return;
    if (app_->has_window(kLabel)) (void)app_->close(kLabel);
    app_->set_invoke_handler(nullptr);
  }

  nlohmann::json page_value(const std::string& js) { return test::page_value(test::web_view_of(*app_, kLabel), js); }

  // The pointer moved there, rested (the bar shows and widens under it),
  // then a press and release, as a hand gives them.
  void click_at(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XFlush(display_);
    test::pump_for(700ms);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XFlush(display_);
    test::pump_for(60ms);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XFlush(display_);
  }

  App* app_ = nullptr;
  Display* display_ = nullptr;
};

TEST_F(OverlayHistoryTest, ScrolledHistoryKeepsReplayAndReasonsClearOfTheBarAndReplaysOnEachClick) {
  WindowSpec spec;
  spec.label = kLabel;
  spec.page = "overlay.html";
  spec.width = 380;
  spec.height = 640;
  spec.resizable = false;
  spec.decorations = false;
  spec.focus = false;
  spec.position = std::make_pair(40.0, 40.0);
  ASSERT_TRUE(app_->create_window(spec).ok());
  ASSERT_TRUE(test::pump_until([&] { return app_->listening_in(kLabel, "cv:speak"); })) << "the page did not start";

  // More rows than the history shows, each kept back with a reason.
  const char* reasons[] = {"回放太快，没来得及播", "详细模式才播报"};
  const int64_t at = 1765000000000;
  for (int i = 0; i < 14; ++i) {
    app_->emit_to(kLabel, "cv:speak",
                  Json{{"id", i + 1},
                       {"p", "P3"},
                       {"text", "第" + std::to_string(i) + "条只记录的提示"},
                       {"speak", false},
                       {"reason", reasons[i % 2]},
                       {"speech", ""},
                       {"turn", 12},
                       {"at", at + i * 1000}});
  }
  ASSERT_TRUE(test::pump_until([&] {
    const auto n = page_value("document.querySelectorAll('#history .h-item').length");
    return n.is_number() && n.get<int>() == 14;
  })) << "the rows did not arrive";
  page_value("document.getElementById('btnExpand').click(), 0");

  // Where the rows' controls and the list's own room lie, in page pixels.
  const char* measure = R"js(JSON.stringify((() => {
    const list = document.getElementById('history');
    const box = list.getBoundingClientRect();
    const rows = [...list.querySelectorAll('.h-item')].slice(0, 3).map((li) => {
      const s = li.querySelector('.h-skip').getBoundingClientRect();
      const a = li.querySelector('.h-replay').getBoundingClientRect();
      return {skipRight: s.right, againLeft: a.left, againRight: a.right, againX: a.left + a.width / 2,
              againY: a.top + a.height / 2};
    });
    return {scrolls: list.scrollHeight > list.clientHeight, right: box.right,
            inner: box.left + list.clientLeft + list.clientWidth, rows};
  })()))js";
  nlohmann::json m;
  ASSERT_TRUE(test::pump_until([&] {
    const auto v = page_value(measure);
    if (v.is_string()) m = nlohmann::json::parse(v.get<std::string>(), nullptr, false);
    return m.is_object() && m["scrolls"] == true;
  })) << "the history does not scroll: " << m.dump();
  for (size_t i = 0; i < m["rows"].size(); ++i) {
    const auto& row = m["rows"][i];
    EXPECT_LE(row["againRight"].get<double>(), m["inner"].get<double>()) << "row " << i << ": ▶ under the bar";
    EXPECT_LE(row["skipRight"].get<double>(), row["againLeft"].get<double>()) << "row " << i << ": the reason under ▶";
  }

  // Two real clicks on the second row's ▶, each where it is then (the
  // replay's caption above the panel moves the rows down): each plays that
  // row again.
  const std::optional<uint64_t> xid = app_->native_window(kLabel);
  ASSERT_TRUE(xid.has_value());
  int wx = 0, wy = 0;
  ::Window child = 0;
  XTranslateCoordinates(display_, static_cast<::Window>(*xid), DefaultRootWindow(display_), 0, 0, &wx, &wy, &child);
  const std::string text = "第12条只记录的提示";
  for (size_t n = 1; n <= 2; ++n) {
    const auto v = page_value(measure);
    if (v.is_string()) m = nlohmann::json::parse(v.get<std::string>(), nullptr, false);
    ASSERT_TRUE(m.is_object()) << "the page did not answer";
    const auto& again = m["rows"][1];
    const int x = wx + static_cast<int>(again["againX"].get<double>());
    const int y = wy + static_cast<int>(again["againY"].get<double>());
    click_at(x, y);
    // A replay waits for the one before it to end (about two seconds).
    EXPECT_TRUE(test::pump_until([&] { return calls().spoken().size() >= n; }, 10000ms))
        << "click " << n << " on ▶ at (" << x << ", " << y << ") played nothing; the list's right edge is at "
        << wx + m["right"].get<double>();
  }
  EXPECT_EQ(calls().spoken(), (std::vector<std::string>{text, text}));
}

}  // namespace
}  // namespace cv
