/*
 * Turns a model folder into a working engine. The required files are checked first, their paths
 * become UTF-8 text, a C configuration is laid over that text, and the library creates an engine
 * from it. The configuration holds bare pointers into the path strings, so those strings have to
 * outlive the create call. Exceptions thrown by the library's create and generate calls stop here
 * and become an error or missing audio.
 */
#include "speech/neural_model.h"

#include <cstring>

#include "base/text.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a failed lookup from throwing. Links are followed, so a dangling
// one counts as missing, and a folder passes as well as a file.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Paths go to the library as UTF-8; bytes that are not become U+FFFD.
std::string path_text(const fs::path& p) { return sanitize_utf8(p.native()); }

// The pointer belongs to the string inside the optional and dies with it; null marks the setting
// as absent.
const char* opt(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

}  // namespace

Result<std::string> require_model_file(const fs::path& dir, const std::string& name) {
  const fs::path p = dir / name;
  if (!entry_exists(p)) return Result<std::string>::err("缺少模型文件 " + name);
  return path_text(p);
}

std::vector<std::string> existing_rule_fsts(const fs::path& dir) {
  std::vector<std::string> out;
  for (const char* name : {"phone.fst", "date.fst", "number.fst"}) {
    if (entry_exists(dir / name)) out.push_back(path_text(dir / name));
  }
  return out;
}

// The first missing file decides the error, so with both tokens.txt and lexicon.txt absent only
// tokens.txt is named. A missing dict folder or rule file is no error and leaves its optional
// empty.
Result<NeuralModelPaths> neural_model_paths(const fs::path& dir) {
  const fs::path dict = dir / "dict";
  const std::vector<std::string> rules = existing_rule_fsts(dir);
  NeuralModelPaths p;
  auto model = require_model_file(dir, "model.onnx");
  if (!model.ok()) return model.error_info();
  auto tokens = require_model_file(dir, "tokens.txt");
  if (!tokens.ok()) return tokens.error_info();
  auto lexicon = require_model_file(dir, "lexicon.txt");
  if (!lexicon.ok()) return lexicon.error_info();
  p.model = std::move(*model);
  p.tokens = std::move(*tokens);
  p.lexicon = std::move(*lexicon);
  if (entry_exists(dict)) p.dict_dir = path_text(dict);
  if (!rules.empty()) {
    std::string joined;
    // With phone.fst and number.fst in folder m, this grows from "" to "m/phone.fst" to
    // "m/phone.fst,m/number.fst".
    for (const auto& r : rules) joined += (joined.empty() ? "" : ",") + r;
    p.rule_fsts = std::move(joined);
  }
  return p;
}

// The result borrows from `paths`: pass a named object that stays alive and unchanged, not a
// temporary.
sherpa::OfflineTtsConfig neural_tts_config(const NeuralModelPaths& paths) {
  sherpa::OfflineTtsConfig c;
  std::memset(&c, 0, sizeof c);
  c.model.vits.model = paths.model.c_str();
  c.model.vits.lexicon = paths.lexicon.c_str();
  c.model.vits.tokens = paths.tokens.c_str();
  c.model.vits.dict_dir = opt(paths.dict_dir);
  c.model.vits.noise_scale = kNoiseScale;
  c.model.vits.noise_scale_w = kNoiseScaleW;
  c.model.vits.length_scale = kLengthScale;
  c.model.num_threads = kNeuralThreads;
  c.model.debug = 0;
  c.model.provider = "cpu";
  c.rule_fsts = opt(paths.rule_fsts);
  c.max_num_sentences = kMaxNumSentences;
  c.silence_scale = kSilenceScale;
  return c;
}

sherpa::GenerationConfig neural_generation_config(int32_t speaker, float speed) {
  sherpa::GenerationConfig g;
  std::memset(&g, 0, sizeof g);
  g.silence_scale = kSilenceScale;
  g.speed = speed;
  g.sid = speaker;
  g.num_steps = kGenerationSteps;
  g.extra = "{}";
  return g;
}

// A null handle, or a table without the destroy function, makes this a no-op.
SherpaEngine::~SherpaEngine() {
  if (tts_ && api_.SherpaOnnxDestroyOfflineTts) api_.SherpaOnnxDestroyOfflineTts(tts_);
}

std::optional<NeuralAudio> SherpaEngine::generate(const std::string& text, int32_t speaker, float speed) {
  const sherpa::GenerationConfig g = neural_generation_config(speaker, speed);
  const sherpa::GeneratedAudio* audio = nullptr;
  try {
    audio = api_.SherpaOnnxOfflineTtsGenerateWithConfig(tts_, text.c_str(), &g, nullptr, nullptr);
  } catch (...) {
    // The library is C++ inside and lets its own exceptions out: no audio.
    return std::nullopt;
  }
  if (!audio) return std::nullopt;
  std::optional<NeuralAudio> out;
  if (audio->samples && audio->n >= 1) {
    // The samples are copied out because the library's buffer is released just below.
    out = NeuralAudio{std::vector<float>(audio->samples, audio->samples + audio->n), audio->sample_rate};
  }
  api_.SherpaOnnxDestroyOfflineTtsGeneratedAudio(audio);
  return out;
}

int32_t SherpaEngine::sample_rate() const { return api_.SherpaOnnxOfflineTtsSampleRate(tts_); }

int32_t SherpaEngine::num_speakers() const { return api_.SherpaOnnxOfflineTtsNumSpeakers(tts_); }

Result<std::shared_ptr<NeuralEngine>> load_neural_model_task(const fs::path& dir, const sherpa::Api& api) {
  using R = Result<std::shared_ptr<NeuralEngine>>;
  auto paths = neural_model_paths(dir);
  if (!paths.ok()) return paths.error_info();
  // `paths` and `config` are both locals of this function, so the borrowed pointers hold
  // throughout the create call.
  const sherpa::OfflineTtsConfig config = neural_tts_config(*paths);
  const sherpa::OfflineTts* tts = nullptr;
  try {
    tts = api.SherpaOnnxCreateOfflineTts(&config);
  } catch (...) {
    // A model the runtime cannot parse throws through the C interface.
    tts = nullptr;
  }
  if (!tts) return R::err("模型加载失败");
  // The engine keeps its own copy of the function table, so the caller's may go away.
  return std::shared_ptr<NeuralEngine>(std::make_shared<SherpaEngine>(api, tts));
}

}  // namespace cv
