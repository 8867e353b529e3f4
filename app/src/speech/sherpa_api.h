// The few parts of the sherpa-onnx C interface the neural voice calls, laid
// out as release 1.13.4 lays them out (the version scripts/fetch-sherpa-onnx
// pins). The library ships no header and its structs change between
// releases, so the layout is ours and checked by size; every struct is zeroed
// before it is filled, so fields we never name keep the library's defaults.
// The library is opened at run time: without it the program still speaks,
// with the system voice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace cv::sherpa {

inline constexpr const char* kLibraryName = "libsherpa-onnx-c-api.so";
inline constexpr const char* kPinnedVersion = "1.13.4";

extern "C" {

struct OfflineTtsVitsModelConfig {
  const char* model;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float noise_scale_w;
  float length_scale;
  const char* dict_dir;
};

struct OfflineTtsMatchaModelConfig {
  const char* acoustic_model;
  const char* vocoder;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float length_scale;
  const char* dict_dir;
};

struct OfflineTtsKokoroModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
  const char* dict_dir;
  const char* lexicon;
  const char* lang;
};

struct OfflineTtsKittenModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
};

struct OfflineTtsZipvoiceModelConfig {
  const char* tokens;
  const char* encoder;
  const char* decoder;
  const char* vocoder;
  const char* data_dir;
  const char* lexicon;
  float feat_scale;
  float t_shift;
  float target_rms;
  float guidance_scale;
};

struct OfflineTtsPocketModelConfig {
  const char* lm_flow;
  const char* lm_main;
  const char* encoder;
  const char* decoder;
  const char* text_conditioner;
  const char* vocab_json;
  const char* token_scores_json;
  int32_t voice_embedding_cache_capacity;
};

struct OfflineTtsSupertonicModelConfig {
  const char* duration_predictor;
  const char* text_encoder;
  const char* vector_estimator;
  const char* vocoder;
  const char* tts_json;
  const char* unicode_indexer;
  const char* voice_style;
};

struct OfflineTtsModelConfig {
  OfflineTtsVitsModelConfig vits;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  OfflineTtsMatchaModelConfig matcha;
  OfflineTtsKokoroModelConfig kokoro;
  OfflineTtsKittenModelConfig kitten;
  OfflineTtsZipvoiceModelConfig zipvoice;
  OfflineTtsPocketModelConfig pocket;
  OfflineTtsSupertonicModelConfig supertonic;
};

struct OfflineTtsConfig {
  OfflineTtsModelConfig model;
  const char* rule_fsts;
  int32_t max_num_sentences;
  const char* rule_fars;
  float silence_scale;
};

struct GeneratedAudio {
  const float* samples;
  int32_t n;
  int32_t sample_rate;
};

struct GenerationConfig {
  float silence_scale;
  float speed;
  int32_t sid;
  const float* reference_audio;
  int32_t reference_audio_len;
  int32_t reference_sample_rate;
  const char* reference_text;
  int32_t num_steps;
  const char* extra;
};

struct OfflineTts;  // opaque

using ProgressCallback = int32_t (*)(const float* samples, int32_t n, float progress, void* arg);

}  // extern "C"

// A wrong declaration shifts every later field and crashes the library; the
// sizes and offsets below are those of 1.13.4 on x86-64.
static_assert(sizeof(OfflineTtsVitsModelConfig) == 56);
static_assert(sizeof(OfflineTtsModelConfig) == 416);
static_assert(sizeof(OfflineTtsConfig) == 448);
static_assert(offsetof(OfflineTtsConfig, rule_fsts) == 416);
static_assert(offsetof(OfflineTtsConfig, max_num_sentences) == 424);
static_assert(offsetof(OfflineTtsConfig, rule_fars) == 432);
static_assert(offsetof(OfflineTtsConfig, silence_scale) == 440);
static_assert(offsetof(OfflineTtsModelConfig, provider) == 64);
static_assert(sizeof(GeneratedAudio) == 16);
static_assert(sizeof(GenerationConfig) == 56);
static_assert(offsetof(GenerationConfig, reference_audio) == 16);
static_assert(offsetof(GenerationConfig, num_steps) == 40);
static_assert(offsetof(GenerationConfig, extra) == 48);

// The functions we call, by the library's names. Tests fill a table with
// fakes; the program fills it from the opened library.
struct Api {
  const OfflineTts* (*SherpaOnnxCreateOfflineTts)(const OfflineTtsConfig*) = nullptr;
  void (*SherpaOnnxDestroyOfflineTts)(const OfflineTts*) = nullptr;
  int32_t (*SherpaOnnxOfflineTtsSampleRate)(const OfflineTts*) = nullptr;
  int32_t (*SherpaOnnxOfflineTtsNumSpeakers)(const OfflineTts*) = nullptr;
  const GeneratedAudio* (*SherpaOnnxOfflineTtsGenerateWithConfig)(const OfflineTts*, const char* text,
                                                                  const GenerationConfig*, ProgressCallback,
                                                                  void* arg) = nullptr;
  void (*SherpaOnnxDestroyOfflineTtsGeneratedAudio)(const GeneratedAudio*) = nullptr;
};

// The symbol names the table needs, in the order of its fields.
const std::vector<std::string>& api_symbol_names();

// Where the library is looked for, in order: the environment variable
// CORVENNA_SHERPA_LIB (the library file or its folder), the folder the build
// fetched it into, the program's own folder. Only existing files are listed.
std::vector<std::filesystem::path> library_candidates();

// Opens the library (kept open for the life of the process) and resolves
// every function of the table. A missing library or symbol is an error text.
Result<Api> open_library(const std::filesystem::path& path);
// The first candidate that opens; an error when none does.
Result<Api> open_default_library();

}  // namespace cv::sherpa
