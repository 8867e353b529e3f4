// The model client under faults of the far side: each question gets its one
// failure text, and the next question on the same client is answered.
#include "net/llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "base/text.h"

#include "support/fake_own_server.h"
#include "support/fake_provider.h"
#include "support/test_settings.h"
#include "support/tls_server.h"
#include "support/told_in_chinese.h"
#include "test_util.h"

namespace cv {
namespace {

using test::Cred;
using test::FakeCall;
using test::FakeOwnServer;
using test::FakeProvider;
using test::FakeReply;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// nlohmann makes an object of a list of pairs that begin with strings and an array of other lists,
// so these braces give "choices" as an array holding one object with a "message".
const nlohmann::json kGood = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "先升级酒馆。"}}}}}}};

using test::dead_port;

// Each test asks through one ChatClient, so connections and state left by a fault are still there
// when the next question goes out.
class LlmFaultsTest : public ::testing::Test {
 protected:
  // The cell comes first because the backend and the client are both built on it. Both also get
  // the same HttpClient, so they share its connections.
  void SetUp() override {
    cell = test::make_settings_cell(tmp.path());
    backend = std::make_shared<Backend>("0.2.0", cell, http);
    client = std::make_unique<ChatClient>(cell, backend, http);
  }
  // Takes cell->mu itself and lets it go on return, before a question is asked. The key goes
  // through store.update() while the other fields are written straight into the data. A failed
  // ASSERT here leaves only this helper; the test goes on.
  void direct(const std::string& base_url) {
    std::lock_guard lock(cell->mu);
    auto& llm = cell->store.data.llm;
    llm.mode = LlmMode::Direct;
    llm.provider = "openai";
    llm.baseURL = base_url;
    llm.model = "text-m";
    llm.visionModel = "vision-m";
    ASSERT_TRUE(cell->store.update({{"llm", {{"apiKey", "sk-secret"}}}}));
  }
  // Server mode needs a logged-in user as well as an address, so the user is set here too; without
  // one the question would end in a request to log in.
  void via_server(const std::string& url) {
    std::lock_guard lock(cell->mu);
    cell->store.data.llm.mode = LlmMode::Server;
    cell->store.data.server.url = url;
    EXPECT_TRUE(cell->store.set_user("u", "alice", "user-token").ok());
  }
  // Has no picture, so direct mode asks "text-m" and not the vision model. The default of 25
  // seconds is far above the delays used here, so only a case with a timeout of its own runs into
  // it.
  LlmRequest question(uint64_t timeout_ms = 25000) {
    LlmRequest r;
    r.purpose = "ask";
    r.game = "炉石传说";
    r.system = "你是游戏助手";
    r.user = "我现在该怎么做？";
    r.temperature = 0.4;
    r.timeout_ms = timeout_ms;
    r.max_tokens = 300;
    return r;
  }

  // Servers first: the client and its open connections go before them.
  FakeProvider provider;
  FakeOwnServer own;
  // Declared before the cell that is built on its path, so the directory is destroyed after the
  // cell.
  TempDir tmp;
  std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
  std::shared_ptr<SettingsCell> cell;
  std::shared_ptr<Backend> backend;
  std::unique_ptr<ChatClient> client;
};

TEST_F(LlmFaultsTest, DirectFaultThenTheNextQuestionIsAnswered) {
  const std::string html = "<html><body><h1>500 Internal Server Error</h1>服务暂时不可用</body></html>";
  const std::string whole = kGood.dump();
  struct Case {
    const char* name;
    // Runs after the client was pointed at the working provider, so a case may either script a bad
    // reply or move the address away.
    std::function<void()> arrange;  // sets the fault up
    uint64_t timeout_ms;
    ::testing::Matcher<std::string> error;
  } cases[] = {
      {"refused", [&] { direct("http://127.0.0.1:" + std::to_string(dead_port()) + "/v1"); }, 25000,
       ::testing::AllOf(StartsWith("连不上大模型接口（"), Not(HasSubstr("（）")))},
      {"never answers",
       [&] {
         FakeReply slow = FakeReply::json(kGood);
         // The reply comes after 1500 ms but the question waits 700 ms. The text gives whole
         // seconds, rounded down: 700 / 1000 is 0.
         slow.delay_ms = 1500;
         provider.reply(slow);
       },
       700, ::testing::Eq("大模型超时（0 秒）")},
      // The status came, the body broke off.
      {"cut mid-body", [&] { provider.reply_cut(FakeReply::json(kGood), whole.size() / 2); }, 25000,
       ::testing::Eq("大模型的回复没收完连接就断了，请再试一次")},
      {"500 html", [&] { provider.reply(FakeReply::text(500, html)); }, 25000,
       ::testing::Eq("接口返回 500：大模型服务出错了，请稍后再试")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    direct(provider.base() + "/v1");
    c.arrange();
    auto r = client->chat(question(c.timeout_ms));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), c.error);

    // Undoes either kind of fault: the address moves back from the dead port, and the good reply
    // replaces the scripted one. The client itself is not rebuilt, which is the point of the test.
    direct(provider.base() + "/v1");
    provider.reply(FakeReply::json(kGood));
    auto next = client->chat(question());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->text, "先升级酒馆。");
    EXPECT_EQ(next->model, "text-m");
  }
}

// What the card says ("没问成：" and the text, cut at 90 characters) for the
// ways real providers fail: Chinese that names the cause, the status kept,
// no page, no JSON, no English sentence.
TEST_F(LlmFaultsTest, EachFailureIsToldInChineseWithItsCause) {
  // The title is short enough to be taken as the server's message, but it is English and so does
  // not belong in the user's text.
  const std::string nginx =
      "<html>\r\n<head><title>500 Internal Server Error</title></head>\r\n<body>\r\n<center><h1>500 Internal "
      "Server Error</h1></center>\r\n<hr><center>nginx/1.24.0</center>\r\n</body>\r\n</html>\r\n";
  // This message has 111 characters, too long to be taken at all; 81 are already too many.
  const nlohmann::json bad_key = {{"error",
                                   {{"message",
                                     "Incorrect API key provided: sk-bar. You can find your API key at "
                                     "https://platform.example.com/account/api-keys."},
                                    {"type", "invalid_request_error"},
                                    {"code", "invalid_api_key"}}}};
  // At 65 characters this one is short enough to be taken, so only its language keeps it out of
  // the text.
  const nlohmann::json limited = {
      {"error", {{"message", "Rate limit reached for requests per min. Please try again in 20s."}, {"type", "requests"}}}};
  // Short and Chinese, so it is the one message here that is added in brackets after the meaning
  // of the status.
  const nlohmann::json quota_cn = {{"error", {{"message", "您的账户余额不足，请充值后再试"}, {"code", "1113"}}}};
  test::TlsServer tls;
  // Any POST would get an answer, so the certificate case can give its expected cause only if the
  // client stops before a reply.
  tls.http().Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  tls.start();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* says;  // the cause, in the text
  } cases[] = {
      {"500 nginx page", [&] { provider.reply(FakeReply::text(500, nginx)); }, "接口返回 500：大模型服务出错了"},
      {"401 wrong key", [&] { provider.reply(FakeReply::json(bad_key, 401)); }, "接口返回 401：API Key 不对或没有权限"},
      {"429 rate limit", [&] { provider.reply(FakeReply::json(limited, 429)); }, "接口返回 429：请求太多或额度已用完"},
      {"429 own words in Chinese", [&] { provider.reply(FakeReply::json(quota_cn, 429)); },
       "请求太多或额度已用完，请稍后再试或查看账户额度（您的账户余额不足，请充值后再试）"},
      {"cut mid-body", [&] { provider.reply_cut(FakeReply::json(kGood), kGood.dump().size() / 2); },
       "大模型的回复没收完连接就断了"},
      {"refused", [&] { direct("http://127.0.0.1:" + std::to_string(dead_port()) + "/v1"); },
       "连不上大模型接口（连接被拒绝"},
      {"certificate", [&] { direct(tls.base() + "/v1"); }, "连不上大模型接口（服务器的安全证书验证不通过）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    direct(provider.base() + "/v1");
    c.arrange();
    auto r = client->chat(question());
    ASSERT_FALSE(r);
    // The opening words take 4 of the 90 characters, which leaves 86 for the error. Equality on
    // the next line shows that nothing was cut off.
    const std::string card = take_chars("没问成：" + r.error(), 90);
    EXPECT_EQ(card, "没问成：" + r.error()) << "cut on the card";
    EXPECT_THAT(r.error(), HasSubstr(c.says));
    EXPECT_TRUE(test::told_in_chinese(r.error())) << r.error();
  }
}

TEST_F(LlmFaultsTest, OwnServerFaultThenTheNextQuestionIsAnswered) {
  // The route's handler holds this by reference and reads it at each call. Setting it between
  // questions changes the answer without a new route.
  FakeReply reply;
  own.route("POST", "/llm/chat", Cred::Device, [&](const FakeCall&) { return reply; });
  const FakeReply good = FakeReply::json({{"text", "先拿三连。"}, {"model", "m"}});
  struct Case {
    const char* name;
    // When true, the address is a dead port and the fault reply is not reached; "good" only fills
    // the field.
    bool refused;
    FakeReply fault;
    ::testing::Matcher<std::string> error;
  } cases[] = {
      {"refused", true, good, ::testing::AllOf(StartsWith("连不上服务器（"), Not(HasSubstr("（）")))},
      {"500 html", false, FakeReply::text(500, "<html><h1>Internal Server Error</h1></html>"),
       ::testing::Eq("服务器返回 500：服务器出错了，请稍后再试")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    via_server(c.refused ? "http://127.0.0.1:" + std::to_string(dead_port()) : own.base());
    reply = c.fault;
    auto r = client->chat(question());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), c.error);

    via_server(own.base());
    reply = good;
    auto next = client->chat(question());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->text, "先拿三连。");
  }
  EXPECT_THAT(own.problems(), IsEmpty());
}

}  // namespace
}  // namespace cv
