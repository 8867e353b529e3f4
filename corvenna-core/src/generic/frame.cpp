/*
 * Reads raw frames in two ways: as a coarse gray grid hashed to compare pictures, and as a measure
 * of how much of a bar region is painted in a given color. Both check usable() before touching
 * pixels and turn cells or fractional regions into half-open pixel spans. Each call works from its
 * arguments alone and keeps no state.
 */
#include "generic/frame.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cv {
namespace {

struct Rgb {
  uint8_t r, g, b;
};

Rgb pixel_at(const Frame& f, uint64_t x, uint64_t y) {
  // No bounds check: the caller must have checked usable() and keep x below width and y below
  // height. The fourth byte is ignored.
  const uint8_t* p = f.pixels.data() + 4 * (y * f.width + x);
  return f.rgb_order ? Rgb{p[0], p[1], p[2]} : Rgb{p[2], p[1], p[0]};
}

// Saturating double -> unsigned conversion; not-a-number gives 0.
uint64_t to_u64_sat(double v) {
  if (!(v > 0)) return 0;
  // The bound is 2^64; casting a double that large to uint64_t would be undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Cell borders along one side: [lo, hi) with at least one pixel.
void cell_span(uint64_t i, uint64_t cells, uint64_t side, uint64_t& lo, uint64_t& hi) {
  // Ten pixels in four cells give [0,2), [2,5), [5,7), [7,10). With more cells than pixels,
  // neighbouring cells share a pixel instead of being empty.
  lo = i * side / cells;
  hi = (i + 1) * side / cells;
  if (hi < lo + 1) hi = lo + 1;
  if (hi > side) hi = side;
}

// One side of a region in pixels: [lo, hi).
void region_span(double start, double size, double side, uint64_t& lo, uint64_t& hi) {
  // Start 0.25 and size 0.5 on a side of 100 give [25,75). A zero size still covers one pixel, but
  // a start at or past the far edge leaves hi no greater than lo, which the caller must check.
  double f = std::floor(start * side);
  if (f < 0) f = 0;
  double end = std::round((start + size) * side);
  if (!(end >= f + 1)) end = f + 1;
  if (end > side) end = side;
  lo = to_u64_sat(f);
  hi = to_u64_sat(end);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint64_t> parse_hex_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    // Tested before the shift, so no set bit is lost off the top; leading zeros may make the text
    // longer than 16 digits.
    if (d < 0 || v > (std::numeric_limits<uint64_t>::max() >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

bool Frame::usable() const {
  if (width == 0 || height == 0) return false;
  // Dividing instead of multiplying keeps the test itself from overflowing; zero sides have
  // already returned.
  if (width > std::numeric_limits<uint64_t>::max() / 4 / height) return false;
  return pixels.size() >= width * height * 4;
}

double pixel_luma(uint8_t r, uint8_t g, uint8_t b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

std::vector<uint8_t> Frame::gray_grid(uint32_t cols, uint32_t rows) const {
  std::vector<uint8_t> grid(static_cast<size_t>(cols) * rows, 0);
  if (cols == 0 || rows == 0 || !usable()) return grid;
  for (uint64_t gy = 0; gy < rows; ++gy) {
    uint64_t y0, y1;
    cell_span(gy, rows, height, y0, y1);
    for (uint64_t gx = 0; gx < cols; ++gx) {
      uint64_t x0, x1;
      cell_span(gx, cols, width, x0, x1);
      // A quarter of the smaller cell side: a handful of samples per cell.
      const uint64_t step = std::max<uint64_t>(1, std::min(y1 - y0, x1 - x0) / 4);
      double sum = 0;
      uint64_t count = 0;
      for (uint64_t y = y0; y < y1; y += step) {
        for (uint64_t x = x0; x < x1; x += step) {
          const Rgb c = pixel_at(*this, x, y);
          sum += pixel_luma(c.r, c.g, c.b);
          ++count;
        }
      }
      // count is at least 1 because cell_span gives each cell a pixel.
      const double mean = std::round(sum / static_cast<double>(count));
      grid[gy * cols + gx] = static_cast<uint8_t>(std::clamp(mean, 0.0, 255.0));
    }
  }
  return grid;
}

std::string dhash_hex(const Frame& frame) {
  // Nine columns give eight neighbour pairs a row, so 64 bits in all. A bit is set where the right
  // cell is darker, leftmost pair highest: a row that darkens steadily gives "ff", a flat one
  // "00".
  const std::vector<uint8_t> grid = frame.gray_grid(9, 8);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (size_t r = 0; r < 8; ++r) {
    unsigned byte = 0;
    for (size_t k = 0; k < 8; ++k) {
      if (grid[r * 9 + k + 1] < grid[r * 9 + k]) byte |= 1u << (7 - k);
    }
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

uint32_t hamming_hex(std::string_view a, std::string_view b) {
  // 64, the distance when every bit differs, also stands for hashes that cannot be compared.
  if (a.size() != b.size() || a.empty()) return 64;
  const auto x = parse_hex_u64(a);
  const auto y = parse_hex_u64(b);
  if (!x || !y) return 64;
  return static_cast<uint32_t>(__builtin_popcountll(*x ^ *y));
}

bool pixel_in_color_class(uint8_t r8, uint8_t g8, uint8_t b8, HpColor color) {
  const double r = r8, g = g8, b = b8;
  const double mx = std::max({r, g, b});
  const double mn = std::min({r, g, b});
  const double d = mx - mn;
  double hue = 0;
  if (d != 0) {
    if (mx == r) {
      // Adding 360 keeps the hue from going negative: (200, 50, 80) gives -12, so 348, which is
      // red.
      hue = std::fmod(60 * (g - b) / d + 360, 360);
    } else if (mx == g) {
      hue = 60 * (b - r) / d + 120;
    } else {
      hue = 60 * (r - g) / d + 240;
    }
  }
  const double s = mx == 0 ? 0 : d / mx;
  const double v = mx / 255;
  switch (color) {
    // Gray has hue 0, inside the red range, and is kept out by its saturation of 0. Hues between
    // the ranges, such as 30, belong to no color.
    case HpColor::Red: return s > 0.45 && (hue > 340 || hue < 20) && v > 0.3;
    case HpColor::Green: return s > 0.35 && hue >= 75 && hue <= 165 && v > 0.3;
    case HpColor::Yellow: return s > 0.45 && hue >= 38 && hue <= 70 && v > 0.45;
    case HpColor::Blue: return s > 0.4 && hue >= 190 && hue <= 250 && v > 0.3;
    case HpColor::White: return s < 0.18 && v > 0.8;
  }
  return false;
}

double measure_hp_fill(const Frame& frame, const HpBarRegion& region, HpColor color) {
  // A frame with no pixels has nothing painted, whatever the region.
  if (!frame.usable()) return 0.0;
  const double W = static_cast<double>(frame.width);
  const double H = static_cast<double>(frame.height);
  uint64_t x0, x1, y0, y1;
  region_span(region.x, region.w, W, x0, x1);
  region_span(region.y, region.h, H, y0, y1);
  if (x1 <= x0) return 0.0;
  if (y1 <= y0) return 1.0;
  const uint64_t rows = y1 - y0;
  uint64_t filled = 0;
  for (uint64_t x = x0; x < x1; ++x) {
    uint64_t hits = 0;
    for (uint64_t y = y0; y < y1; ++y) {
      const Rgb c = pixel_at(frame, x, y);
      if (pixel_in_color_class(c.r, c.g, c.b, color)) ++hits;
    }
    // A column counts when at least half its rows match, 5 of 10 for instance. Filled columns need
    // not be adjacent: 60 of 100 give 0.6 wherever they lie.
    if (2 * hits >= rows) ++filled;
  }
  return static_cast<double>(filled) / static_cast<double>(x1 - x0);
}

}  // namespace cv
