// The user's question never waits behind other network calls: with eight
// calls stuck on a provider or server that never answers, the question box's
// question goes through the real engine to a second provider at once. Its
// time-out counts from the ask, not from the send.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/command_entry.h"
#include "channels/dispatcher.h"
#include "engine/engine_fixture.h"
#include "engine/runtime.h"
#include "engine/tasks.h"
#include "net/backend.h"
#include "net/http_client.h"
#include "net/llm.h"
#include "shell/settings_patch.h"
#include "support/fake_provider.h"
#include "support/routed_call.h"
#include "support/silent_server.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

using Call = test::RoutedCall;
using test::route;

// Polls pred (20 ms apart) until it holds or the limit passes.
template <class Pred>
bool until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Json direct_llm(const std::string& base) {
  return {{"llm",
           {{"mode", "direct"}, {"provider", "openai"}, {"baseURL", base + "/v1"}, {"model", "text-m"},
            {"apiKey", "sk-test"}}}};
}

// The real network road: HTTP client, own-server client, model client, and
// the program's own pool sizes.
void install_real_network(test::World& w) {
  auto http = std::make_shared<HttpClient>();
  w.shared->http = http;
  w.shared->backend = std::make_shared<Backend>("0.2.0", w.shared->settings, http, make_log_line(w.shared->log));
  w.shared->llm = std::make_shared<ChatClient>(w.shared->settings, w.shared->backend, http);
  w.shared->runtime = std::make_shared<Runtime>();
}

// Whether the engine's flags say a model is ready, asked on its thread.
bool engine_llm_ready(test::World& w) {
  auto ready = std::make_shared<std::promise<bool>>();
  auto answer = ready->get_future();
  w.shared->engine_tx.send(engine_msg::Run{[ready](Engine& e) { ready->set_value(e.companion.flags.llm_ready); }});
  return answer.wait_for(5s) == std::future_status::ready && answer.get();
}

// What holds the network pool while the user asks.
enum class Stuck { ModelTests, LoginClicks, EngineAsks };

struct StuckCase {
  const char* name;
  Stuck kind;
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class QuestionLane : public ::testing::TestWithParam<StuckCase> {};

TEST_P(QuestionLane, TheQuestionReachesItsProviderAtOnceWhileEightCallsWait) {
  const Stuck kind = GetParam().kind;
  test::SilentServer silent;
  test::FakeProvider answering;
  answering.content("先买两张随从。");
  test::World w;
  install_real_network(w);

  // The stuck calls go to the silent side: the model (tests, the engine's
  // own asks) or the own server (logins).
  const Json stuck_settings =
      kind == Stuck::LoginClicks ? Json{{"server", {{"url", silent.base()}}}} : direct_llm(silent.base());
  ASSERT_TRUE(dispatch_invoke(nullptr, w.shared, "settings:set", Json::array({stuck_settings})).ok());
  constexpr int kStuck = 8;
  std::vector<Call> calls;
  for (int i = 0; i < kStuck; ++i) {
    if (kind == Stuck::ModelTests) {
      calls.push_back(route(w.shared, "llm:test", Json::array({{{"vision", false}}})));
    } else if (kind == Stuck::LoginClicks) {
      calls.push_back(route(w.shared, "auth:login", Json::array({"小明", "secret"})));
    } else {
      LlmAsk ask;
      ask.purpose = "generic-scene";
      ask.prompt.user = "一句话点评";
      ask.request_id = 1000 + static_cast<uint64_t>(i);
      llm_task(std::move(ask), w.shared);
    }
  }
  ASSERT_TRUE(until([&] { return silent.waiting() >= kStuck; }, 10s))
      << "only " << silent.waiting() << " of the stuck calls reached the silent side";

  // The question's model is the answering provider from now on.
  ASSERT_TRUE(dispatch_invoke(nullptr, w.shared, "settings:set", Json::array({direct_llm(answering.base())})).ok());
  test::RunningEngine engine(w, false);
  ASSERT_TRUE(until([&] { return engine_llm_ready(w); }, 10s));

  const auto asked = std::chrono::steady_clock::now();
  Call ask = route(w.shared, "ask", Json::array({"这回合买什么？"}));
  ASSERT_EQ(ask.answer.wait_for(5s), std::future_status::ready);
  // The stuck calls hold the pool for 15 s (a login) or 25 s (a model test)
  // at least; a question waiting behind them arrives only then.
  const bool reached = until([&] { return !answering.paths().empty(); }, 10s);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_TRUE(reached) << GetParam().name << ": the question waited " << waited.count() << " ms behind them";
  if (reached) {
    EXPECT_EQ(answering.paths(), std::vector<std::string>{"/v1/chat/completions"});
    EXPECT_TRUE(w.events->wait_for(
        [](const std::vector<RecordingEmitter::Event>& ev) {
          for (const auto& e : ev)
            if (e.name == "cv:speak" && e.json.find("先买两张随从。") != std::string::npos) return true;
          return false;
        },
        10s))
        << "no spoken answer";
  }

  // The stuck calls still each end in their own answer.
  silent.close();
  for (Call& c : calls) EXPECT_EQ(c.answer.wait_for(30s), std::future_status::ready);
  engine.stop();
}

INSTANTIATE_TEST_SUITE_P(Stuck, QuestionLane,
                         ::testing::Values(StuckCase{"model tests", Stuck::ModelTests},
                                           StuckCase{"login clicks", Stuck::LoginClicks},
                                           StuckCase{"engine asks", Stuck::EngineAsks}),
                         [](const auto& info) {
                           switch (info.param.kind) {
                             case Stuck::ModelTests: return std::string("ModelTests");
                             case Stuck::LoginClicks: return std::string("LoginClicks");
                             case Stuck::EngineAsks: return std::string("EngineAsks");
                           }
                           return std::string("Other");
                         });

// The question's time-out counts from the ask: once it is spent (a slow
// picture, a long wait in the engine), nothing is sent and the answer names
// the whole time-out.
TEST(QuestionTimeOut, CountsFromTheAskNotFromTheSend) {
  test::FakeProvider answering;
  answering.content("好的。");
  test::World w;
  install_real_network(w);
  ASSERT_TRUE(dispatch_invoke(nullptr, w.shared, "settings:set", Json::array({direct_llm(answering.base())})).ok());
  RuntimeFlags flags;
  flags.llm_ready = true;
  test::ManualEngine e(w, flags);

  // The engine comes to the question 31 s after the press.
  const auto drained = MonoClock::now();
  e->question_asked = drained - 31s;
  e->companion.ask("这回合买什么？", now_ms());
  flush_outputs(*e.e, drained);
  ASSERT_EQ(e->llm_waits.size(), 1u);
  EXPECT_LE(e->llm_waits.begin()->second, drained - 31s + std::chrono::milliseconds(Companion::kAskTimeoutMs) +
                                               std::chrono::milliseconds(Engine::kLlmGraceMs))
      << "the engine's own wait counts from the press too";

  std::optional<engine_msg::LlmDone> done;
  for (auto m = w.next(10s); m && !done; m = done ? std::nullopt : w.next(10s))
    if (auto* d = std::get_if<engine_msg::LlmDone>(&*m)) done = *d;
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->result.ok()) << "answered: " << done->result->speech;
  EXPECT_EQ(done->result.error(), "大模型超时（30 秒）");
  EXPECT_TRUE(answering.paths().empty()) << "sent after its time was up";
}

// Sent late with part of its time left, the question waits only what is
// left: direct to the provider and through the own server (its limit 5 s
// longer), both holding their answer. Judged from the press.
TEST(QuestionTimeOut, ASendLateWaitsOnlyWhatIsLeft) {
  const struct {
    const char* what;
    bool own_server;
    uint64_t limit_ms;
    const char* error;
  } cases[] = {
      {"direct", false, Companion::kAskTimeoutMs, "大模型超时（30 秒）"},
      {"own server", true, Companion::kAskTimeoutMs + 5000, "服务器 35 秒没响应"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeProvider provider;
    test::FakeOwnServer own;
    provider.hold();
    own.hold("/llm/chat");
    own.route("POST", "/llm/chat", test::Cred::Device,
              [](const test::FakeCall&) { return test::FakeReply::json({{"text", "好的。"}}); });
    test::World w;
    install_real_network(w);
    if (c.own_server) {
      std::lock_guard lock(w.shared->settings->mu);
      w.shared->settings->store.data.llm.mode = LlmMode::Server;
      w.shared->settings->store.data.server.url = own.base();
      ASSERT_TRUE(w.shared->settings->store.set_user("u", "alice", "user-token").ok());
    } else {
      ASSERT_TRUE(dispatch_invoke(nullptr, w.shared, "settings:set", Json::array({direct_llm(provider.base())})).ok());
    }
    RuntimeFlags flags;
    flags.llm_ready = true;
    test::ManualEngine e(w, flags);

    // The engine comes to the question 28 s after the press.
    const auto drained = MonoClock::now();
    const auto pressed = drained - 28s;
    e->question_asked = pressed;
    e->companion.ask("这回合买什么？", now_ms());
    flush_outputs(*e.e, drained);

    // A busy machine's margin beyond the limit; the whole limit again after
    // the send would end 28 s later.
    const auto bound = pressed + std::chrono::milliseconds(c.limit_ms) + 8s;
    std::optional<engine_msg::LlmDone> done;
    while (!done && MonoClock::now() < bound) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - MonoClock::now());
      if (auto m = w.next(std::max(left, 1ms)))
        if (auto* d = std::get_if<engine_msg::LlmDone>(&*m)) done = *d;
    }
    const auto after_press = std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - pressed);
    EXPECT_TRUE(c.own_server ? own.calls_to("POST", "/llm/chat").size() == 1 : provider.paths().size() == 1u)
        << "the question was never sent";
    provider.release();
    own.release();
    ASSERT_TRUE(done.has_value()) << "still waiting " << after_press.count() << " ms after the press, limit "
                                  << c.limit_ms << " ms";
    ASSERT_FALSE(done->result.ok()) << "answered: " << done->result->speech;
    EXPECT_EQ(done->result.error(), c.error);
  }
}

// The press's own time goes with the question: an engine that comes to it
// 20 s later still counts its wait from the press.
TEST(QuestionTimeOut, ThePressTimeTravelsWithTheQuestion) {
  test::World w;
  install_real_network(w);
  RuntimeFlags flags;
  flags.llm_ready = true;
  test::ManualEngine e(w, flags);
  std::vector<EngineMsg> sent;
  const auto before = MonoClock::now();
  request_ask([&](EngineMsg m) { sent.push_back(std::move(m)); return true; }, "这回合买什么？");
  const auto after = MonoClock::now();
  ASSERT_EQ(sent.size(), 1u);
  auto* run = std::get_if<engine_msg::Run>(&sent[0]);
  ASSERT_NE(run, nullptr);
  run->job(*e.e);
  flush_outputs(*e.e, after + 20s);
  ASSERT_EQ(e->llm_waits.size(), 1u);
  const auto limit = std::chrono::milliseconds(Companion::kAskTimeoutMs + Engine::kLlmGraceMs);
  const auto ends = e->llm_waits.begin()->second;
  auto ms = [](MonoClock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_GE(ms(ends - (before + limit)), 0);
  EXPECT_LE(ms(ends - (after + limit)), 0) << "the engine's wait counts from its turn, not from the press";
}

}  // namespace
}  // namespace cv
