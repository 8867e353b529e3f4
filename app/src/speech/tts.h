// The speech service: the shared speech state, the cache of rendered WAV
// files, the one worker thread that renders them, and the voice list.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/system_voice.h"
#include "base/result.h"
#include "engine/speech_prefetch.h"
#include "engine/state.h"
#include "speech/synth_queue.h"

namespace cv {

enum class NeuralStatus : uint8_t { Idle = 0, Downloading = 1, Loading = 2, Ready = 3, Failed = 4 };

// The pages' name of a status: "idle", "downloading", "loading", "ready", "failed".
const char* neural_status_name(NeuralStatus s);

struct NeuralAudio {
  std::vector<float> samples;
  int32_t sample_rate = 0;
};

// The loaded neural voice. Shared: a rendering keeps its handle alive even
// when the slot is replaced meanwhile.
class NeuralEngine {
 public:
  virtual ~NeuralEngine() = default;
  // Nothing when the engine produced no audio.
  virtual std::optional<NeuralAudio> generate(const std::string& text, int32_t speaker, float speed) = 0;
  virtual int32_t sample_rate() const = 0;
  virtual int32_t num_speakers() const = 0;
};

struct TtsState {
  std::filesystem::path cache_dir;
  std::filesystem::path models_dir;
  LogLine log;

  std::mutex neural_mu;
  std::shared_ptr<NeuralEngine> neural;

  std::mutex queue_mu;
  SynthQueue queue;
  std::condition_variable wake;

  std::mutex status_mu;
  NeuralStatus status = NeuralStatus::Idle;
  std::string failure;  // with Failed: why, short and in Chinese, for the pages

  std::atomic<bool> fallback_noted{false};

  // Only tests stop a worker; under queue_mu.
  bool stopping = false;

  bool neural_ready();
  NeuralStatus neural_status();
  void set_neural_status(NeuralStatus s);
  // Failed for the rest of the run; the first reason given stays.
  void set_neural_failed(const std::string& why);
  // Why it will fail, noted by the step that knows best before Failed is set.
  void note_neural_failure(const std::string& why);
  std::string neural_failure();
  std::shared_ptr<NeuralEngine> neural_engine();
  void set_neural_engine(std::shared_ptr<NeuralEngine> engine);
  // Ends the worker after its current job.
  void stop_worker();
};

std::shared_ptr<TtsState> make_tts_state(std::filesystem::path cache_dir, std::filesystem::path models_dir, LogLine log);

// The speech cache: a folder of this user's alone under the temporary folder,
// with files older than three days removed. Never fails: a folder that cannot
// be made safe is replaced by a fresh one beside it, and problems are logged.
std::filesystem::path open_speech_cache(const std::filesystem::path& temp_root,
                                        std::chrono::system_clock::time_point now, const LogLine& log);
// Removes entries whose last write lies more than three days before now.
void clean_speech_cache(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// How long a request waits for the worker before it gives up.
inline constexpr std::chrono::milliseconds kSpeechWait{120'000};

// The answer of one request, called exactly once.
using SynthDone = std::function<void(SynthReply)>;

// The path of the WAV file for the text, without holding a thread while the
// worker renders: `done` is called at once for a blank text or a cache hit,
// otherwise on the worker thread when the job ends ("语音线程已停止" when the
// job is dropped unanswered). Keep `done` short: it runs between jobs.
void synthesize_async(const std::shared_ptr<TtsState>& state, std::string_view text, std::string_view voice,
                      double rate, uint8_t priority, SynthDone done);

// The same, waiting for the answer. Blocks the calling thread; run it on a
// pool for blocking work.
SynthReply synthesize(const std::shared_ptr<TtsState>& state, std::string_view text, std::string_view voice,
                      double rate, uint8_t priority, std::chrono::milliseconds wait = kSpeechWait);

// prefetch_speech (engine/speech_prefetch.h) warms the cache without waiting.

// Writes through the temporary path and renames it over the final one.
// Neither path is followed when a link stands there.
SynthReply write_speech_file(const std::filesystem::path& temp, const std::filesystem::path& final_path,
                             std::string_view bytes);

// The worker loop: never returns, unless a test stops it.
void run_speech_worker(std::shared_ptr<TtsState> state, std::unique_ptr<SystemSynthesizer> voice);
void run_speech_worker(std::shared_ptr<TtsState> state);
void speech_worker_thread(std::shared_ptr<TtsState> state);
// Starts the detached thread "corvenna-tts"; "语音线程启动失败：" and the
// system's reason when it cannot.
Status start_speech_worker(std::shared_ptr<TtsState> state);

struct VoiceInfo {
  std::string engine;
  std::optional<std::string> gender;  // absent for neural speakers
  std::string group;
  std::string id;
  std::string lang;
  std::string name;
  bool ready = false;
  // Neural speakers only: the neural voice's status, so that a failed
  // download does not read as one still running.
  std::optional<NeuralStatus> status;
  std::string reason;  // neural speakers of a failed voice: why
};

// The five neural speakers, then the system voices that speak Chinese in
// the platform's order (the fallback voice when there are none).
std::vector<VoiceInfo> build_voice_list(NeuralStatus neural, std::vector<SystemVoice> system);
// The same over the installed voices.
std::vector<VoiceInfo> list_voices_task(const std::shared_ptr<TtsState>& state);
nlohmann::json voice_list_json(const std::vector<VoiceInfo>& voices);

}  // namespace cv
