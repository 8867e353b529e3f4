// The cut of an opaque overlay: the card's rounded rectangle as X shape
// rectangles, for the sizes and fractional positions the page reports at
// the usual scales.
#include "shell/overlay_desktop.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <numbers>
#include <string>

namespace cv {
namespace {

struct Row {
  const char* name;
  DrawnArea area;
  cairo_rectangle_int_t extents;  // whole pixels covering the area
  int radius;                     // after clamping
};

long area_of(const cairo_region_t* region) {
  long n = 0;
  for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    n += static_cast<long>(r.width) * r.height;
  }
  return n;
}

TEST(RoundedRegion, CoversTheRoundedCardInWholePixelsForSizesAndScales) {
  const Row rows[] = {
      {"the card at scale 1", {20, 20, 340, 64, 16}, {20, 20, 340, 64}, 16},
      // At 1.25 and 1.5 the page's CSS pixels fall between device pixels.
      {"at scale 1.25", {16.8, 16.8, 272.4, 51.2, 16}, {16, 16, 274, 52}, 16},
      {"at scale 1.5", {13.33, 13.33, 226.67, 42.67, 16}, {13, 13, 227, 43}, 16},
      {"at scale 2", {10, 10, 170, 32, 16}, {10, 10, 170, 32}, 16},
      {"a radius above half the height", {0, 0, 100, 20, 16}, {0, 0, 100, 20}, 10},
      {"no radius", {5, 5, 10, 10, 0}, {5, 5, 10, 10}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cairo_region_t* region = rounded_region(row.area);
    cairo_rectangle_int_t ext;
    cairo_region_get_extents(region, &ext);
    EXPECT_EQ(ext.x, row.extents.x);
    EXPECT_EQ(ext.y, row.extents.y);
    EXPECT_EQ(ext.width, row.extents.width);
    EXPECT_EQ(ext.height, row.extents.height);

    // The area of the rounded rectangle, within half a pixel per corner row.
    const double r = row.radius;
    const double ideal = static_cast<double>(ext.width) * ext.height - (4 - std::numbers::pi) * r * r;
    EXPECT_NEAR(static_cast<double>(area_of(region)), ideal, 2 * r + 1);

    const int x0 = ext.x, y0 = ext.y, x1 = ext.x + ext.width - 1, y1 = ext.y + ext.height - 1;
    // Corners cut, edges kept.
    const bool cut = row.radius >= 2;
    for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}) {
      EXPECT_EQ(cairo_region_contains_point(region, x, y), !cut) << x << "," << y;
    }
    for (auto [x, y] : {std::pair{(x0 + x1) / 2, y0}, {(x0 + x1) / 2, y1}, {x0, (y0 + y1) / 2}, {x1, (y0 + y1) / 2}}) {
      EXPECT_TRUE(cairo_region_contains_point(region, x, y)) << x << "," << y;
    }
    // The same cut at each corner.
    for (int y = y0; y <= y1; ++y) {
      for (int dx = 0; dx <= row.radius; ++dx) {
        const bool left = cairo_region_contains_point(region, x0 + dx, y);
        EXPECT_EQ(cairo_region_contains_point(region, x1 - dx, y), left) << "row " << y;
        EXPECT_EQ(cairo_region_contains_point(region, x0 + dx, y0 + y1 - y), left) << "row " << y;
      }
    }
    cairo_region_destroy(region);
  }
}

TEST(RoundedRegion, AnAreaWithoutWidthOrHeightCutsEverything) {
  for (const DrawnArea& a : {DrawnArea{5, 5, 0, 10, 16}, DrawnArea{5, 5, 10, -3, 16}, DrawnArea{5, 5, 0, 0, 0}}) {
    cairo_region_t* region = rounded_region(a);
    EXPECT_TRUE(cairo_region_is_empty(region)) << a.width << " x " << a.height;
    cairo_region_destroy(region);
  }
}

}  // namespace
}  // namespace cv
