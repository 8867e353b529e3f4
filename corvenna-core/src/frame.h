// Raw pictures and screen rectangles, and the picture arithmetic over them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace cv {

// Virtual-screen coordinates; x and y can be negative.
struct ScreenRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const ScreenRect&) const = default;
};

// 4 bytes a pixel, rows top to bottom. rgb_order false: B, G, R, unused.
struct Frame {
  std::vector<uint8_t> pixels;
  uint64_t width = 0;
  uint64_t height = 0;
  bool rgb_order = false;
};

enum class HpColor : uint8_t { Red = 0, Green = 1, Yellow = 2, Blue = 3, White = 4 };

// A bar-shaped region as fractions of the frame's width and height.
struct HpBarRegion {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  HpColor color = HpColor::Red;
  bool operator==(const HpBarRegion&) const = default;
};

}  // namespace cv
