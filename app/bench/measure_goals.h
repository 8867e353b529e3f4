// What corvenna_measure judges, as checks over its readings: each returns
// the checks that failed, named, so a table of readings can show that a
// missed goal fails the run. A quick run judges only that each part worked;
// a full run judges the goals too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tip_lines.h"  // percentile

namespace cv::bench {

struct Failure {
  std::string check;  // short and fixed, for tests: "silent", "web-growth", ...
  std::string text;   // what the run prints
};

// printf into a string; the compiler checks the arguments against the format.
__attribute__((format(printf, 1, 2))) inline std::string fmt(const char* f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// --- time to be heard ----------------------------------------------------------

// A tip is heard when its sound starts; a tip must be heard this soon after
// "cv:speak", or the run fails.
constexpr double kHeardWithinMs = 5000;
constexpr double kHeardP50GoalMs = 150;  // system voice, 20 characters

struct AudioTip {
  std::string voice;  // "system", "neural"
  int length = 0;     // characters
  std::optional<double> made_ms;   // cv:speak -> audio handed to the page
  std::optional<double> heard_ms;  // cv:speak -> its sound started
};

// The p50 of the tips of one voice and length whose sound started; none when
// no such tip started (a hand-over is not a sound).
inline std::optional<double> heard_p50(const std::vector<AudioTip>& tips, const std::string& voice, int length) {
  std::vector<double> v;
  for (const auto& t : tips)
    if (t.voice == voice && t.length == length && t.heard_ms) v.push_back(*t.heard_ms);
  if (v.empty()) return std::nullopt;
  return percentile(v, 0.5);
}

inline std::vector<Failure> audio_failures(const std::vector<AudioTip>& tips, bool judge_goals) {
  std::vector<Failure> out;
  int unheard = 0, silent = 0, late = 0;
  for (const auto& t : tips) {
    if (!t.made_ms && !t.heard_ms) ++unheard;
    else if (!t.heard_ms) ++silent;
    else if (*t.heard_ms > kHeardWithinMs) ++late;
  }
  if (unheard > 0)
    out.push_back({"unheard", fmt("%d tips had no audio handed over within %.0f s", unheard, kHeardWithinMs / 1000)});
  if (silent > 0)
    out.push_back({"silent", fmt("%d tips were handed over but their sound never started", silent)});
  if (late > 0) out.push_back({"late", fmt("%d tips were heard later than %.0f s", late, kHeardWithinMs / 1000)});
  const auto p50 = heard_p50(tips, "system", 20);
  if (!p50)
    out.push_back({"none-heard", "no 20-character tip was heard with the system voice"});
  else if (judge_goals && !(*p50 <= kHeardP50GoalMs))
    out.push_back({"p50", fmt("a 20-character tip heard in %.1f ms (p50), goal %.0f ms", *p50, kHeardP50GoalMs)});
  return out;
}

// --- live latency -----------------------------------------------------------------

// From a line written to a followed log to the "cv:speak" it brings, in the
// page or on the engine thread.
constexpr double kLiveP95GoalMs = 400;

struct LiveReadings {
  std::vector<double> ms;  // per tip that came
  size_t missed = 0;       // tip lines whose tip never came
};

// A tip that never came is later than any limit: it counts, as infinitely
// late, in the p95. None without any tip line.
inline std::optional<double> live_p95(const LiveReadings& r) {
  std::vector<double> v = r.ms;
  v.insert(v.end(), r.missed, INFINITY);
  if (v.empty()) return std::nullopt;
  return percentile(v, 0.95);
}

inline std::vector<Failure> live_failures(const LiveReadings& r, bool judge_goals) {
  std::vector<Failure> out;
  if (r.ms.empty()) {
    out.push_back({"none-timed", fmt("no tip was timed (%zu missed)", r.missed)});
    return out;
  }
  if (!judge_goals) return out;
  const double p95 = *live_p95(r);
  if (std::isinf(p95))
    out.push_back({"live-p95", fmt("%zu of %zu tips never came: the p95 is past %.0f ms", r.missed,
                                   r.ms.size() + r.missed, kLiveP95GoalMs)});
  else if (!(p95 <= kLiveP95GoalMs))
    out.push_back({"live-p95", fmt("a line written -> cv:speak in %.1f ms (p95), goal %.0f ms", p95, kLiveP95GoalMs)});
  return out;
}

// --- memory over many games ------------------------------------------------------

// The web process levels off: read with the overlay's queue empty and its
// card at rest, it grows less than this from the first judged game to the last.
constexpr double kWebGrowthGoalMiB = 3.0;
constexpr double kRestSeconds = 5;  // the card unchanged this long, nothing speaking
constexpr double kMainGrowthGoal = 0.10;  // main RSS, game 2 to the last game

// The games after which the web process is read at rest: game 10 (the
// overlay's history is full by then) and the last; a shorter run reads the
// game before its last instead.
inline std::vector<int> rest_games(int games) {
  if (games <= 1) return {games};
  return {games > 10 ? 10 : games - 1, games};
}

struct RestReading {
  int game = 0;
  uint64_t web_rss_kb = 0;
  double still_s = 0;     // since the card last changed, as the page saw it
  bool speaking = false;  // the card said it was speaking
  bool held = true;       // and it stayed still until the reading was taken
};

struct LongReadings {
  int games = 0;       // asked for
  int games_done = 0;  // ended
  int reviews = 0;     // review requests the model provider saw
  std::vector<uint64_t> main_rss_kb;  // after each game
  std::vector<RestReading> rest;      // in the order taken
};

inline std::vector<Failure> long_failures(const LongReadings& r, bool judge_goals) {
  std::vector<Failure> out;
  if (r.games_done != r.games)
    out.push_back({"games", fmt("%d of %d games ended", r.games_done, r.games)});
  if (r.reviews != r.games_done)
    out.push_back({"reviews", fmt("%d review requests for %d games", r.reviews, r.games_done)});
  std::vector<int> taken;
  for (const auto& x : r.rest) taken.push_back(x.game);
  if (taken != rest_games(r.games)) {
    out.push_back({"rest-missing", "the web process was not read at rest after every game it is judged at"});
    return out;
  }
  for (const auto& x : r.rest)
    if (x.speaking || !x.held || !(x.still_s >= kRestSeconds)) {
      out.push_back({"not-at-rest", fmt("the web process was read after game %d with the card still for %.1f s",
                                        x.game, x.still_s) + (x.speaking ? ", speaking" : "") +
                                        (x.held ? "" : ", and it changed before the reading")});
      return out;
    }
  if (!judge_goals) return out;
  if (r.main_rss_kb.size() >= 2) {
    const double m2 = static_cast<double>(r.main_rss_kb[1]);
    const double mn = static_cast<double>(r.main_rss_kb.back());
    if (!(std::abs(mn - m2) <= kMainGrowthGoal * m2))
      out.push_back({"main-growth", fmt("main memory after the last game %+.1f %% of game 2's, goal within %.0f %%",
                                        (mn - m2) / m2 * 100, kMainGrowthGoal * 100)});
  }
  if (r.rest.size() >= 2) {
    const double grew = (static_cast<double>(r.rest.back().web_rss_kb) - static_cast<double>(r.rest.front().web_rss_kb)) / 1024.0;
    if (!(grew < kWebGrowthGoalMiB))
      out.push_back({"web-growth", fmt("web processes grew %.1f MiB at rest from game %d to game %d", grew,
                                       r.rest.front().game, r.rest.back().game) +
                                       fmt(", goal under %.0f MiB", kWebGrowthGoalMiB)});
  }
  return out;
}

// --- idle ------------------------------------------------------------------------

// A CPU share on a busy machine measures the machine: shares (idle and
// following) are judged only under this load average. Wake-ups are judged
// at any load.
constexpr double kIdleCpuGoalPct = 1.0;
constexpr double kCpuLoadGate = 2.0;
constexpr double kWakeMargin = 1.25;

struct WakeLimit {
  const char* thread;  // as /proc names it (15 bytes at most)
  double today_per_s;  // a still mouse, no game
};
inline const std::vector<WakeLimit>& wake_limits() {
  static const std::vector<WakeLimit> limits{
      {"corvenna-engine", 20.0},  // the engine's 50 ms turn
      {"corvenna-hittes", 13.4},  // the hit test's 80 ms cycle, no pointer query
      {"corvenna-detect", 2.0},   // game detection
  };
  return limits;
}

// Idle beside this many other processes on the machine: the process list
// must not cost more as the machine runs more.
constexpr double kIdleBesideGoalPct = 0.5;
constexpr int kIdleBesideProcesses = 600;

struct IdleReadings {
  double load = 0;     // 1-minute load average, the higher of start and end
  double cpu_pct = 0;  // all processes, share of one core
  int beside = 0;      // other processes started for the run
  std::map<std::string, double> wakeups_per_s;  // main process threads by name
};

inline std::vector<Failure> idle_failures(const IdleReadings& r, bool judge_goals) {
  std::vector<Failure> out;
  for (const auto& w : wake_limits()) {
    const auto it = r.wakeups_per_s.find(w.thread);
    if (it == r.wakeups_per_s.end()) {
      out.push_back({std::string("no-thread ") + w.thread, std::string("no thread named ") + w.thread});
      continue;
    }
    if (judge_goals && !(it->second <= w.today_per_s * kWakeMargin))
      out.push_back({std::string("wakeups ") + w.thread,
                     std::string(w.thread) + fmt(" woke %.1f times a second, limit %.1f (today %.1f, plus a quarter)", it->second,
                                                 w.today_per_s * kWakeMargin, w.today_per_s)});
  }
  if (judge_goals && r.load < kCpuLoadGate && !(r.cpu_pct < kIdleCpuGoalPct))
    out.push_back({"cpu", fmt("idle CPU %.2f %% at load %.1f, goal under %.0f %%", r.cpu_pct, r.load, kIdleCpuGoalPct)});
  if (judge_goals && r.load < kCpuLoadGate && r.beside >= kIdleBesideProcesses && !(r.cpu_pct < kIdleBesideGoalPct))
    out.push_back({"cpu-beside", fmt("idle CPU %.2f %% beside %d processes at load %.1f, goal under %.1f %%", r.cpu_pct,
                                     r.beside, r.load, kIdleBesideGoalPct)});
  return out;
}

// --- following a live game ---------------------------------------------------------

// While a live game is followed, with the orb in each of its animated states
// and with the card's panel open, on each desktop: the program's processes
// together, and its main process alone, as shares of one core.
constexpr double kFollowingAllGoalPct = 3.0;
constexpr double kFollowingMainGoalPct = 1.0;

struct FollowingReading {
  std::string desktop;  // "no compositor", "xcompmgr -c", "picom"
  std::string state;    // the orb's state, "+ panel" when the panel is open
  double all_pct = 0;
  double main_pct = 0;
  double web_pct = 0;
  double load = 0;  // 1-minute load average, the higher of start and end
};

inline std::vector<Failure> following_failures(const std::vector<FollowingReading>& r, size_t expected,
                                               bool judge_goals) {
  std::vector<Failure> out;
  if (r.size() < expected) out.push_back({"not-read", fmt("%zu of %zu readings taken", r.size(), expected)});
  if (!judge_goals) return out;
  for (const auto& x : r) {
    if (x.load >= kCpuLoadGate) continue;
    const std::string where = x.desktop + ", " + x.state;
    if (!(x.all_pct < kFollowingAllGoalPct))
      out.push_back({"following-all", where + fmt(": all processes %.2f %%, goal under %.0f %%", x.all_pct,
                                                  kFollowingAllGoalPct)});
    if (!(x.main_pct < kFollowingMainGoalPct))
      out.push_back({"following-main", where + fmt(": main process %.2f %%, goal under %.0f %%", x.main_pct,
                                                   kFollowingMainGoalPct)});
  }
  return out;
}

}  // namespace cv::bench
