#include "channels/account_channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "channels/dispatcher.h"
#include "engine/emitter.h"
#include "engine/shared.h"
#include "net/backend.h"
#include "packs/pack_store.h"
#include "support/fake_own_server.h"
#include "support/fake_pack_server.h"
#include "support/pack_fixture.h"
#include "support/test_settings.h"
#include "test_util.h"

namespace cv {
namespace {

using test::Cred;
using test::FakeCall;
using test::FakeReply;
using ::testing::IsEmpty;

// The seven arms through the dispatcher, over a real Backend and pack store
// against the fake own server.
class AccountChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    shared = std::make_shared<Shared>();
    shared->settings = test::make_settings_cell(tmp.path());
    shared->settings->store.data.server.url = own.base();
    shared->log = std::make_shared<Logger>(false);
    shared->emitter = events;
    shared->backend = std::make_shared<Backend>("0.2.0", shared->settings, std::make_shared<HttpClient>(),
                                                make_log_line(shared->log));
    shared->packs = make_pack_store(tmp.path() / "packs", shared->settings, shared->backend,
                                    make_log_line(shared->log));
    load_stored_packs(*shared->packs);
    own.route("POST", "/auth/login", Cred::None, [](const FakeCall& c) {
      if (c.json()["password"] != "secret-pw") return FakeReply::message(401, "密码不对");
      return FakeReply::json({{"userId", "u-7"}, {"username", "Alice"}, {"token", "user-token"}});
    });
    own.route("POST", "/auth/logout", Cred::User, [](const FakeCall&) { return FakeReply::text(204, "", ""); });
  }
  void TearDown() override {
    EXPECT_THAT(own.problems(), IsEmpty());
    for (const auto& line : shared->log->lines()) {
      EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;
      EXPECT_EQ(line.find("user-token"), std::string::npos) << line;
    }
    shared->packs.reset();
    shared->backend.reset();
  }

  Result<Json> invoke(const std::string& channel, const Json& args = Json::array()) {
    return dispatch_invoke(nullptr, shared, channel, args);
  }
  size_t settings_events() { return events->payloads("cv:settings").size(); }

  TempDir tmp;
  test::FakeOwnServer own;
  test::FakePackServer pack_server{own};
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<Shared> shared;
};

TEST_F(AccountChannels, LoginAnnouncesTheViewOnceAndFailuresNotAtAll) {
  auto bad = invoke("auth:login", Json::array({"alice", "wrong"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "密码不对");
  EXPECT_EQ(settings_events(), 0u);

  auto none = invoke("auth:login");
  EXPECT_EQ(none.error(), "密码不对");
  EXPECT_EQ(own.calls_to("POST", "/auth/login").back().body, R"({"password":"","username":""})");

  auto good = invoke("auth:login", Json::array({"alice", "secret-pw", "ignored"}));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ((*good)["server"]["loggedIn"], true);
  EXPECT_EQ((*good)["server"]["username"], "Alice");
  ASSERT_EQ(settings_events(), 1u);
  EXPECT_EQ(Json::parse(events->payloads("cv:settings")[0]), *good);
  EXPECT_FALSE(good->contains("providers"));
}

// A login tells the engine, so that what waited for a model (a health-bar
// search) starts again; a failed one tells it nothing.
TEST_F(AccountChannels, LoginTellsTheEngine) {
  auto [tx, rx] = EngineChannel::make();
  shared->engine_tx = tx;
  ASSERT_FALSE(invoke("auth:login", Json::array({"alice", "wrong"})));
  EXPECT_FALSE(rx.try_recv().has_value());
  ASSERT_TRUE(invoke("auth:login", Json::array({"alice", "secret-pw"})));
  const auto m = rx.try_recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<engine_msg::SettingsChanged>(*m));
  shared->engine_tx = EngineSender();
}

TEST_F(AccountChannels, RegisterTakesNonStringArgumentsAsEmpty) {
  own.route("POST", "/auth/register", Cred::None, [](const FakeCall&) { return FakeReply::message(400, "用户名不能为空"); });
  auto r = invoke("auth:register", Json::array({42, nullptr}));
  EXPECT_EQ(r.error(), "用户名不能为空");
  EXPECT_EQ(own.calls_to("POST", "/auth/register").back().body,
            R"({"password":"","registrationCode":"","username":""})");
  EXPECT_EQ(settings_events(), 0u);
}

TEST_F(AccountChannels, LogoutNeverFailsAndAnnouncesTheView) {
  ASSERT_TRUE(invoke("auth:login", Json::array({"alice", "secret-pw"})));
  shared->settings->store.data.server.url = "http://127.0.0.1:1";
  auto r = invoke("auth:logout");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["server"]["loggedIn"], false);
  EXPECT_EQ(settings_events(), 2u);
}

TEST_F(AccountChannels, ServerChannelsAnswerTheirRecords) {
  pack_server.publish("alpha", test::pack_doc("alpha"));
  auto status = invoke("server:status");
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["backend"]["ok"].is_null());
  EXPECT_EQ((*status)["packs"]["packs"].size(), 2u);
  EXPECT_TRUE(own.calls().empty()) << "status sends nothing";

  auto synced = invoke("server:sync");
  ASSERT_TRUE(synced);
  EXPECT_TRUE((*synced)["error"].is_null());
  EXPECT_EQ((*synced)["packs"].size(), 3u);
  EXPECT_EQ((*synced)["keyId"], pack_server.key().key_id());

  own.route("GET", "/info", Cred::None, [](const FakeCall&) { return FakeReply::message(503, "维护中"); });
  auto test = invoke("server:test");
  ASSERT_TRUE(test) << "a failed test is an answer, not an error";
  EXPECT_EQ(*test, (Json{{"ok", false}, {"error", "维护中"}}));

  pack_server.rotate_key();
  pack_server.publish("alpha", test::pack_doc("alpha", "2"), "2");
  auto retrusted = invoke("server:retrust");
  ASSERT_TRUE(retrusted);
  EXPECT_EQ((*retrusted)["keyId"], pack_server.key().key_id());
  EXPECT_EQ((*retrusted)["packs"][2]["version"], "2");
}

TEST_F(AccountChannels, StatusAnswersAtOnceWhileASyncRuns) {
  // The sync waits 5 s on one pack: an answer that waited for the sync comes
  // after it, however busy the machine.
  constexpr auto kSyncWait = std::chrono::milliseconds(5000);
  pack_server.publish("slow", test::pack_doc("slow")).delay_ms = static_cast<int>(kSyncWait.count());
  auto running = std::async(std::launch::async, [&] { return invoke("server:sync"); });
  for (int i = 0; i < 200 && own.calls_to("GET", "/packs/slow/1").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t0 = std::chrono::steady_clock::now();
  auto status = invoke("server:status");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kSyncWait);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["packs"]["syncing"], true);
  auto again = invoke("server:sync");
  EXPECT_EQ((*again)["syncing"], true);
  EXPECT_EQ((*running.get())["syncing"], false);
}

}  // namespace
}  // namespace cv
