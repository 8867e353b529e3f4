// Making the neural voice usable once per run: the runtime library, the model
// folder (fetched on first use), the engine; progress goes to the status
// byte and the log. Every failure leaves the system voice speaking.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"
#include "engine/runtime.h"
#include "speech/model_download.h"
#include "speech/neural_model.h"
#include "speech/sherpa_api.h"
#include "speech/tts.h"

namespace cv {

struct NeuralVoiceConfig {
  ModelFetchConfig fetch = default_model_fetch();
  // Opens the runtime library; by default the first that opens of
  // sherpa::library_candidates().
  std::function<Result<sherpa::Api>()> open_library = sherpa::open_default_library;
  // Creates the engine from a complete folder; by default through the library.
  std::function<Result<std::shared_ptr<NeuralEngine>>(const std::filesystem::path&, const sherpa::Api&)> load =
      load_neural_model_task;
};

// Runs to the end on the calling thread (blocking: download, unpacking and
// engine creation): status Ready with the engine in its slot, or Failed with
// one log line. Never throws.
void init_neural_voice(const std::shared_ptr<TtsState>& state, const NeuralVoiceConfig& config = {});

// The same as a background task on the runtime's blocking pool (every step
// of it blocks), for the start-up sequence, which does not wait for it.
void start_neural_voice(Runtime& runtime, std::shared_ptr<TtsState> state, NeuralVoiceConfig config = {});

}  // namespace cv
