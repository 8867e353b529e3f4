// Where the overlay goes (the window itself: overlay_window_webview_test.cpp).
#include "shell/overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace cv {
namespace {

MonitorInfo monitor(PixelRect geo, PixelRect work, double scale, bool primary) {
  return MonitorInfo{geo, work, scale, primary};
}

TEST(OverlayPlacement, DefaultCornerFollowsTheWorkAreaAndScale) {
  const PixelRect work{0, 0, 1920, 1040};
  const std::vector<MonitorInfo> one = {monitor({0, 0, 1920, 1080}, work, 1.0, true)};
  struct Case {
    double scale;
    PhysicalPoint want;
  };
  // 392 and 72 logical pixels, times the scale, cut toward zero.
  for (const Case& c : {Case{1.0, {1528, 72}}, Case{1.25, {1430, 90}}, Case{1.5, {1332, 108}}}) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(place_overlay(std::nullopt, std::nullopt, one, work, c.scale), c.want);
  }
  // A work area that does not start at the origin (a panel on the left, top).
  EXPECT_EQ(place_overlay(std::nullopt, std::nullopt, one, PixelRect{64, 30, 1856, 1050}, 1.25),
            (PhysicalPoint{64 + 1856 - 490, 30 + 90}));
  // No work area to go by: no placement.
  EXPECT_EQ(place_overlay(std::nullopt, std::nullopt, one, std::nullopt, 1.0), std::nullopt);
}

TEST(OverlayPlacement, SavedCornerCountsWhileAMonitorHoldsItsProbe) {
  const PixelRect work{0, 0, 1920, 1040};
  const std::vector<MonitorInfo> two = {monitor({0, 0, 1920, 1080}, work, 1.0, true),
                                        monitor({1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, 1.0, false)};
  const std::vector<MonitorInfo> one = {two[0]};
  EXPECT_EQ(place_overlay(2500, 300, two, work, 1.0), (PhysicalPoint{2500, 300}));
  // The second monitor was unplugged: back to the default corner.
  EXPECT_EQ(place_overlay(2500, 300, one, work, 1.0), (PhysicalPoint{1528, 72}));
  // Half a saved position is none.
  EXPECT_EQ(place_overlay(2500, std::nullopt, two, work, 1.0), (PhysicalPoint{1528, 72}));
  EXPECT_EQ(place_overlay(std::nullopt, 300, two, work, 1.25), (PhysicalPoint{1430, 90}));
  // The probe is 100 right and 20 down: a corner a little off the left edge
  // still lies on the monitor (and is pulled onto it); one whose probe is
  // off it does not.
  EXPECT_EQ(place_overlay(-99, -19, one, work, 1.0), (PhysicalPoint{0, 0}));
  EXPECT_EQ(place_overlay(-101, 0, one, work, 1.0), (PhysicalPoint{1528, 72}));
  // Far corners do not overflow the probe.
  EXPECT_EQ(place_overlay(INT32_MAX, INT32_MAX, one, work, 1.0), (PhysicalPoint{1528, 72}));
}

// After a change of the screen the present corner stands for the saved one:
// the window's width and the closed card's band (380 x 80, times the
// monitor's scale) end inside that monitor's work area; the panel's room
// below a card put low on the screen may run off it.
TEST(OverlayPlacement, ASavedCornerIsPulledIntoItsMonitorsWorkArea) {
  struct Case {
    const char* what;
    int32_t x, y;
    std::vector<MonitorInfo> monitors;
    PhysicalPoint want;
  };
  const PixelRect laptop{0, 0, 1366, 768};
  const PixelRect laptop_work{0, 0, 1366, 738};
  const Case cases[] = {
      {"saved on a wider screen", 1200, 80, {monitor(laptop, laptop_work, 1.0, true)}, {986, 80}},
      {"1920 x 1080 to 1680 x 1050", 1528, 72, {monitor({0, 0, 1680, 1050}, {0, 0, 1680, 1050}, 1.0, true)}, {1300, 72}},
      {"low on the screen: stays", 300, 500, {monitor(laptop, laptop_work, 1.0, true)}, {300, 500}},
      {"below the work area's end", 300, 700, {monitor(laptop, laptop_work, 1.0, true)}, {300, 658}},
      {"a panel on the left", 10, 72, {monitor(laptop, {48, 0, 1318, 768}, 1.0, true)}, {48, 72}},
      {"scale 2, from 3840 x 2160 to 1920 x 1080", 1500, 1000,
       {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 2.0, true)}, {1160, 920}},
      {"on the right-hand monitor, by its own scale",
       3500,
       100,
       {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true),
        monitor({1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, 1.5, false)},
       {3840 - 570, 100}},
      {"fits: stays", 700, 80, {monitor(laptop, laptop_work, 1.0, true)}, {700, 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(place_overlay(c.x, c.y, c.monitors, c.monitors[0].work_area, 1.0), c.want);
  }
}

TEST(OverlayPlacement, ScaledLengthsSaturate) {
  EXPECT_EQ(scaled_px(392, 1.25), 490);
  EXPECT_EQ(scaled_px(72, 1.25), 90);
  EXPECT_EQ(scaled_px(392, 1e12), INT32_MAX);
  EXPECT_EQ(scaled_px(-392, 1e12), INT32_MIN);
  EXPECT_EQ(scaled_px(392, std::nan("")), 0);
}

}  // namespace
}  // namespace cv
