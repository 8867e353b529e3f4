/*
 * Runs registering, login, logout, the status record and the server test against a fake server,
 * and checks what each call answers, what it sent and what it left behind. The settings cell is
 * the shared state: the backend and the pack store are both built on it, and tests set up a login
 * or an address by writing to it under its mutex. Results are checked in memory through the
 * settings view and on disk by loading settings.json again, because a call may change one and not
 * the other. The server test builds on the rest: it asks for the server's info, then the device,
 * and ends with a pack sync.
 */
#include "net/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/backend.h"
#include "packs/pack_store.h"
#include "packs/pack_sync.h"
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

// Differs from what the tests type ("alice") and from the user enrolled() stores (u-1, bob), so a
// check can tell whether a value came from this reply, the input or the earlier session.
const Json kLoginReply = {{"userId", "u-7"}, {"username", "Alice"}, {"token", "user-token"}};

class AccountTest : public ::testing::Test {
 protected:
  // The order matters: the cell needs the fake server's address before a request is made, the
  // backend takes the cell, and the pack store takes both.
  void SetUp() override {
    cell = test::make_settings_cell(tmp.path());
    set_url(own.base());
    backend = std::make_shared<Backend>("0.2.0", cell, std::make_shared<HttpClient>(), logs.fn());
    packs = make_pack_store(tmp.path() / "packs", cell, backend, logs.fn());
    load_stored_packs(*packs);
  }
  // Runs after every test here, so each of them also checks that the fake server noted no problem
  // and that the log stayed free of credentials.
  void TearDown() override {
    EXPECT_THAT(own.problems(), IsEmpty());
    // No line of the log may carry a password or a token.
    for (const auto& line : logs.all()) {
      EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;
      // Bans the bare word, which covers the fixture's "user-token" and "device-token-old" as well
      // as any line that merely names a token.
      EXPECT_EQ(line.find("token"), std::string::npos) << line;
    }
    packs.reset();
    backend.reset();
  }

  // Changes the address in memory only; nothing is written to settings.json by this alone.
  void set_url(const std::string& url) {
    std::lock_guard lock(cell->mu);
    cell->store.data.server.url = url;
  }
  // Logged in with an enrolled device, as an earlier session left it.
  void enrolled() {
    std::lock_guard lock(cell->mu);
    EXPECT_TRUE(cell->store.set_user("u-1", "bob", "user-token").ok());
    EXPECT_TRUE(cell->store.set_device("dev-old", "device-token-old").ok());
    // The fake server has to know the stored device token too, or device calls would be refused
    // although the settings look enrolled.
    own.accept_device_token("device-token-old");
  }
  // Reads the file afresh, so it shows what was really written and not what the cell holds in
  // memory.
  SettingsData saved() {
    auto again = SettingsStore::load(tmp.path() / "settings.json", std::make_unique<NoSecretProtector>());
    return again.data;
  }
  // Returns a copy, so a snapshot taken before a call can be compared after the lock is released
  // and the cell has changed.
  Json view_server() {
    std::lock_guard lock(cell->mu);
    return cell->store.view()["server"];
  }
  void answer_login(const Json& reply, int status = 200) {
    own.route("POST", "/auth/(login|register)", Cred::None,
              [reply, status](const FakeCall&) { return FakeReply::json(reply, status); });
  }

  // Members are destroyed in reverse order, so the folder, the log sink and the fake server
  // outlast the objects that use them.
  TempDir tmp;
  test::LogSink logs;
  test::FakeOwnServer own;
  std::shared_ptr<SettingsCell> cell;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<PackStore> packs;
};

TEST_F(AccountTest, RegisterSendsTheInviteCodeAndLogsIn) {
  // Starts from an earlier user with a device, so that there is something for the registration to
  // replace.
  enrolled();
  {
    std::lock_guard lock(cell->mu);
    cell->store.data.server.registrationCode = "INVITE-9";
  }
  answer_login(kLoginReply);
  auto view = auth_register(*backend, "alice ", "secret-pw");
  ASSERT_TRUE(view) << view.error();

  const auto calls = own.calls_to("POST", "/auth/register");
  ASSERT_EQ(calls.size(), 1u);
  // The body can be compared as text because the JSON library writes object keys in sorted order.
  // The space after "alice" shows that the name is sent as typed.
  EXPECT_EQ(calls[0].body, R"({"password":"secret-pw","registrationCode":"INVITE-9","username":"alice "})");
  // No bearer goes out although enrolled() has left a user token in the settings.
  EXPECT_TRUE(calls[0].bearer.empty());

  const Json& server = (*view)["server"];
  EXPECT_EQ(server["loggedIn"], true);
  EXPECT_EQ(server["registered"], false) << "the earlier device is forgotten";
  EXPECT_EQ(server["username"], "Alice") << "the server's spelling";
  EXPECT_EQ(server["deviceId"], "");
  const SettingsData file = saved();
  EXPECT_EQ(file.server.userId, "u-7");
  EXPECT_EQ(file.server.deviceId, "");
  EXPECT_EQ(file.server.tokenEnc, "");
  // Two checks are needed: the prefix alone would not show that the plain token is missing from
  // the stored text.
  EXPECT_THAT(file.server.userTokenEnc, ::testing::StartsWith("dpapi:")) << "stored protected";
  EXPECT_EQ(file.server.userTokenEnc.find("user-token"), std::string::npos);
}

TEST_F(AccountTest, LoginWithoutArgumentsSendsEmptyTextsAndPassesTheRefusalOn) {
  answer_login({{"message", "用户名或密码不对"}}, 401);
  auto r = auth_login(*backend, "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "用户名或密码不对");
  const auto calls = own.calls_to("POST", "/auth/login");
  ASSERT_EQ(calls.size(), 1u);
  // Empty input is not stopped on the client; the server decides. Unlike registering, a login
  // sends no registrationCode member.
  EXPECT_EQ(calls[0].body, R"({"password":"","username":""})");
}

TEST_F(AccountTest, IncompleteLoginRepliesChangeNothing) {
  // In turn: no token, a token that is a number, a user id that is a number, no username, a good
  // reply wrapped in an array, and null, which the route below turns into an empty body.
  const Json cases[] = {
      {{"userId", "u-7"}, {"username", "Alice"}},
      {{"userId", "u-7"}, {"username", "Alice"}, {"token", 12345}},
      {{"userId", 7}, {"username", "Alice"}, {"token", "t"}},
      {{"userId", "u-7"}, {"token", "t"}},
      Json::array({kLoginReply}),
      nullptr,
  };
  enrolled();
  const Json before = view_server();
  for (const auto& reply : cases) {
    own.route("POST", "/auth/login", Cred::None, [reply](const FakeCall&) {
      return reply.is_null() ? FakeReply::text(200, "", "application/json") : FakeReply::json(reply);
    });
    auto r = auth_login(*backend, "alice", "secret-pw");
    ASSERT_FALSE(r) << reply.dump();
    EXPECT_EQ(r.error(), "服务器登录的回复不完整") << reply.dump();
    // Compared after each reply, so one that changed only part of the login would be caught at the
    // case that did it.
    EXPECT_EQ(view_server(), before) << reply.dump();
  }
  EXPECT_EQ(saved().server.deviceId, "dev-old");
}

// Three stages fail in turn: no address to ask, an address that does not answer, and a 200 reply
// whose body is not JSON.
TEST_F(AccountTest, LoginFailuresPassTheFrameTextsOn) {
  set_url("");
  auto r = auth_login(*backend, "alice", "secret-pw");
  EXPECT_EQ(r.error(), "还没设置服务器地址");
  set_url("http://127.0.0.1:1");
  r = auth_login(*backend, "alice", "secret-pw");
  EXPECT_THAT(r.error(), ::testing::StartsWith("连不上服务器（"));
  set_url(own.base());
  own.route("POST", "/auth/login", Cred::None, [](const FakeCall&) { return FakeReply::text(200, "<html>", "text/html"); });
  r = auth_login(*backend, "alice", "secret-pw");
  EXPECT_EQ(r.error(), "服务器返回的不是 JSON");
}

TEST_F(AccountTest, LogoutTellsTheServerWhenItCanAndAlwaysForgets) {
  own.route("POST", "/auth/logout", Cred::User, [](const FakeCall&) { return FakeReply::text(204, "", ""); });
  const struct {
    const char* what;
    bool logged_in;
    bool server_up;
    size_t requests;
  } cases[] = {
      {"logged in", true, true, 1},
      {"logged in, server down", true, false, 0},
      {"logged out", false, true, 0},
  };
  for (const auto& c : cases) {
    enrolled();
    if (!c.logged_in) {
      std::lock_guard lock(cell->mu);
      // The user token is kept in two places, the protected text and the in-memory copy; both must
      // go for the case to count as logged out. The device stays, so logout still has something to
      // forget.
      cell->store.data.server.userTokenEnc.clear();
      cell->store.volatile_user_token.clear();
    }
    set_url(c.server_up ? own.base() : "http://127.0.0.1:1");
    // The fake server's record grows over the whole loop, so only the difference counts: in the
    // third case it is 1 before and 1 after, which gives 0.
    const size_t before = own.calls_to("POST", "/auth/logout").size();
    const Json view = auth_logout(*backend).value();
    const auto sent = own.calls_to("POST", "/auth/logout");
    EXPECT_EQ(sent.size() - before, c.requests) << c.what;
    if (c.requests) {
      EXPECT_EQ(sent.back().bearer, "user-token") << c.what;
      EXPECT_TRUE(sent.back().body.empty()) << c.what;
    }
    EXPECT_EQ(view["server"]["loggedIn"], false) << c.what;
    EXPECT_EQ(view["server"]["registered"], false) << c.what;
    EXPECT_EQ(view["server"]["username"], "") << c.what;
    // Checked for every case, so a server that is down does not keep the login or the device in
    // the file.
    const SettingsData file = saved();
    EXPECT_EQ(file.server.userTokenEnc, "") << c.what;
    EXPECT_EQ(file.server.userId, "") << c.what;
    EXPECT_EQ(file.server.deviceId, "") << c.what;
    EXPECT_EQ(file.server.tokenEnc, "") << c.what;
  }
}

TEST_F(AccountTest, LoginAndLogoutThatCannotBeSavedChangeNothing) {
  own.route("POST", "/auth/logout", Cred::User, [](const FakeCall&) { return FakeReply::text(204, "", ""); });
  enrolled();
  const SettingsData before = saved();
  const Json view_before = view_server();
  // A folder where the save's temporary file goes: settings.json stays, no
  // write can replace it.
  const auto blocker = tmp.path() / ("settings.json." + std::to_string(::getpid()) + ".tmp");
  // The child folder makes the blocker non-empty, so a plain remove or a rename over it fails as
  // well as opening it for writing.
  std::filesystem::create_directories(blocker / "x");

  const auto out = auth_logout(*backend);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().rfind("保存设置失败：", 0), 0u) << out.error();
  // The failed save must also be undone in memory; otherwise the page would show a logout that the
  // next start takes back.
  EXPECT_EQ(view_server(), view_before);
  EXPECT_EQ(saved(), before);

  answer_login(kLoginReply);
  const auto in = auth_login(*backend, "alice", "secret-pw");
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error().rfind("保存设置失败：", 0), 0u) << in.error();
  EXPECT_EQ(view_server(), view_before);
  EXPECT_EQ(saved(), before);

  std::filesystem::remove_all(blocker);
  // The same call now succeeds, which shows that the blocked save was the only obstacle and that
  // the failed attempts left the state usable.
  ASSERT_TRUE(auth_logout(*backend).ok());
  EXPECT_EQ(saved().server.userId, "");
}

TEST_F(AccountTest, StatusRecordBeforeAndAfterRequests) {
  Json st = server_status_json(*backend);
  // Before the first request "ok" is null, not false, and "at" is 0: not asked yet is a state
  // apart from a failed request.
  EXPECT_EQ(st, (Json{{"url", own.base()},
                      {"configured", true},
                      {"registered", false},
                      {"loggedIn", false},
                      {"username", nullptr},
                      {"deviceId", nullptr},
                      {"ok", nullptr},
                      {"error", nullptr},
                      {"at", 0},
                      {"llm", nullptr}}));

  own.route("GET", "/info", Cred::None, [](const FakeCall&) { return FakeReply::message(403, "这台服务器不对外开放"); });
  (void)server_test(*backend, pack_reports(*packs));
  st = server_status_json(*backend);
  EXPECT_EQ(st["ok"], true) << "a refusal still means the server answers";
  EXPECT_EQ(st["error"], "这台服务器不对外开放");
  EXPECT_GT(st["at"].get<int64_t>(), 0);

  set_url("http://127.0.0.1:1/");
  (void)server_test(*backend, pack_reports(*packs));
  st = server_status_json(*backend);
  EXPECT_EQ(st["ok"], false);
  // The address was set with a slash at its end; the record gives it without one.
  EXPECT_EQ(st["url"], "http://127.0.0.1:1");

  enrolled();
  // The full status nests the record checked above under "backend" and puts the pack reports
  // beside it.
  st = server_status(*backend, pack_reports(*packs));
  EXPECT_EQ(st["backend"]["registered"], true);
  EXPECT_EQ(st["backend"]["loggedIn"], true);
  EXPECT_EQ(st["backend"]["username"], "bob");
  EXPECT_EQ(st["backend"]["deviceId"], "dev-old");
  EXPECT_EQ(st["packs"]["packs"].size(), 2u);
}

// Of a big /info reply only what is read stays: the status and the
// diagnostics copy it on every poll.
TEST_F(AccountTest, OnlyTheUsedPartOfABigInfoReplyIsKept) {
  // 10u << 20 is 10,485,760 characters, so a copy of the whole reply on each poll would be costly.
  const std::string pad(10u << 20, 'x');
  own.route("GET", "/info", Cred::None, [&](const FakeCall&) {
    return FakeReply::json({{"name", "corvenna"},
                            {"padding", std::string(1000, 'y')},
                            {"llm",
                             {{"enabled", true},
                              {"providers", {"p1", 7, std::string(300, 'n'), "p2"}},
                              {"notes", pad}}}});
  });
  const Json r = server_test(*backend, pack_reports(*packs));
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "请先登录账号"}})) << "got as far as /info";
  const ServerStatus st = backend->status_copy();
  ASSERT_TRUE(st.info);
  // From the providers the number 7 and the 300-character name are dropped while "p1" and "p2"
  // keep their order; "name", "padding" and "notes" go entirely.
  EXPECT_EQ(st.info->get(), (Json{{"llm", {{"enabled", true}, {"providers", {"p1", "p2"}}}}}));
  EXPECT_EQ(server_status_json(*backend)["llm"], (Json{{"enabled", true}, {"providers", {"p1", "p2"}}}));

  // Parts of another type than the page reads are left out.
  for (const Json& info : {Json{{"llm", "on"}}, Json{{"llm", {{"enabled", "yes"}, {"providers", "p1"}}}}, Json::array()}) {
    // Handed straight to the backend without a request, so this tests the filtering alone.
    backend->set_info(info);
    const Json llm = server_status_json(*backend)["llm"];
    EXPECT_TRUE(llm.is_null() || llm == Json::object()) << info.dump() << " kept as " << llm.dump();
  }
}

// Adds a working /info reply and a pack server on the same fake server, so each test sets up only
// the device and login part that it is about.
class ServerTestChannel : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    own.route("GET", "/info", Cred::None, [](const FakeCall&) {
      return FakeReply::json({{"name", "corvenna"}, {"llm", {{"enabled", true}, {"providers", {"p1"}}}}});
    });
  }
  test::FakePackServer pack_server{own};
};

TEST_F(ServerTestChannel, WithoutAnAddressNothingIsAsked) {
  // An address of another scheme gets the same answer as an empty one, and no request is sent for
  // it.
  set_url("ftp://example.org");
  EXPECT_EQ(server_test(*backend, pack_reports(*packs)), (Json{{"ok", false}, {"error", "还没设置服务器地址"}}));
  EXPECT_TRUE(own.calls().empty());
  EXPECT_TRUE(server_status_json(*backend)["llm"].is_null());
}

// /info needs no login, so it is asked first and its result stays even though the test then stops
// at the missing account.
TEST_F(ServerTestChannel, LoggedOutWithoutADeviceStopsAfterInfoButKeepsIt) {
  const Json r = server_test(*backend, pack_reports(*packs));
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "请先登录账号"}}));
  EXPECT_EQ(server_status_json(*backend)["llm"], (Json{{"enabled", true}, {"providers", {"p1"}}}));
  EXPECT_EQ(own.enrolments(), 0);
  EXPECT_TRUE(own.calls_to("GET", "/packs").empty()) << "no sync after a failed test";
}

TEST_F(ServerTestChannel, SuccessEnrolsTheDeviceAndRunsOneSync) {
  pack_server.publish("alpha", test::pack_doc("alpha"));
  {
    std::lock_guard lock(cell->mu);
    // A user without a device: the test has to enrol one itself before it can ask /devices/me.
    EXPECT_TRUE(cell->store.set_user("u-1", "bob", "user-token").ok());
  }
  own.route("GET", "/devices/me", Cred::Device, [](const FakeCall&) {
    return FakeReply::json({{"deviceId", "dev-1"}, {"quota", {{"requests", 3}, {"requestsLimit", 200}}}});
  });
  const Json r = server_test(*backend, pack_reports(*packs));
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // Comparing the whole key list also catches a member too many; the keys come out sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "info", "ok", "packs", "quota"}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["deviceId"], "dev-1");
  EXPECT_EQ(r["quota"]["requestsLimit"], 200);
  // The answer carries the reply's "name", which the trimmed copy kept for the status does not.
  EXPECT_EQ(r["info"]["name"], "corvenna");
  EXPECT_TRUE(r["packs"]["error"].is_null()) << r["packs"].dump();
  // Two packs are reported without any sync, as the status test shows; the published "alpha" makes
  // three.
  EXPECT_EQ(r["packs"]["packs"].size(), 3u);
  EXPECT_EQ(own.enrolments(), 1);
  EXPECT_EQ(own.calls_to("GET", "/packs").size(), 1u);
  EXPECT_EQ(server_status_json(*backend)["registered"], true);
}

TEST_F(ServerTestChannel, MissingMembersOfTheDeviceReplyAreNull) {
  enrolled();
  own.route("GET", "/devices/me", Cred::Device, [](const FakeCall&) { return FakeReply::json({{"other", 1}}); });
  const Json r = server_test(*backend, pack_reports(*packs));
  EXPECT_EQ(r["ok"], true);
  // The members must be present as null: reading a missing key from a const Json is not allowed by
  // the library.
  EXPECT_TRUE(r["quota"].is_null());
  EXPECT_TRUE(r["deviceId"].is_null());
}

TEST_F(ServerTestChannel, DeviceFailureAnswersItsTextAndKeepsTheInfo) {
  enrolled();
  own.route("GET", "/devices/me", Cred::Device, [](const FakeCall&) { return FakeReply::text(502, "<html>", "text/html"); });
  const Json r = server_test(*backend, pack_reports(*packs));
  // For an error status the text is built from the status code, so the HTML body does not lead to
  // the not-JSON message that a 200 reply gets at login.
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "服务器返回 502：服务器出错了，请稍后再试"}}));
  EXPECT_EQ(server_status_json(*backend)["llm"]["enabled"], true);
}

}  // namespace
}  // namespace cv
