// Page calls answered long after a burst of calls, with the page quiet in
// between, reach the page whole: the real program under Xvfb, its overlay
// testing the model nine times on a loopback provider that holds each
// request (eight run at once, the ninth waits its turn).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_provider.h"
#include "support/program.h"
#include "support/x_desktop.h"
#include "test_util.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The web view swaps the script context it reads answers in after about ten
// idle seconds (checked every ten): a hold past twenty crosses one swap, and
// the ninth call's answer, two holds late, a second. Under the model test's
// own 25 s limit, so each answer is the model's.
constexpr int kHoldMs = 22000;
constexpr int kModelTests = 9;

// The overlay points the model at the provider, makes a burst of calls,
// then the model tests; it tells the burst, then every test's outcome.
std::string probe(const std::string& provider_base) {
  const nlohmann::json patch = {{"llm",
                                 {{"mode", "direct"},
                                  {"provider", "openai"},
                                  {"baseURL", provider_base + "/v1"},
                                  {"model", "text-m"},
                                  {"apiKey", "sk-test"}}}};
  return "const PATCH = " + patch.dump() + ";\nconst TESTS = " + std::to_string(kModelTests) + ";\n" + R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  (async () => {
    await cv.invoke('settings:set', PATCH);
    const burst = [];
    for (let i = 0; i < 200; i++) burst.push(cv.invoke('settings:get'));
    const views = await Promise.all(burst);
    log('PROBE burst ' + views.filter((v) => v && v.llm && v.llm.mode === 'direct').length);
    const tests = [];
    for (let i = 0; i < TESTS; i++) tests.push(cv.invoke('llm:test', {vision: false}).then(
      (r) => ({answer: r}), (e) => ({refused: String(e && e.message || e)})));
    log('PROBE results ' + JSON.stringify(await Promise.all(tests)));
  })().catch((e) => log('PROBE broken ' + String(e && e.message || e)));
}
)js";
}

class LateAnswerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(test::Program::executable())) GTEST_SKIP() << "no program built";
    std::string why;
    display_ = test::start_xvfb({}, &why);
    if (display_.empty()) GTEST_SKIP() << "no display: " << why;
    program_.returning_user("{}");
  }
  test::FakeProvider provider_;
  TempDir home_;
  test::Program program_{home_.path()};
  std::string display_;
};

TEST_F(LateAnswerProgram, ModelTestsAnsweredAfterQuietSpellsReachThePageWhole) {
  test::FakeReply slow = test::FakeReply::json(
      {{"model", "text-m"}, {"choices", {{{"message", {{"role", "assistant"}, {"content", "准备好了"}}}}}}});
  slow.delay_ms = kHoldMs;
  provider_.reply(slow);
  ASSERT_TRUE(program_.start({display_, {}, {}, probe(provider_.base())}));
  const auto burst = program_.wait_for_line("PAGE PROBE burst ", 90s);
  ASSERT_TRUE(burst) << program_.output();
  EXPECT_EQ(*burst, "200");
  const auto results = program_.wait_for_line("PAGE PROBE results ", std::chrono::milliseconds(kHoldMs) * 2 + 30s);
  ASSERT_TRUE(results) << "the page heard nothing\n" << program_.output();
  const auto all = nlohmann::json::parse(*results, nullptr, false);
  ASSERT_TRUE(all.is_array() && all.size() == kModelTests) << *results;
  for (const auto& r : all) {
    ASSERT_TRUE(r.contains("answer")) << *results;
    const auto& a = r["answer"];
    EXPECT_EQ(a.value("ok", false), true) << a.dump();
    EXPECT_EQ(a.value("text", ""), "准备好了") << a.dump();
  }
  EXPECT_EQ(provider_.paths().size(), static_cast<size_t>(kModelTests));
  EXPECT_TRUE(program_.terminate());
}

}  // namespace
}  // namespace cv
