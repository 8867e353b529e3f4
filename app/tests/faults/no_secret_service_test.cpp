// No Secret Service (no session bus): the API key and the account's tokens
// work for this run from memory, the view the pages get says the key is held
// only for the run, nothing secret reaches settings.json, and after a restart
// the secrets are gone rather than half there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "channels/dispatcher.h"
#include "engine/emitter.h"
#include "engine/engine_fixture.h"
#include "engine/shared.h"
#include "net/backend.h"
#include "net/llm.h"
#include "packs/pack_store.h"
#include "platform/secret_key_store.h"
#include "shell/settings_patch.h"
#include "support/fake_own_server.h"
#include "support/fake_pack_server.h"
#include "support/fake_provider.h"
#include "test_util.h"

namespace cv {
namespace {

using test::Cred;
using test::FakeCall;
using test::FakeReply;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(NoSecretService, SecretsLiveInMemoryForTheRunAndThePageIsToldSo) {
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // Servers first: the clients and their connections go before them.
  test::FakeProvider provider;
  test::FakeOwnServer own;
  test::FakePackServer pack_server{own};
  own.route("POST", "/auth/login", Cred::None, [](const FakeCall&) {
    return FakeReply::json({{"userId", "u-7"}, {"username", "Alice"}, {"token", "user-token"}});
  });
  own.route("GET", "/info", Cred::None, [](const FakeCall&) { return FakeReply::json({{"name", "test"}}); });
  own.route("GET", "/devices/me", Cred::Device, [](const FakeCall&) {
    return FakeReply::json({{"deviceId", "dev-1"}, {"quota", 10}});
  });
  provider.content("你好，准备好了。");

  TempDir tmp;
  const auto file = tmp.path() / "settings.json";
  auto shared = std::make_shared<Shared>();
  shared->settings = std::make_shared<SettingsCell>(SettingsStore::load(file, make_secret_protector()));
  shared->log = std::make_shared<Logger>(false);
  shared->emitter = std::make_shared<RecordingEmitter>();
  auto http = std::make_shared<HttpClient>();
  shared->backend = std::make_shared<Backend>("0.2.0", shared->settings, http, make_log_line(shared->log));
  shared->packs = make_pack_store(tmp.path() / "packs", shared->settings, shared->backend, make_log_line(shared->log));
  load_stored_packs(*shared->packs);
  shared->llm = std::make_shared<ChatClient>(shared->settings, shared->backend, http);
  auto invoke = [&](const std::string& channel, const Json& args = Json::array()) {
    return dispatch_invoke(nullptr, shared, channel, args);
  };

  Json patch = {{"server", {{"url", own.base()}}},
                {"llm",
                 {{"mode", "direct"},
                  {"provider", "openai"},
                  {"baseURL", provider.base() + "/v1"},
                  {"model", "text-m"},
                  {"visionModel", "vision-m"},
                  {"apiKey", "sk-live"}}}};
  auto view = invoke("settings:set", Json::array({patch}));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["llm"]["hasKey"], true);
  EXPECT_EQ((*view)["llm"]["keyVolatile"], true) << "the page would not say the key lasts only this run";

  // The key works for this run.
  auto test_call = invoke("llm:test", Json::array({{{"vision", false}}}));
  ASSERT_TRUE(test_call);
  EXPECT_EQ((*test_call)["ok"], true) << test_call->dump();
  EXPECT_EQ(provider.auth(), "Bearer sk-live");

  // So do the account and the device.
  auto login = invoke("auth:login", Json::array({"Alice", "pw"}));
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ((*login)["server"]["loggedIn"], true);
  EXPECT_EQ((*login)["server"]["loginVolatile"], true) << "the account row would call the login kept on this computer";
  auto server_test = invoke("server:test");
  ASSERT_TRUE(server_test);
  EXPECT_EQ((*server_test)["ok"], true) << server_test->dump();
  auto read_back = invoke("settings:get");
  ASSERT_TRUE(read_back);
  EXPECT_EQ((*read_back)["llm"]["keyVolatile"], true);
  EXPECT_EQ((*read_back)["server"]["registered"], true);

  const std::string stored = slurp(file);
  for (const char* secret : {"sk-live", "user-token", "device-token"}) EXPECT_THAT(stored, Not(HasSubstr(secret)));
  EXPECT_THAT(own.problems(), IsEmpty());

  // After a restart the secrets are gone, and the view says none is held.
  shared->packs.reset();
  shared->backend.reset();
  shared->llm.reset();
  auto restarted = SettingsStore::load(file, make_secret_protector());
  const Json after = restarted.view();
  EXPECT_EQ(after["llm"]["hasKey"], false);
  EXPECT_EQ(after["llm"]["keyVolatile"], false);
  EXPECT_EQ(after["llm"]["keyStorable"], false) << "the page would promise a key that lasts";
  EXPECT_EQ(after["server"]["loggedIn"], false);
  EXPECT_EQ(after["server"]["loginVolatile"], false);
  EXPECT_EQ(after["server"]["registered"], false);
  EXPECT_EQ(after["llm"]["model"], "text-m");  // what is not secret stays
  EXPECT_EQ(after["server"]["url"], own.base());
}

// A key and a login saved while the keyring answered, then a start where none
// does: both are there but cannot be read, and every place that would use
// them says so rather than "saved" on one page and "no model" or an empty
// login form on the next.
TEST(NoSecretService, AKeySavedBeforeButUnreadableNowIsCalledSo) {
  test::FakeProvider provider;
  std::string settings_file;
  std::string stored;
  {
    test::World saved;
    const Json patch = {{"llm",
                         {{"mode", "direct"},
                          {"provider", "openai"},
                          {"baseURL", provider.base() + "/v1"},
                          {"model", "text-m"},
                          {"apiKey", "sk-saved"}}}};
    ASSERT_TRUE(dispatch_invoke(nullptr, saved.shared, "settings:set", Json::array({patch})));
    {
      std::lock_guard lock(saved.shared->settings->mu);
      ASSERT_TRUE(saved.shared->settings->store.set_user("u-1", "alice", "user-token").ok());
    }
    stored = slurp(saved.shared->data_dir / "settings.json");
    ASSERT_THAT(stored, HasSubstr("dpapi:"));
  }

  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::World w(stored);
  w.shared->settings = std::make_shared<SettingsCell>(
      SettingsStore::load(w.shared->data_dir / "settings.json", make_secret_protector()));
  auto http = std::make_shared<HttpClient>();
  w.shared->backend = std::make_shared<Backend>("0.2.0", w.shared->settings, http, make_log_line(w.shared->log));
  w.shared->llm = std::make_shared<ChatClient>(w.shared->settings, w.shared->backend, http);
  test::RunningEngine engine(w, false);
  auto invoke = [&](const std::string& channel, const Json& args = Json::array()) {
    return dispatch_invoke(nullptr, w.shared, channel, args);
  };

  auto view = invoke("settings:get");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["llm"]["hasKey"], true);
  EXPECT_EQ((*view)["llm"]["keyUnreadable"], true) << "the page would call the key saved";
  EXPECT_EQ((*view)["server"]["loginUnreadable"], true) << "the account page would show an empty login form";
  EXPECT_EQ((*view)["server"]["loggedIn"], false);
  auto tested = invoke("llm:test", Json::array({{{"vision", false}}}));
  ASSERT_TRUE(tested);
  EXPECT_EQ((*tested)["error"], kUnreadableKeyText) << tested->dump();
  auto diag = invoke("diag:get");
  ASSERT_TRUE(diag) << diag.error();
  EXPECT_EQ((*diag)["llmReady"], false);
  EXPECT_EQ((*diag)["llmIssue"], kUnreadableKeyText) << diag->dump();
  // Alt+Q: the card says the same, not that no model is set up.
  request_ask([&](EngineMsg m) { return w.shared->engine_tx.send(std::move(m)); }, "");
  ASSERT_TRUE(w.events->wait_count("cv:speak", 1, std::chrono::seconds(10)));
  EXPECT_EQ(Json::parse(w.events->payloads("cv:speak")[0])["text"], kUnreadableKeyText);
  EXPECT_TRUE(provider.bodies().empty());
  // The stored form is kept for a start where the keyring answers again.
  EXPECT_EQ(slurp(w.shared->data_dir / "settings.json"), stored);
}

}  // namespace
}  // namespace cv
