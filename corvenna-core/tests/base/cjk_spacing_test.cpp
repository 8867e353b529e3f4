#include "base/cjk_spacing.h"

#include <gtest/gtest.h>

#include <string>

namespace cv {
namespace {

TEST(CjkSpacing, JoinSpacedSetsLatinApartFromChineseAtTheJoints) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string want;
  };
  const Case cases[] = {
      {{"下个对手", "Lord Jaraxxus", "，"}, "下个对手 Lord Jaraxxus，"},
      {{"第三张", "Robosaur", "要买"}, "第三张 Robosaur 要买"},
      {{"第三张", "Édouard"}, "第三张 Édouard"},
      {{"对手", "N'Zoth", "最多"}, "对手 N'Zoth 最多"},
      {{"对手 ", "Lord", " 最多"}, "对手 Lord 最多"},   // a blank already there
      {{"对手", "巫妖王", "最多"}, "对手巫妖王最多"},    // Chinese with Chinese
      {{"：", "Lord", "、"}, "：Lord、"},               // punctuation needs none
      {{"对手", "", "最多"}, "对手最多"},
      {{"第", "7", "回合"}, "第 7 回合"},
      {{"㐀", "a", "𠀀"}, "㐀 a 𠀀"},                   // ideographs beyond the basic block
  };
  for (const auto& c : cases) EXPECT_EQ(join_spaced(c.parts), c.want);
}

}  // namespace
}  // namespace cv
