// The speech and model-test channels: the model request they build, where
// failures go, and the speech service's texts passed through.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/dispatcher.h"
#include "engine/engine_fixture.h"
#include "adapters/prompts.h"
#include "speech/tts.h"

namespace cv {
namespace {

Result<Json> call(test::World& w, const std::string& channel, Json args = Json::array()) {
  return dispatch_invoke(nullptr, w.shared, channel, args);
}

TEST(LlmTestChannel, RequestAndAnswerForms) {
  test::World w;
  struct Case {
    Json args;
    bool picture;
  };
  const Case cases[] = {
      {Json::array(), false},
      {Json::array({Json{{"vision", "true"}}}), false},
      {Json::array({Json{{"vision", 1}}}), false},
      {Json::array({Json{{"vision", false}}}), false},
      {Json::array({Json{{"vision", true}}}), true},
  };
  for (const Case& c : cases) {
    w.llm->requests.clear();
    auto r = call(w, "llm:test", c.args);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string user = c.picture ? "用一句话说说这张截图里是什么。" : "用一句话跟玩家打个招呼，说你准备好了。";
    EXPECT_EQ(*r, (Json{{"model", "fake-model"}, {"ms", 12}, {"ok", true}, {"text", "回答：" + user}})) << c.args.dump();
    const auto seen = w.llm->seen();
    ASSERT_EQ(seen.size(), 1u);
    const LlmRequest& q = seen[0];
    EXPECT_EQ(q.purpose, "test");
    EXPECT_EQ(q.game, "unknown");
    EXPECT_EQ(q.system, hearthstone_system_prompt());
    EXPECT_EQ(q.user, user);
    EXPECT_DOUBLE_EQ(q.temperature, 0.4);
    EXPECT_EQ(q.timeout_ms, 25000u);
    EXPECT_EQ(q.max_tokens, 80u);
    EXPECT_EQ(q.image.has_value(), c.picture);
    if (c.picture) {
      EXPECT_EQ(q.image->data_url, "data:image/jpeg;base64,AAAA");
    }
  }
}

TEST(LlmTestChannel, FailuresComeBackInsideTheAnswer) {
  test::World w;
  w.capture->shot = Result<CapturedImage>::err("鼠标下面没有显示器");
  auto r = call(w, "llm:test", Json::array({Json{{"vision", true}}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"error", "鼠标下面没有显示器"}, {"ok", false}}));
  EXPECT_TRUE(w.llm->seen().empty()) << "no model call after a failed capture";

  w.llm->fail = "还没有配置语言模型";
  r = call(w, "llm:test");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"error", "还没有配置语言模型"}, {"ok", false}}));
}

TEST(TtsChannels, SpeechErrorsPassThroughAndVoicesAreListed) {
  test::World w;
  w.shared->tts = make_tts_state(w.dir.path() / "tts", w.dir.path() / "models", {});
  // Blank text is refused by the speech service itself, whatever the options.
  for (const Json& args : {Json::array(), Json::array({"  "}), Json::array({"", Json{{"voice", 3}, {"rate", "fast"}}})}) {
    auto r = call(w, "tts:synth", args);
    ASSERT_FALSE(r.ok()) << args.dump();
    EXPECT_EQ(r.error(), "没有要念的文字");
  }
  auto voices = call(w, "tts:voices");
  ASSERT_TRUE(voices.ok()) << voices.error();
  ASSERT_TRUE(voices->is_array());
  ASSERT_FALSE(voices->empty());
  EXPECT_EQ(voices->at(0).at("engine"), "neural");
  EXPECT_EQ(voices->at(0).at("ready"), false);
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

TEST(AskChannel, AnswersAtOnceAndHandsTheQuestionToTheEngine) {
  for (const Json& args : {Json::array({"该升本吗"}), Json::array({42}), Json::array()}) {
    test::World w;
    auto r = dispatch_invoke(nullptr, w.shared, "ask", args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    auto m = w.next(std::chrono::seconds(1));
    ASSERT_TRUE(m.has_value()) << args.dump();
    EXPECT_TRUE(std::holds_alternative<engine_msg::Run>(*m));
  }
}

}  // namespace
}  // namespace cv
