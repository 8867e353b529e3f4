// Short local calls from the pages (saving settings, the voice list, a
// logout with no login) answer at once while model tests, model asks or
// logins wait on servers that never answer: network work cannot take the
// threads they run on. Nor does one stuck network call hold up another.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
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
#include "support/fake_own_server.h"
#include "support/routed_call.h"
#include "support/silent_server.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

using SilentProvider = test::SilentServer;

using Call = test::RoutedCall;
using test::route;

// What holds the network threads: the settings page's model tests, the
// engine's own model asks, or the account page's logins.
enum class Blockers { ModelTests, EngineAsks, Logins };

// The real model client and own-server client on the program's own pool
// sizes, the model at `model_base`, the own server at `server_base`.
void use_network(test::World& w, const std::string& model_base, const std::string& server_base) {
  auto http = std::make_shared<HttpClient>();
  w.shared->backend = std::make_shared<Backend>("0.2.0", w.shared->settings, http, make_log_line(w.shared->log));
  w.shared->llm = std::make_shared<ChatClient>(w.shared->settings, w.shared->backend, http);
  w.shared->runtime = std::make_shared<Runtime>();
  const Json direct = {{"llm",
                        {{"mode", "direct"},
                         {"provider", "openai"},
                         {"baseURL", model_base + "/v1"},
                         {"model", "text-m"},
                         {"apiKey", "sk-test"}}}};
  ASSERT_TRUE(dispatch_invoke(nullptr, w.shared, "settings:set", Json::array({direct})).ok());
  std::lock_guard<std::mutex> lock(w.shared->settings->mu);
  w.shared->settings->store.data.server.url = server_base;
}

void local_calls_answer_while_blocked(Blockers kind) {
  SilentProvider provider;
  test::World w;
  use_network(w, provider.base(), provider.base());
  if (testing::Test::HasFatalFailure()) return;
  // The engine hears of each change; only its model answers matter here.
  auto next_llm_done = [&w](std::chrono::milliseconds wait) -> std::optional<engine_msg::LlmDone> {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto m = w.next(std::max(left, 0ms));
      if (!m) return std::nullopt;
      if (auto* d = std::get_if<engine_msg::LlmDone>(&*m)) return *d;
    }
  };

  constexpr int kBlockers = 8;
  std::vector<Call> tests;
  for (int i = 0; i < kBlockers; ++i) {
    if (kind == Blockers::ModelTests) {
      tests.push_back(route(w.shared, "llm:test", Json::array({{{"vision", false}}})));
    } else if (kind == Blockers::Logins) {
      tests.push_back(route(w.shared, "auth:login", Json::array({"alice", "secret-pw"})));
    } else {
      LlmAsk ask;
      ask.prompt.user = "现在怎么打？";
      ask.request_id = static_cast<uint64_t>(i + 1);
      llm_task(std::move(ask), w.shared);
    }
  }
  // The requests are under way (none answered) before the local calls.
  if (kind != Blockers::EngineAsks) {
    ASSERT_EQ(tests.back().answer.wait_for(300ms), std::future_status::timeout);
  } else {
    ASSERT_FALSE(next_llm_done(300ms).has_value());
  }

  struct Local {
    const char* channel;
    Json args;
  };
  const Local locals[] = {
      {"settings:set", Json::array({{{"verbosity", "quiet"}}})},
      {"tts:voices", Json::array()},
      {"settings:get", Json::array()},
      // No login to tell the server of: a local save, not a request.
      {"auth:logout", Json::array()},
  };
  for (const Local& l : locals) {
    Call c = route(w.shared, l.channel, l.args);
    const bool in_time = c.answer.wait_for(1s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << l.channel << " waited behind the network";
    if (in_time) {
      const Result<Json> r = c.answer.get();
      ASSERT_TRUE(r.ok()) << l.channel << ": " << r.error();
      if (l.channel == std::string("settings:get")) {
        EXPECT_EQ((*r)["verbosity"], "quiet") << r->dump();
      }
    }
  }

  // Every request still ends in its own answer, a failure.
  provider.close();
  if (kind != Blockers::EngineAsks) {
    for (Call& t : tests) {
      ASSERT_EQ(t.answer.wait_for(30s), std::future_status::ready);
      const Result<Json> r = t.answer.get();
      if (kind == Blockers::Logins) {
        EXPECT_FALSE(r.ok()) << r->dump();
      } else {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ((*r)["ok"], false) << r->dump();
      }
    }
  } else {
    for (int i = 0; i < kBlockers; ++i) {
      auto d = next_llm_done(30s);
      ASSERT_TRUE(d.has_value());
      EXPECT_FALSE(d->result.ok());
    }
  }
}

TEST(LocalCallsRoute, SavesAndTheVoiceListAnswerWhileEightModelTestsWait) {
  local_calls_answer_while_blocked(Blockers::ModelTests);
}

TEST(LocalCallsRoute, SavesAndTheVoiceListAnswerWhileEightEngineAsksWait) {
  local_calls_answer_while_blocked(Blockers::EngineAsks);
}

TEST(LocalCallsRoute, SavesAndTheVoiceListAnswerWhileEightLoginsWait) {
  local_calls_answer_while_blocked(Blockers::Logins);
}

// A model test stuck on a provider that never answers, and a login to a
// server that answers at once: the login comes back while the test still
// waits (its own limit is 25 s), on the program's own pool sizes.
TEST(LocalCallsRoute, ALoginAnswersWhileAModelTestWaits) {
  SilentProvider provider;
  test::FakeOwnServer own;
  own.route("POST", "/auth/login", test::Cred::None, [](const test::FakeCall&) {
    return test::FakeReply::json({{"userId", "u-7"}, {"username", "Alice"}, {"token", "user-token"}});
  });
  test::World w;
  use_network(w, provider.base(), own.base());
  if (HasFatalFailure()) return;

  Call stuck = route(w.shared, "llm:test", Json::array({{{"vision", false}}}));
  ASSERT_EQ(stuck.answer.wait_for(300ms), std::future_status::timeout);
  Call login = route(w.shared, "auth:login", Json::array({"alice", "secret-pw"}));
  ASSERT_EQ(login.answer.wait_for(15s), std::future_status::ready) << "the login waited behind the model test";
  EXPECT_EQ(stuck.answer.wait_for(0ms), std::future_status::timeout) << "the model test ended before the login";
  const Result<Json> r = login.answer.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["server"]["loggedIn"], true) << r->dump();

  provider.close();
  ASSERT_EQ(stuck.answer.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace cv
