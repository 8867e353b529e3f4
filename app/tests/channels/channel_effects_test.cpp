// What three channels pass on, seen where it arrives: the overlay's question
// in the model provider's request (a loopback provider), the page's voice and
// rate in the rendered sound (the real speech worker), and the direct
// provider's model in the diagnostics.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "channels/dispatcher.h"
#include "engine/engine_fixture.h"
#include "net/backend.h"
#include "net/http_client.h"
#include "net/llm.h"
#include "packs/pack_store.h"
#include "speech/tts.h"
#include "support/fake_provider.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

Result<Json> call(test::World& w, const std::string& channel, Json args = Json::array()) {
  return dispatch_invoke(nullptr, w.shared, channel, std::move(args));
}

Json direct_llm(const std::string& base, const std::string& key) {
  Json llm = {{"mode", "direct"},  {"provider", "openai"},      {"baseURL", base + "/v1"},
              {"model", "text-m"}, {"visionModel", "vision-m"}};
  if (!key.empty()) llm["apiKey"] = key;
  return Json{{"llm", llm}};
}

// Every text the request carries to the model, whatever form its messages take.
std::string request_text(const Json& body) {
  std::string out;
  for (const Json& m : body.value("messages", Json::array())) {
    const Json& c = m.value("content", Json());
    if (c.is_string()) out += c.get<std::string>() + "\n";
    if (c.is_array()) out += join_text_parts(c) + "\n";
  }
  return out;
}

TEST(AskChannel, TheQuestionReachesTheModelsRequest) {
  test::FakeProvider provider;  // before the clients, which it outlives
  provider.content("先升级酒馆。");
  test::World w;
  auto http = std::make_shared<HttpClient>();
  w.shared->backend = std::make_shared<Backend>("0.2.0", w.shared->settings, http, make_log_line(w.shared->log));
  w.shared->llm = std::make_shared<ChatClient>(w.shared->settings, w.shared->backend, http);
  ASSERT_TRUE(call(w, "settings:set", Json::array({direct_llm(provider.base(), "sk-test")})));
  test::RunningEngine engine(w, false);

  struct Case {
    Json args;
    std::string question;
  };
  const Case cases[] = {
      {Json::array({"该升本吗？"}), "该升本吗？"},
      {Json::array({""}), "我现在该怎么做？"},  // the default question
      {Json::array({42}), "我现在该怎么做？"},
  };
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ASSERT_TRUE(call(w, "ask", c.args));
    ++asked;
    // One question at a time: the next waits for this answer to be spoken.
    ASSERT_TRUE(w.events->wait_count("cv:speak", asked, 20s))
        << "no answer; log: " << ::testing::PrintToString(w.shared->log->lines());
    ASSERT_EQ(provider.bodies().size(), asked);
    const std::string text = request_text(provider.last_body());
    EXPECT_NE(text.find(c.question), std::string::npos) << text;
    EXPECT_EQ(Json::parse(w.events->payloads("cv:speak").back())["q"], c.question);
  }
}

TEST(DiagChannel, ADirectProviderIsShownByItsModel) {
  test::World w;
  test::RunningEngine engine(w, false);
  struct Case {
    std::string key;
    bool ready;
  };
  for (const Case& c : {Case{"", false}, Case{"sk-test", true}}) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(call(w, "settings:set", Json::array({direct_llm("http://127.0.0.1:9", c.key)})));
    auto diag = call(w, "diag:get");
    ASSERT_TRUE(diag) << diag.error();
    EXPECT_EQ(diag->at("llmModel"), "text-m") << "not the vision model, not the server";
    EXPECT_EQ(diag->at("llmReady"), c.ready);
  }
}

TEST(DiagChannel, APasswordInTheServerAddressIsNeverShown) {
  test::World w;
  w.shared->backend = std::make_shared<Backend>("0.2.0", w.shared->settings, std::make_shared<HttpClient>(),
                                                make_log_line(w.shared->log));
  w.shared->packs = make_pack_store(w.dir.path() / "packs", w.shared->settings, w.shared->backend, {});
  test::RunningEngine engine(w, false);
  ASSERT_TRUE(call(w, "settings:set", Json::array({{{"server", {{"url", "https://bob:hunter2@own.example/"}}}}})));

  auto diag = call(w, "diag:get");
  ASSERT_TRUE(diag) << diag.error();
  EXPECT_EQ(diag->at("server").at("url"), "https://bob@own.example");
  EXPECT_EQ(diag->at("llmModel"), "服务器（https://bob@own.example）");
  auto status = call(w, "server:status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->at("backend").at("url"), "https://bob@own.example");
  EXPECT_EQ(diag->dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(status->dump().find("hunter2"), std::string::npos);
}

// The own server answers the model only for an enrolled device (or a login
// that enrols one), and only while it answers at all.
TEST(DiagChannel, TheOwnServerIsShownReadyOnlyWithAnAccountAndAnAnswer) {
  test::World w;
  w.shared->backend = std::make_shared<Backend>("0.2.0", w.shared->settings, std::make_shared<HttpClient>(),
                                                make_log_line(w.shared->log));
  test::RunningEngine engine(w, false);
  ASSERT_TRUE(call(w, "settings:set", Json::array({{{"server", {{"url", "http://127.0.0.1:9"}}}, {"llm", {{"mode", "server"}}}}})));
  auto seen = [&] {
    auto diag = call(w, "diag:get");
    EXPECT_TRUE(diag) << diag.error();
    return diag ? std::tuple{diag->at("llmReady"), diag->at("llmModel"), diag->at("llmIssue")} : std::tuple{Json(), Json(), Json()};
  };
  const Json model = "服务器（http://127.0.0.1:9）";

  // Nobody logged in, the server never asked: a login is what is missing.
  EXPECT_EQ(seen(), std::tuple(Json(false), model, Json("需要先登录")));
  // Nobody logged in and the server down: still the login first.
  set_server_status(*w.shared->backend, false, "连不上服务器（Connection refused）");
  EXPECT_EQ(seen(), std::tuple(Json(false), model, Json("需要先登录")));

  // An enrolled device, the server down: why it is down.
  {
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    ASSERT_TRUE(w.shared->settings->store.set_device("dev-1", "device-token").ok());
  }
  EXPECT_EQ(seen(), std::tuple(Json(false), model, Json("连不上服务器（Connection refused）")));
  set_server_status(*w.shared->backend, false, std::nullopt);
  EXPECT_EQ(seen(), std::tuple(Json(false), model, Json("连不上服务器")));
  // It answers again: ready, and nothing to add.
  set_server_status(*w.shared->backend, true, std::nullopt);
  EXPECT_EQ(seen(), std::tuple(Json(true), model, Json(nullptr)));
}

class TtsSynthChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tts = make_tts_state(w.dir.path() / "tts", w.dir.path() / "models", {});
    std::filesystem::create_directories(w.dir.path() / "tts");
    ASSERT_TRUE(start_speech_worker(tts));
    w.shared->tts = tts;
    auto voices = call(w, "tts:voices");
    ASSERT_TRUE(voices && voices->is_array());
    for (const Json& v : *voices)
      if (v.value("engine", "") == "system" && v.value("ready", false)) system.push_back(v.value("id", ""));
    if (system.size() < 2) GTEST_SKIP() << "fewer than two system voices here: " << voices->dump();
  }
  void store(const Json& patch) { ASSERT_TRUE(call(w, "settings:set", Json::array({patch}))); }
  std::string synth(Json args) {
    auto r = call(w, "tts:synth", std::move(args));
    EXPECT_TRUE(r) << r.error();
    return r && r->is_string() ? r->get<std::string>() : std::string();
  }

  test::World w;
  std::vector<std::string> system;
};

TEST_F(TtsSynthChannel, RendersWithTheVoiceAndRateItWasGiven) {
  const std::string text = "先升级酒馆，再找一张嘲讽。";
  store({{"voice", system[0]}, {"rate", 1.0}});
  const std::string stored = synth({text});
  ASSERT_FALSE(stored.empty());

  const std::string other_voice = synth({text, {{"voice", system[1]}}});
  EXPECT_NE(other_voice, stored) << "the page's voice was not used";
  const std::string faster = synth({text, {{"rate", 2}}});
  EXPECT_LT(faster.size(), stored.size()) << "the page's rate was not used";
  EXPECT_EQ(synth({text, {{"rate", "2"}}}), stored) << "a rate that is no number falls back to the stored one";

  // The same sound as when the settings hold that voice or that rate.
  store({{"voice", system[1]}});
  EXPECT_EQ(synth({text}), other_voice);
  store({{"voice", system[0]}, {"rate", 2.0}});
  EXPECT_EQ(synth({text}), faster);
}

}  // namespace
}  // namespace cv
