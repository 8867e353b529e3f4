// The page bridge in a real web view: cv.invoke and cv.send through the
// script message handlers, cv: events to listening pages only, the policy
// the pages run under, and the window rule of the shell's own operations.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/app_fixture.h"

namespace cv {
namespace {

constexpr const char* kPage = R"(<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Corvenna</title></head>
<body><p id="t">浮窗中文·测试</p>
<script>window.webkit.messageHandlers.cv_send.postMessage({channel: 'inline-ran', args: []});</script>
<script src="cv.js"></script>
<script src="bridge.js"></script>
</body></html>)";

constexpr const char* kScript = R"(
cv.send('text', document.getElementById('t').textContent, document.characterSet);
cv.invoke('echo', 1, 'two', {k: [true, null]}).then(function (v) { cv.send('echoed', v); },
  function (e) { cv.send('echo-failed', e.message); });
cv.invoke('fail').then(function (v) { cv.send('unexpected', v); },
  function (e) { cv.send('rejected', e.message, e instanceof Error); });
cv.invoke('empty').then(function (v) { cv.send('empty-args', v); });
cv.invoke('port').then(function (port) {
  return fetch('http://127.0.0.1:' + port + '/x').then(function () { cv.send('fetch', 'ok'); },
    function () { cv.send('fetch', 'blocked'); });
});
var off = cv.on('early', function (p) { cv.send('early-got', p); });
off();
cv.on('ping', function (p) { cv.send('pong', p); });
// Whether the window draws the page's orb; a report it cannot place first.
var win = window.__CV_SHELL__.window.getCurrent();
win.drawOrb({x: NaN, y: 1e300, width: -4, height: 36, state: 'alert'}).then(function () {
  return win.drawOrb({x: 23, y: 21, width: 36, height: 36, state: 'watching', under: 'rgba(12, 16, 25, 0.9)'});
}).then(function (v) { cv.send('orb', v); }, function (e) { cv.send('orb-refused', String(e)); });
)";

struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> sends;  // window label + {channel, args}
  std::vector<Json> invokes;
  int port = 0;

  bool has(const std::string& channel, const std::string& label = "overlay") {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [w, p] : sends) {
      if (w == label && p["channel"] == channel) return true;
    }
    return false;
  }
  Json args(const std::string& channel, const std::string& label = "overlay") {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [w, p] : sends) {
      if (w == label && p["channel"] == channel) return p["args"];
    }
    return nullptr;
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static test::TestAssets assets;
    static bool added = false;
    if (!added) {
      assets.add("/bridge.html", kPage);
      assets.add("/bridge.js", kScript);
      added = true;
    }
    app_ = test::test_app(&assets, &why_);
    if (app_ == nullptr) return;
    app_->set_invoke_handler([](PageCall& call) {
      Recorder& r = recorder();
      if (call.command == "cv_send") {
        std::lock_guard<std::mutex> lock(r.mu);
        r.sends.emplace_back(call.window, *call.payload);
        call.reply(Json(nullptr));
        return;
      }
      const Json p = *call.payload;
      {
        std::lock_guard<std::mutex> lock(r.mu);
        r.invokes.push_back(p);
      }
      const std::string ch = p.value("channel", "");
      auto reply = call.reply;
      // Answer from another thread, as the dispatcher does.
      std::thread([reply, ch, p, port = r.port] {
        if (ch == "echo") {
          reply(Json{{"args", p["args"]}, {"中文", "是"}});
        } else if (ch == "fail") {
          reply(Result<Json>::err("引擎没响应"));
        } else if (ch == "empty") {
          reply(p["args"]);
        } else if (ch == "port") {
          reply(Json(port));
        } else {
          reply(Result<Json>::err("不允许的通道 " + ch));
        }
      }).detach();
    });
  }

  void SetUp() override {
    if (app_ == nullptr) GTEST_SKIP() << "no display: " << why_;
  }

  static Recorder& recorder() {
    static Recorder r;
    return r;
  }

  static App* app_;
  static std::string why_;
};

App* BridgeTest::app_ = nullptr;
std::string BridgeTest::why_;

TEST_F(BridgeTest, CommandsEventsAndPolicyInARealWebView) {
  httplib::Server server;
  std::atomic<int> hits{0};
  server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("x", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  recorder().port = port;

  WindowSpec spec;
  spec.label = "overlay";
  spec.page = "bridge.html";
  spec.width = 300;
  spec.height = 200;
  ASSERT_TRUE(app_->create_window(spec).ok());
  EXPECT_FALSE(app_->create_window(spec).ok()) << "one window per label";

  Recorder& r = recorder();
  ASSERT_TRUE(test::pump_until([&] { return r.has("echoed") && r.has("rejected") && r.has("fetch") && r.has("text"); }))
      << "the page did not report back";

  // Chinese text decoded as UTF-8.
  EXPECT_EQ(r.args("text"), (Json{"浮窗中文·测试", "UTF-8"}));
  // Positional arguments travel as one array, replies as JSON values.
  EXPECT_EQ(r.args("echoed"), (Json{{{"args", Json{1, "two", {{"k", {true, nullptr}}}}}, {"中文", "是"}}}));
  // A back-end error string becomes an Error whose message is that text.
  EXPECT_EQ(r.args("rejected"), (Json{"引擎没响应", true}));
  ASSERT_TRUE(test::pump_until([&] { return r.has("empty-args"); }));
  EXPECT_EQ(r.args("empty-args"), (Json{Json::array()}));
  // This window leaves the page's orb to the page.
  ASSERT_TRUE(test::pump_until([&] { return r.has("orb"); }));
  EXPECT_EQ(r.args("orb"), (Json{false}));
  {
    std::lock_guard<std::mutex> lock(r.mu);
    ASSERT_FALSE(r.invokes.empty());
    EXPECT_EQ(r.invokes.front(), (Json{{"channel", "echo"}, {"args", Json{1, "two", {{"k", {true, nullptr}}}}}}));
  }
  // No inline script, no network access from the page.
  EXPECT_EQ(r.args("fetch"), (Json{"blocked"}));
  EXPECT_EQ(hits.load(), 0);
  EXPECT_FALSE(r.has("inline-ran"));

  // Events reach a page only once it listens; the early unsubscribe holds.
  ASSERT_TRUE(test::pump_until([&] { return app_->listening("cv:ping"); }));
  EXPECT_TRUE(app_->listening_in("overlay", "cv:ping"));
  app_->emit("cv:early", Json("x"));
  app_->emit("cv:ping", Json{{"n", 1}, {"s", "中文\u2028</script>"}});
  ASSERT_TRUE(test::pump_until([&] { return r.has("pong"); }));
  EXPECT_EQ(r.args("pong"), (Json{{{"n", 1}, {"s", "中文\u2028</script>"}}}));
  // A payload that is not JSON is dropped in the page, never run.
  app_->emit_text("cv:ping", "cv.send('injected')");
  test::pump_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(r.has("injected"));
  EXPECT_FALSE(r.has("early-got"));
  EXPECT_FALSE(app_->listening("cv:early"));

  // A window outside the shell's rule still calls the two commands but
  // cannot listen to events.
  spec.label = "third";
  ASSERT_TRUE(app_->create_window(spec).ok());
  ASSERT_TRUE(test::pump_until([&] { return r.has("echoed", "third"); }));
  test::pump_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(app_->listening_in("third", "cv:ping"));

  // Closing a window forgets its listeners.
  EXPECT_TRUE(app_->close("overlay").ok());
  EXPECT_FALSE(app_->has_window("overlay"));
  EXPECT_FALSE(app_->listening("cv:ping"));
  EXPECT_TRUE(app_->close("third").ok());

  server.stop();
  serving.join();
}

TEST_F(BridgeTest, AWindowThatDrawsThePagesOrbSaysSo) {
  WindowSpec spec;
  spec.label = "overlay";
  spec.page = "bridge.html";
  spec.width = 300;
  spec.height = 200;
  spec.native_orb = true;
  Recorder& r = recorder();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.sends.clear();
  }
  ASSERT_TRUE(app_->create_window(spec).ok());
  ASSERT_TRUE(test::pump_until([&] { return r.has("orb") || r.has("orb-refused"); }));
  EXPECT_EQ(r.args("orb"), (Json{true})) << r.args("orb-refused");
  // Drawn for a while, turning, then closed with its timer running.
  test::pump_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(app_->close("overlay").ok());
  test::pump_for(std::chrono::milliseconds(300));
}

TEST_F(BridgeTest, UnknownPagesAreNotServedAndCallsFromOtherThreadsReachTheMainThread) {
  WindowSpec spec;
  spec.label = "settings";
  spec.page = "no-such-page.html";
  spec.visible = false;
  ASSERT_TRUE(app_->create_window(spec).ok());
  // Waiting queries from a worker are answered by the main loop.
  std::atomic<int> answered{0};
  std::thread worker([&] {
    if (app_->is_visible("settings") == std::optional<bool>(false)) ++answered;
    if (!app_->is_visible("nothing").has_value()) ++answered;
    if (app_->show_no_activate("settings").ok()) ++answered;
  });
  ASSERT_TRUE(test::pump_until([&] { return answered.load() == 3; }));
  worker.join();
  EXPECT_EQ(app_->is_visible("settings"), std::optional<bool>(true));
  EXPECT_TRUE(app_->close("settings").ok());
  EXPECT_FALSE(app_->hide("settings").ok());
}

}  // namespace
}  // namespace cv
