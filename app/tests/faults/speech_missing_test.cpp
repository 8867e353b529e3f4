// Neither voice can speak: the neural runtime library is absent and the
// system voice finds no voice data. tts:synth answers one clear error at
// at once, every time, and the voice list still answers.
//
// The system voice's library is set up once per process, so the test runs
// itself again in a child process whose environment points it at an empty
// data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace cv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kChildFlag = "CV_SPEECH_MISSING_CHILD";

// Runs this test again in a child with the extra environment; its output
// comes back for the failure message.
void run_in_child(const std::vector<std::string>& extra_env, const std::filesystem::path& out_file) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    bool replaced = false;
    for (const auto& x : extra_env) replaced |= kv.substr(0, kv.find('=')) == x.substr(0, x.find('='));
    if (!replaced) env_text.push_back(kv);
  }
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::vector<char*> argv = {exe.data(), const_cast<char*>(filter.c_str()), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0) << "cannot start the child";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string output = slurp(out_file);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test")) << output;
}

TEST(SpeechMissing, SynthAnswersAClearErrorAndTheServiceGoesOn) {
  TempDir tmp;
  if (!std::getenv(kChildFlag)) {
    std::filesystem::create_directories(tmp.path() / "no-voice-data");
    run_in_child({std::string(kChildFlag) + "=1", "ESPEAK_DATA_PATH=" + (tmp.path() / "no-voice-data").string()},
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
