// A speech worker with a stand-in system voice, for the neural voice tests.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_voice.h"
#include "speech/synth_queue.h"
#include "speech/tts.h"
#include "speech/wav.h"
#include "test_util.h"

namespace cv::test_neural {

// Shared between the test and the voice that the worker owns. snapshot() copies under the lock, so
// the test can compare the list while the worker goes on adding to it.
struct VoiceCalls {
  std::mutex mu;
  std::vector<std::string> calls;  // "name|text"
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

class RecordingVoice final : public SystemSynthesizer {
 public:
  explicit RecordingVoice(std::shared_ptr<VoiceCalls> calls) : calls_(std::move(calls)) {}
  // The rate is left out of the note, and the audio is the same two samples for any text.
  Result<std::string> render(std::string_view voice, double, std::string_view text) override {
    std::lock_guard<std::mutex> lock(calls_->mu);
    calls_->calls.push_back(std::string(voice) + "|" + std::string(text));
    return wav_from_pcm16({1000, -1000}, 22050);
  }
  std::string voice_id() const override { return {}; }

 private:
  std::shared_ptr<VoiceCalls> calls_;
};

// The speech state over a temp folder, its log, and a worker once started.
class SpeechRig {
 public:
  SpeechRig() {
    // Log lines may come from the worker or a start-up thread, hence the lock here and in logs().
    state = make_tts_state(tmp.path() / "cache", tmp.path() / "models", [this](std::string l) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.push_back(std::move(l));
    });
    std::filesystem::create_directories(tmp.path() / "cache");
  }
  ~SpeechRig() {
    // A rig whose worker was not started has nothing to join. Otherwise the stop must come first,
    // or the join would wait for a loop that goes on.
    if (worker_.joinable()) {
      state->stop_worker();
      worker_.join();
    }
  }
  void start_worker() {
    worker_ = std::thread([this] { run_speech_worker(state, std::make_unique<RecordingVoice>(voice)); });
  }
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }

  TempDir tmp;
  std::shared_ptr<TtsState> state;
  std::shared_ptr<VoiceCalls> voice = std::make_shared<VoiceCalls>();

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::thread worker_;
};

// The sample rate written into a WAV header.
inline uint32_t wav_rate(const std::string& wav) {
  // The rate takes the four bytes from offset 24, so 28 bytes are the least that hold it; 0 means
  // too short.
  if (wav.size() < 28) return 0;
  uint32_t r = 0;
  // Lowest byte first: 22050 is stored as 22 56 00 00 in hex, and 0x22 + (0x56 << 8) = 34 + 22016.
  // The cast to unsigned char keeps bytes from 0x80 up from spreading their sign into the higher
  // bits.
  for (int i = 0; i < 4; ++i) r |= static_cast<uint32_t>(static_cast<unsigned char>(wav[24 + i])) << (8 * i);
  return r;
}

}  // namespace cv::test_neural
