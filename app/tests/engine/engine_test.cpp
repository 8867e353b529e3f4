#include "engine/engine.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine_fixture.h"
#include "hearthstone/card_db.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::RunningEngine;
using test::ScopedEnv;
using test::World;

using test::GameEnv;

TEST(NowMs, DayPartAppliesTheOffsetAndWraps) {
  struct Case {
    int64_t secs, nanos, offset, unix_ms, day_ms;
  } cases[] = {
      {0, 999999999, 0, 999, 999},
      {86399, 0, 3600, 86399000, 3599000},          // past midnight local
      {3600, 500000000, -7200, 3600500, 82800500},  // before midnight local
      {1700000000, 123456789, 28800, 1700000000123, ((1700000000 % 86400 + 28800) % 86400) * 1000 + 123},
  };
  for (const auto& c : cases) {
    const NowMs n = now_ms_from(c.secs, c.nanos, c.offset);
    EXPECT_EQ(n.unix_ms, c.unix_ms) << c.secs;
    EXPECT_EQ(n.day_ms, c.day_ms) << c.secs;
  }
}

TEST(NowMs, NeverRunsBackwards) {
  NowMs prev = now_ms();
  for (int i = 0; i < 1000; ++i) {
    const NowMs n = now_ms();
    EXPECT_GE(n.unix_ms, prev.unix_ms);
    prev = n;
  }
}

TEST(EngineThread, StartsWithDetectionOffAndAnswersJobs) {
  World w;
  GameEnv env(w);
  RunningEngine run(w, false);
  ASSERT_TRUE(w.events->wait_count("cv:status", 1, 5s));
  auto status = run_engine_job(*w.shared, status_job);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE((*status)["live"].get<bool>());
  // No game folder is known here: the line warns, and warn is only ever true.
  EXPECT_EQ(status->value("warn", false), true);
  auto state = run_engine_job(*w.shared, state_job);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["detection"], detection_text(DetectionState::Off));
  auto cards = run_engine_job(*w.shared, cards_count_job);
  ASSERT_TRUE(cards);
  EXPECT_EQ(*cards, 0u);
}

}  // namespace
}  // namespace cv
