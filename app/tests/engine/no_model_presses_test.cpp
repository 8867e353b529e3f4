// Alt+Q pressed again and again with no model configured: the real engine
// answers once while that answer shows, raises the settings window once, and
// a turn's advice that came meanwhile is not pushed out by repeats.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_fixture.h"
#include "shell/settings_patch.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

// Returns once the engine has handled (and drained) every message sent
// before this one.
bool engine_caught_up(test::World& w) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  w.shared->engine_tx.send(engine_msg::Run{[done](Engine&) { done->set_value(); }});
  if (f.wait_for(10s) != std::future_status::ready) return false;
  // The job's own turn drains after it: one more turn for that.
  auto again = std::make_shared<std::promise<void>>();
  auto g = again->get_future();
  w.shared->engine_tx.send(engine_msg::Run{[again](Engine&) { again->set_value(); }});
  return g.wait_for(10s) == std::future_status::ready;
}

TEST(NoModelPresses, TwentyPressesGiveOneAnswerOneWindowAndKeepTheAdvice) {
  test::World w(R"({"llm": {"mode": "direct"}})");  // direct, and no key: no model
  test::RunningEngine engine(w, false);
  auto send = [&w](EngineMsg m) { return w.shared->engine_tx.send(std::move(m)); };

  request_ask(send, "");
  // A turn's advice arrives right after the first answer.
  send(engine_msg::Run{[](Engine& e) {
    Tip advice;
    advice.text = "这回合升本。";
    advice.p = TipPriority::P1;
    e.companion.apply_actions({action::Tip{advice}}, e.companion.adapter_generation(), now_ms());
  }});
  for (int i = 1; i < 20; ++i) request_ask(send, "");
  ASSERT_TRUE(engine_caught_up(w));

  std::vector<std::string> said;
  for (const std::string& p : w.events->payloads("cv:speak")) {
    const auto j = nlohmann::json::parse(p);
    said.push_back(j.value("p", "") + " " + j.value("text", ""));
  }
  // The overlay drops queued advice for every answer that comes after it.
  const std::vector<std::string> want = {
      "ANSWER 还没配置大模型。打开设置连上服务器或者填好 API Key，就能截图问我了。",
      "P1 这回合升本。",
  };
  EXPECT_EQ(said, want);
  EXPECT_EQ(w.events->settings_opened(), std::vector<std::optional<std::string>>{std::string("llm")})
      << "the settings window is raised over the game once";
  engine.stop();
}

}  // namespace
}  // namespace cv
