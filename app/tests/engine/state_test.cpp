/*
 * Checks the engine's log ring, its live listener hook and the process usage figures. The log
 * tests feed one Logger and read it back through lines(), which returns the oldest line first,
 * while an emitter sees a line only if its listening check says yes at that moment. The usage
 * tests check the percentage rule on fixed numbers, then sample the real process twice through one
 * slot, since a load figure needs an earlier sample to compare with.
 */
#include "engine/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace cv {
namespace {

TEST(Logger, LineFormat) {
  const std::string line = Logger::format_line("开始");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d\d:\d\d:\d\d\] 开始)"))) << line;
  EXPECT_TRUE(std::regex_match(Logger::format_line(""), std::regex(R"(\[\d\d:\d\d:\d\d\] )")));
}

TEST(Logger, RingKeepsLastThreeHundred) {
  Logger log(false);
  for (int i = 0; i < 300; ++i) log.log("m" + std::to_string(i));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_TRUE(lines.front().ends_with("] m0"));
  log.log("m300");
  lines = log.lines();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_TRUE(lines.front().ends_with("] m1"));
  EXPECT_TRUE(lines.back().ends_with("] m300"));
}

TEST(Logger, EmitsOnlyWhileListeningAndKeepsLineBreaks) {
  Logger log(false);
  std::atomic<bool> listening{false};
  std::vector<std::string> seen;
  log.set_emitter({[&] { return listening.load(); }, [&](const std::string& l) { seen.push_back(l); }});
  log.log("before");
  listening = true;
  log.log("two\nlines");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].ends_with("] two\nlines"));
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(Logger, CallbackFormAndThreads) {
  auto logger = std::make_shared<Logger>(false);
  LogLine line = make_log_line(logger);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) line("x");
    });
  for (auto& t : ts) t.join();
  // Four threads write 100 lines each; of those 400 the ring keeps 300, so a lost update or a
  // broken bound would show here.
  EXPECT_EQ(logger->lines().size(), 300u);
}

TEST(ProcessUsage, PercentRule) {
  struct Case {
    uint64_t prev, now;
    int64_t ns;
    unsigned cpus;
    uint64_t want;
  };
  // CPU times are in milliseconds and elapsed time in nanoseconds: 500 ms used in 1 s is 50% on
  // one processor and 25% on two.
  const Case cases[] = {
      {0, 500, 1'000'000'000, 1, 50},
      {0, 500, 1'000'000'000, 2, 25},
      {0, 1010, 1'000'000'000, 1, 101},    // not clamped at 100
      {100, 50, 1'000'000'000, 1, 0},      // CPU time went back
      {0, 1, 100, 0, 100},                 // elapsed at least 1 ms, 0 processors as 1
      {0, 5, 1'000'000'000, 1, 1},         // 0.5 rounds away from zero
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_percent_between(c.prev, c.now, c.ns, c.cpus), c.want);
}

TEST(ProcessUsage, FirstCallZeroThenLoad) {
  CpuSample slot;
  const auto first = process_usage(slot);
  EXPECT_EQ(first.cpu_percent, 0u);
  EXPECT_GT(first.mem_mb, 0u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // volatile keeps the compiler from dropping the loop, which has to burn real CPU time for the
  // second sample.
  volatile uint64_t sink = 0;
  while (std::chrono::steady_clock::now() < until) sink = sink + 1;
  const auto second = process_usage(slot);
  EXPECT_GT(second.cpu_percent, 0u);
}

}  // namespace
}  // namespace cv
