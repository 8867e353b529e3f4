#include "engine/loop_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace cv {
namespace {

using namespace std::chrono_literals;

// One turn: the fault it throws ("" for a good turn), after the clock moved.
struct Turn {
  std::chrono::seconds after;
  std::string fault;
};

struct Case {
  const char* name;
  std::vector<Turn> turns;
  std::vector<std::string> logged;  // the faults that made a line, in order
};

// A turn a second for the given time, every other one failing (the first too).
std::vector<Turn> fault_every_other_turn(std::chrono::seconds for_how_long) {
  std::vector<Turn> turns;
  for (auto t = 0s; t < for_how_long; t += 1s) turns.push_back({t == 0s ? 0s : 1s, t.count() % 2 == 0 ? "坏" : ""});
  return turns;
}

TEST(LoopGuard, LogsAFaultOnceAStreakAndAnyOneLineAtMostOnceAMinute) {
  const Case cases[] = {
      {"a fault every turn is one line", {{0s, "坏"}, {1s, "坏"}, {1s, "坏"}, {600s, "坏"}}, {"坏"}},
      {"the same fault an hour after a good turn is news",
       {{0s, "坏"}, {1s, ""}, {3600s, "坏"}, {1s, ""}, {3600s, "坏"}},
       {"坏", "坏", "坏"}},
      {"a fault every other turn: once a minute",
       {{0s, "坏"}, {1s, ""}, {1s, "坏"}, {1s, ""}, {1s, "坏"}, {60s, ""}, {1s, "坏"}},
       {"坏", "坏"}},
      {"two alternating faults: each once a minute",
       {{0s, "甲"}, {1s, "乙"}, {1s, "甲"}, {1s, "乙"}, {30s, "甲"}, {30s, "乙"}, {1s, "甲"}},
       {"甲", "乙", "乙", "甲"}},
      // Each line logged starts its own minute, not only the first one.
      {"a fault every other turn for three minutes: one line a minute", fault_every_other_turn(180s),
       {"坏", "坏", "坏"}},
      {"a new fault in a streak is logged at once", {{0s, "甲"}, {1s, "甲"}, {1s, "乙"}, {1s, "乙"}}, {"甲", "乙"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    std::vector<std::string> lines;
    LoopGuard guard("测试线程", [&](std::string l) { lines.push_back(std::move(l)); }, [&] { return now; });
    for (const Turn& t : c.turns) {
      now += t.after;
      const bool whole = guard.run([&] {
        if (!t.fault.empty()) throw std::runtime_error(t.fault);
      });
      EXPECT_EQ(whole, t.fault.empty());
    }
    std::vector<std::string> want;
    for (const std::string& f : c.logged) want.push_back(guard.line_for(f));
    EXPECT_EQ(lines, want);
  }
}

}  // namespace
}  // namespace cv
