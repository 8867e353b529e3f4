#include "generic/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "frame_fixtures.h"

namespace cv {
namespace {

using test::Color;

TEST(FrameAnalysis, UnusableFramesGiveNeutralResults) {
  Frame no_width = test::solid_frame(0, 10, test::kWhite);
  Frame no_height = test::solid_frame(10, 0, test::kWhite);
  Frame short_buffer = test::solid_frame(10, 10, test::kWhite);
  short_buffer.pixels.pop_back();
  const HpBarRegion whole{0, 0, 1, 1, HpColor::White};
  for (const Frame* f : {&no_width, &no_height, &short_buffer}) {
    EXPECT_EQ(f->gray_grid(32, 18), std::vector<uint8_t>(576, 0));
    EXPECT_EQ(dhash_hex(*f), "0000000000000000");
    EXPECT_EQ(measure_hp_fill(*f, whole, HpColor::White), 0.0);
    // Even a region below the bottom edge, which would otherwise count as full.
    EXPECT_EQ(measure_hp_fill(*f, HpBarRegion{0, 1.0, 1, 0.1, HpColor::White}, HpColor::White), 0.0);
  }
  EXPECT_TRUE(test::solid_frame(10, 10, test::kBlack).gray_grid(0, 5).empty());
}

TEST(FrameAnalysis, GrayGridOfKnownPictures) {
  // Left half white, right half black: two cells.
  Frame halves = test::solid_frame(16, 8, test::kBlack);
  test::fill_rect(halves, 0, 0, 8, 8, test::kWhite);
  EXPECT_EQ(halves.gray_grid(2, 1), (std::vector<uint8_t>{255, 0}));

  // More cells than pixels: every cell still covers one pixel.
  Frame tiny = test::solid_frame(8, 8, test::kWhite);
  const auto grid = tiny.gray_grid(32, 18);
  ASSERT_EQ(grid.size(), 576u);
  for (uint8_t v : grid) EXPECT_EQ(v, 255);

  // A cell is sampled sparsely (every quarter side), so thin lines between
  // the sample points do not show.
  Frame stripes = test::solid_frame(8, 8, test::kBlack);
  for (uint64_t x = 1; x < 8; x += 2) test::fill_rect(stripes, x, 0, x + 1, 8, test::kWhite);
  EXPECT_EQ(stripes.gray_grid(1, 1), std::vector<uint8_t>{0});
}

TEST(FrameAnalysis, ChannelOrderOnlyChangesTheWeights) {
  Frame red_first = test::solid_frame(8, 8, test::kBlack);
  for (size_t i = 0; i < red_first.pixels.size(); i += 4) red_first.pixels[i] = 255;
  red_first.rgb_order = true;
  Frame blue_first = red_first;
  blue_first.rgb_order = false;
  EXPECT_EQ(red_first.gray_grid(2, 2), std::vector<uint8_t>(4, 76));
  EXPECT_EQ(blue_first.gray_grid(2, 2), std::vector<uint8_t>(4, 29));
}

TEST(FrameAnalysis, DifferenceHashOfKnownPictures) {
  EXPECT_EQ(dhash_hex(test::solid_frame(64, 36, test::kGray)), "0000000000000000");
  EXPECT_EQ(dhash_hex(test::falling_ramp(90, 40)), "ffffffffffffffff");
  // Only the top row darkens to the right: one byte of ones.
  Frame top = test::solid_frame(90, 80, test::kBlack);
  for (uint64_t x = 0; x < 90; ++x) {
    const auto v = static_cast<uint8_t>(250 - x * 2);
    test::fill_rect(top, x, 0, x + 1, 10, Color{v, v, v});
  }
  EXPECT_EQ(dhash_hex(top), "ff00000000000000");

  // A shifted picture moves many bits; the same picture none.
  const Frame a = test::checker_frame(90, 80, 10);
  EXPECT_EQ(hamming_hex(dhash_hex(a), dhash_hex(test::checker_frame(90, 80, 10))), 0u);
  EXPECT_GT(hamming_hex(dhash_hex(a), dhash_hex(test::checker_frame(90, 80, 10, 10))), 10u);
}

TEST(FrameAnalysis, HammingDistance) {
  const struct {
    const char* a;
    const char* b;
    uint32_t want;
  } cases[] = {
      {"00ff", "00fe", 1},
      {"abc", "abcd", 64},
      {"", "", 64},
      {"zz", "00", 64},
      {"+f", "+0", 4},
      {"-f", "-0", 64},
      {"+", "0", 64},
      {"FFFF", "ffff", 0},
      {"ffffffffffffffff", "0000000000000000", 64},
      {"10000000000000000", "00000000000000000", 64},  // beyond 64 bits
      {"0000000000000000", "0000000000000003", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(hamming_hex(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(FrameAnalysis, ColourClassBorders) {
  const struct {
    Color c;
    HpColor color;
    bool in;
    const char* what;
  } cases[] = {
      {{255, 85, 0}, HpColor::Red, false, "hue exactly 20"},
      {{255, 0, 85}, HpColor::Red, false, "hue exactly 340"},
      {{255, 84, 0}, HpColor::Red, true, "hue just below 20"},
      {{200, 0, 0}, HpColor::Red, true, "pure red"},
      {{180, 240, 0}, HpColor::Green, true, "hue exactly 75"},
      {{0, 240, 180}, HpColor::Green, true, "hue exactly 165"},
      {{240, 152, 0}, HpColor::Yellow, true, "hue exactly 38"},
      {{200, 240, 0}, HpColor::Yellow, true, "hue exactly 70"},
      {{0, 200, 240}, HpColor::Blue, true, "hue exactly 190"},
      {{40, 0, 240}, HpColor::Blue, true, "hue exactly 250"},
      {{205, 205, 205}, HpColor::White, true, "gray above 204"},
      {{204, 204, 204}, HpColor::White, false, "gray at 204"},
      {{250, 250, 250}, HpColor::Red, false, "gray is never red"},
      {{90, 10, 10}, HpColor::Red, true, "dark red above value 0.3"},
      {{70, 10, 10}, HpColor::Red, false, "too dark"},
      {{200, 150, 150}, HpColor::Red, false, "pale"},
  };
  for (const auto& t : cases) EXPECT_EQ(pixel_in_color_class(t.c.r, t.c.g, t.c.b, t.color), t.in) << t.what;
  // A tie between red and green takes the red formula: hue 60, yellow.
  EXPECT_TRUE(pixel_in_color_class(255, 255, 0, HpColor::Yellow));
  EXPECT_FALSE(pixel_in_color_class(255, 255, 0, HpColor::Red));
}

// A 100 x 10 black frame with a red bar on rows 2..6 over the first `cols` columns.
Frame bar_frame(uint64_t cols, test::Color c = test::kRed) {
  Frame f = test::solid_frame(100, 10, test::kBlack);
  test::fill_rect(f, 0, 2, cols, 6, c);
  return f;
}

TEST(FrameAnalysis, FillAtSeveralLevelsAndColours) {
  const HpBarRegion bar{0, 0.2, 1.0, 0.4, HpColor::Red};
  for (uint64_t cols : {0u, 25u, 50u, 73u, 100u}) {
    EXPECT_DOUBLE_EQ(measure_hp_fill(bar_frame(cols), bar, HpColor::Red), cols / 100.0) << cols;
    EXPECT_EQ(measure_hp_fill(bar_frame(cols), bar, HpColor::Green), 0.0) << cols;
    EXPECT_DOUBLE_EQ(measure_hp_fill(bar_frame(cols, test::kGreen), bar, HpColor::Green), cols / 100.0) << cols;
  }
  // The region's own colour is not used; the argument is.
  EXPECT_EQ(measure_hp_fill(bar_frame(50), HpBarRegion{0, 0.2, 1.0, 0.4, HpColor::Blue}, HpColor::Red), 0.5);
}

TEST(FrameAnalysis, FillRegionEdges) {
  const Frame full = test::solid_frame(100, 10, test::kRed);
  const struct {
    HpBarRegion r;
    double want;
    const char* what;
  } cases[] = {
      {{0.502, 0.0, 0.001, 1.0}, 1.0, "right edge rounds onto the left: one column"},
      {{-0.5, 0.0, 0.6, 1.0}, 1.0, "left of the frame starts at column 0"},
      {{1.0, 0.0, 0.1, 1.0}, 0.0, "x at the right edge"},
      {{1.5, 0.0, 0.1, 1.0}, 0.0, "x beyond the right edge"},
      {{0.0, 1.0, 1.0, 0.1}, 1.0, "top at the bottom edge has no rows"},
      {{NAN, 0.0, 0.1, 1.0}, 0.0, "not a number"},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(measure_hp_fill(full, c.r, HpColor::Red), c.want) << c.what;

  // Columns count when at least half their rows match.
  Frame half = test::solid_frame(10, 12, test::kBlack);
  test::fill_rect(half, 0, 0, 5, 2, test::kRed);  // 2 of 4 rows in columns 0..4
  test::fill_rect(half, 5, 0, 10, 1, test::kRed); // 1 of 4 rows in columns 5..9
  EXPECT_DOUBLE_EQ(measure_hp_fill(half, HpBarRegion{0, 0, 1, 4.0 / 12}, HpColor::Red), 0.5);
  // 1 of 3 rows does not count.
  EXPECT_DOUBLE_EQ(measure_hp_fill(half, HpBarRegion{0.5, 0, 0.5, 3.0 / 12}, HpColor::Red), 0.0);
}

}  // namespace
}  // namespace cv
