// The overlay card's rectangle as the overlay page reports it: the page's
// channels store it, the overlay watcher reads it.
#pragma once

namespace cv {

// In the overlay page's CSS pixels.
struct HitRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const HitRect&) const = default;
};

}  // namespace cv
