// How often a window's page may be loaded again after its web process died:
// a few times in any minute, so that a page that ends its process at every
// load cannot loop, while one that dies now and then always comes back.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace cv {

class PageReloads {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kPerWindow = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // True, and counted, when a reload at `now` stays within the limit.
  bool allow(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
    if (recent_.size() >= kPerWindow) return false;
    recent_.push_back(now);
    return true;
  }

 private:
  std::deque<Clock::time_point> recent_;  // the reloads of the last minute
};

}  // namespace cv
