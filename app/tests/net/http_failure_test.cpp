// Failure words: which of a server's own words reach the user, and how a
// long one is cut.
#include "net/http_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "support/told_in_chinese.h"

namespace cv {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(HttpFailure, OnlyAShortReadableMessageOfTheServerIsTaken) {
  const std::string long_text(81, 'x');
  const struct {
    const char* name;
    std::string body, message;
  } cases[] = {
      {"json error.message", R"({"error":{"message":"余额不足","code":"1113"}})", "余额不足"},
      {"json message", R"({"message":"  今日额度\n 已用完 "})", "今日额度 已用完"},
      {"json error as text", R"({"error":"bad key"})", "bad key"},
      {"html title", "<html><head><title>502 Bad Gateway</title></head><body><h1>x</h1></body></html>", "502 Bad Gateway"},
      {"title with an entity", "<TITLE>A &amp; B</TITLE>", "A & B"},
      {"html without title", "<html><body><h1>500</h1></body></html>", ""},
      {"markup in the message", R"({"message":"<b>坏了</b>"})", ""},
      {"json in the message", R"({"error":{"message":"{\"inner\":1}"}})", ""},
      {"too long", R"({"message":")" + long_text + R"("})", ""},
      {"plain text", "Internal error", ""},
      {"cut json", R"({"error": {"message": "Incorrect API key provided: sk-bar. You)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server_message(c.body), c.message) << c.name;
}

TEST(HttpFailure, TheStatusAndItsMeaningStayWholeAndTheServersWordsAreCut) {
  // A Chinese message rides along in brackets, cut at a character's end.
  std::string long_cn;
  for (int i = 0; i < 75; ++i) long_cn += "额";
  FailureWords e = status_failure("接口返回", 429, R"({"error":{"message":")" + long_cn + R"("}})", HttpPeer::Model);
  EXPECT_THAT(e.text, StartsWith("接口返回 429：请求太多或额度已用完，请稍后再试或查看账户额度（额额"));
  EXPECT_THAT(e.text, EndsWith("额…）"));
  EXPECT_EQ(char_count(e.text), kFailureTextChars);
  EXPECT_TRUE(is_valid_utf8(e.text));
  EXPECT_THAT(e.detail, IsEmpty());

  // Too little room for a note: none rather than a stub.
  EXPECT_EQ(with_optional_note(std::string(66, 'h'), "服务器自己的话", 70), std::string(66, 'h'));
  EXPECT_EQ(with_optional_note("头", "短话", 70), "头（短话）");

  // English words are kept apart for a log; the page's markup goes nowhere.
  e = status_failure("服务器返回", 503, "<html><title>Service Unavailable</title></html>", HttpPeer::OwnServer);
  EXPECT_EQ(e.text, "服务器返回 503：服务器出错了，请稍后再试");
  EXPECT_EQ(e.detail, "Service Unavailable");
}

TEST(HttpFailure, EveryStatusOfEveryPeerReadsAsChinese) {
  for (HttpPeer peer : {HttpPeer::Model, HttpPeer::OwnServer, HttpPeer::Download}) {
    for (int status : {301, 400, 401, 403, 404, 408, 413, 429, 500, 502, 503, 504}) {
      const FailureWords e = status_failure("接口返回", status, "", peer);
      EXPECT_TRUE(test::told_in_chinese(e.text)) << e.text;
      EXPECT_THAT(e.text, HasSubstr(" " + std::to_string(status) + "："));
    }
  }
}

}  // namespace
}  // namespace cv
