/*
 * Checks Backend over a real HttpClient against a fake own server on loopback: which address a
 * call goes to, when a secret may leave, how replies become results, and how a device enrols.
 * Calls run through get() or server_request(), and the tests then compare three records: the
 * Result, the calls the fake noted, and the backend's ServerStatus. The settings cell is shared
 * between test and backend, so its fields are touched under cell->mu once calls can run. Routes
 * must be set on the fake before the call that needs them.
 */
#include "net/backend.h"

#include "base/text.h"
#include "engine/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <optional>
#include <thread>

#include "support/fake_own_server.h"
#include "support/other_machine.h"
#include "support/test_settings.h"
#include "test_util.h"

namespace cv {
namespace {

using test::Cred;
using test::FakeCall;
using test::FakeOwnServer;
using test::FakeReply;
using ::testing::IsEmpty;

// Backend and test hold the same cell, so an address or login changed through set_url() or
// log_in() counts for the next call without building a new Backend.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cell = test::make_settings_cell(tmp.path());
    cell->store.data.server.url = fake.base();
    backend = std::make_shared<Backend>("0.2.0", cell, std::make_shared<HttpClient>(),
                                        [this](std::string line) { log.push_back(std::move(line)); });
  }
  void log_in(const std::string& token = "user-token") {
    std::lock_guard lock(cell->mu);
    EXPECT_TRUE(cell->store.set_user("u1", "alice", token).ok());
  }
  void set_url(const std::string& url) {
    std::lock_guard lock(cell->mu);
    cell->store.data.server.url = url;
  }
  // device picks the credential: false sends the call as it is, true has it carry the device
  // token, enrolling first when there is none.
  Result<Json> get(const std::string& path, bool device = false, uint64_t timeout_ms = 8000) {
    return server_call_json(path, nullptr, timeout_ms, *backend, HttpMethod::Get, device);
  }

  TempDir tmp;
  FakeOwnServer fake;
  std::shared_ptr<SettingsCell> cell;
  std::shared_ptr<Backend> backend;
  std::vector<std::string> log;
};

TEST_F(BackendTest, AddressIsTrimmedOfBlanksAndEverySlash) {
  fake.route("GET", "/info", Cred::None, [](const FakeCall&) { return FakeReply::json({{"name", "x"}}); });
  // Blanks and slashes around the address must vanish before /api/v1 and the path are joined on; a
  // slash left over would show up as a double slash in the target.
  for (const std::string& url : {fake.base(), "  " + fake.base() + "///  ", "\t" + fake.base() + "/"}) {
    set_url(url);
    EXPECT_EQ(server_base_url(*cell), fake.base());
    auto r = get("/info");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["name"], "x");
  }
  for (const auto& c : fake.calls()) {
    EXPECT_EQ(c.target, "/api/v1/info");
    EXPECT_TRUE(c.bearer.empty());
    EXPECT_FALSE(c.has_header("Content-Type"));
  }
  EXPECT_EQ(fake.calls().size(), 3u);
  EXPECT_THAT(fake.problems(), IsEmpty());
  const ServerStatus st = backend->status_copy();
  EXPECT_EQ(st.ok, true);
  EXPECT_FALSE(st.message);
  EXPECT_GT(st.at, 0);
}

TEST_F(BackendTest, WithoutAUsableAddressNothingIsSent) {
  // Empty, blank, the wrong scheme, and a host without a scheme: each one ends in the same message
  // before a request is made.
  for (const std::string url : {"", "   ", "ftp://127.0.0.1/", "127.0.0.1:8080"}) {
    set_url(url);
    EXPECT_FALSE(server_url_valid(*cell)) << url;
    auto r = get("/info");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "还没设置服务器地址");
    EXPECT_EQ(r.status(), 0);
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(backend->status_copy().ok);
  // No time stamp: a call refused locally leaves the status as if the server had not been tried.
  EXPECT_EQ(backend->status_copy().at, 0);
  // The scheme is compared without regard to case. Only the check runs here, so the host need not
  // exist.
  set_url("HTTPS://example.invalid");
  EXPECT_TRUE(server_url_valid(*cell));
}

TEST_F(BackendTest, CredentialsAndBodiesNeverGoOverPlainHttpToAnotherMachine) {
  set_url("http://192.0.2.7:8080");
  // A body alone and a token alone must each be enough for the refusal, so the first call has no
  // token and the second no body.
  const Json body = {{"username", "a"}, {"password", "secret"}};
  auto with_body = server_request(std::nullopt, "/auth/login", &body, 15000, *backend, HttpMethod::Post);
  auto with_token = server_request(std::string("tok"), "/devices/me", nullptr, 8000, *backend, HttpMethod::Get);
  for (const auto* r : {&with_body, &with_token}) {
    ASSERT_FALSE(*r);
    // Status 0: the refusal comes from this side, not from a server's reply.
    EXPECT_EQ(r->status(), 0);
    EXPECT_THAT(r->error(), ::testing::HasSubstr("https://"));
  }
  EXPECT_FALSE(backend->status_copy().ok);  // refused here, nothing was tried
}

// A server at 192.0.2.2, on a network of the test's own, stands for another
// machine; the address as the HTTP library reads it decides, not its looks.
using BackendOnAnotherMachine = test::OnOtherMachine<BackendTest>;

TEST_F(BackendOnAnotherMachine, TheAddressAsTheHttpLibraryReadsItDecidesWhereSecretsMayGo) {
  std::optional<FakeOwnServer> remote;
  if (ready()) remote.emplace(test::kOtherMachineIp);
  // Port 9 stands in when no second machine could be set up: the refusals have to come before a
  // connection is tried, so nothing need listen there.
  const std::string far = std::string("http://") + test::kOtherMachineIp + ":" +
                          (remote ? remote->base().substr(remote->base().rfind(':') + 1) : "9");
  auto login_reply = [](const FakeCall&) {
    return FakeReply::json({{"userId", "u"}, {"username", "a"}, {"token", "t"}});
  };
  if (remote) {
    remote->route("POST", "/auth/login", Cred::None, login_reply);
    remote->route("GET", "/info", Cred::None, [](const FakeCall&) { return FakeReply::json({{"name", "x"}}); });
  }
  fake.route("POST", "/auth/login", Cred::None, login_reply);
  const std::string fake_port = fake.base().substr(fake.base().rfind(':') + 1);
  const Json body = {{"username", "a"}, {"password", "secret"}};
  struct Case {
    std::string url;
    bool login;  // else the test call's plain GET /info, which carries nothing of its own
    // sent tells whether the call may leave, not whether it succeeds.
    bool sent;
  } cases[] = {
      {far, true, false},
      {"HTTP://" + far.substr(7), true, false},
      // A password in the address goes as a Basic header: a secret of its own.
      {"http://user:secret-pw@" + far.substr(7), false, false},
      // The library takes what follows the back slash as the host.
      {"http://example.invalid\\@127.0.0.1:" + fake_port, true, true},
      {"http://127.1:" + fake_port, true, true},
      {"https://127.0.0.1:1", true, true},  // encrypted: allowed, and nothing listens
  };
  for (const Case& c : cases) {
    set_url(c.url);
    auto r = c.login ? server_request(std::nullopt, "/auth/login", &body, 15000, *backend, HttpMethod::Post)
                     : server_request(std::nullopt, "/info", nullptr, 8000, *backend, HttpMethod::Get);
    if (c.sent) {
      // An allowed call may still fail, as the https one does on port 1, so only the refusal text
      // must be absent.
      EXPECT_THAT(r.ok() ? std::string() : r.error(), ::testing::Not(::testing::HasSubstr("不能这样发往别的电脑")))
          << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_THAT(r.error(), ::testing::HasSubstr("https://")) << c.url;
    }
  }
  // The two are the back slash address and 127.1, the short form of 127.0.0.1. The https case goes
  // to port 1 and not to the fake.
  EXPECT_EQ(fake.calls_to("POST", "/auth/login").size(), 2u);

  if (!remote) GTEST_SKIP() << "refusals checked; no other machine to reach: " << why();
  EXPECT_THAT(remote->calls(), IsEmpty());
  // That machine was there to be reached: the test call with nothing secret gets through.
  set_url(far);
  ASSERT_TRUE(get("/info")) << "the other machine was not reachable";
  ASSERT_EQ(remote->calls().size(), 1u);
  EXPECT_FALSE(remote->calls()[0].has_header("Authorization"));
  EXPECT_THAT(remote->problems(), IsEmpty());
  // The kept connection goes before that server does.
  backend.reset();
}

TEST_F(BackendTest, RepliesAndRefusals) {
  FakeReply redirect = FakeReply::text(302, "", "text/plain");
  // Following this would ask for /api/v1/x and lose the 302, so the status in the table shows that
  // the client stopped.
  redirect.headers = {{"Location", "/api/v1/x"}};
  struct Case {
    const char* name;
    FakeReply reply;
    bool ok;
    // The dumped JSON when ok, else the error text. A message from the server is used if it is a
    // non-empty string; an empty one or the number 7 gives way to a text built from the status.
    std::string json_or_error;
    // 0 for a success and also for the HTML page: its 200 was no refusal, the body just could not
    // be parsed.
    int status;
    // Follows the status and not the result: 302, 400 and 403 still show a working server, 500 and
    // 502 do not.
    std::optional<bool> server_ok;
  } cases[] = {
      {"204", FakeReply::text(204, "", "application/json"), true, "null", 0, true},
      {"empty 200", FakeReply::text(200, "", "application/json"), true, "null", 0, true},
      {"blank 200", FakeReply::text(200, " \n\t ", "application/json"), true, "null", 0, true},
      {"object", FakeReply::json({{"a", 1}}), true, R"({"a":1})", 0, true},
      {"html 200", FakeReply::text(200, "<html>hi</html>"), false, "服务器返回的不是 JSON", 0, true},
      {"403 message", FakeReply::message(403, "今日额度已用完"), false, "今日额度已用完", 403, true},
      {"403 empty message", FakeReply::message(403, ""), false, "服务器返回 403：没有权限", 403, true},
      {"400 number message", FakeReply::json({{"message", 7}}, 400), false, "服务器返回 400：请求没有被接受", 400, true},
      {"502 html", FakeReply::text(502, "<html>Bad Gateway</html>"), false, "服务器返回 502：服务器出错了，请稍后再试", 502, false},
      {"500 message", FakeReply::message(500, "坏了"), false, "坏了", 500, false},
      {"302 not followed", redirect, false, "服务器返回 302：服务器地址转到了别处，请填写最终的地址",
       302, true},
  };
  const Case* current = nullptr;
  // One route serves the whole table: the handler reads current when the request comes in, and
  // get() waits for the reply before current moves on.
  fake.route("GET", "/case", Cred::None, [&](const FakeCall&) { return current->reply; });
  for (const auto& c : cases) {
    current = &c;
    auto r = get("/case");
    ASSERT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(r->dump(), c.json_or_error) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.json_or_error) << c.name;
      EXPECT_EQ(r.status(), c.status) << c.name;
    }
    const ServerStatus st = backend->status_copy();
    EXPECT_EQ(st.ok, c.server_ok) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(st.message.value_or("<none>"), c.json_or_error) << c.name;
    }
  }
}

FakeReply cut_off(FakeReply r, size_t after) {
  r.cut_after = after;
  return r;
}

// Reached is not the same as right: the info address answers on every own
// server, so a 404 there is another server at this address.
TEST_F(BackendTest, ANotFoundInfoAddressIsNotTheOwnServer) {
  struct Case {
    const char* path;
    FakeReply reply;
    // False just for a 404 on /info. A 401 there, or a 404 on /devices/me, still counts as an
    // answer from the own server.
    bool server_ok;
  } cases[] = {
      {"/info", FakeReply::text(404, "<html>Not Found</html>"), false},
      {"/info", FakeReply::message(401, "请先登录账号"), true},
      {"/devices/me", FakeReply::text(404, "<html>Not Found</html>"), true},
      // Judged by the status alone when the body breaks off.
      {"/info", cut_off(FakeReply::text(404, "<html>Not Found</html>"), 6), false},
      {"/devices/me", cut_off(FakeReply::text(404, "<html>Not Found</html>"), 6), true},
      {"/info", FakeReply::json({{"name", "own"}}), true},
  };
  const Case* current = nullptr;
  for (const char* path : {"/info", "/devices/me"})
    fake.route("GET", path, Cred::None, [&](const FakeCall&) { return current->reply; });
  for (const auto& c : cases) {
    current = &c;
    (void)get(c.path);
    EXPECT_EQ(backend->status_copy().ok, c.server_ok)
        << c.path << " " << c.reply.status << (c.reply.cut_after == std::string::npos ? "" : " cut");
  }
  // The last case succeeds, which must clear the message of the refusals before it.
  EXPECT_EQ(backend->status_copy().message, std::nullopt);
}

TEST_F(BackendTest, TimeOutsAndUnreachableServers) {
  EXPECT_EQ(server_timeout_text(30000), "服务器 30 秒没响应");
  // Rounded to whole seconds: 12500 ms is 12.5 s and becomes 13.
  EXPECT_EQ(server_timeout_text(12500), "服务器 13 秒没响应");
  EXPECT_EQ(server_timeout_text(8000), "服务器 8 秒没响应");

  fake.route("GET", "/slow", Cred::None, [](const FakeCall&) {
    FakeReply r = FakeReply::json({});
    r.delay_ms = 1200;
    return r;
  });
  // 600 ms runs out well before the 1200 ms reply and is shown as 1 second, not 0.
  auto r = get("/slow", false, 600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "服务器 1 秒没响应");
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(backend->status_copy().ok, false);
  EXPECT_EQ(backend->status_copy().message.value_or(""), "服务器 1 秒没响应");

  int dead_port;
  {
    // Starting a server and letting it go at the end of the block yields a port on which nothing
    // listens.
    test::LoopbackServer s;
    s.start();
    dead_port = s.port();
  }
  set_url("http://127.0.0.1:" + std::to_string(dead_port));
  r = get("/info");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::StartsWith("连不上服务器（"));
  EXPECT_THAT(r.error(), ::testing::EndsWith("）"));
  // Longer than the frame with empty brackets, so a cause stands between them.
  EXPECT_GT(r.error().size(), std::string("连不上服务器（）").size());
  EXPECT_EQ(backend->status_copy().ok, false);
}

// --- device credential ------------------------------------------------------

class DeviceTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // Sends back the bearer it was called with, so a test can tell which token the call carried in
    // the end.
    fake.route("GET", "/devices/me", Cred::Device, [](const FakeCall& c) {
      return FakeReply::json({{"deviceId", "seen"}, {"token", c.bearer}});
    });
  }
  // Reads through the store, since tokenEnc holds the protected form and not the token itself.
  std::string stored_device_token() {
    std::lock_guard lock(cell->mu);
    return cell->store.device_token();
  }
};

TEST_F(DeviceTest, FirstDeviceCallEnrolsWithTheUserTokenAndThenUsesTheDeviceToken) {
  {
    std::lock_guard lock(cell->mu);
    cell->store.data.server.registrationCode = "INVITE-9";
  }
  log_in();
  auto r = get("/devices/me", true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["token"], "device-token-1");
  auto again = get("/devices/me", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(fake.enrolments(), 1);

  const auto enrol = fake.calls_to("POST", "/devices");
  ASSERT_EQ(enrol.size(), 1u);
  EXPECT_EQ(enrol[0].bearer, "user-token");
  EXPECT_EQ(enrol[0].body, R"({"clientVersion":"0.2.0","name":"Corvenna Windows","registrationCode":"INVITE-9"})");
  {
    std::lock_guard lock(cell->mu);
    EXPECT_EQ(cell->store.data.server.deviceId, "dev-1");
    EXPECT_THAT(cell->store.data.server.tokenEnc, ::testing::StartsWith("dpapi:"));
    // A token kept in the protected field must not be held in volatile_device_token as well.
    EXPECT_TRUE(cell->store.volatile_device_token.empty());
  }
  EXPECT_EQ(stored_device_token(), "device-token-1");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], ::testing::HasSubstr("已在服务器注册设备 dev-1"));
  EXPECT_THAT(fake.problems(), IsEmpty());
}

TEST_F(DeviceTest, RefusedTokenIsForgottenReEnrolledOnceAndResentOnce) {
  log_in();
  {
    std::lock_guard lock(cell->mu);
    // A token the fake did not give out, so the first call with it is refused.
    EXPECT_TRUE(cell->store.set_device("old-dev", "stale-token").ok());
  }
  auto r = get("/devices/me", true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["token"], "device-token-1");
  EXPECT_EQ(fake.enrolments(), 1);
  const auto calls = fake.calls();
  // The refused call, the enrolment, and the same call again with the new token.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].bearer, "stale-token");
  EXPECT_EQ(calls[1].path, "/devices");
  EXPECT_EQ(calls[2].bearer, "device-token-1");
  // The new device is what the file holds now.
  auto reloaded = test::make_settings_cell(tmp.path());
  EXPECT_EQ(reloaded->store.data.server.deviceId, "dev-1");
  EXPECT_THAT(fake.problems(), IsEmpty());
}

TEST_F(DeviceTest, SecondRefusalIsReturnedWithoutALoop) {
  log_in();
  // A device route that refuses even fresh tokens.
  fake.route("GET", "/refuses", Cred::Device, [](const FakeCall&) { return FakeReply::message(401, "不认识这台设备"); });
  auto r = get("/refuses", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.status(), 401);
  EXPECT_EQ(r.error(), "不认识这台设备");
  EXPECT_EQ(fake.enrolments(), 2);  // the first token, then the one re-enrolment
  // Two sends and no more: dev-1's token is refused, dev-2 is enrolled, its token is refused as
  // well, and that 401 goes to the caller.
  EXPECT_EQ(fake.calls_to("GET", "/refuses").size(), 2u);
  std::lock_guard lock(cell->mu);
  EXPECT_EQ(cell->store.data.server.deviceId, "dev-2");
}

TEST_F(DeviceTest, LoggedOutWithoutADeviceSendsNothing) {
  auto r = get("/devices/me", true);
  ASSERT_FALSE(r);
  // This 401 is made on the client's side: the fake saw no call and the status has no verdict.
  EXPECT_EQ(r.status(), 401);
  EXPECT_EQ(r.error(), "请先登录账号");
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(backend->status_copy().ok);
}

TEST_F(DeviceTest, CallsStartedTogetherEnrolOnce) {
  log_in();
  fake.on_enrol([](const FakeCall&) {
    FakeReply r = FakeReply::json({{"deviceId", "dev-x"}, {"token", "tok-x"}});
    // Holds the first enrolment open long enough for the other threads to arrive while it runs.
    r.delay_ms = 200;
    return r;
  });
  std::vector<std::future<Result<Json>>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(std::async(std::launch::async, [this] { return get("/devices/me", true); }));
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["token"], "tok-x");
  }
  EXPECT_EQ(fake.enrolments(), 1);
}

TEST_F(DeviceTest, IncompleteEnrolmentReplyStoresNothing) {
  log_in();
  // Token missing, token not a string, and a reply that is no object.
  const std::vector<Json> replies = {Json{{"deviceId", "d"}}, Json{{"deviceId", "d"}, {"token", 5}}, Json::array()};
  for (const auto& reply : replies) {
    fake.on_enrol([&](const FakeCall&) { return FakeReply::json(reply); });
    auto r = get("/devices/me", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "服务器注册设备的回复不完整");
    EXPECT_EQ(r.status(), 0);
  }
  std::lock_guard lock(cell->mu);
  // Had a half reply been stored, the next round would have used it in place of enrolling again.
  EXPECT_TRUE(cell->store.data.server.deviceId.empty());
  EXPECT_TRUE(cell->store.data.server.tokenEnc.empty());
  EXPECT_TRUE(cell->store.volatile_device_token.empty());
}

TEST_F(DeviceTest, WithoutProtectionTheDeviceTokenLivesInMemory) {
  cell = test::make_settings_cell(tmp.path() / "plain", false);
  cell->store.data.server.url = fake.base();
  // The Backend from SetUp still points at the old cell, so a new one is needed.
  backend = std::make_shared<Backend>("0.2.0", cell, std::make_shared<HttpClient>());
  log_in();
  ASSERT_TRUE(get("/devices/me", true));
  std::lock_guard lock(cell->mu);
  EXPECT_EQ(cell->store.volatile_device_token, "device-token-1");
  EXPECT_TRUE(cell->store.data.server.tokenEnc.empty());
}

TEST_F(DeviceTest, TheEngineSeamCallsTheSameFrame) {
  log_in();
  fake.route("PUT", "/layouts/([^/]+)/([^/]+)", Cred::Device, [](const FakeCall& c) {
    return FakeReply::json({{"game", c.groups[0]}, {"size", c.groups[1]}, {"body", c.json()}});
  });
  BackendServerClient client(backend);
  const Json body = {{"layout", {{"hp_bar", {{"x", 0.1}}}}}};
  // Plain dots would let /layouts/../1280x720 shrink to /1280x720 on the way; as %2E%2E the name
  // stays one path segment.
  auto r = client.call_json(HttpMethod::Put, "/layouts/" + encode_path_segment("..") + "/1280x720", &body, 8000, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["game"], "%2E%2E");
  EXPECT_EQ((*r)["size"], "1280x720");
  EXPECT_EQ((*r)["body"], body);
  EXPECT_THAT(fake.problems(), IsEmpty());
}

TEST(EncodePathSegment, LayoutPathsNeverHoldADotStep) {
  // A game named after "..exe" or ".exe" keys its layouts as ".." or ".".
  EXPECT_EQ(layout_path("..", "1280x720"), "/layouts/%2E%2E/1280x720");
  EXPECT_EQ(layout_path(".", "1280x720"), "/layouts/%2E/1280x720");
  EXPECT_EQ(layout_path("my game", "1x2"), "/layouts/my%20game/1x2");
}

}  // namespace
}  // namespace cv
