// The settings page in the real web view, served from the compiled pages
// under the program's policy: its start-up requests, an event reaching it,
// and a settings:get answer that lands in its controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_fixture.h"

namespace cv {
namespace {

// Runs after the page's own scripts and reports what they drew from the
// settings:get answer.
constexpr const char* kProbe = R"(
var tries = 0;
var timer = setInterval(function () {
  var prov = document.getElementById('llmProvider');
  if (prov.options.length === 0 && ++tries < 200) return;
  clearInterval(timer);
  cv.send('probe', {
    provider: prov.value,
    baseURL: document.getElementById('llmBaseURL').value,
    server: document.getElementById('srvUrl').value,
    mute: document.getElementById('hmMute').textContent,
    hint: document.getElementById('hmVerbosityHint').textContent,
    charset: document.characterSet,
    title: document.title,
    background: getComputedStyle(document.body).backgroundColor,
    bridge: typeof window.cv
  });
}, 50);
)";

// The back end's answer to settings:get, as the probe later finds it in the controls. qwen is the
// second provider here, so a page that ignored llm.provider and kept the first of these would
// report deepseek.
Json settings_view() {
  return Json::parse(R"({
    "verbosity": "quiet", "voice": "sys:huihui", "rate": 1.2, "volume": 0.5, "muted": true,
    "llm": {"provider": "qwen", "baseURL": "https://dashscope.example/v1", "model": "qwen-plus",
            "visionModel": "", "mode": "direct", "hasKey": false, "keyVolatile": false},
    "server": {"url": "https://corvenna.example", "registrationCode": "", "loggedIn": false},
    "features": {"review": false},
    "providers": {
      "deepseek": {"name": "DeepSeek", "baseURL": "https://api.deepseek.com/v1", "model": "deepseek-chat",
                   "visionModel": "", "models": [], "visionModels": []},
      "qwen": {"name": "通义千问", "baseURL": "https://dashscope.example/v1", "model": "qwen-plus",
               "visionModel": "", "models": [{"id": "qwen-plus", "label": "Qwen Plus"}], "visionModels": []}
    }
  })");
}

// What the page asked for and sent, filled by the handler and read by the test body while it
// pumps. mu guards both vectors; the methods take it themselves and hand out copies, so their
// results can be used without the lock.
struct Calls {
  std::mutex mu;
  std::vector<Json> invokes;
  std::vector<std::pair<std::string, Json>> sends;

  // Channels in order of arrival, which the start-up check depends on. A request without a channel
  // counts as an empty string instead of throwing.
  std::vector<std::string> channels() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& i : invokes) out.push_back(i.value("channel", ""));
    return out;
  }
  // Locks through channels(), so it must not be called with mu held: the mutex is not recursive.
  size_t count(const std::string& channel) {
    const auto all = channels();
    return static_cast<size_t>(std::count(all.begin(), all.end(), channel));
  }
  // The first payload sent on the channel, whichever window sent it, or nullopt while there is
  // none; that makes it usable as a condition to pump on.
  std::optional<Json> sent(const std::string& channel) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [w, p] : sends) {
      if (p.value("channel", "") == channel) return p;
    }
    return std::nullopt;
  }
};

TEST(SettingsPage, RunsFromTheCompiledPagesAndRoundTripsSettingsGet) {
  // Static, so the address given to test_app stays valid after this test returns.
  static test::TestAssets assets;
  const auto page = AssetStore().read("/settings.html");
  ASSERT_TRUE(page.ok()) << "the settings page is compiled in";
  std::string probe_page = *page;
  const std::string tail = "<script src=\"settings.js\"></script>";
  const auto at = probe_page.find(tail);
  // Without this stop a missing tag would go unnoticed: npos plus the tag's 35 characters wraps
  // round to 34, and the probe would be inserted near the top of the page.
  ASSERT_NE(at, std::string::npos);
  // Directly behind settings.js: plain scripts run in document order, so the probe starts when the
  // page's own script has run.
  probe_page.insert(at + tail.size(), "\n<script src=\"settings-probe.js\"></script>");
  assets.add("/settings-probe.html", probe_page);
  assets.add("/settings-probe.js", kProbe);
  std::string why;
  App* app = test::test_app(&assets, &why);
  if (app == nullptr) GTEST_SKIP() << "no display: " << why;

  // The handler stays set on the app after the test body ends, so what it writes to must live as
  // long.
  static Calls calls;
  app->set_invoke_handler([](PageCall& call) {
    if (call.command == "cv_send") {
      std::lock_guard<std::mutex> lock(calls.mu);
      calls.sends.emplace_back(call.window, *call.payload);
      call.reply(Json(nullptr));
      return;
    }
    // A copy, because the thread below may still read the request after the handler has returned
    // and call is gone.
    const Json p = *call.payload;
    {
      std::lock_guard<std::mutex> lock(calls.mu);
      // Recorded before the answering thread starts, so the order in invokes is the order of the
      // requests, not that in which threads happen to finish.
      calls.invokes.push_back(p);
    }
    auto reply = call.reply;
    // Answers come from another thread, after the handler may already have returned; the reply is
    // copied into the thread for that.
    std::thread([reply, p] {
      const std::string ch = p.value("channel", "");
      if (ch == "settings:get") return reply(settings_view());
      if (ch == "hs:logs" || ch == "tts:voices" || ch == "log:get") return reply(Json::array());
      reply(Json(nullptr));
    }).detach();
  });

  WindowSpec spec;
  spec.label = "settings";
  spec.page = "settings.html#diag";
  spec.width = 900;
  spec.height = 760;
  spec.decorations = false;
  ASSERT_TRUE(app->create_window(spec).ok());
  // hs:logs is the last of the start-up requests listed below. Once it is counted, the ones before
  // it have been recorded too, and the copy taken next is long enough for the comparison.
  ASSERT_TRUE(test::pump_until([&] { return calls.count("hs:logs") == 1; })) << "the page did not start";
  const std::vector<std::string> start = {"game:current", "tts:voices", "log:get", "status:get",
                                          "settings:get", "hs:status", "server:status", "hs:logs"};
  auto seen = calls.channels();
  // The fragment opened the diagnostics, which ask at once.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "diag:get");
  seen.erase(seen.begin());
  // Only the first eight are compared; requests that follow the start-up do not matter.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 8), start);
  {
    std::lock_guard<std::mutex> lock(calls.mu);
    // Index 5 counts the diag:get at 0, which was erased only from the copy: settings:get is at 4
    // in start, one further in invokes.
    EXPECT_EQ(calls.invokes[5], (Json{{"channel", "settings:get"}, {"args", Json::array()}}));
  }

  // An event from the back end reaches the page once it listens.
  ASSERT_TRUE(test::pump_until([&] { return app->listening_in("settings", "cv:goto"); }));
  app->emit_to("settings", "cv:goto", Json("about"));
  // The first diag:get came from the fragment, so a second one shows that the page acted on the
  // event.
  ASSERT_TRUE(test::pump_until([&] { return calls.count("diag:get") == 2; }));
  ASSERT_TRUE(app->close("settings").ok());

  // The same page with a probe behind it: the answer shows in its controls,
  // its style sheet applies and Chinese arrives as UTF-8.
  spec.page = "settings-probe.html";
  ASSERT_TRUE(app->create_window(spec).ok());
  ASSERT_TRUE(test::pump_until([&] { return calls.sent("probe").has_value(); })) << "no report from the page";
  // The page's arguments arrive as an array under args; the probe sent one object.
  const Json report = (*calls.sent("probe"))["args"][0];
  EXPECT_EQ(report["provider"], "qwen");
  EXPECT_EQ(report["baseURL"], "https://dashscope.example/v1");
  EXPECT_EQ(report["server"], "https://corvenna.example");
  // The button names what a click would do, so muted settings show the text for unmuting.
  EXPECT_EQ(report["mute"], "取消静音");
  EXPECT_EQ(report["hint"], "只播报紧急提示、关键建议和你主动提问的回答。");
  EXPECT_EQ(report["charset"], "UTF-8");
  EXPECT_EQ(report["title"], "Corvenna");
  // A body without the style sheet's colour would compute to a transparent background.
  EXPECT_EQ(report["background"], "rgb(16, 21, 30)");
  EXPECT_EQ(report["bridge"], "object");
  EXPECT_TRUE(app->close("settings").ok());
}

}  // namespace
}  // namespace cv
