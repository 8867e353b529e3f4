// Neither voice can speak: the neural runtime library is absent and the
// system voice finds no voice data. tts:synth answers one clear error at
// at once, every time, and the voice list still answers.
//
// The system voice's library is set up once per process, so the test runs
// itself again in a child process whose environment points it at an empty
// data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "channels/dispatcher.h"
#include "engine/engine_fixture.h"
#include "speech/neural_voice.h"
#include "speech/sherpa_api.h"
#include "speech/tts.h"
#include "support/rerun_test.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kChildFlag = "CV_SPEECH_MISSING_CHILD";

TEST(SpeechMissing, SynthAnswersAClearErrorAndTheServiceGoesOn) {
  TempDir tmp;
  if (!std::getenv(kChildFlag)) {
    std::filesystem::create_directories(tmp.path() / "no-voice-data");
    test::rerun_test_with_env(
        {std::string(kChildFlag) + "=1", "ESPEAK_DATA_PATH=" + (tmp.path() / "no-voice-data").string()},
        tmp.path() / "child.txt");
    return;
  }

  test::World w;
  std::vector<std::string> lines;
  std::mutex mu;
  auto state = make_tts_state(tmp.path() / "cache", tmp.path() / "models", [&](std::string l) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(l));
  });
  std::filesystem::create_directories(tmp.path() / "cache");
  NeuralVoiceConfig neural;
  neural.open_library = [&] { return sherpa::open_library(tmp.path() / "libsherpa-onnx-c-api.so"); };
  init_neural_voice(state, neural);
  ASSERT_EQ(state->neural_status(), NeuralStatus::Failed);
  ASSERT_TRUE(start_speech_worker(state));
  w.shared->tts = state;

  // The default voice is the neural one: it falls back, and the fallback
  // has nothing to speak with either.
  for (const char* text : {"先升级酒馆。", "下一句也一样。"}) {
    SCOPED_TRACE(text);
    const auto start = MonoClock::now();
    auto r = dispatch_invoke(nullptr, w.shared, "tts:synth", Json::array({text}));
    EXPECT_LT(MonoClock::now() - start, 5s);
    ASSERT_FALSE(r.ok()) << "spoke without a voice";
    EXPECT_THAT(r.error(), StartsWith("系统语音出错："));
    EXPECT_GT(r.error().size(), std::string("系统语音出错：").size());
    EXPECT_EQ(r.error().find('\n'), std::string::npos);
  }
  auto voices = dispatch_invoke(nullptr, w.shared, "tts:voices", Json::array());
  ASSERT_TRUE(voices.ok()) << voices.error();
  ASSERT_TRUE(voices->is_array());
  ASSERT_FALSE(voices->empty());
  for (const auto& v : *voices) {
    if (v["engine"] == "neural") {
      EXPECT_EQ(v["ready"], false) << v.dump();
    }
  }

  std::lock_guard lock(mu);
  EXPECT_THAT(lines, ::testing::Contains(StartsWith("本地神经语音不可用，改用慧慧：神经语音运行库打不开：")));
  state->stop_worker();
}

}  // namespace
}  // namespace cv
