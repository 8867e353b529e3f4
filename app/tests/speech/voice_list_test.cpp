#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "speech/tts.h"

namespace cv {
namespace {

std::vector<std::string> ids(const std::vector<VoiceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.id);
  return out;
}

TEST(VoiceList, NeuralSpeakersThenChineseSystemVoicesFirst) {
  const std::vector<SystemVoice> installed = {
      {"David", "d", "en-US", "Male"},
      {"Huihui", "h", "zh-CN", "Female"},
      {"Haruka", "j", "ja-JP", "Female"},
      {"Hanhan", "t", "zh-TW", ""},
      {"Upper", "u", "ZH-HK", "Female"},
      {"Mandarin", "m", "cmn", "Male"},
      {"Cantonese", "y", "yue", "Male"},
      {"Blank", "b", "", ""},
      {"David", "d2", "en-US", "Male"},
  };
  const auto list = build_voice_list(NeuralStatus::Ready, installed);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"neural:0", "neural:1", "neural:2", "neural:3", "neural:4", "Huihui",
                                                  "Hanhan", "Upper", "Mandarin", "Cantonese", "David", "Haruka",
                                                  "Blank", "David"}));
  EXPECT_EQ(list[0].name, "本地音色 1");
  EXPECT_EQ(list[4].name, "本地音色 5");
  for (size_t k = 0; k < 5; ++k) EXPECT_TRUE(list[k].ready);
  EXPECT_EQ(list[5].name, "Huihui");
  EXPECT_EQ(list[5].gender, "Female");
}

TEST(VoiceList, NoSystemVoicesGivesTheFallbackVoice) {
  const auto list = build_voice_list(NeuralStatus::Failed, {});
  ASSERT_EQ(list.size(), 6u);
  for (size_t k = 0; k < 5; ++k) EXPECT_FALSE(list[k].ready);
  const nlohmann::json j = voice_list_json(list);
  EXPECT_EQ(j[0].dump(),
            R"({"engine":"neural","group":"本地神经语音","id":"neural:0","lang":"zh-CN","name":"本地音色 1","ready":false,"status":"failed"})");
  EXPECT_EQ(j[5].dump(),
            R"({"engine":"system","gender":"","group":"系统语音（兜底）","id":"Microsoft Huihui","lang":"zh-CN","name":"Microsoft Huihui","ready":true})");
}

TEST(VoiceList, InstalledVoicesWithMandarinFirst) {
  auto state = make_tts_state("/nonexistent", "/nonexistent", nullptr);
  const auto list = list_voices_task(state);
  ASSERT_GT(list.size(), 6u);
  EXPECT_EQ(list[5].id, "Microsoft Huihui");
  EXPECT_EQ(list[5].engine, "system");
  // Once a non-Chinese voice appears, no Chinese one follows.
  bool others = false;
  for (size_t k = 5; k < list.size(); ++k) {
    const bool chinese = list[k].lang.starts_with("zh") || list[k].lang.starts_with("cmn") || list[k].lang.starts_with("yue");
    if (!chinese) others = true;
    EXPECT_FALSE(others && chinese) << list[k].id;
  }
}

}  // namespace
}  // namespace cv
