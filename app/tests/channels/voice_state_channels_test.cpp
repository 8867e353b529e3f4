// The neural voice's status as the pages read it: diag:get and tts:voices
// report the same status and reason for every state, so a failed download is
// never shown as one still running, and a later read never wipes the reason.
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
  const std::string why = "缺少神经语音运行库";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool failed = c.status == NeuralStatus::Failed;
    if (failed)
      w.shared->tts->set_neural_failed(why);
    else
      w.shared->tts->set_neural_status(c.status);
    auto diag = dispatch_invoke(nullptr, w.shared, "diag:get", Json::array());
    ASSERT_TRUE(diag.ok()) << diag.error();
    EXPECT_EQ(diag->at("neuralStatus"), c.name);
    EXPECT_EQ(diag->at("neural"), c.status == NeuralStatus::Ready);
    // Both say why it failed, and only then.
    EXPECT_EQ(diag->at("neuralReason"), failed ? Json(why) : Json(nullptr));

    auto voices = dispatch_invoke(nullptr, w.shared, "tts:voices", Json::array());
    ASSERT_TRUE(voices.ok()) << voices.error();
    ASSERT_GT(voices->size(), 5u);
    for (const Json& v : *voices) {
      if (v.at("engine") == "neural") {
        EXPECT_EQ(v.at("status"), c.name) << v;
        EXPECT_EQ(v.at("ready"), c.status == NeuralStatus::Ready) << v;
        EXPECT_EQ(v.value("reason", ""), failed ? why : "") << v;
      } else {
        EXPECT_FALSE(v.contains("status")) << v;
      }
    }
  }
}

}  // namespace
}  // namespace cv
