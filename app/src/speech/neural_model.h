// Loading the offline neural voice from its model folder, and the engine the
// speech worker generates audio with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "speech/sherpa_api.h"
#include "speech/tts.h"

namespace cv {

// The fixed settings of the engine and of every generation.
inline constexpr float kNoiseScale = 0.667f;
inline constexpr float kNoiseScaleW = 0.8f;
inline constexpr float kLengthScale = 1.0f;
inline constexpr int32_t kNeuralThreads = 2;
inline constexpr int32_t kMaxNumSentences = 1;
inline constexpr float kSilenceScale = 1.0f;
inline constexpr int32_t kGenerationSteps = 5;

// The folder joined with the name as UTF-8 text when anything exists there,
// else "缺少模型文件 {name}".
Result<std::string> require_model_file(const std::filesystem::path& dir, const std::string& name);

// The paths of phone.fst, date.fst and number.fst that exist, in that order.
std::vector<std::string> existing_rule_fsts(const std::filesystem::path& dir);

// The texts the engine configuration points at; kept alive while the library
// reads them.
struct NeuralModelPaths {
  std::string model;
  std::string tokens;
  std::string lexicon;
  std::optional<std::string> dict_dir;
  std::optional<std::string> rule_fsts;  // joined with ","
};

// The required files checked in order (model.onnx, tokens.txt, lexicon.txt),
// then the optional dictionary folder and rule files.
Result<NeuralModelPaths> neural_model_paths(const std::filesystem::path& dir);

// The library's configuration over those paths, zeroed first.
sherpa::OfflineTtsConfig neural_tts_config(const NeuralModelPaths& paths);

// An engine created by the library; destroyed with the last handle.
class SherpaEngine final : public NeuralEngine {
 public:
  SherpaEngine(sherpa::Api api, const sherpa::OfflineTts* tts) : api_(api), tts_(tts) {}
  ~SherpaEngine() override;
  SherpaEngine(const SherpaEngine&) = delete;
  SherpaEngine& operator=(const SherpaEngine&) = delete;

  std::optional<NeuralAudio> generate(const std::string& text, int32_t speaker, float speed) override;
  int32_t sample_rate() const override;
  int32_t num_speakers() const override;

 private:
  sherpa::Api api_;
  const sherpa::OfflineTts* tts_;
};

// The generation settings for one text, zeroed first.
sherpa::GenerationConfig neural_generation_config(int32_t speaker, float speed);

// Checks the folder and creates the engine: "缺少模型文件 …" or "模型加载失败".
// Blocking: the library reads and prepares the whole model.
Result<std::shared_ptr<NeuralEngine>> load_neural_model_task(const std::filesystem::path& dir,
                                                             const sherpa::Api& api);

}  // namespace cv
