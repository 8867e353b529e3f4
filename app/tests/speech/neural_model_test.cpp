/*
 * Checks how a neural voice model is loaded and used without the real runtime, by passing the
 * loader a table of fake functions. The fakes copy what they are given into one global record, and
 * the tests set switches in that record to choose what the fakes return, then read it to see what
 * arrived. The record is shared by all tests here, so the fixture resets it before each one, and
 * tests that loop over cases may need to reset it again themselves.
 */
#include "speech/neural_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "test_util.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

// A function table that records what the library would have been given.
struct Recorded {
  bool created = false;
  // Optional, so that a null pointer from the loader stays distinct from an empty text. The
  // strings are copies, because the loader's pointers need not outlive the create call.
  std::optional<std::string> model, lexicon, tokens, data_dir, dict_dir, provider, rule_fsts, rule_fars;
  float noise_scale = 0, noise_scale_w = 0, length_scale = 0, silence_scale = 0;
  // Debug starts at -1 because the expected value is 0; starting at 0 would hide a create call
  // that was not recorded.
  int32_t num_threads = 0, debug = -1, max_num_sentences = 0;
  bool other_families_zero = false;

  // Selects how the fake create call ends: with a handle, with null, or with an exception.
  enum class Create { Engine, Refuse, Throw } create = Create::Engine;
  int destroyed = 0;

  // generation
  sherpa::GenerationConfig gen{};
  std::string text;
  bool had_callback = false;
  std::vector<float> audio = {0.1f, -0.2f, 0.3f};
  bool audio_null = false;
  int audio_freed = 0;
};
// Global because the table holds plain function pointers, which cannot carry a state of their own.
Recorded rec;

std::optional<std::string> str(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

const sherpa::OfflineTts* fake_create(const sherpa::OfflineTtsConfig* c) {
  rec.created = true;
  const auto& v = c->model.vits;
  rec.model = str(v.model);
  rec.lexicon = str(v.lexicon);
  rec.tokens = str(v.tokens);
  rec.data_dir = str(v.data_dir);
  rec.dict_dir = str(v.dict_dir);
  rec.noise_scale = v.noise_scale;
  rec.noise_scale_w = v.noise_scale_w;
  rec.length_scale = v.length_scale;
  rec.num_threads = c->model.num_threads;
  rec.debug = c->model.debug;
  rec.provider = str(c->model.provider);
  rec.rule_fsts = str(c->rule_fsts);
  rec.rule_fars = str(c->rule_fars);
  rec.max_num_sentences = c->max_num_sentences;
  rec.silence_scale = c->silence_scale;
  // Scans from the matcha member to the end of the model configuration, so the settings of the
  // other model families and any padding between them must all be zero bytes. A new non-zero field
  // placed after matcha would make this check fail.
  const auto* from = reinterpret_cast<const char*>(&c->model.matcha);
  const auto* to = reinterpret_cast<const char*>(&c->model) + sizeof c->model;
  rec.other_families_zero = all_zero(from, static_cast<size_t>(to - from));
  switch (rec.create) {
    case Recorded::Create::Engine:
      // The address serves only as a non-null handle. The other fakes ignore it, so it is not used
      // as a real engine.
      return reinterpret_cast<const sherpa::OfflineTts*>(&rec);
    case Recorded::Create::Refuse:
      return nullptr;
    case Recorded::Create::Throw:
      // Imitates a runtime that throws out of its create function; the loader has to turn this
      // into an ordinary error result.
      throw std::runtime_error("Load model failed: Protobuf parsing failed.");
  }
  return nullptr;
}
void fake_destroy(const sherpa::OfflineTts*) { ++rec.destroyed; }
int32_t fake_rate(const sherpa::OfflineTts*) { return 16000; }
int32_t fake_speakers(const sherpa::OfflineTts*) { return 5; }
const sherpa::GeneratedAudio* fake_generate(const sherpa::OfflineTts*, const char* text, const sherpa::GenerationConfig* g,
                                            sherpa::ProgressCallback cb, void*) {
  rec.gen = *g;
  rec.text = text;
  rec.had_callback = cb != nullptr;
  if (rec.audio_null) return nullptr;
  auto* a = new sherpa::GeneratedAudio{};
  // The struct borrows the record's own buffer, so changing rec.audio while a result is alive
  // could leave it dangling. An empty vector becomes a null pointer with a count of 0.
  a->samples = rec.audio.empty() ? nullptr : rec.audio.data();
  a->n = static_cast<int32_t>(rec.audio.size());
  a->sample_rate = 16000;
  return a;
}
// Deletes only the struct, since the samples belong to the record. The counter lets tests match
// each result with one release.
void fake_free_audio(const sherpa::GeneratedAudio* a) {
  ++rec.audio_freed;
  delete a;
}

sherpa::Api fake_api() {
  sherpa::Api api;
  api.SherpaOnnxCreateOfflineTts = fake_create;
  api.SherpaOnnxDestroyOfflineTts = fake_destroy;
  api.SherpaOnnxOfflineTtsSampleRate = fake_rate;
  api.SherpaOnnxOfflineTtsNumSpeakers = fake_speakers;
  api.SherpaOnnxOfflineTtsGenerateWithConfig = fake_generate;
  api.SherpaOnnxDestroyOfflineTtsGeneratedAudio = fake_free_audio;
  return api;
}

class NeuralLoad : public ::testing::Test {
 public:
  void SetUp() override { rec = Recorded{}; }
  // One byte of content is enough: the fake create function records the paths and does not open
  // the files.
  void make(std::initializer_list<const char*> names) {
    for (const char* n : names) tmp.write(n, "x");
  }
  std::string at(const char* name) const { return (tmp.path() / name).string(); }
  TempDir tmp;
};

TEST_F(NeuralLoad, RequiredFilesAreCheckedInOrder) {
  struct Case {
    std::initializer_list<const char*> present;
    const char* missing;
  };
  // The first missing name in the order model, tokens, lexicon is reported. With an empty folder
  // all three are absent, yet the error names only model.onnx.
  const Case cases[] = {
      {{}, "model.onnx"},
      {{"tokens.txt", "lexicon.txt"}, "model.onnx"},
      {{"model.onnx", "lexicon.txt"}, "tokens.txt"},
      {{"model.onnx", "tokens.txt"}, "lexicon.txt"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const char* n : c.present) dir.write(n, "x");
    rec = Recorded{};
    const auto got = load_neural_model_task(dir.path(), fake_api());
    ASSERT_FALSE(got.ok()) << c.missing;
    EXPECT_EQ(got.error(), std::string("缺少模型文件 ") + c.missing);
    // The file check must come before the library is called at all.
    EXPECT_FALSE(rec.created);
  }
}

TEST_F(NeuralLoad, ConfigurationHoldsThePathsAndTheFixedValues) {
  make({"model.onnx", "tokens.txt", "lexicon.txt"});
  const auto got = load_neural_model_task(tmp.path(), fake_api());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(rec.model, at("model.onnx"));
  EXPECT_EQ(rec.tokens, at("tokens.txt"));
  EXPECT_EQ(rec.lexicon, at("lexicon.txt"));
  EXPECT_EQ(rec.data_dir, std::nullopt);
  EXPECT_EQ(rec.dict_dir, std::nullopt);
  EXPECT_EQ(rec.rule_fsts, std::nullopt);  // unset, not an empty text
  EXPECT_EQ(rec.rule_fars, std::nullopt);
  EXPECT_FLOAT_EQ(rec.noise_scale, 0.667f);
  EXPECT_FLOAT_EQ(rec.noise_scale_w, 0.8f);
  EXPECT_FLOAT_EQ(rec.length_scale, 1.0f);
  EXPECT_EQ(rec.num_threads, 2);
  EXPECT_EQ(rec.debug, 0);
  EXPECT_EQ(rec.provider, "cpu");
  EXPECT_EQ(rec.max_num_sentences, 1);
  EXPECT_FLOAT_EQ(rec.silence_scale, 1.0f);
  EXPECT_TRUE(rec.other_families_zero);
  EXPECT_EQ((*got)->sample_rate(), 16000);
  EXPECT_EQ((*got)->num_speakers(), 5);
}

TEST_F(NeuralLoad, OptionalDictionaryAndRuleFiles) {
  struct Case {
    const char* what;
    std::initializer_list<const char*> extra;
    bool dict_dir_folder;
    std::function<std::optional<std::string>(const NeuralLoad&)> rules;
  };
  const Case cases[] = {
      {"only date.fst", {"date.fst"}, false, [](const NeuralLoad& t) { return t.at("date.fst"); }},
      {"all three",
       {"number.fst", "phone.fst", "date.fst"},
       true,
       [](const NeuralLoad& t) { return t.at("phone.fst") + "," + t.at("date.fst") + "," + t.at("number.fst"); }},
      {"phone and number", {"number.fst", "phone.fst"}, false,
       [](const NeuralLoad& t) { return t.at("phone.fst") + "," + t.at("number.fst"); }},
  };
  for (const Case& c : cases) {
    // The folder is emptied for each case, otherwise rule files from the previous one would join
    // the list.
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    rec = Recorded{};
    make({"model.onnx", "tokens.txt", "lexicon.txt"});
    make(c.extra);
    // A dict entry is passed whatever its kind.
    if (c.dict_dir_folder) fs::create_directories(tmp.path() / "dict");
    else make({"dict"});
    ASSERT_TRUE(load_neural_model_task(tmp.path(), fake_api()).ok()) << c.what;
    EXPECT_EQ(rec.rule_fsts, c.rules(*this)) << c.what;
    EXPECT_EQ(rec.dict_dir, at("dict")) << c.what;
  }
}

TEST_F(NeuralLoad, LibraryThatGivesNoEngine) {
  make({"model.onnx", "tokens.txt", "lexicon.txt"});
  for (auto mode : {Recorded::Create::Refuse, Recorded::Create::Throw}) {
    rec.create = mode;
    const auto got = load_neural_model_task(tmp.path(), fake_api());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "模型加载失败");
  }
  // Neither mode produced a handle, so there is nothing to destroy.
  EXPECT_EQ(rec.destroyed, 0);
}

TEST_F(NeuralLoad, PathsThatAreNotUtf8ReachTheLibraryAsReplacementCharacters) {
  TempDir base;
  // The byte 0xFF cannot occur in valid UTF-8. The files are found under the raw name, while the
  // path given to the library carries U+FFFD in its place, the bytes EF BF BD.
  const fs::path dir = base.path() / std::string("voice\xff");
  for (const char* n : {"model.onnx", "tokens.txt", "lexicon.txt"}) base.write(dir.filename() / n, "x");
  ASSERT_TRUE(load_neural_model_task(dir, fake_api()).ok());
  EXPECT_EQ(rec.model, (base.path() / "voice\xEF\xBF\xBD" / "model.onnx").string());
}

TEST_F(NeuralLoad, GenerationSettingsAndAudioRelease) {
  make({"model.onnx", "tokens.txt", "lexicon.txt"});
  auto engine = load_neural_model_task(tmp.path(), fake_api());
  ASSERT_TRUE(engine.ok());

  const auto audio = (*engine)->generate("你好", 3, 1.25f);
  ASSERT_TRUE(audio.has_value());
  // The fake has already deleted its result by now, so the samples must have been copied out
  // before the release.
  EXPECT_EQ(audio->samples, rec.audio);
  EXPECT_EQ(audio->sample_rate, 16000);
  EXPECT_EQ(rec.text, "你好");
  EXPECT_FLOAT_EQ(rec.gen.silence_scale, 1.0f);
  EXPECT_FLOAT_EQ(rec.gen.speed, 1.25f);
  EXPECT_EQ(rec.gen.sid, 3);
  EXPECT_EQ(rec.gen.reference_audio, nullptr);
  EXPECT_EQ(rec.gen.reference_audio_len, 0);
  EXPECT_EQ(rec.gen.reference_sample_rate, 0);
  EXPECT_EQ(rec.gen.reference_text, nullptr);
  EXPECT_EQ(rec.gen.num_steps, 5);
  ASSERT_NE(rec.gen.extra, nullptr);
  EXPECT_STREQ(rec.gen.extra, "{}");
  EXPECT_FALSE(rec.had_callback);
  EXPECT_EQ(rec.audio_freed, 1);

  // No samples, or nothing at all: no audio, and what came back is released.
  rec.audio.clear();
  EXPECT_FALSE((*engine)->generate("你好", 0, 1.0f).has_value());
  EXPECT_EQ(rec.audio_freed, 2);
  rec.audio_null = true;
  EXPECT_FALSE((*engine)->generate("你好", 0, 1.0f).has_value());
  EXPECT_EQ(rec.audio_freed, 2);

  // The last handle destroys the engine once.
  auto copy = *engine;
  engine = Result<std::shared_ptr<NeuralEngine>>::err("");
  EXPECT_EQ(rec.destroyed, 0);
  copy.reset();
  EXPECT_EQ(rec.destroyed, 1);
}

}  // namespace
}  // namespace cv
