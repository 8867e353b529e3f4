#include "shell/page_reloads.h"

#include <gtest/gtest.h>

#include <chrono>

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(PageReloads, ThreeInAnyMinuteAndAgainOnceTheOldestIsAMinuteOld) {
  struct Death {
    std::chrono::milliseconds at;  // after the first
    bool reloaded;
  };
  const Death deaths[] = {
      {0ms, true},     {1s, true},      {2s, true},
      {3s, false},     // the fourth within the minute
      {59999ms, false},
      {60s, true},     // the first reload is a minute old
      {60500ms, false},  // the second and third are not yet
      {62s, true},
  };
  const auto start = PageReloads::Clock::time_point{} + 1000h;
  PageReloads reloads;
  for (const Death& d : deaths) {
    EXPECT_EQ(reloads.allow(start + d.at), d.reloaded) << "a death at " << d.at.count() << " ms";
  }
}

}  // namespace
}  // namespace cv
