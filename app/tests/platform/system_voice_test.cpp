#include "platform/system_voice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "speech/synth_queue.h"
#include "test_util.h"
#include "speech/tts.h"
#include "support/rerun_test.h"

namespace cv {
namespace {

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(b[at + k]);
  return v;
}
uint16_t u16_at(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

// Checks the header we rely on and returns the peak of the samples.
int peak_of_wav(const std::string& wav) {
  EXPECT_GE(wav.size(), 44u);
  if (wav.size() < 44) return 0;
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16_at(wav, 20), 1);   // PCM
  EXPECT_EQ(u16_at(wav, 22), 1);   // mono
  EXPECT_EQ(u32_at(wav, 24), 22050u);
  EXPECT_EQ(u16_at(wav, 34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), wav.size() - 44);
  EXPECT_EQ(u32_at(wav, 4), wav.size() - 8);
  int peak = 0;
  for (size_t at = 44; at + 1 < wav.size(); at += 2) peak = std::max(peak, std::abs(static_cast<int16_t>(u16_at(wav, at)) + 0));
  return peak;
}

TEST(SpeakingRate, IsLimitedToTheSynthesizersRange) {
  EXPECT_EQ(clamp_speaking_rate(0.2), 0.5);
  EXPECT_EQ(clamp_speaking_rate(4.0), 3.0);
  EXPECT_EQ(clamp_speaking_rate(1.3), 1.3);
  EXPECT_EQ(clamp_speaking_rate(std::nan("")), 1.0);
}

const std::string kSentence = "你好，欢迎来到酒馆战棋。";

TEST(SystemVoice, MandarinRendersAChineseSentence) {
  auto synth = make_system_synthesizer();
  const auto wav = synth->render("Microsoft Huihui", 1.0, kSentence);
  ASSERT_TRUE(wav.ok()) << wav.error();
  // About a second of audio or more, and not silence.
  EXPECT_GT(wav->size() - 44, 2u * 22050);
  EXPECT_GT(peak_of_wav(*wav), 3000);
}

// The voice adds small random variations, so lengths are compared loosely.
bool about_as_long(const std::string& a, const std::string& b) {
  const double ratio = static_cast<double>(a.size()) / static_cast<double>(b.size());
  return ratio > 0.98 && ratio < 1.02;
}

TEST(SystemVoice, RateChangesTheLength) {
  auto synth = make_system_synthesizer();
  const auto normal = synth->render("Microsoft Huihui", 1.0, kSentence);
  const auto fast = synth->render("Microsoft Huihui", 2.0, kSentence);
  const auto slowest = synth->render("Microsoft Huihui", 0.5, kSentence);
  const auto below = synth->render("Microsoft Huihui", 0.2, kSentence);
  ASSERT_TRUE(normal.ok() && fast.ok() && slowest.ok() && below.ok());
  EXPECT_LT(fast->size(), normal->size() * 3 / 4);
  EXPECT_GT(slowest->size(), normal->size() * 5 / 4);
  EXPECT_TRUE(about_as_long(*below, *slowest)) << below->size() << " vs " << slowest->size();
}

TEST(SystemVoice, ChoosesByNameOrIdAndKeepsTheVoiceForUnknownNames) {
  const auto voices = list_system_voices();
  ASSERT_TRUE(voices.ok()) << voices.error();
  const auto cmn = std::find_if(voices->begin(), voices->end(), [](const SystemVoice& v) { return v.id == "sit/cmn"; });
  ASSERT_NE(cmn, voices->end());

  auto synth = make_system_synthesizer();
  EXPECT_EQ(synth->voice_id(), "");
  // Unknown before anything was chosen: the default voice speaks.
  ASSERT_TRUE(synth->render("没有这个声音", 1.0, "hello").ok());
  EXPECT_EQ(synth->voice_id(), "");
  ASSERT_TRUE(synth->render(cmn->name, 1.0, "三").ok());
  EXPECT_EQ(synth->voice_id(), "sit/cmn");
  ASSERT_TRUE(synth->render("Microsoft Huihui", 1.0, "三").ok());
  EXPECT_EQ(synth->voice_id(), "sit/cmn-Latn-pinyin+f3");
  // An unknown name keeps the voice chosen last.
  ASSERT_TRUE(synth->render("没有这个声音", 1.0, "三").ok());
  EXPECT_EQ(synth->voice_id(), "sit/cmn-Latn-pinyin+f3");
  // The id works as well as the display name.
  ASSERT_TRUE(synth->render("sit/cmn", 1.0, "三").ok());
  EXPECT_EQ(synth->voice_id(), "sit/cmn");
}

// Which installed voices read a Chinese sentence as Chinese: not the plain
// Mandarin voice (it says its tone digits in English), not the Hakka one and
// none of the other languages (they spell "Chinese letter").
TEST(SystemVoice, OnlyTheVoicesThatReadChineseSayTheySpeakIt) {
  const auto voices = list_system_voices();
  ASSERT_TRUE(voices.ok()) << voices.error();
  ASSERT_GT(voices->size(), 50u) << "all installed voices are listed here";
  auto speaks = [&](const std::string& id) -> std::optional<bool> {
    for (const SystemVoice& v : *voices)
      if (v.id == id) return v.speaks_chinese;
    return std::nullopt;
  };
  const struct {
    const char* id;
    bool chinese;
  } cases[] = {
      {"sit/cmn-Latn-pinyin+f3", true}, {"sit/yue", true},  {"sit/cmn", false}, {"sit/hak", false},
      {"gmw/en", false},                {"gmw/af", false},   {"sem/am", false},  {"jpx/ja", false},
  };
  for (const auto& c : cases) {
    const auto got = speaks(c.id);
    ASSERT_TRUE(got) << c.id << " is not installed";
    EXPECT_EQ(*got, c.chinese) << c.id;
  }
}

// The voice list of a Chinese user: its Chinese voices named in Chinese,
// not by the library's English names.
TEST(SystemVoice, ChineseVoicesGoByChineseNames) {
  const auto voices = list_system_voices();
  ASSERT_TRUE(voices.ok()) << voices.error();
  size_t chinese = 0;
  for (const SystemVoice& v : *voices) {
    if (v.id == "sit/yue") EXPECT_EQ(v.name, "粤语");
    if (v.id == "sit/yue-Latn-jyutping") EXPECT_EQ(v.name, "粤拼粤语");
    if (!v.speaks_chinese || v.name == "Microsoft Huihui") continue;
    ++chinese;
    EXPECT_EQ(v.name.find("Chinese"), std::string::npos) << v.id << ": " << v.name;
  }
  EXPECT_GE(chinese, 1u) << "the Cantonese voice reads Chinese";
}

// The installed voice data, where the library finds it by default.
std::filesystem::path installed_voice_data() {
  for (const char* d : {"/usr/lib/x86_64-linux-gnu/espeak-ng-data", "/usr/share/espeak-ng-data"})
    if (std::filesystem::is_directory(std::filesystem::path(d) / "lang")) return d;
  return {};
}

// The installed voice data (linked, not copied) with one voice more: the
// Cantonese voice as older voice sets tag it: "yue" and "zh-yue", no plain
// "zh".
void voice_data_with_zh_yue_only(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to / "lang" / "sit");
  for (const auto& e : fs::directory_iterator(from))
    if (e.path().filename() != "lang") fs::create_symlink(e.path(), to / e.path().filename());
  for (const auto& e : fs::directory_iterator(from / "lang"))
    if (e.path().filename() != "sit") fs::create_symlink(e.path(), to / "lang" / e.path().filename());
  for (const auto& e : fs::directory_iterator(from / "lang" / "sit"))
    fs::create_symlink(e.path(), to / "lang" / "sit" / e.path().filename());
  std::ofstream(to / "lang" / "sit" / "yue-zh")
      << "name Cantonese (zh-yue)\nlanguage yue\nlanguage zh-yue\nphonemes yue\ndictionary yue\ndictrules 1\nwords 1\n";
}

constexpr const char* kFreshVoicesChild = "CV_FRESH_VOICES_CHILD";

// In a process where nothing read the voice list yet (the first reading
// tries each Chinese-tagged voice on a sentence): a voice tagged "zh-…" but
// not plain "zh" is listed as Chinese, and reading the list leaves the voice
// a synthesizer speaks with as it was.
TEST(SystemVoiceFirstList, TakesZhTagsAndLeavesTheSpokenVoice) {
  TempDir tmp;
  if (!std::getenv(kFreshVoicesChild)) {
    const auto installed = installed_voice_data();
    if (installed.empty()) GTEST_SKIP() << "no espeak-ng voice data installed";
    voice_data_with_zh_yue_only(installed, tmp.path() / "espeak-ng-data");
    test::rerun_test_with_env({std::string(kFreshVoicesChild) + "=1", "ESPEAK_DATA_PATH=" + tmp.path().string()},
                              tmp.path() / "child.txt");
    return;
  }
  // The default voice speaks before anyone lists the voices.
  auto synth = make_system_synthesizer();
  const auto before = synth->render("", 1.0, kSentence);
  ASSERT_TRUE(before.ok()) << before.error();

  const auto voices = list_system_voices();
  ASSERT_TRUE(voices.ok()) << voices.error();
  const auto yue = std::find_if(voices->begin(), voices->end(), [](const SystemVoice& v) { return v.id == "sit/yue-zh"; });
  ASSERT_NE(yue, voices->end()) << "the added voice is not installed";
  EXPECT_TRUE(yue->speaks_chinese) << "a voice tagged zh-yue left the Chinese voices";

  const auto after = synth->render("", 1.0, kSentence);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(about_as_long(*before, *after))
      << "the voice changed once the list was read: " << before->size() << " vs " << after->size() << " bytes";
}

TEST(SystemVoice, TwoSynthesizersKeepTheirOwnVoices) {
  // The library has one current voice; each synthesizer still speaks with its own.
  auto english = make_system_synthesizer();
  auto mandarin = make_system_synthesizer();
  const auto en1 = english->render("English (America)", 1.0, "one two three four five six");
  const auto zh = mandarin->render("Microsoft Huihui", 1.0, "one two three four five six");
  const auto en2 = english->render("English (America)", 1.0, "one two three four five six");
  ASSERT_TRUE(en1.ok() && zh.ok() && en2.ok());
  EXPECT_TRUE(about_as_long(*en1, *en2)) << en1->size() << " vs " << en2->size();
  EXPECT_FALSE(about_as_long(*en1, *zh)) << en1->size() << " vs " << zh->size();
}

TEST(SystemVoice, NulInTheTextDoesNotCutIt) {
  auto synth = make_system_synthesizer();
  std::string text = "你好";
  text += '\0';
  text += "世界";
  const auto with_nul = synth->render("Microsoft Huihui", 1.0, text);
  const auto without = synth->render("Microsoft Huihui", 1.0, "你好世界");
  ASSERT_TRUE(with_nul.ok() && without.ok());
  EXPECT_TRUE(about_as_long(*with_nul, *without)) << with_nul->size() << " vs " << without->size();
}

TEST(SystemVoice, ListsMandarinUnderTheFallbackName) {
  const auto voices = list_system_voices();
  ASSERT_TRUE(voices.ok()) << voices.error();
  const auto huihui = std::find_if(voices->begin(), voices->end(),
                                   [](const SystemVoice& v) { return v.name == "Microsoft Huihui"; });
  ASSERT_NE(huihui, voices->end());
  EXPECT_EQ(huihui->lang, "zh-CN");
  EXPECT_EQ(huihui->gender, "Female");
  EXPECT_GT(voices->size(), 20u);
}

// The whole road: a request with the default voice while the neural voice is
// not ready is spoken by the real Mandarin voice, lifted and cached.
TEST(SystemVoice, WorkerRendersRealSpeechIntoTheCache) {
  TempDir tmp;
  auto state = make_tts_state(tmp.path(), tmp.path() / "models", nullptr);
  std::thread worker([state] { run_speech_worker(state); });
  const auto path = synthesize(state, kSentence, "", 1.0, 0);
  state->stop_worker();
  worker.join();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path->parent_path(), tmp.path());
  const std::string wav = slurp(*path);
  const int peak = peak_of_wav(wav);
  // Lifted towards 0.92 of full scale unless it was already close.
  EXPECT_GE(peak, static_cast<int>(30145.64 / 1.08));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / (path->stem().string() + ".wav.part")));
}

}  // namespace
}  // namespace cv
