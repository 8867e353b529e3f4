// One turn of a long-lived thread's loop, run so that nothing it throws can
// end the program: the failure becomes one log line and the loop goes on.
// A fault that repeats every turn is logged once, not once a turn; after a
// good turn the same fault is news again. Any one line is logged at most once
// a minute, so faults that alternate, or that come every other turn, cannot
// fill the log.
#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cv {

class LoopGuard {
 public:
  using Log = std::function<void(std::string)>;
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr std::chrono::seconds kRepeatQuiet{60};

  // `who` names the thread in the log line ("识别线程"); without a log the
  // line goes to standard error. `now` is for tests.
  LoopGuard(std::string who, Log log, Now now = {})
      : who_(std::move(who)), log_(std::move(log)), now_(now ? std::move(now) : Now(&Clock::now)) {}

  // True when the turn ran to its end.
  template <class F>
  bool run(F&& turn) noexcept {
    return run(std::forward<F>(turn), log_);
  }

  // The same, telling this turn's failure to `log` (a guard shared by
  // callers that each have a log of their own).
  template <class F>
  bool run(F&& turn, const Log& log) noexcept {
    try {
      std::forward<F>(turn)();
      streak_.clear();
      return true;
    } catch (const std::exception& e) {
      report(e.what(), log);
    } catch (...) {
      report("未知错误", log);
    }
    return false;
  }

  // "{who}出错，已跳过这一轮：{what}"
  std::string line_for(const std::string& what) const { return who_ + "出错，已跳过这一轮：" + what; }

 private:
  struct Said {
    std::string line;
    Clock::time_point at;
  };
  // Lines remembered for the time limit; a few distinct faults at most.
  static constexpr size_t kRemembered = 8;

  void report(const char* what, const Log& log) noexcept {
    try {
      std::string line = line_for(what);
      if (line == streak_) return;
      streak_ = line;
      const Clock::time_point now = now_();
      Said* slot = nullptr;
      for (Said& s : said_)
        if (s.line == line) slot = &s;
      if (slot != nullptr && now - slot->at < kRepeatQuiet) return;
      if (slot == nullptr) {
        if (said_.size() >= kRemembered) said_.erase(said_.begin());
        said_.push_back({line, now});
      } else {
        slot->at = now;
      }
      if (log) {
        log(std::move(line));
      } else {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
    } catch (...) {
      // Out of memory or a failing log: the loop still goes on.
    }
  }

  std::string who_;
  Log log_;
  Now now_;
  std::string streak_;  // the fault of the turns since the last good one
  std::vector<Said> said_;
};

}  // namespace cv
