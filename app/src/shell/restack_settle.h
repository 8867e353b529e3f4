// When to look at the stacking again after the root's children changed. A
// window manager restacks in bursts as it maps a window (metacity lifts
// frames over a locker and puts the locker back a moment later): a look in
// the middle of one goes just above a frame that is about to go down, and
// leaves the card over the locker. So the look waits for a short quiet
// spell, but never longer than a bound, so a steady stream of moves (a
// window dragged) still gets one.
#pragma once

#include <chrono>
#include <optional>

namespace cv {

class RestackSettle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{80};
  static constexpr std::chrono::milliseconds kAtMost{400};

  // A change was seen at `now`.
  void changed(Clock::time_point now) {
    if (!first_) first_ = now;
    last_ = now;
  }

  // When to look, while a change waits; nothing otherwise.
  std::optional<Clock::time_point> due() const {
    if (!first_) return std::nullopt;
    const Clock::time_point quiet = last_ + kQuiet;
    const Clock::time_point bound = *first_ + kAtMost;
    return quiet < bound ? quiet : bound;
  }

  // True, and the wait over, once `now` has reached the time to look.
  bool take(Clock::time_point now) {
    const auto at = due();
    if (!at || now < *at) return false;
    first_.reset();
    return true;
  }

 private:
  std::optional<Clock::time_point> first_;
  Clock::time_point last_{};
};

}  // namespace cv
