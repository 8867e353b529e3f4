/*
 * Runs the start-up of the neural voice against a temp folder, with a loopback server in place of
 * the download sources and a fake engine in place of the library. The fixture fills a
 * NeuralVoiceConfig whose library, fetch and load settings a test changes before it calls
 * init_neural_voice. The outcome is then read from the shared speech state: status, failure text,
 * engine slot and log. Tests that also speak start the rig's worker, and a sentence shows up
 * either with the recording system voice or in the engine's own list. Where the order of steps
 * matters, promises hold the load hook on another thread while the test looks at the state.
 */
#include "speech/neural_voice.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "neural_test_util.h"
#include "neural_voice_test_util.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_neural::SpeechRig;

// Gives the same three samples for any text and notes what was asked. The speed passes through
// std::to_string, which writes six decimals, so 1.8f is noted as "1.800000".
class FakeEngine final : public NeuralEngine {
 public:
  std::optional<NeuralAudio> generate(const std::string& text, int32_t speaker, float speed) override {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(text + "|" + std::to_string(speaker) + "|" + std::to_string(speed));
    return NeuralAudio{{0.1f, -0.1f, 0.2f}, 22050};
  }
  int32_t sample_rate() const override { return 22050; }
  int32_t num_speakers() const override { return 5; }
  std::mutex mu;
  std::vector<std::string> asked;
};

// A value-initialised Api is enough, because the fixture's load hook ignores it; the success alone
// lets the start-up go on to the model.
Result<sherpa::Api> some_library() { return sherpa::Api{}; }

class NeuralVoice : public ::testing::Test {
 protected:
  void SetUp() override {
    config.open_library = some_library;
    config.fetch.sources = test_neural::model_sources_at(server.base());
    config.fetch.connect_timeout = 2s;
    config.fetch.total_timeout = 10s;
    // Keeps the status and folder as they were at the moment of loading. status_at_load stays
    // empty when loading is not reached, which tests use as proof that the start-up ended earlier.
    config.load = [this](const fs::path& dir, const sherpa::Api&) -> Result<std::shared_ptr<NeuralEngine>> {
      status_at_load = rig.state->neural_status();
      loaded_from = dir;
      return std::shared_ptr<NeuralEngine>(engine);
    };
  }
  // One byte per file will do, since the fixture's load hook does not open them.
  void complete_folder() {
    for (const char* n : {"model.onnx", "tokens.txt", "lexicon.txt"})
      rig.tmp.write(fs::path("models") / "sherpa-onnx-vits-zh-ll" / n, "x");
  }

  // Declared before the server and so destroyed after it: a request handler that reads rig.state
  // still finds the rig while the server shuts down.
  SpeechRig rig;
  test_neural::LoopbackServer server;
  NeuralVoiceConfig config;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::optional<NeuralStatus> status_at_load;
  fs::path loaded_from;
};

TEST_F(NeuralVoice, CompleteFolderIsLoadedWithoutDownloading) {
  complete_folder();
  // The whole preparation runs on this thread, so the checks can follow without waiting.
  init_neural_voice(rig.state, config);
  EXPECT_EQ(status_at_load, NeuralStatus::Loading);
  EXPECT_EQ(loaded_from, rig.tmp.path() / "models" / "sherpa-onnx-vits-zh-ll");
  EXPECT_EQ(rig.state->neural_status(), NeuralStatus::Ready);
  EXPECT_TRUE(rig.state->neural_ready());
  EXPECT_EQ(rig.state->neural_engine(), engine);
  // The exact list also rules out a download, which would have put its own line in front.
  EXPECT_EQ(rig.logs(), std::vector<std::string>{"本地神经语音就绪（22050 Hz，5 个音色）"});
  EXPECT_TRUE(server.paths().empty());
}

TEST_F(NeuralVoice, WithoutTheRuntimeNothingIsFetched) {
  // The library comes before the model: its error ends the run, and the load hook is not called.
  config.open_library = [] { return Result<sherpa::Api>::err("没有找到神经语音运行库 libsherpa-onnx-c-api.so"); };
  init_neural_voice(rig.state, config);
  EXPECT_EQ(rig.state->neural_status(), NeuralStatus::Failed);
  // The log keeps the library's file name, while the reason for the pages below is a shorter text
  // without it.
  EXPECT_EQ(rig.logs(),
            std::vector<std::string>{"本地神经语音不可用，改用慧慧：没有找到神经语音运行库 libsherpa-onnx-c-api.so"});
  EXPECT_TRUE(server.paths().empty());
  EXPECT_FALSE(status_at_load.has_value());
  // The pages say why.
  EXPECT_EQ(rig.state->neural_failure(), "缺少神经语音运行库");
  // A neural entry with no reason field reads as an empty string here and fails the comparison,
  // with the entry printed.
  for (const auto& v : voice_list_json(list_voices_task(rig.state)))
    if (v["engine"] == "neural") EXPECT_EQ(v.value("reason", ""), "缺少神经语音运行库") << v.dump();
}

TEST_F(NeuralVoice, BothSourcesFailingEndsFailedWithTheMirrorsError) {
  std::vector<NeuralStatus> seen;
  // Runs on a server thread while init_neural_voice waits for the response, so the two requests
  // come one after the other.
  server.http().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    server.record(req.path);
    seen.push_back(rig.state->neural_status());
    // The sources get different codes so that each log line can be traced to one of them: 404 from
    // the official address, 502 from the mirror, whose error is the one that ends the run.
    res.status = req.path.starts_with("/mirror/") ? 502 : 404;
  });
  init_neural_voice(rig.state, config);
  // Two entries mean one request per source, and the status stays Downloading across the switch to
  // the mirror.
  EXPECT_EQ(seen, (std::vector<NeuralStatus>{NeuralStatus::Downloading, NeuralStatus::Downloading}));
  EXPECT_EQ(rig.state->neural_status(), NeuralStatus::Failed);
  // Each line says what failed; the last one also which voice speaks instead.
  EXPECT_EQ(rig.logs(), (std::vector<std::string>{"正在下载本地神经语音…",
                                                  "官方地址下载神经语音模型失败（服务器返回 404：下载地址上没有这个文件），改从镜像下载…",
                                                  "本地神经语音不可用，改用慧慧：神经语音模型下载失败（服务器返回 502：下载服务器出错了，请稍后再试）"}));
  EXPECT_FALSE(rig.state->neural_engine());
}

// No network: the user reads why in Chinese on the pages, and the log says
// once that 慧慧 speaks instead, not that the voice is still to come.
TEST_F(NeuralVoice, UnreachableSourcesSayWhyInChineseAndTheFallbackOnce) {
  config.fetch.sources = test_neural::model_sources_at("http://127.0.0.1:1");  // nothing listens there
  init_neural_voice(rig.state, config);
  ASSERT_EQ(rig.state->neural_status(), NeuralStatus::Failed);
  EXPECT_EQ(rig.state->neural_failure(), "下载失败：连不上下载服务器");
  const auto voices = voice_list_json(list_voices_task(rig.state));
  for (const auto& v : voices)
    if (v["engine"] == "neural") EXPECT_EQ(v.value("reason", ""), "下载失败：连不上下载服务器") << v.dump();
  // back() on an empty vector is undefined, so the test has to stop here if nothing was logged.
  ASSERT_FALSE(rig.logs().empty());
  EXPECT_TRUE(rig.logs().back().starts_with("本地神经语音不可用，改用慧慧：神经语音模型下载失败（连不上下载服务器：连接被拒绝"))
      << rig.logs().back();

  rig.start_worker();
  // Counted after the failed start, whose last line already named 慧慧; the three fallbacks below
  // must add nothing to it.
  const size_t before = rig.logs().size();
  for (const char* text : {"第一句", "第二句", "第三句"}) ASSERT_TRUE(synthesize(rig.state, text, "neural:0", 1.0, 0).ok());
  EXPECT_EQ(rig.voice->snapshot().size(), 3u) << "all three by 慧慧";
  EXPECT_EQ(rig.logs().size(), before) << ::testing::PrintToString(rig.logs());
}

// Each case gets a rig of its own, so log, state and folder start fresh, and a copy of the
// fixture's config in which only load differs. The first case uses the real loader, which misses
// tokens.txt; the other two fail by themselves, whatever the folder holds.
TEST_F(NeuralVoice, LoadFailuresEndFailedWithOneLine) {
  struct Case {
    const char* what;
    std::function<Result<std::shared_ptr<NeuralEngine>>(const fs::path&, const sherpa::Api&)> load;
    std::string line;
  };
  const Case cases[] = {
      {"tokens.txt missing", load_neural_model_task, "本地神经语音加载失败，改用慧慧：缺少模型文件 tokens.txt"},
      {"library refuses",
       [](const fs::path&, const sherpa::Api&) { return Result<std::shared_ptr<NeuralEngine>>::err("模型加载失败"); },
       "本地神经语音加载失败，改用慧慧：模型加载失败"},
      {"task ends by a fault",
       [](const fs::path&, const sherpa::Api&) -> Result<std::shared_ptr<NeuralEngine>> {
         // An exception must end like a returned error: its what() text lands in the log line and
         // the status becomes Failed instead of staying at Loading.
         throw std::runtime_error("内存不足");
       },
       "本地神经语音加载失败，改用慧慧：内存不足"},
  };
  for (const Case& c : cases) {
    SpeechRig r;
    // Even without tokens.txt the folder goes to the load hook and is not downloaded again, as the
    // single log line shows.
    for (const char* n : {"model.onnx", "lexicon.txt"}) r.tmp.write(fs::path("models") / "sherpa-onnx-vits-zh-ll" / n, "x");
    NeuralVoiceConfig cfg = config;
    cfg.load = c.load;
    init_neural_voice(r.state, cfg);
    EXPECT_EQ(r.state->neural_status(), NeuralStatus::Failed) << c.what;
    EXPECT_EQ(r.logs(), std::vector<std::string>{c.line}) << c.what;
    // The pages get one common reason for all three cases; the detail is in the log alone.
    EXPECT_EQ(r.state->neural_failure(), "模型加载失败") << c.what;
    EXPECT_FALSE(r.state->neural_engine()) << c.what;
    // A folder that fails to load is left for the next start.
    EXPECT_TRUE(fs::exists(r.tmp.path() / "models" / "sherpa-onnx-vits-zh-ll" / "model.onnx")) << c.what;
  }
}

TEST_F(NeuralVoice, RequestsBeforeReadyAreSpokenByTheSystemVoice) {
  complete_folder();
  std::promise<void> release;
  std::promise<void> loading;
  // The gate is a shared_future because that keeps the lambda copyable, which a std::function
  // target has to be. loading can be set only once, so this hook must not run twice.
  config.load = [&, gate = release.get_future().share()](const fs::path&, const sherpa::Api&)
      -> Result<std::shared_ptr<NeuralEngine>> {
    loading.set_value();
    gate.wait();
    return std::shared_ptr<NeuralEngine>(engine);
  };
  rig.start_worker();
  std::thread prep([&] { init_neural_voice(rig.state, config); });
  // From here on the start-up sits inside load, so Loading is a settled state and not a passing
  // one.
  loading.get_future().wait();
  ASSERT_EQ(rig.state->neural_status(), NeuralStatus::Loading);

  // The gate is still shut, so an answer at all proves that a request does not wait for the
  // engine.
  const auto early = synthesize(rig.state, "你好", "neural:2", 1.0, 0);
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_EQ(rig.voice->snapshot(), std::vector<std::string>{"Microsoft Huihui|你好"});
  EXPECT_EQ(rig.logs(), std::vector<std::string>{"神经语音还没就绪，这句先用慧慧"});

  release.set_value();
  prep.join();
  ASSERT_TRUE(rig.state->neural_ready());
  const auto later = synthesize(rig.state, "你好", "neural:2", 2.0, 0);
  ASSERT_TRUE(later.ok()) << later.error();
  // The early file is stored under the system voice's key, so it cannot answer a request that now
  // goes to the engine.
  EXPECT_NE(*later, *early);
  EXPECT_EQ(rig.voice->snapshot().size(), 1u);  // not the system voice this time
  // The rate of 2.0 asked for above reaches the engine as 1.8, the upper end of its range.
  EXPECT_EQ(engine->asked, std::vector<std::string>{"你好|2|1.800000"});
  EXPECT_EQ(test_neural::wav_rate(slurp(*later)), 22050u);
}

TEST_F(NeuralVoice, DownloadedModelIsUnpackedThenLoaded) {
  const std::string archive = test_neural::make_tar_bz2(test_neural::model_entries());
  // Size and digest are taken from the archive made here, because the fetch compares the download
  // with the configured values.
  config.fetch.expected_sha256 = sha256_hex(archive);
  config.fetch.expected_archive_bytes = archive.size();  // the size goes with the digest
  server.http().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/octet-stream");
  });
  init_neural_voice(rig.state, config);
  EXPECT_EQ(rig.state->neural_status(), NeuralStatus::Ready);
  const auto logs = rig.logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.front(), "正在下载本地神经语音…");
  EXPECT_EQ(logs.back(), "本地神经语音就绪（22050 Hz，5 个音色）");
  // loaded_from is the folder the load hook was given, so the unpacked files were in place by
  // then.
  EXPECT_TRUE(fs::exists(loaded_from / "tokens.txt"));
}

// Whoever sees Ready must find the engine: the test holds the status lock, so
// the task stops at its next status write, and looks whether the engine is
// already in its slot by then.
TEST_F(NeuralVoice, TheEngineIsInItsSlotBeforeTheStatusSaysReady) {
  complete_folder();
  std::promise<void> loading, go_on;
  config.load = [&, gate = go_on.get_future().share()](const fs::path&, const sherpa::Api&)
      -> Result<std::shared_ptr<NeuralEngine>> {
    loading.set_value();
    gate.wait();
    return std::shared_ptr<NeuralEngine>(engine);
  };
  std::thread task([&] { init_neural_voice(rig.state, config); });
  loading.get_future().wait();
  bool stored_before_ready = false;
  {
    // If the status were written first, the task would block on this lock with the slot still
    // empty, and the loop would run out after 300 rounds of 10 ms, about 3 s.
    std::lock_guard<std::mutex> held(rig.state->status_mu);
    go_on.set_value();
    for (int i = 0; i < 300 && !stored_before_ready; ++i) {
      // Called with status_mu held, so neural_engine() must not take that lock itself.
      if (rig.state->neural_engine()) {
        // The field is read directly because this thread already holds its mutex, which cannot be
        // locked twice.
        stored_before_ready = rig.state->status == NeuralStatus::Loading;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  // The lock has to be gone by now, or the task could not write its last status and the join would
  // hang.
  task.join();
  EXPECT_TRUE(stored_before_ready) << "the status said Ready before the engine was stored";
  EXPECT_EQ(rig.state->neural_status(), NeuralStatus::Ready);
  EXPECT_EQ(rig.state->neural_engine(), engine);
}

TEST_F(NeuralVoice, StartUpRunsItInTheBackground) {
  complete_folder();
  std::promise<void> release;
  config.load = [&, gate = release.get_future().share()](const fs::path&, const sherpa::Api&)
      -> Result<std::shared_ptr<NeuralEngine>> {
    gate.wait();
    return std::shared_ptr<NeuralEngine>(engine);
  };
  Runtime runtime;
  start_neural_voice(runtime, rig.state, config);  // returns before the engine exists
  // The background task may have reached any earlier step, so only Ready is ruled out.
  EXPECT_NE(rig.state->neural_status(), NeuralStatus::Ready);
  release.set_value();
  // Polls for at most 500 times 10 ms, about 5 s, so a start-up that hangs fails the check below.
  for (int i = 0; i < 500 && !rig.state->neural_ready(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rig.state->neural_ready());
}

}  // namespace
}  // namespace cv
