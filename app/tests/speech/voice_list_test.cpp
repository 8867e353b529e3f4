/*
 * Checks how build_voice_list puts the neural speakers and the installed system voices into one
 * list, and how voice_list_json writes its entries. The first two tests pass in made-up voices and
 * a neural status, so their expected lists are exact. The last one goes through make_tts_state and
 * list_voices_task and takes whatever voices that finds, so it mostly checks bounds and language
 * tags. All of them count on the five neural entries at indexes 0 to 4, with system voices from 5
 * on.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "speech/tts.h"

namespace cv {
namespace {

std::vector<std::string> ids(const std::vector<VoiceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.id);
  return out;
}

TEST(VoiceList, NeuralSpeakersThenOnlyTheSystemVoicesThatSpeakChinese) {
  // The expected list follows the last field, not the tag: Mandarin is tagged cmn but has false
  // and drops out, while Cantonese with true stays. The kept voices hold their input order.
  const std::vector<SystemVoice> installed = {
      {"David", "d", "en-US", "Male", false},
      {"Huihui", "h", "zh-CN", "Female", true},
      {"Haruka", "j", "ja-JP", "Female", false},
      {"Hanhan", "t", "zh-TW", "", true},
      {"Mandarin", "m", "cmn", "Male", false},  // tagged Chinese, reads it as something else
      {"Cantonese", "y", "yue", "Male", true},
      {"Blank", "b", "", "", false},
  };
  const auto list = build_voice_list(NeuralStatus::Ready, installed);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"neural:0", "neural:1", "neural:2", "neural:3", "neural:4", "Huihui",
                                                  "Hanhan", "Cantonese"}));
  EXPECT_EQ(list[0].name, "本地音色 1");
  EXPECT_EQ(list[4].name, "本地音色 5");
  for (size_t k = 0; k < 5; ++k) EXPECT_TRUE(list[k].ready);
  EXPECT_EQ(list[5].name, "Huihui");
  EXPECT_EQ(list[5].gender, "Female");
  // Index 7 is the third voice kept, after five neural entries, Huihui and Hanhan.
  EXPECT_EQ(list[7].lang, "yue");
  // None of them speaks Chinese: the fallback voice still stands there.
  const auto none = build_voice_list(NeuralStatus::Ready, {{"David", "d", "en-US", "Male", false}});
  EXPECT_EQ(ids(none).back(), "Microsoft Huihui");
  EXPECT_EQ(none.size(), 6u);
}

TEST(VoiceList, NoSystemVoicesGivesTheFallbackVoice) {
  const auto list = build_voice_list(NeuralStatus::Failed, {});
  // ASSERT, since j[5] below needs the sixth entry to exist.
  ASSERT_EQ(list.size(), 6u);
  for (size_t k = 0; k < 5; ++k) EXPECT_FALSE(list[k].ready);
  const nlohmann::json j = voice_list_json(list);
  // nlohmann::json sorts object keys by name, so the dumped text can be compared whole.
  EXPECT_EQ(j[0].dump(),
            R"({"engine":"neural","group":"本地神经语音","id":"neural:0","lang":"zh-CN","name":"本地音色 1","ready":false,"status":"failed"})");
  EXPECT_EQ(j[5].dump(),
            R"({"engine":"system","gender":"","group":"系统语音（兜底）","id":"Microsoft Huihui","lang":"zh-CN","name":"Microsoft Huihui","ready":true})");
}

// espeak-ng offers a hundred languages; of them only the Mandarin and
// Cantonese voices read the tips.
TEST(VoiceList, InstalledVoicesAreTheChineseOnesWithMandarinFirst) {
  auto state = make_tts_state("/nonexistent", "/nonexistent", nullptr);
  const auto list = list_voices_task(state);
  // Stops here when there is no system entry, before list[5] is read.
  ASSERT_GT(list.size(), 5u);
  EXPECT_EQ(list[5].id, "Microsoft Huihui");
  EXPECT_EQ(list[5].engine, "system");
  std::vector<std::string> system;
  for (size_t k = 5; k < list.size(); ++k) system.push_back(list[k].name + " " + list[k].lang);
  EXPECT_LE(system.size(), 5u) << ::testing::PrintToString(system);
  for (size_t k = 5; k < list.size(); ++k) {
    const std::string& lang = list[k].lang;
    EXPECT_TRUE(lang.starts_with("zh") || lang.starts_with("cmn") || lang.starts_with("yue")) << list[k].id;
  }
  // Matches the "name lang" strings joined above.
  EXPECT_NE(std::find(system.begin(), system.end(), "粤语 yue"), system.end())
      << ::testing::PrintToString(system);
}

}  // namespace
}  // namespace cv
