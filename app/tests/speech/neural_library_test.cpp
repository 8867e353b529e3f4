// The pinned runtime itself, when scripts/fetch-sherpa-onnx has put it in place.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "neural_test_model.h"
#include "neural_voice_test_util.h"
#include "speech/neural_model.h"
#include "speech/neural_voice.h"
#include "speech/sherpa_api.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using test_neural::SpeechRig;

// Expands to declarations in the calling scope, so use it once per test and directly in the test
// body: GTEST_SKIP returns from the function it stands in, and a helper would return while the
// test ran on. The first candidate wins, and the caller supplies the final semicolon.
#define CV_REQUIRE_SHERPA(path_var)                                                                 \
  const auto cv_candidates = sherpa::library_candidates();                                          \
  if (cv_candidates.empty())                                                                        \
    GTEST_SKIP() << "the neural voice runtime is not fetched here (scripts/fetch-sherpa-onnx)";     \
  const fs::path path_var = cv_candidates.front()

// Each stream is a temporary that closes at the end of its own statement, so all three files are
// complete on disk before a loader looks at them.
void write_tiny_model(const fs::path& dir, const std::string& model) {
  fs::create_directories(dir);
  std::ofstream(dir / "model.onnx", std::ios::binary) << model;
  std::ofstream(dir / "tokens.txt") << test_onnx::tiny_tokens();
  std::ofstream(dir / "lexicon.txt") << test_onnx::tiny_lexicon();
}

TEST(NeuralLibrary, EverySymbolWeDeclareResolves) {
  CV_REQUIRE_SHERPA(lib);
  const auto api = sherpa::open_library(lib);
  ASSERT_TRUE(api.ok()) << api.error();
  // A second handle, opened apart from the function table, lets each declared name be looked up by
  // itself, so a failure names the exact symbol.
  void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr);
  for (const auto& name : sherpa::api_symbol_names()) EXPECT_NE(::dlsym(h, name.c_str()), nullptr) << name;
  // The layout is that of one release: make sure it is the one we run.
  auto version = reinterpret_cast<const char* (*)()>(::dlsym(h, "SherpaOnnxGetVersionStr"));
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), sherpa::kPinnedVersion);
}

TEST(NeuralLibrary, MissingLibraryOrSymbolIsAnErrorText) {
  TempDir tmp;
  const auto none = sherpa::open_library(tmp.path() / "libnothing.so");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().starts_with("神经语音运行库打不开：")) << none.error();
  // A real library without our functions.
  const auto other = sherpa::open_library("libz.so.1");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().starts_with("神经语音运行库缺少函数：SherpaOnnxCreateOfflineTts")) << other.error();
}

TEST(NeuralLibrary, CreatesAnEngineFromAModelTheTestMakes) {
  CV_REQUIRE_SHERPA(lib);
  const auto api = sherpa::open_library(lib);
  ASSERT_TRUE(api.ok()) << api.error();
  TempDir tmp;
  write_tiny_model(tmp.path(), test_onnx::vits_like_model(16000, 5));
  const auto engine = load_neural_model_task(tmp.path(), *api);
  ASSERT_TRUE(engine.ok()) << engine.error();
  // Both numbers travel through the model's metadata: 16000 and 5 are written into the file above
  // and read back by the runtime.
  EXPECT_EQ((*engine)->sample_rate(), 16000);
  EXPECT_EQ((*engine)->num_speakers(), 5);
  const auto audio = (*engine)->generate("你好", 2, 1.0f);
  ASSERT_TRUE(audio.has_value());
  // The model repeats a constant tone of 1600 samples, its default length, so neither the text nor
  // speaker 2 changes this count. At 16000 Hz that is 0.1 seconds.
  EXPECT_EQ(audio->samples.size(), 1600u);
  EXPECT_EQ(audio->sample_rate, 16000);
}

TEST(NeuralLibrary, ModelTheRuntimeCannotReadIsTheCleanLoadFailure) {
  CV_REQUIRE_SHERPA(lib);
  const auto api = sherpa::open_library(lib);
  ASSERT_TRUE(api.ok()) << api.error();
  TempDir tmp;
  // Tokens and lexicon are still written, so the check for required files passes and the refusal
  // comes from the runtime reading the model.
  write_tiny_model(tmp.path(), "not a network");
  const auto engine = load_neural_model_task(tmp.path(), *api);
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error(), "模型加载失败");
}

// The program's own road: preparation with the real runtime, then the worker.
TEST(NeuralLibrary, PreparedVoiceSpeaksAndABrokenOneFallsBack) {
  CV_REQUIRE_SHERPA(lib);
  struct Case {
    const char* what;
    std::string model;
    NeuralStatus status;
    std::string line;
  };
  const Case cases[] = {
      {"loadable model", test_onnx::vits_like_model(16000, 5), NeuralStatus::Ready,
       "本地神经语音就绪（16000 Hz，5 个音色）"},
      {"broken model", "garbage", NeuralStatus::Failed, "本地神经语音加载失败，改用慧慧：模型加载失败"},
  };
  for (const Case& c : cases) {
    SpeechRig rig;
    write_tiny_model(rig.tmp.path() / "models" / "sherpa-onnx-vits-zh-ll", c.model);
    NeuralVoiceConfig config;
    config.open_library = [&] { return sherpa::open_library(lib); };
    init_neural_voice(rig.state, config);
    EXPECT_EQ(rig.state->neural_status(), c.status) << c.what;
    // Comparing the whole list means preparation must log exactly one line; an extra message fails
    // as surely as a wrong one.
    EXPECT_EQ(rig.logs(), std::vector<std::string>{c.line}) << c.what;

    rig.start_worker();
    // Both cases send the same neural request and must get a wav file back. Only the voice that
    // produced it differs.
    const auto wav = synthesize(rig.state, "你好", "neural:1", 1.0, 0);
    ASSERT_TRUE(wav.ok()) << c.what << ": " << wav.error();
    if (c.status == NeuralStatus::Ready) {
      EXPECT_EQ(test_neural::wav_rate(slurp(*wav)), 16000u) << c.what;
      // An empty snapshot shows that the fallback voice was not asked to speak.
      EXPECT_TRUE(rig.voice->snapshot().empty()) << c.what;
    } else {
      // The fallback receives the text unchanged, recorded as voice name, bar, text.
      EXPECT_EQ(rig.voice->snapshot(), std::vector<std::string>{"Microsoft Huihui|你好"}) << c.what;
    }
  }
}

}  // namespace
}  // namespace cv
