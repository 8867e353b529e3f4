#include "shell/restack_settle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace cv {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Changes at the given times (ms after a start); the looks a loop that
// wakes every millisecond takes, up to `until`.
std::vector<long long> looks(const std::vector<long long>& changes, long long until) {
  const auto start = RestackSettle::Clock::time_point{} + 1000h;
  RestackSettle settle;
  std::vector<long long> taken;
  size_t next = 0;
  for (long long t = 0; t <= until; ++t) {
    while (next < changes.size() && changes[next] == t) {
      settle.changed(start + Ms(t));
      ++next;
    }
    if (settle.take(start + Ms(t))) taken.push_back(t);
  }
  return taken;
}

TEST(RestackSettle, OneLookAfterABurstOnceItIsQuietAndAtMostABoundAfterItsStart) {
  struct Case {
    const char* name;
    std::vector<long long> changes;
    std::vector<long long> looks;
  };
  std::vector<long long> stream;  // a window dragged: a move every 30 ms for a second
  for (long long t = 0; t < 1000; t += 30) stream.push_back(t);
  const Case cases[] = {
      {"nothing changed", {}, {}},
      {"one change", {10}, {90}},
      // The middle of the burst is no time to look.
      {"a burst of 18 ms", {0, 1, 17, 18}, {98}},
      {"two bursts apart", {0, 5, 300, 310}, {85, 390}},
      {"a steady stream", stream, {400, 820, 1070}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks(c.changes, 1500), c.looks) << c.name;
  }
}

}  // namespace
}  // namespace cv
