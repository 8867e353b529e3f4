// Raw pictures and screen rectangles, and the picture arithmetic over them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

  // At least width x height x 4 bytes and both sides non-zero.
  bool usable() const;
  // cols x rows cells of mean brightness, row by row from the top; all zero
  // for an unusable frame.
  std::vector<uint8_t> gray_grid(uint32_t cols, uint32_t rows) const;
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

  // From a layout object {"hp_bar": {...}}; none unless the region is valid.
  static std::optional<HpBarRegion> from_json(const nlohmann::json& layout);
};

// Brightness of a pixel, 0.299 R + 0.587 G + 0.114 B.
double pixel_luma(uint8_t r, uint8_t g, uint8_t b);
// Whether a pixel falls into a health-bar colour class.
bool pixel_in_color_class(uint8_t r, uint8_t g, uint8_t b, HpColor color);

// 64-bit difference hash of a 9 x 8 gray grid, as 16 lower-case hex digits.
std::string dhash_hex(const Frame& frame);
// Bits in which two hex hashes differ; 64 when either is unreadable or the
// lengths differ.
uint32_t hamming_hex(std::string_view a, std::string_view b);
// Share (0..1) of the region's pixel columns at least half painted in the
// colour class. Only the region's position and size are used.
double measure_hp_fill(const Frame& frame, const HpBarRegion& region, HpColor color);

}  // namespace cv
