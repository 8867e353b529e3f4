#include "shell/settings_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace cv {
namespace {

TEST(SettingsWindowSpec, SizeFrameAndPageAddress) {
  auto s = settings_window_spec(std::nullopt);
  EXPECT_EQ(s.label, "settings");
  EXPECT_EQ(s.page, "settings.html");
  EXPECT_EQ(s.title, "Corvenna");
  EXPECT_EQ(std::make_pair(s.width, s.height), std::make_pair(900, 760));
  EXPECT_EQ(s.min_size, std::make_optional(std::make_pair(860, 560)));
  EXPECT_TRUE(s.center);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.focus);
  EXPECT_FALSE(s.always_on_top);
  EXPECT_FALSE(s.skip_taskbar);

  const std::pair<const char*, const char*> pages[] = {
      {"llm", "settings.html#llm"},
      {"game", "settings.html#game"},
      // A name can never leave the fragment or add a query.
      {"x/../../etc?a=1#b", "settings.html#x%2F..%2F..%2Fetc%3Fa%3D1%23b"},
      {"模型", "settings.html#%E6%A8%A1%E5%9E%8B"},
  };
  for (auto& [page, address] : pages) EXPECT_EQ(settings_window_spec(std::string(page)).page, address) << page;
}

// Where a 900 x 760 window with its 38 px title bar opens beside the card:
// all of it clear where there is room, else on the screen with its title bar
// clear where it covers the least of the card.
TEST(SettingsWindowPlace, ClearOfTheCardWhereThereIsRoomElseCoveringTheLeast) {
  struct Case {
    const char* what;
    PixelRect work;
    std::optional<PixelRect> card;
    std::optional<std::pair<int32_t, int32_t>> at;
    bool bar_clear = true;
  };
  const Case cases[] = {
      {"no card: centred", {0, 0, 1600, 900}, std::nullopt, std::nullopt},
      {"1280 x 800: 14 px short beside it; flush left, over a sliver of the card", {0, 0, 1280, 800},
       PixelRect{898, 82, 355, 58}, std::make_pair(0, 20)},
      {"1920 x 1080: the card lies right of it", {0, 0, 1920, 1080}, PixelRect{1538, 82, 355, 58}, std::nullopt},
      {"1600 x 900: left of the card", {0, 0, 1600, 900}, PixelRect{1218, 82, 355, 58}, std::make_pair(306, 70)},
      {"1440 x 900: left of the card", {0, 0, 1440, 900}, PixelRect{1058, 82, 355, 58}, std::make_pair(146, 70)},
      {"1366 x 768: the centred window's buttons lie under the card; left of it", {0, 0, 1366, 768},
       PixelRect{984, 82, 356, 58}, std::make_pair(72, 4)},
      {"1366 x 768 with a panel at the bottom: left of it, the top edge on the screen", {0, 0, 1366, 738},
       PixelRect{984, 82, 356, 58}, std::make_pair(72, 0)},
      {"the card moved to the left: right of it", {0, 0, 1440, 900}, PixelRect{20, 82, 355, 58},
       std::make_pair(387, 70)},
      {"a panel at the top, the card on the left: right of it, the top edge on the work area", {0, 30, 1366, 738},
       PixelRect{20, 112, 356, 58}, std::make_pair(388, 30)},
      {"a panel on the left leaves no room beside it: below the card", {320, 0, 1280, 900},
       PixelRect{1218, 82, 355, 58}, std::make_pair(510, 140)},
      {"too narrow beside it: the bar below the card", {0, 0, 1100, 1000}, PixelRect{718, 100, 355, 58},
       std::make_pair(100, 170)},
      {"no room below: flush left, the bar above the card", {0, 0, 1100, 860}, PixelRect{718, 60, 355, 58},
       std::make_pair(0, 10)},
      {"a tall card: flush left and top, the bar above the card", {0, 0, 1000, 800}, PixelRect{600, 40, 355, 700},
       std::make_pair(0, 0)},
      {"the card over the whole work area: only the bar shows, at the bottom", {0, 0, 1000, 800},
       PixelRect{0, 0, 1000, 800}, std::make_pair(0, 762), false},
  };
  for (const Case& c : cases) {
    const auto at = place_settings_window(c.work, 900, 760, 38, c.card);
    EXPECT_EQ(at, c.at) << c.what;
    if (!at || !c.card) continue;
    const PixelRect& k = *c.card;
    const bool beside = at->first + 900 <= k.x || k.x + k.w <= at->first;
    const bool bar = at->first < k.x + k.w && k.x < at->first + 900 && at->second < k.y + k.h && k.y < at->second + 38;
    EXPECT_EQ(bar, !c.bar_clear) << c.what;
    // Where the window fits beside the card, it is beside it.
    if (k.x - 12 - 900 >= c.work.x || k.x + k.w + 12 + 900 <= c.work.x + c.work.w) {
      EXPECT_TRUE(beside) << c.what;
    }
    // Never over more of the card than the centred window would be.
    auto cover = [&](int64_t x, int64_t y) {
      const int64_t w = std::max<int64_t>(0, std::min<int64_t>(x + 900, k.x + k.w) - std::max<int64_t>(x, k.x));
      const int64_t h = std::max<int64_t>(0, std::min<int64_t>(y + 760, k.y + k.h) - std::max<int64_t>(y, k.y));
      return w * h;
    };
    EXPECT_LE(cover(at->first, at->second),
              cover(c.work.x + (c.work.w - 900) / 2, c.work.y + (c.work.h - 760) / 2))
        << c.what;
  }
}

// The window's place is logical px: on a scale-2 desktop (the 1440 x 900
// laptop's screen doubled) it opens left of the card, not at twice the place.
TEST(SettingsWindowPlace, OnAScaledDesktopThePlaceIsInLogicalPixels) {
  const PixelRect work{0, 0, 2880, 1800}, card{2116, 164, 710, 116};
  const std::vector<MonitorInfo> monitors = {
      {{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1080}, 1.0, false},
      {work, work, 2.0, true},
  };
  WindowSpec spec = settings_window_spec(std::nullopt);
  place_clear_of_card(spec, monitors, card);
  EXPECT_FALSE(spec.center);
  ASSERT_TRUE(spec.position);
  EXPECT_EQ(*spec.position, std::make_pair(152.0, 70.0));
  // Its title bar on the screen (physical px) is clear of the card.
  const double x = spec.position->first * 2, y = spec.position->second * 2;
  const double w = spec.width * 2, bar = kSettingsTitleBarHeight * 2;
  EXPECT_FALSE(x < card.x + card.w && card.x < x + w && y < card.y + card.h && card.y < y + bar);
  EXPECT_GE(x, work.x);
}

// 2560 x 1440 at scale 2: 14 logical px short of room beside the card, and
// taller than the screen. Flush left and top it covers 4 px of the card's
// width, where centred it covered more than half.
TEST(SettingsWindowPlace, TooNarrowBesideTheCardAtScaleTwoItCoversASliver) {
  const PixelRect work{0, 0, 2560, 1440}, card{1796, 164, 710, 116};
  WindowSpec spec = settings_window_spec(std::nullopt);
  place_clear_of_card(spec, {{work, work, 2.0, true}}, card);
  EXPECT_FALSE(spec.center);
  EXPECT_EQ(spec.position, std::make_optional(std::make_pair(0.0, 0.0)));
}

}  // namespace
}  // namespace cv
