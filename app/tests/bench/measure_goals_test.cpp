// What corvenna_measure judges: readings just inside and just outside each
// goal, and the readings a quick run must still fail on.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../../bench/measure_goals.h"

namespace cv::bench {
namespace {

// Merges repeated failures of one check and drops their order, so a case states which checks fail
// and not how often: two late tips still give just {"late"}.
std::set<std::string> checks(const std::vector<Failure>& f) {
  std::set<std::string> out;
  for (const auto& x : f) out.insert(x.check);
  return out;
}

// --- time to be heard ----------------------------------------------------------

AudioTip heard(double ms, int len = 20, const char* voice = "system") { return {voice, len, ms * 0.6, ms}; }
// The third field is the hand-over time and the fourth the start of the sound, empty here. heard()
// above sets both, with the hand-over at 0.6 of the given time: heard(100) was handed over at 60
// ms.
AudioTip silent(double made_ms, int len = 20) { return {"system", len, made_ms, std::nullopt}; }
// Without even a hand-over time the tip is expected to fail as "unheard", not as "silent".
AudioTip unheard(int len = 20) { return {"system", len, std::nullopt, std::nullopt}; }

// Both the p50 and the none-heard check look at tips with a start time in the system voice, so a
// neural tip alone still gives "none-heard". Lateness is expected to fail with goals off as well,
// while the p50 is judged only with them on.
TEST(MeasureGoals, TimeToBeHeardJudgesOnlyTipsWhoseSoundStarted) {
  struct Case {
    const char* name;
    std::vector<AudioTip> tips;
    bool goals;
    std::set<std::string> failed;
  };
  // With 100, 150, 150, 900 the middle is 150 and passes; 151 in its place fails, so the limit
  // itself is allowed. The same holds for lateness: 5000 ms passes and 5001 fails. The long tips
  // have length 60, which keeps them out of the p50 of length 20.
  const std::vector<Case> cases{
      {"all heard soon", {heard(40), heard(60), heard(90), heard(300, 60)}, true, {}},
      {"p50 at the goal", {heard(100), heard(150), heard(150), heard(900)}, true, {}},
      {"p50 past the goal", {heard(100), heard(151), heard(151), heard(900)}, true, {"p50"}},
      {"p50 not judged in a quick run", {heard(400), heard(400)}, false, {}},
      {"60 characters are not in the p50", {heard(40), heard(4000, 60)}, true, {}},
      {"one tip handed over, never started", {heard(40), silent(30), heard(50)}, true, {"silent"}},
      {"a silent tip fails a quick run too", {heard(40), silent(30, 60)}, false, {"silent"}},
      {"no audio handed over", {heard(40), unheard()}, false, {"unheard"}},
      {"heard at 5 s", {heard(40), heard(5000, 60)}, false, {}},
      {"heard after 5 s", {heard(40), heard(5001, 60)}, false, {"late"}},
      {"nothing started: the hand-over is no p50", {silent(20), silent(25), silent(30)}, true, {"silent", "none-heard"}},
      {"only the neural voice heard", {heard(40, 20, "neural")}, false, {"none-heard"}},
      {"no tips at all", {}, false, {"none-heard"}},
  };
  for (const auto& c : cases) EXPECT_EQ(checks(audio_failures(c.tips, c.goals)), c.failed) << c.name;

  EXPECT_FALSE(heard_p50({silent(20), silent(30)}, "system", 20)) << "a hand-over time stood in for a sound";
  // The sounds started at 100, 120 and 140, so the median is 120. Counting the two silent tips at
  // 10 would move it to 100.
  EXPECT_EQ(heard_p50({silent(10), silent(10), heard(100), heard(120), heard(140)}, "system", 20), 120)
      << "silent tips counted in the p50";
}

// --- live latency -----------------------------------------------------------------

// `n` tips at `ms`, then `late` at `late_ms`, and `missed` that never came.
LiveReadings live(size_t n, double ms, size_t late = 0, double late_ms = 0, size_t missed = 0) {
  // Missed tips get no entry in ms, only a count, so live(57, 200, 0, 0, 3) stands for 60 tips
  // with 57 times.
  LiveReadings r;
  r.ms.assign(n, ms);
  r.ms.insert(r.ms.end(), late, late_ms);
  r.missed = missed;
  return r;
}

TEST(MeasureGoals, LiveLatencyIsJudgedAtItsP95WithMissedTipsAsLate) {
  struct Case {
    const char* name;
    LiveReadings r;
    bool goals;
    std::set<std::string> failed;
  };
  // For 60 tips the p95 is the 57th in ascending order. With 56 at 200 and 4 at 400 it is 400,
  // which still passes; with 57 at 200 the three slow ones lie above it. Missed tips sort as the
  // slowest, so three of 60 are tolerated and a fourth takes the 57th place.
  const std::vector<Case> cases{
      {"today", live(60, 170), true, {}},
      {"p95 at the goal", live(56, 200, 4, 400), true, {}},
      {"p95 just past the goal", live(56, 200, 4, 400.1), true, {"live-p95"}},
      {"one tip in twenty slow: the p95, not the max", live(57, 200, 3, 900), true, {}},
      {"the hero tip late, one tip in three", live(40, 200, 20, 850), true, {"live-p95"}},
      {"3 of 60 never came", live(57, 200, 0, 0, 3), true, {}},
      {"4 of 60 never came", live(56, 200, 0, 0, 4), true, {"live-p95"}},
      {"the p95 not judged in a quick run", live(5, 900), false, {}},
      {"no tip came", live(0, 0, 0, 0, 5), false, {"none-timed"}},
      {"no tip line at all", live(0, 0), false, {"none-timed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(checks(live_failures(c.r, c.goals)), c.failed) << c.name;
  // The 19th of 20 values is the p95, so the single 900 does not show.
  EXPECT_EQ(live_p95(live(19, 100, 1, 900)), 100);
  EXPECT_FALSE(live_p95(live(0, 0)));
}

// --- memory over many games ------------------------------------------------------

constexpr uint64_t kMiB = 1024;

// A run that passes every check, from which the cases below each spoil one thing. Memory is
// counted in KiB, hence kMiB is 1024; a growth of 2.99 becomes 3061 after the cast, just under the
// 3072 that fails.
LongReadings forty_games(double web_growth_mib) {
  LongReadings r;
  r.games = r.games_done = r.reviews = 40;
  r.main_rss_kb.assign(40, 170 * kMiB);
  const uint64_t at10 = 328 * kMiB;
  // After the game and its memory come the seconds the card was still, whether speech was running
  // and whether the card held during the reading. 5.1 s lies just over the 5 s needed.
  r.rest = {{10, at10, 5.1, false, true}, {40, at10 + static_cast<uint64_t>(web_growth_mib * kMiB), 5.1, false, true}};
  return r;
}

TEST(MeasureGoals, WebProcessGrowthIsJudgedAtRestFromGameTenToTheLast) {
  struct Case {
    const char* name;
    LongReadings r;
    bool goals;
    std::set<std::string> failed;
  };
  LongReadings no_last_rest = forty_games(0);
  no_last_rest.rest.pop_back();
  LongReadings read_after_game_2 = forty_games(0);
  // Two readings are still there, but none belongs to game 10, so the count alone must not satisfy
  // the check.
  read_after_game_2.rest.front().game = 2;
  LongReadings read_while_speaking = forty_games(0);
  read_while_speaking.rest.back().speaking = true;
  LongReadings read_before_still = forty_games(0);
  read_before_still.rest.back().still_s = 4.9;
  LongReadings changed_while_read = forty_games(0);
  changed_while_read.rest.front().held = false;
  LongReadings review_missing = forty_games(0);
  review_missing.reviews = 39;
  LongReadings ended_early = forty_games(0);
  // games stays at 40 while 30 were done. Reviews drop along with the finished games, so "reviews"
  // is not expected to fail: they are compared with the games done, not with those planned.
  ended_early.games_done = ended_early.reviews = 30;
  ended_early.main_rss_kb.resize(30);
  ended_early.rest.pop_back();
  LongReadings main_grew = forty_games(0);
  // Multiplying before dividing keeps the integer arithmetic from losing the percentage: 174080 *
  // 111 / 100 is 193228, whereas 111 / 100 first would give 1 and no growth.
  main_grew.main_rss_kb.back() = 170 * kMiB * 111 / 100;
  LongReadings main_within = forty_games(0);
  main_within.main_rss_kb.back() = 170 * kMiB * 109 / 100;
  const std::vector<Case> cases{
      {"level", forty_games(0.5), true, {}},
      {"just under 3 MiB", forty_games(2.99), true, {}},
      {"3 MiB", forty_games(3.0), true, {"web-growth"}},
      {"8 MiB", forty_games(8.0), true, {"web-growth"}},
      {"growth not judged in a quick run", forty_games(8.0), false, {}},
      {"no reading at rest after the last game", no_last_rest, false, {"rest-missing"}},
      {"read at the wrong game", read_after_game_2, false, {"rest-missing"}},
      {"read while speaking", read_while_speaking, false, {"not-at-rest"}},
      {"read before the card was still 5 s", read_before_still, false, {"not-at-rest"}},
      {"the card changed while it was read", changed_while_read, false, {"not-at-rest"}},
      {"a review not requested", review_missing, false, {"reviews"}},
      {"the run ended early", ended_early, false, {"games", "rest-missing"}},
      {"main grew 11 %", main_grew, true, {"main-growth"}},
      {"main grew 9 %", main_within, true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(checks(long_failures(c.r, c.goals)), c.failed) << c.name;
}

TEST(MeasureGoals, RestReadingsFollowTheNumberOfGames) {
  // Above ten games the first reading comes after game 10. From ten down it comes one game before
  // the last, so that there is still a pair to compare, and a single game leaves just one reading.
  const std::vector<std::pair<int, std::vector<int>>> cases{
      {40, {10, 40}}, {20, {10, 20}}, {11, {10, 11}}, {10, {9, 10}}, {2, {1, 2}}, {1, {1}}};
  for (const auto& [games, want] : cases) EXPECT_EQ(rest_games(games), want) << games << " games";
}

// --- idle ------------------------------------------------------------------------

IdleReadings idle(double load, double cpu, double engine = 20.0, double hittest = 13.4, double detect = 1.9) {
  // The defaults keep the three judged threads inside their limits. The last two entries wake 40
  // and 30 times a second, more than any limit, and must not cause a failure. "corvenna-hittes"
  // has 15 characters, the longest thread name Linux keeps.
  IdleReadings r;
  r.load = load;
  r.cpu_pct = cpu;
  r.wakeups_per_s = {{"corvenna-engine", engine}, {"corvenna-hittes", hittest}, {"corvenna-detect", detect},
                     {"corvenna", 40.0}, {"main thread", 30.0}};
  return r;
}

// Marks the reading as taken beside n other processes; one fewer than the constant, as in the 599
// case, and the stricter 0.5 % limit no longer applies.
IdleReadings beside(IdleReadings r, int n = kIdleBesideProcesses) {
  r.beside = n;
  return r;
}

// The CPU share counts only below load 2, and there 1.0 already fails. The wake-up limits are
// inclusive, 25.0 passing and 25.1 failing, and hold at load 20 too.
TEST(MeasureGoals, IdleCpuIsJudgedOnAQuietMachineAndWakeUpsAtAnyLoad) {
  struct Case {
    const char* name;
    IdleReadings r;
    bool goals;
    std::set<std::string> failed;
  };
  IdleReadings no_detect = idle(0.5, 0.5);
  // A thread without an entry must not pass as one that never wakes, so its absence is a failure
  // even with goals off.
  no_detect.wakeups_per_s.erase("corvenna-detect");
  const std::vector<Case> cases{
      {"today", idle(3.5, 0.52), true, {}},
      {"quiet, under 1 %", idle(1.9, 0.99), true, {}},
      {"quiet, 1 %", idle(1.9, 1.0), true, {"cpu"}},
      {"load 2: the share measures the machine", idle(2.0, 1.6), true, {}},
      {"load 20", idle(20.0, 19.9), true, {}},
      {"CPU not judged in a quick run", idle(0.1, 5.0), false, {}},
      {"engine at its limit", idle(20, 1, 25.0), true, {}},
      {"engine past its limit", idle(20, 1, 25.1), true, {"wakeups corvenna-engine"}},
      {"hit test at its limit", idle(20, 1, 20, 16.75), true, {}},
      {"hit test asking the pointer every cycle", idle(0.5, 0.5, 20, 22.0), true, {"wakeups corvenna-hittes"}},
      {"detection at its limit", idle(20, 1, 20, 13.4, 2.5), true, {}},
      {"detection past its limit", idle(20, 1, 20, 13.4, 2.6), true, {"wakeups corvenna-detect"}},
      {"all three past, quiet and busy", idle(1.0, 1.2, 30, 30, 30), true,
       {"cpu", "wakeups corvenna-engine", "wakeups corvenna-hittes", "wakeups corvenna-detect"}},
      {"wake-ups not judged in a quick run", idle(1.0, 0.5, 30, 30, 30), false, {}},
      {"a thread missing fails a quick run", no_detect, false, {"no-thread corvenna-detect"}},
      {"beside 600, under 0.5 %", beside(idle(1.9, 0.49)), true, {}},
      {"beside 600, 0.5 %", beside(idle(1.9, 0.5)), true, {"cpu-beside"}},
      {"beside 600, busy", beside(idle(2.0, 0.9)), true, {}},
      {"beside 600, quick", beside(idle(0.5, 0.9)), false, {}},
      {"0.5 % beside fewer", beside(idle(0.5, 0.6), 599), true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(checks(idle_failures(c.r, c.goals)), c.failed) << c.name;
}

// --- following a live game ---------------------------------------------------------

TEST(MeasureGoals, FollowingIsJudgedPerReadingForAllProcessesAndTheMainOneUnderLoad2) {
  struct Case {
    const char* name;
    std::vector<FollowingReading> r;
    size_t expected;
    bool goals;
    std::set<std::string> failed;
  };
  // Just inside both limits: 2.99 for all processes against 3, and 0.99 for the main one against
  // 1. The load is the sixth field, left at its default here and given only in the last cases.
  const FollowingReading ok{"picom", "watching", 2.99, 0.99, 1.9};
  // Readings are judged one by one: 2.99 and 3.0 average 2.995, yet the second alone fails the
  // case. The expected count is checked regardless of load or goals, so a missing reading is
  // reported even at load 25.
  const std::vector<Case> cases{
      {"inside both", {ok, ok}, 2, true, {}},
      {"all at 3 %", {ok, {"picom", "thinking", 3.0, 0.5, 2.5}}, 2, true, {"following-all"}},
      {"main at 1 %", {{"no compositor", "watching + panel", 1.5, 1.0, 0.5}}, 1, true, {"following-main"}},
      {"the issue's figures", {{"picom", "watching", 96.2, 10.0, 86.2}}, 1, true, {"following-all", "following-main"}},
      {"a quick run judges only the readings", {{"picom", "watching", 96.2, 10.0, 86.2}}, 1, false, {}},
      {"a reading missing", {ok}, 2, false, {"not-read"}},
      // The share on a busy machine measures the machine.
      {"over both at load 1.9", {{"picom", "watching", 3.5, 1.2, 2.0, 1.9}}, 1, true, {"following-all", "following-main"}},
      {"over both at load 2", {{"picom", "watching", 3.5, 1.2, 2.0, 2.0}}, 1, true, {}},
      {"over both at load 25, a reading missing", {{"picom", "watching", 3.5, 1.2, 2.0, 25.0}}, 2, true, {"not-read"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checks(following_failures(c.r, c.expected, c.goals)), c.failed) << c.name;
}

}  // namespace
}  // namespace cv::bench
