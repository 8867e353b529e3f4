// A login the own server no longer accepts (the session expired, or was
// ended elsewhere): the device's token is refused, enrolling it again with
// the user's token is refused too, and from then on no page may still call
// the user logged in or the server's model reachable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "channels/dispatcher.h"
#include "engine/engine_fixture.h"
#include "net/ask_services.h"
#include "net/backend.h"
#include "packs/pack_store.h"
#include "support/fake_own_server.h"
#include "test_util.h"

namespace cv {
namespace {

using test::Cred;
using test::FakeCall;
using test::FakeReply;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(ExpiredLogin, IsForgottenAndEveryPageIsToldSo) {
  test::FakeOwnServer own;
  own.route("GET", "/info", Cred::None, [](const FakeCall&) {
    return FakeReply::json({{"llm", {{"enabled", true}, {"providers", {"A"}}}}});
  });
  own.route("GET", "/devices/me", Cred::Device, [](const FakeCall&) { return FakeReply::json({{"deviceId", "dev-1"}}); });

  test::World w;
  {
    std::lock_guard lock(w.shared->settings->mu);
    auto& s = w.shared->settings->store;
    s.data.server.url = own.base();
    ASSERT_TRUE(s.set_user("u-1", "alice", "user-token").ok());
    ASSERT_TRUE(s.set_device("dev-1", "device-token-old").ok());
  }
  own.accept_device_token("device-token-old");
  w.shared->http = std::make_shared<HttpClient>();
  w.shared->backend = std::make_shared<Backend>("0.2.0", w.shared->settings, w.shared->http, make_log_line(w.shared->log));
  w.shared->packs = make_pack_store(w.dir.path() / "packs", w.shared->settings, w.shared->backend,
                                    make_log_line(w.shared->log));
  load_stored_packs(*w.shared->packs);
  install_ask_services(*w.shared);
  test::RunningEngine engine(w, false);
  auto invoke = [&](const std::string& channel, const Json& args = Json::array()) {
    return dispatch_invoke(nullptr, w.shared, channel, args);
  };

  auto before = invoke("diag:get");
  ASSERT_TRUE(before) << before.error();
  ASSERT_EQ((*before)["llmReady"], true) << before->dump();

  // The session ends on the server: the device and the login both go.
  own.revoke_devices();
  own.intercept([](const FakeCall& c) -> std::optional<FakeReply> {
    if (c.method == "POST" && c.path == "/devices") return FakeReply::message(401, "登录已过期");
    return std::nullopt;
  });
  auto tested = invoke("server:test");
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_EQ(*tested, (Json{{"ok", false}, {"error", "登录已过期"}}));

  auto view = invoke("settings:get");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["server"]["loggedIn"], false) << "the account row would still say 已登录";
  EXPECT_EQ((*view)["server"]["registered"], false);
  EXPECT_EQ((*view)["server"]["loginUnreadable"], false);
  const auto told = w.events->payloads("cv:settings");
  EXPECT_EQ(told.size(), 1u) << "an open settings page would not learn of it";
  if (!told.empty()) EXPECT_EQ(Json::parse(told.back())["server"]["loggedIn"], false);

  auto diag = invoke("diag:get");
  ASSERT_TRUE(diag) << diag.error();
  EXPECT_EQ((*diag)["llmReady"], false) << "诊断 would still call the server's model reachable: " << diag->dump();
  EXPECT_EQ((*diag)["llmIssue"], "需要先登录");
  EXPECT_TRUE(w.log_has("登录已过期")) << "the run log says why the account is gone";

  // A stored file without the login: the next start agrees.
  const std::string file = slurp(w.shared->data_dir / "settings.json");
  EXPECT_THAT(file, HasSubstr(R"("userTokenEnc": "")"));
  EXPECT_THAT(own.problems(), IsEmpty());
  engine.stop();
}

}  // namespace
}  // namespace cv
