// Small synthetic pictures for the frame, layout and adapter tests.
#pragma once

#include <cstdint>

#include "generic/frame.h"

namespace cv::test {

struct Color {
  uint8_t r, g, b;
};

inline constexpr Color kBlack{0, 0, 0};
inline constexpr Color kWhite{255, 255, 255};
inline constexpr Color kRed{220, 30, 30};
inline constexpr Color kGreen{40, 200, 60};
inline constexpr Color kGray{128, 128, 128};

// A blue-first frame (as the screen capture makes them) of one colour.
inline Frame solid_frame(uint64_t w, uint64_t h, Color c) {
  Frame f;
  f.width = w;
  f.height = h;
  f.pixels.resize(w * h * 4);
  for (uint64_t i = 0; i < w * h; ++i) {
    f.pixels[4 * i] = c.b;
    f.pixels[4 * i + 1] = c.g;
    f.pixels[4 * i + 2] = c.r;
    f.pixels[4 * i + 3] = 255;
  }
  return f;
}

inline void set_pixel(Frame& f, uint64_t x, uint64_t y, Color c) {
  uint8_t* p = f.pixels.data() + 4 * (y * f.width + x);
  if (f.rgb_order) {
    p[0] = c.r, p[1] = c.g, p[2] = c.b;
  } else {
    p[0] = c.b, p[1] = c.g, p[2] = c.r;
  }
}

// Paints the pixel rectangle [x0, x1) x [y0, y1).
inline void fill_rect(Frame& f, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1, Color c) {
  for (uint64_t y = y0; y < y1; ++y)
    for (uint64_t x = x0; x < x1; ++x) set_pixel(f, x, y, c);
}

// Brightness falling from left to right.
inline Frame falling_ramp(uint64_t w, uint64_t h) {
  Frame f = solid_frame(w, h, kBlack);
  for (uint64_t x = 0; x < w; ++x) {
    const auto v = static_cast<uint8_t>(255 - x * 255 / (w - 1));
    fill_rect(f, x, 0, x + 1, h, Color{v, v, v});
  }
  return f;
}

// A picture with structure, shifted right by `shift` pixels (wrapping).
inline Frame checker_frame(uint64_t w, uint64_t h, uint64_t cell, uint64_t shift = 0) {
  Frame f = solid_frame(w, h, kBlack);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x)
      if ((((x + w - shift % w) % w) / cell + y / cell) % 2 == 0) set_pixel(f, x, y, kWhite);
  return f;
}

}  // namespace cv::test
