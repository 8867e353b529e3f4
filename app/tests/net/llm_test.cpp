/*
 * Checks one model question from settings to reply, by both ways it can go. In direct mode
 * llm_chat posts to the provider's address with the user's key; in server mode it goes through
 * Backend to "/llm/chat" with a device token. Fakes on loopback record what was sent and give
 * scripted answers, so the tests can compare exact bodies, the text received and the text to be
 * spoken, the failure words and their status. The settings cell is shared by test and client, so
 * tests change it under its mutex and release that before asking. The last test checks the
 * provider presets against the default settings.
 */
#include "net/llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "net/provider_presets.h"
#include "support/fake_own_server.h"
#include "support/fake_provider.h"
#include "support/other_machine.h"
#include "support/test_settings.h"
#include "test_util.h"

namespace cv {
namespace {

using test::Cred;
using test::FakeCall;
using test::FakeOwnServer;
using test::FakeProvider;
using test::FakeReply;
using ::testing::IsEmpty;

// The size is given apart from the data and does not match its length, so a test that finds 1234
// knows the number was carried over and not measured.
const CapturedImage kImage{"data:image/jpeg;base64,/9j/AAAA", 1234};

int port_of(const FakeProvider& p) {
  const std::string b = p.base();
  return std::stoi(b.substr(b.rfind(':') + 1));
}

// Calls llm_chat directly with the cell, backend and HTTP client, without a ChatClient in between.
class LlmChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cell = test::make_settings_cell(tmp.path());
    backend = std::make_shared<Backend>("0.2.0", cell, http);
  }
  // The provider name decides whether a switch for thinking is added to the body, so the tests of
  // that switch pass their own. A failed ASSERT ends this helper only, not the test.
  void direct(const std::string& base_url, const std::string& provider = "openai") {
    std::lock_guard lock(cell->mu);
    auto& llm = cell->store.data.llm;
    llm.mode = LlmMode::Direct;
    llm.provider = provider;
    llm.baseURL = base_url;
    llm.model = "text-m";
    llm.visionModel = "vision-m";
    ASSERT_TRUE(cell->store.update({{"llm", {{"apiKey", "sk-secret"}}}}));
  }
  // Sets address and login together, since a question in server mode is refused when either is
  // lacking. It stores no device token, so the first call has to enrol.
  void via_server() {
    std::lock_guard lock(cell->mu);
    cell->store.data.llm.mode = LlmMode::Server;
    cell->store.data.server.url = own.base();
    EXPECT_TRUE(cell->store.set_user("u", "alice", "user-token").ok());
  }
  LlmRequest request(bool with_image = false) {
    LlmRequest r;
    r.purpose = "ask";
    r.game = "炉石传说";
    r.system = "你是游戏助手";
    r.user = "我现在该怎么做？";
    // Setting the picture is what moves a direct question from "text-m" to "vision-m".
    if (with_image) r.image = kImage;
    r.temperature = 0.4;
    r.timeout_ms = 25000;
    r.max_tokens = 300;
    return r;
  }
  Result<LlmReply> chat(LlmRequest r) { return llm_chat(std::move(r), *cell, *backend, *http); }

  // Servers first: the client and its open connections go before them.
  FakeProvider provider;
  FakeOwnServer own;
  // Outlives the cell, which is declared later and built on this path.
  TempDir tmp;
  std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
  std::shared_ptr<SettingsCell> cell;
  std::shared_ptr<Backend> backend;
};

TEST_F(LlmChatTest, DirectSendsTheExactBodyAndHeaders) {
  direct(provider.base() + "/v1");
  provider.content("  先升级酒馆。 ");
  auto r = chat(request());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(provider.paths(), std::vector<std::string>{"/v1/chat/completions"});
  EXPECT_EQ(provider.auth(), "Bearer sk-secret");
  EXPECT_EQ(provider.content_type(), "application/json");
  // nlohmann writes an object's keys in alphabetical order, so comparing the dump is stable and
  // also catches any extra key.
  EXPECT_EQ(provider.last_body().dump(),
            R"({"max_tokens":300,"messages":[{"content":"你是游戏助手","role":"system"},)"
            R"({"content":"我现在该怎么做？","role":"user"}],"model":"text-m","stream":false,"temperature":0.4})");
  EXPECT_EQ(r->text, "  先升级酒馆。 ");
  // The received text keeps its outer spaces; only the spoken form is trimmed.
  EXPECT_EQ(r->speech, "先升级酒馆。");
  EXPECT_EQ(r->model, "text-m");
  EXPECT_EQ(r->image_bytes, 0u);
  EXPECT_LT(r->ms, 5000u);
}

TEST_F(LlmChatTest, DirectWithAPictureAsksTheVisionModelImageFirst) {
  direct(provider.base() + "/v1");
  provider.content("一张截图");
  auto r = chat(request(true));
  ASSERT_TRUE(r) << r.error();
  const auto body = provider.last_body();
  EXPECT_EQ(body["model"], "vision-m");
  // The picture must come before the question in the content array. Array order counts in this
  // comparison, while key order inside each part does not.
  EXPECT_EQ(body["messages"][1]["content"],
            nlohmann::json::parse(R"([{"image_url":{"url":"data:image/jpeg;base64,/9j/AAAA"},"type":"image_url"},)"
                                  R"({"text":"我现在该怎么做？","type":"text"}])"));
  EXPECT_EQ(r->model, "vision-m");
  EXPECT_EQ(r->image_bytes, 1234u);
}

TEST_F(LlmChatTest, TrailingSlashesAndEachProvidersThinkingSwitch) {
  struct Case {
    std::string provider, slashes;
    // "Dashscope" and "ARK" expect nothing extra: the provider name is matched with its case, and
    // a name that does not match gets no switch.
    nlohmann::json extra;  // keys beyond the common ones; null = none
  } cases[] = {
      {"dashscope", "", {{"enable_thinking", false}}},
      {"ark", "/", {{"thinking", {{"type", "disabled"}}}}},
      {"Dashscope", "///", nullptr},
      {"ARK", "", nullptr},
      {"openai", "/", nullptr},
      {"zhipu", "", nullptr},
  };
  provider.content("好");
  for (const auto& c : cases) {
    // Slashes at the end must not double up in the path: "/v1///" still has to give
    // "/v1/chat/completions".
    direct(provider.base() + "/v1" + c.slashes, c.provider);
    ASSERT_TRUE(chat(request())) << c.provider;
    auto body = provider.last_body();
    EXPECT_EQ(provider.paths().back(), "/v1/chat/completions") << c.provider;
    // Takes the common keys away so that what is left is exactly the provider's own addition, or
    // an empty object when there is none.
    for (const char* k : {"max_tokens", "messages", "model", "stream", "temperature"}) body.erase(k);
    EXPECT_EQ(body, c.extra.is_null() ? nlohmann::json::object() : c.extra) << c.provider;
  }
}

// JSON has no form for NaN or infinity, and nlohmann writes both as null. The question is still
// sent and answered.
TEST_F(LlmChatTest, TemperatureThatIsNotFiniteIsSentAsNull) {
  direct(provider.base());
  provider.content("好");
  for (double t : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto req = request();
    req.temperature = t;
    ASSERT_TRUE(chat(req));
    EXPECT_TRUE(provider.last_body()["temperature"].is_null());
  }
}

TEST_F(LlmChatTest, DirectFailures) {
  direct(provider.base());
  // This body is plain text, which is not taken as the server's message, so the error holds just
  // the status and its meaning.
  const std::string long_body(500, 'e');
  // The cases fall into three groups: an error status, a 200 whose body is not JSON, and valid
  // JSON without a usable answer. An ideographic space counts as blank, and a reply with nothing
  // but a think block counts as no content, since nothing is left to speak.
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;
  } cases[] = {
      {"401 long body", FakeReply::text(401, "中" + long_body, "text/plain"), "接口返回 401：API Key 不对或没有权限，请检查大模型设置里的 Key"},
      {"502 empty", FakeReply::text(502, "", "text/plain"), "接口返回 502：大模型服务出错了，请稍后再试"},
      {"200 html", FakeReply::text(200, "<html>登录</html>"), "接口返回的不是 JSON"},
      {"no choices", FakeReply::json({{"choices", nlohmann::json::array()}}), "大模型没有返回内容"},
      {"no message", FakeReply::json({{"choices", {{{"index", 0}}}}}), "大模型没有返回内容"},
      {"null content", FakeReply::json({{"choices", {{{"message", {{"content", nullptr}}}}}}}), "大模型没有返回内容"},
      {"blank content", FakeReply::json({{"choices", {{{"message", {{"content", " \n\u3000 "}}}}}}}),
       "大模型没有返回内容"},
      {"only reasoning", FakeReply::json({{"choices", {{{"message", {{"content", "<think>想一想……</think>\n"}}}}}}}),
       "大模型没有返回内容"},
      {"not an object", FakeReply::json(nlohmann::json::array({1, 2})), "大模型没有返回内容"},
  };
  for (const auto& c : cases) {
    provider.reply(c.reply);
    auto r = chat(request());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(LlmChatTest, ContentPartsAreJoinedAndReasoningIsNotSpoken) {
  direct(provider.base());
  // Of the five parts only "a" and "b" count. The picture has no text, the 5 is not a string, and
  // the bare "s" is not an object. The rest is joined with nothing in between, giving "ab".
  provider.content(nlohmann::json::parse(
      R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"x"}},{"text":5},"s",{"type":"text","text":"b"}])"));
  auto r = chat(request());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "ab");

  provider.content("<think>先算血量</think>打左边。");
  r = chat(request());
  ASSERT_TRUE(r) << r.error();
  // The think block stays in the text as received and is dropped from the speech only.
  EXPECT_EQ(r->text, "<think>先算血量</think>打左边。");
  EXPECT_EQ(r->speech, "打左边。");

  EXPECT_EQ(join_text_parts(nlohmann::json::array()), "");
  EXPECT_EQ(join_text_parts(nlohmann::json::parse(R"([{"type":"image_url"}])")), "");
}

// Escapes in the provider's JSON decode to real control and bidi characters;
// what is spoken and shown has none of them, what was received keeps them.
TEST_F(LlmChatTest, ControlAndBidiCharactersOfAnAnswerAreNotSpokenOrShown) {
  direct(provider.base());
  // The raw string hands the escapes to the JSON parser, which turns them into the real
  // characters.
  provider.reply(FakeReply::json(nlohmann::json::parse(
      R"({"choices":[{"message":{"role":"assistant","content":"\u0000先\u001b[31m升级\u001b[0m\u202e酒馆\u2066。\u0007"}}]})")));
  auto r = chat(request());
  ASSERT_TRUE(r) << r.error();
  // The colour codes have to go as whole sequences. Removing just the escape character would leave
  // "[31m" to be read aloud.
  EXPECT_EQ(r->speech, "先升级酒馆。");
  EXPECT_NE(r->text.find('\0'), std::string::npos) << "the received text is kept as it came";
}

TEST_F(LlmChatTest, TimeOutAndUnreachableProvider) {
  direct(provider.base());
  FakeReply slow = FakeReply::json({});
  // Longer than the 700 ms limit set below, so the limit always ends the wait. The text shows 0
  // because 700 ms is less than one whole second.
  slow.delay_ms = 1500;
  provider.reply(slow);
  auto req = request();
  req.timeout_ms = 700;
  auto r = chat(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "大模型超时（0 秒）");

  int dead_port;
  {
    // Starting a server yields a real port number; leaving the block destroys the server, so
    // nothing is listening there when the question goes out.
    test::LoopbackServer s;
    s.start();
    dead_port = s.port();
  }
  direct("http://127.0.0.1:" + std::to_string(dead_port) + "/v1");
  r = chat(request());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::StartsWith("连不上大模型接口（"));
  // Compares with the text around empty brackets, so some cause must stand inside them whatever
  // its wording.
  EXPECT_GT(r.error().size(), std::string("连不上大模型接口（）").size());
}

TEST_F(LlmChatTest, NotReadyOrUnsafeSendsNothing) {
  {
    // The fields are set by hand because direct() would store a key as well, and here the key has
    // to be absent.
    std::lock_guard lock(cell->mu);
    cell->store.data.llm.mode = LlmMode::Direct;
    cell->store.data.llm.baseURL = provider.base();
  }
  auto r = chat(request());  // no key yet
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "还没配置大模型");

  // This address has a key but is plain http to a host other than loopback. It is refused with a
  // text that points to https.
  direct("http://192.0.2.10:8000/v1");
  r = chat(request());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("https://"));
  EXPECT_TRUE(provider.paths().empty());
}

// A provider at 192.0.2.2, on a network of the test's own, stands for
// another machine: whatever form the base address takes, the key reaches it
// only encrypted.
using LlmChatOnAnotherMachine = test::OnOtherMachine<LlmChatTest>;

TEST_F(LlmChatOnAnotherMachine, TheKeyNeverGoesInClearToAnotherMachine) {
  const std::string ip = test::kOtherMachineIp;
  // Built only when the second network is ready, since its address does not exist otherwise. The
  // refusals are still checked without it, with 9 as the port.
  std::optional<FakeProvider> remote;
  if (ready()) remote.emplace(ip);
  const std::string host = ip + ":" + std::to_string(remote ? port_of(*remote) : 9);
  if (remote) remote->content("好");
  // The forms are no scheme, one slash, three slashes, the usual form and an upper-case scheme.
  // None may slip past the check by being read as something other than plain http.
  for (const std::string& base : {host + "/v1", "http:/" + host + "/v1", "http:///" + host + "/v1",
                                  "http://" + host + "/v1", "HTTP://" + host + "/v1"}) {
    direct(base);
    auto r = chat(request());
    ASSERT_FALSE(r) << base;
    EXPECT_THAT(r.error(), ::testing::HasSubstr("https://")) << base;
    EXPECT_THAT(r.error(), ::testing::HasSubstr(ip)) << base;
  }

  // The same bare form pointing at this machine is plain http to loopback.
  provider.content("好");
  // Shows that a bare address is accepted as such and that the refusals above come from the host:
  // on loopback the same form is sent, key included.
  direct("127.0.0.1:" + std::to_string(port_of(provider)) + "/v1");
  auto r = chat(request());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(provider.auth(), "Bearer sk-secret");

  // Placed after the refusals so that they are checked on every machine. Only what needs a real
  // second host is skipped.
  if (!remote) GTEST_SKIP() << "refusals checked; no other machine to reach: " << why();
  EXPECT_TRUE(remote->paths().empty()) << "the key went out in clear";
  // That machine was there to be reached: a request with no key gets through.
  HttpClient plain;
  // Without this probe an empty list of paths could also mean that the host was out of reach.
  // Afterwards the list holds exactly the probe's own request.
  HttpRequest probe;
  probe.method = "POST";
  probe.url = "http://" + host + "/v1/chat/completions";
  EXPECT_TRUE(plain.send(probe));
  EXPECT_EQ(remote->paths(), (std::vector<std::string>{"/v1/chat/completions"}));
}

TEST_F(LlmChatTest, ThroughTheServerWithTheDeviceToken) {
  via_server();
  std::string seen_body;
  // Copies the body out so that it can be compared after the call. The reply carries an unknown
  // key "x", which must do no harm.
  own.route("POST", "/llm/chat", Cred::Device, [&](const FakeCall& c) {
    seen_body = c.body;
    return FakeReply::json({{"text", "先拿三连。"}, {"model", "qwen-plus"}, {"provider", "dashscope"}, {"x", 1}});
  });
  auto r = chat(request(true));
  ASSERT_TRUE(r) << r.error();
  // The server's body is flat and says "maxTokens", unlike the provider's "max_tokens" and
  // messages. It names no model: that comes back in the reply.
  EXPECT_EQ(seen_body,
            R"({"game":"炉石传说","image":"data:image/jpeg;base64,/9j/AAAA","maxTokens":300,"purpose":"ask",)"
            R"("system":"你是游戏助手","temperature":0.4,"user":"我现在该怎么做？"})");
  EXPECT_EQ(r->text, "先拿三连。");
  EXPECT_EQ(r->speech, "先拿三连。");
  // The provider is put before the model with a colon, so the user can tell who answered.
  EXPECT_EQ(r->model, "dashscope:qwen-plus");
  EXPECT_EQ(r->image_bytes, 1234u);
  EXPECT_EQ(own.enrolments(), 1);

  // Without a picture the body has no "image" key.
  ASSERT_TRUE(chat(request()));
  EXPECT_FALSE(nlohmann::json::parse(seen_body).contains("image"));
  // Still one: the first question enrolled the device, and the second used the stored token.
  EXPECT_EQ(own.enrolments(), 1);
  EXPECT_THAT(own.problems(), IsEmpty());
}

TEST_F(LlmChatTest, ServerRepliesAndFailures) {
  via_server();
  FakeReply reply;
  own.route("POST", "/llm/chat", Cred::Device, [&](const FakeCall&) { return reply; });
  // The label is "provider:model". An empty or absent provider drops the colon, but an absent
  // model leaves "p:". A JSON message from the server becomes the whole error without its status,
  // while an HTML page gives the status and its meaning.
  struct Case {
    const char* name;
    FakeReply reply;
    bool ok;
    std::string model_or_error;
  } cases[] = {
      {"provider and model", FakeReply::json({{"text", "好"}, {"model", "m"}, {"provider", "p"}}), true, "p:m"},
      {"empty provider", FakeReply::json({{"text", "好"}, {"model", "m"}, {"provider", ""}}), true, "m"},
      {"no model", FakeReply::json({{"text", "好"}, {"provider", "p"}}), true, "p:"},
      {"neither", FakeReply::json({{"text", "好"}}), true, ""},
      {"empty text", FakeReply::json({{"text", ""}, {"model", "m"}}), false, "大模型没有返回内容"},
      {"no text", FakeReply::json({{"model", "m"}}), false, "大模型没有返回内容"},
      {"only reasoning", FakeReply::json({{"text", "<think>嗯</think>"}}), false, "大模型没有返回内容"},
      {"204", FakeReply::text(204, "", "application/json"), false, "大模型没有返回内容"},
      {"empty 200", FakeReply::text(200, "", "application/json"), false, "大模型没有返回内容"},
      {"403 message", FakeReply::message(403, "今天的次数用完了"), false, "今天的次数用完了"},
      {"502 html", FakeReply::text(502, "<html>bad gateway</html>"), false, "服务器返回 502：服务器出错了，请稍后再试"},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    auto r = chat(request());
    // Reads the error only when the result failed, as a good result has none to print.
    ASSERT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error());
    EXPECT_EQ(r.ok() ? r->model : r.error(), c.model_or_error) << c.name;
  }
  EXPECT_EQ(own.enrolments(), 1);
  EXPECT_THAT(own.problems(), IsEmpty());
}

// Failures that no model saw (none set up, no login, a key or device
// refused) are marked, so that a search for a health bar does not count
// them; a model that was reached and failed is not marked.
TEST_F(LlmChatTest, FailuresNoModelSawAreMarked) {
  {
    // The address is set but no user, so the question must fail before any call is made; the count
    // of zero calls below checks that.
    std::lock_guard lock(cell->mu);
    cell->store.data.llm.mode = LlmMode::Server;
    cell->store.data.server.url = own.base();
  }
  own.route("POST", "/llm/chat", Cred::Device, [](const FakeCall&) { return FakeReply::message(503, "模型忙"); });
  auto r = chat(request());  // the default mode, nobody logged in
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "请先登录账号");
  EXPECT_EQ(r.status(), kNoModelStatus);
  EXPECT_EQ(own.calls_to("POST", "/llm/chat").size(), 0u);
  {
    std::lock_guard lock(cell->mu);
    EXPECT_TRUE(cell->store.set_user("u", "alice", "user-token").ok());
  }
  r = chat(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "模型忙");
  // The login is now there and the server did answer, so this 503 counts as a failure of the
  // model.
  EXPECT_NE(r.status(), kNoModelStatus);

  {
    std::lock_guard lock(cell->mu);
    // With the login kept, the missing address alone is enough for the mark.
    cell->store.data.server.url = "";
  }
  r = chat(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.status(), kNoModelStatus) << r.error();

  direct(provider.base());
  provider.reply(FakeReply::text(401, "bad key", "text/plain"));
  r = chat(request());
  ASSERT_FALSE(r);
  // A refused key is marked although the provider answered, because no model looked at the
  // question. The 500 below is not marked.
  EXPECT_EQ(r.status(), kNoModelStatus) << r.error();
  provider.reply(FakeReply::text(500, "oops", "text/plain"));
  r = chat(request());
  ASSERT_FALSE(r);
  EXPECT_NE(r.status(), kNoModelStatus) << r.error();
}

TEST_F(LlmChatTest, ServerRefusalReEnrolsOnceAndResendsOnce) {
  via_server();
  own.accept_device_token("");
  {
    std::lock_guard lock(cell->mu);
    // Stores a token that the server does not accept, so the first call is refused and the client
    // has to enrol anew.
    EXPECT_TRUE(cell->store.set_device("old", "revoked-token").ok());
  }
  int chats = 0;
  bool refuse_all = false;
  own.route("POST", "/llm/chat", Cred::Device, [&](const FakeCall&) {
    if (refuse_all) return FakeReply::message(401, "设备已停用");
    // Counts only calls that get past the check of the token, so it stays at 1 while the server
    // saw 2.
    ++chats;
    return FakeReply::json({{"text", "好"}});
  });
  auto r = chat(request());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(own.enrolments(), 1);
  EXPECT_EQ(own.calls_to("POST", "/llm/chat").size(), 2u);  // refused, then resent
  EXPECT_EQ(chats, 1);

  // Refused again after the new enrolment: the refusal comes back, no loop.
  refuse_all = true;
  r = chat(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "设备已停用");
  EXPECT_EQ(own.enrolments(), 2);
  EXPECT_EQ(own.calls_to("POST", "/llm/chat").size(), 4u);
  EXPECT_THAT(own.problems(), IsEmpty());
}

TEST_F(LlmChatTest, ServerTimeOutIsTheRequestsPlusFiveSeconds) {
  via_server();
  own.route("POST", "/llm/chat", Cred::Device, [](const FakeCall&) {
    FakeReply r = FakeReply::json({{"text", "迟到的回答"}});
    // Lies above the 5,100 ms the call is given, so the answer comes too late. The text says 5
    // because 5,100 ms is cut to whole seconds.
    r.delay_ms = 5500;
    return r;
  });
  auto req = request();
  req.timeout_ms = 100;  // the server call gets 5,100 ms
  const auto start = std::chrono::steady_clock::now();
  auto r = chat(req);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "服务器 5 秒没响应");
  // Proves that the wait was not just the 100 ms of the request. The bound is 100 ms below the
  // real limit, which leaves room for the clock.
  EXPECT_GE(took, std::chrono::milliseconds(5000));
}

TEST(ProviderPresets, TheFixedTable) {
  const auto p = llm_provider_presets();
  EXPECT_EQ(p, llm_provider_presets());
  std::vector<std::string> ids;
  // nlohmann keeps object keys sorted, so the ids come out alphabetically whatever order the table
  // is written in.
  for (auto it = p.begin(); it != p.end(); ++it) ids.push_back(it.key());
  EXPECT_EQ(ids, (std::vector<std::string>{"ark", "custom", "dashscope", "openai", "zhipu"}));
  for (const auto& id : ids) {
    const auto& e = p[id];
    for (const char* k : {"name", "baseURL", "model", "visionModel"}) EXPECT_TRUE(e[k].is_string()) << id << k;
    // The custom entry is for the user to fill in: its address and models are empty, so the checks
    // below would fail on it.
    if (id == "custom") continue;
    EXPECT_TRUE(e["baseURL"].get<std::string>().starts_with("https://")) << id;
    // Looks for a model's id in one of the preset's lists. A preset whose chosen model is not in
    // its own list fails here.
    auto has = [&](const char* list, const nlohmann::json& model) {
      for (const auto& c : e[list]) {
        if (c["id"] == model) return true;
      }
      return false;
    };
    EXPECT_TRUE(has("models", e["model"])) << id;
    EXPECT_TRUE(has("visionModels", e["visionModel"])) << id;
  }
  EXPECT_EQ(p["custom"].dump(),
            R"({"baseURL":"","model":"","models":[],"name":"自定义（OpenAI 兼容接口）","visionModel":"","visionModels":[]})");
  EXPECT_EQ(p["ark"]["models"], p["ark"]["visionModels"]);
  EXPECT_EQ(p["ark"]["models"].dump(), R"([{"id":"doubao-seed-1-6-250615","label":"豆包 Seed 1.6"}])");
  EXPECT_EQ(p["dashscope"]["models"].size(), 7u);
  EXPECT_EQ(p["dashscope"]["visionModels"][0]["id"], "qwen3-vl-plus");
  EXPECT_EQ(p["openai"]["visionModels"][3]["label"], "GPT-4.1");
  // The default settings name the dashscope preset.
  const SettingsData defaults;
  // The same values stand in the default settings and in the table, so a change to one must be
  // made in the other.
  EXPECT_EQ(p["dashscope"]["baseURL"], defaults.llm.baseURL);
  EXPECT_EQ(p["dashscope"]["name"], defaults.llm.name);
  EXPECT_EQ(p["dashscope"]["model"], defaults.llm.model);
  EXPECT_EQ(p["dashscope"]["visionModel"], defaults.llm.visionModel);
}

}  // namespace
}  // namespace cv
