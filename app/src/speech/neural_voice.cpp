#include "speech/neural_voice.h"

#include <exception>

namespace cv {

namespace {

void log_to(const LogLine& log, std::string line) {
  if (log) log(std::move(line));
}

// The pages show `reason` (a preparation step may have named it first);
// the log gets the whole text.
void fail(TtsState& st, const char* prefix, const std::string& why, const std::string& reason) {
  st.set_neural_failed(reason);
  log_to(st.log, prefix + why);
}

constexpr const char* kUnavailable = "本地神经语音不可用，改用慧慧：";
constexpr const char* kLoadFailed = "本地神经语音加载失败，改用慧慧：";

void run(const std::shared_ptr<TtsState>& state, const NeuralVoiceConfig& config) {
  TtsState& st = *state;
  // Without the runtime the model is of no use: do not fetch it.
  auto api = config.open_library();
  if (!api.ok()) return fail(st, kUnavailable, api.error(), "缺少神经语音运行库");

  auto folder = ensure_neural_model(state, config.fetch);
  if (!folder.ok()) return fail(st, kUnavailable, folder.error(), "模型没准备好");

  st.set_neural_status(NeuralStatus::Loading);
  Result<std::shared_ptr<NeuralEngine>> engine = Result<std::shared_ptr<NeuralEngine>>::err("");
  try {
    engine = config.load(*folder, *api);
  } catch (const std::exception& e) {
    return fail(st, kLoadFailed, e.what(), "模型加载失败");
  } catch (...) {
    return fail(st, kLoadFailed, "加载任务异常结束", "模型加载失败");
  }
  if (!engine.ok()) return fail(st, kLoadFailed, engine.error(), "模型加载失败");
  if (!*engine) return fail(st, kLoadFailed, "模型加载失败", "模型加载失败");

  // Logged before it is stored, stored before the status says Ready: whoever
  // sees Ready finds the engine.
  log_to(st.log, "本地神经语音就绪（" + std::to_string((*engine)->sample_rate()) + " Hz，" +
                     std::to_string((*engine)->num_speakers()) + " 个音色）");
  st.set_neural_engine(std::move(*engine));
  st.set_neural_status(NeuralStatus::Ready);
}

}  // namespace

void init_neural_voice(const std::shared_ptr<TtsState>& state, const NeuralVoiceConfig& config) {
  try {
    run(state, config);
  } catch (const std::exception& e) {
    fail(*state, kUnavailable, e.what(), "准备时出错");
  } catch (...) {
    fail(*state, kUnavailable, "准备任务异常结束", "准备时出错");
  }
}

void start_neural_voice(Runtime& runtime, std::shared_ptr<TtsState> state, NeuralVoiceConfig config) {
  // It may download the model: a network task.
  runtime.spawn_network([state = std::move(state), config = std::move(config)] { init_neural_voice(state, config); });
}

}  // namespace cv
