// The neural voice's status as the pages read it: diag:get and tts:voices
// report the same status for every state, so a failed download is never
// shown as one still running.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/dispatcher.h"
#include "engine/engine_fixture.h"
#include "speech/tts.h"

namespace cv {
namespace {

TEST(VoiceStateChannels, DiagnosticsAndVoiceListTellTheSameStatus) {
  test::World w;
  w.shared->tts = make_tts_state(w.dir.path() / "cache", w.dir.path() / "models", nullptr);
  test::RunningEngine engine(w, false);
  const struct {
    NeuralStatus status;
    const char* name;
  } cases[] = {{NeuralStatus::Idle, "idle"},
               {NeuralStatus::Downloading, "downloading"},
               {NeuralStatus::Loading, "loading"},
               {NeuralStatus::Failed, "failed"},
               {NeuralStatus::Ready, "ready"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.shared->tts->set_neural_status(c.status);
    auto diag = dispatch_invoke(nullptr, w.shared, "diag:get", Json::array());
    ASSERT_TRUE(diag.ok()) << diag.error();
    EXPECT_EQ(diag->at("neuralStatus"), c.name);
    EXPECT_EQ(diag->at("neural"), c.status == NeuralStatus::Ready);

    auto voices = dispatch_invoke(nullptr, w.shared, "tts:voices", Json::array());
    ASSERT_TRUE(voices.ok()) << voices.error();
    ASSERT_GT(voices->size(), 5u);
    for (const Json& v : *voices) {
      if (v.at("engine") == "neural") {
        EXPECT_EQ(v.at("status"), c.name) << v;
        EXPECT_EQ(v.at("ready"), c.status == NeuralStatus::Ready) << v;
      } else {
        EXPECT_FALSE(v.contains("status")) << v;
      }
    }
  }
}

}  // namespace
}  // namespace cv
