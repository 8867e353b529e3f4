// One turn of a long-lived thread's loop, run so that nothing it throws can
// end the program: the failure becomes one log line and the loop goes on.
// A fault that repeats every turn is logged once, not once a turn.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace cv {

class LoopGuard {
 public:
  using Log = std::function<void(std::string)>;

  // `who` names the thread in the log line ("识别线程"); without a log the
  // line goes to standard error.
  LoopGuard(std::string who, Log log) : who_(std::move(who)), log_(std::move(log)) {}

  // True when the turn ran to its end.
  template <class F>
  bool run(F&& turn) noexcept {
    try {
      std::forward<F>(turn)();
      return true;
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("未知错误");
    }
    return false;
  }

  // "{who}出错，已跳过这一轮：{what}"
  std::string line_for(const std::string& what) const { return who_ + "出错，已跳过这一轮：" + what; }

 private:
  void report(const char* what) noexcept {
    try {
      std::string line = line_for(what);
      if (line == last_) return;
      last_ = line;
      if (log_) {
        log_(std::move(line));
      } else {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
    } catch (...) {
      // Out of memory or a failing log: the loop still goes on.
    }
  }

  std::string who_;
  Log log_;
  std::string last_;
};

}  // namespace cv
