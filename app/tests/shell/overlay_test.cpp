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
  EXPECT_EQ(place_overlay(std::nullopt, 300, two, work, 1.5), (PhysicalPoint{1332, 108}));
  // The probe is 100 right and 20 down: a corner a little off the left edge
  // still lies on the monitor; one whose probe is off it does not.
  EXPECT_EQ(place_overlay(-99, -19, one, work, 1.0), (PhysicalPoint{-99, -19}));
  EXPECT_EQ(place_overlay(-101, 0, one, work, 1.0), (PhysicalPoint{1528, 72}));
  // Far corners do not overflow the probe.
  EXPECT_EQ(place_overlay(INT32_MAX, INT32_MAX, one, work, 1.0), (PhysicalPoint{1528, 72}));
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
