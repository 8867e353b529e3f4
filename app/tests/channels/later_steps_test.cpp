// A page call that answers later runs in steps on the runtime's threads; a
// step that throws must still answer the page, with the failure text, as a
// throw in the call's first step does. The runtime alone would swallow it and
// leave the page's promise waiting for good.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include "channels/command_entry.h"
#include "engine/engine_fixture.h"
#include "engine/runtime.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

std::future<Result<Json>> page_call(const SharedRef& shared, const std::string& channel) {
  auto done = std::make_shared<std::promise<Result<Json>>>();
  auto answer = done->get_future();
  route_invoke(nullptr, shared, channel, Json::array(), [done](Result<Json> r) { done->set_value(std::move(r)); });
  return answer;
}

// Both steps of hs:enable-log write a log line after the first step: the line
// of a good write in the last step, the failure's line in the step before.
// A log that throws makes that step throw.
TEST(LaterSteps, AStepThatThrowsAnswersThePageWithTheFailure) {
  for (const bool write_fails : {false, true}) {
    SCOPED_TRACE(write_fails ? "the step after a failed write" : "the last step");
    test::World w;
    test::GameEnv env(w);
    // Picked on the page, so it is there before any drive scan ends.
    {
      std::lock_guard<std::mutex> lock(w.shared->settings->mu);
      ASSERT_TRUE(w.shared->settings->store.update(Json{{"hsPath", env.install().string()}}).ok());
    }
    std::optional<test::ScopedEnv> blocked;
    if (write_fails) {
      w.dir.write("blocker", "x");
      blocked.emplace("LOCALAPPDATA", (w.dir.path() / "blocker").string());
    }
    test::RunningEngine engine(w, false);
    // The engine takes the install (and logs it) before the log breaks.
    ASSERT_EQ(page_call(w.shared, "hs:status").wait_for(15s), std::future_status::ready);
    w.shared->log->set_emitter({[] { return true; }, [](const std::string&) { throw std::runtime_error("日志写不下"); }});
    auto answer = page_call(w.shared, "hs:enable-log");
    ASSERT_EQ(answer.wait_for(15s), std::future_status::ready) << "the page never got an answer";
    std::optional<Result<Json>> got;
    try {
      got.emplace(answer.get());
    } catch (const std::future_error&) {
      FAIL() << "the reply was dropped unanswered: the failure's text is lost";
    }
    const Result<Json>& r = *got;
    ASSERT_FALSE(r.ok()) << r.value().dump();
    EXPECT_EQ(r.error(), Runtime::task_failure_text("日志写不下"));
  }
}

}  // namespace
}  // namespace cv
