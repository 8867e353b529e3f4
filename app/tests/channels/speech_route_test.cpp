// A page's tts:synth answers through the speech worker's callback: it needs
// no thread of the blocking pool while the text is rendered.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "channels/command_entry.h"
#include "engine/engine_fixture.h"
#include "engine/runtime.h"
#include "speech/tts.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

// Gives the world a runtime whose only blocking thread is taken until
// release() (or the end of the test).
class BusyBlockingPool {
 public:
  explicit BusyBlockingPool(test::World& w) {
    w.shared->runtime = std::make_shared<Runtime>(Runtime::Options{2, 1});
    std::shared_future<void> released = release_.get_future().share();
    w.shared->runtime->spawn_blocking([released] { released.wait(); });
  }
  ~BusyBlockingPool() { release(); }
  void release() {
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> release_;
  bool done_ = false;
};

TEST(SpeechRoute, SynthAnswersWhileEveryBlockingThreadIsBusy) {
  test::World w;
  auto tts = make_tts_state(w.dir.path() / "tts", w.dir.path() / "models", {});
  std::filesystem::create_directories(w.dir.path() / "tts");
  ASSERT_TRUE(start_speech_worker(tts));
  w.shared->tts = tts;
  auto voices = dispatch_invoke(nullptr, w.shared, "tts:voices", Json::array());
  ASSERT_TRUE(voices.ok() && voices->is_array());
  std::string system_voice;
  for (const Json& v : *voices) {
    if (v.value("engine", "") != "neural" && v.value("ready", false)) system_voice = v.value("id", "");
  }
  if (system_voice.empty()) GTEST_SKIP() << "no system voice here: " << voices->dump();

  BusyBlockingPool busy(w);

  std::promise<Result<Json>> answer;
  auto got = answer.get_future();
  route_invoke(nullptr, w.shared, "tts:synth", Json::array({"先升级酒馆。", Json{{"voice", system_voice}}}),
               [&answer](Result<Json> r) { answer.set_value(std::move(r)); });
  const bool in_time = got.wait_for(60s) == std::future_status::ready;
  busy.release();
  ASSERT_TRUE(in_time) << "tts:synth waited for a blocking thread";
  const Result<Json> r = got.get();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->is_string());
  EXPECT_EQ(r->get<std::string>().rfind("data:audio/wav;base64,", 0), 0u);
  EXPECT_GT(r->get<std::string>().size(), 1000u);
}

// Channels whose work blocks still run on the blocking pool: with it busy
// they wait.
TEST(SpeechRoute, OtherChannelsWaitForTheBlockingPool) {
  test::World w;
  BusyBlockingPool busy(w);
  std::promise<Result<Json>> answer;
  auto got = answer.get_future();
  route_invoke(nullptr, w.shared, "tts:voices", Json::array(), [&answer](Result<Json> r) { answer.set_value(std::move(r)); });
  EXPECT_EQ(got.wait_for(300ms), std::future_status::timeout);
  busy.release();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(got.get().ok());
}

}  // namespace
}  // namespace cv
