#include "speech/card_ids.h"

#include <gtest/gtest.h>

#include "speech/speakable.h"

namespace cv {
namespace {

// A card id in a model's answer is no word to say, with or without the
// underscores that speakable text drops; other Latin words and numbers stay.
TEST(CardIds, DroppedFromAnswersWithOrWithoutUnderscores) {
  const struct {
    const char* answer;
    const char* spoken;
  } cases[] = {
      {"推荐选BG20HERO283，因为前期稳。", "推荐选，因为前期稳。"},
      {"推荐选 BG20_HERO_283，因为前期稳。", "推荐选，因为前期稳。"},
      {"选 TB_BaconShop_HERO_56 或 TBBaconShopHERO49", "选 或"},
      {"先买BGS_061，再买 BGS061 和 BOT_537t", "先买，再买 和"},
      {"用 GPT4 算了 3 次，A5 打法，留 MP3", "用 GPT4 算了 3 次，A5 打法，留 MP3"},
      {"Lord Jaraxxus 很强", "Lord Jaraxxus 很强"},
      {"HERO_POWER 没有数字", "HERO_POWER 没有数字"},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_card_ids(c.answer), c.spoken) << c.answer;
  // The same ids, first made speakable as every answer is.
  EXPECT_EQ(drop_card_ids(to_speech_text("推荐选**BG20_HERO_283**，因为前期稳。", 140)), "推荐选，因为前期稳。");
}

}  // namespace
}  // namespace cv
