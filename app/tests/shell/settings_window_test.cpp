#include "shell/settings_window.h"

#include <gtest/gtest.h>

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
// all of it clear where there is room, else at least its title bar.
TEST(SettingsWindowPlace, ClearOfTheCardWhereThereIsRoomElseItsTitleBar) {
  struct Case {
    const char* what;
    PixelRect work;
    std::optional<PixelRect> card;
    std::optional<std::pair<int32_t, int32_t>> at;
  };
  const Case cases[] = {
      {"no card: centred", {0, 0, 1600, 900}, std::nullopt, std::nullopt},
      {"1280 x 800: the centred bar is above the card", {0, 0, 1280, 800}, PixelRect{898, 82, 355, 58}, std::nullopt},
      {"1920 x 1080: the card lies right of it", {0, 0, 1920, 1080}, PixelRect{1538, 82, 355, 58}, std::nullopt},
      {"1600 x 900: left of the card", {0, 0, 1600, 900}, PixelRect{1218, 82, 355, 58}, std::make_pair(306, 70)},
      {"1440 x 900: left of the card", {0, 0, 1440, 900}, PixelRect{1058, 82, 355, 58}, std::make_pair(146, 70)},
      {"1366 x 768: the centred window's buttons lie under the card; left of it", {0, 0, 1366, 768},
       PixelRect{984, 82, 356, 58}, std::make_pair(72, 4)},
      {"the card moved to the left: right of it", {0, 0, 1440, 900}, PixelRect{20, 82, 355, 58},
       std::make_pair(387, 70)},
      {"a panel on the left leaves no room beside it: the bar above the card", {320, 0, 1280, 900},
       PixelRect{1218, 82, 355, 58}, std::make_pair(510, 32)},
      {"too narrow beside it: the bar below the card", {0, 0, 1100, 1000}, PixelRect{718, 100, 355, 58},
       std::make_pair(100, 170)},
      {"no room below: the bar above the card", {0, 0, 1100, 860}, PixelRect{718, 60, 355, 58},
       std::make_pair(100, 10)},
      {"no room anywhere: the left edge, below the card", {0, 0, 1000, 800}, PixelRect{600, 40, 355, 700},
       std::make_pair(0, 752)},
  };
  for (const Case& c : cases) {
    const auto at = place_settings_window(c.work, 900, 760, 38, c.card);
    EXPECT_EQ(at, c.at) << c.what;
    if (!at || !c.card) continue;
    const PixelRect& k = *c.card;
    const bool beside = at->first + 900 <= k.x || k.x + k.w <= at->first;
    const bool bar = at->first < k.x + k.w && k.x < at->first + 900 && at->second < k.y + k.h && k.y < at->second + 38;
    EXPECT_FALSE(bar) << c.what;
    // Where the window fits beside the card, it is beside it.
    if (k.x - 12 - 900 >= c.work.x || k.x + k.w + 12 + 900 <= c.work.x + c.work.w) {
      EXPECT_TRUE(beside) << c.what;
    }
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

}  // namespace
}  // namespace cv
