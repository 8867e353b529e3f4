// A layout comes from a language model's free text: any answer must be read
// without harm, and a region it yields must be valid, measurable and survive
// the cache file's form.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "generic/frame.h"
#include "generic/layouts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto region = cv::parse_layout_answer(text);
  if (!region) return 0;
  for (double v : {region->x, region->y, region->w, region->h})
    if (!std::isfinite(v) || v < 0 || v > 1) __builtin_trap();
  if (region->w <= 0 || region->h <= 0) __builtin_trap();

  const auto back = cv::HpBarRegion::from_json(nlohmann::json{{"hp_bar", cv::hp_bar_to_json(*region)}});
  if (!back || !(*back == *region)) __builtin_trap();

  cv::Frame frame;
  frame.width = 16;
  frame.height = 9;
  frame.pixels.assign(16 * 9 * 4, 200);
  const double fill = cv::measure_hp_fill(frame, *region, region->color);
  if (!(fill >= 0 && fill <= 1)) __builtin_trap();
  (void)cv::check_hp_bar_region(frame, *region, region->color);
  return 0;
}
