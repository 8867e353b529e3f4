// The run log ring and the process usage sample.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cv {

class Logger {
 public:
  static constexpr size_t kMaxLines = 300;

  // Lines go to pages only while one listens; the shell sets both callbacks.
  struct Emitter {
    std::function<bool()> listening;
    std::function<void(const std::string& line)> emit;
  };

  explicit Logger(bool to_stdout = true) : to_stdout_(to_stdout) {}

  void log(std::string message);
  std::vector<std::string> lines() const;
  void set_emitter(Emitter e);

  // "[HH:MM:SS] message" in local time.
  static std::string format_line(std::string_view message);

 private:
  bool to_stdout_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::mutex emit_mu_;
  std::shared_ptr<const Emitter> emitter_;
};

// The callback form handed to the core and the workers.
using LogLine = std::function<void(std::string)>;
LogLine make_log_line(std::shared_ptr<Logger> logger);

// The slot process_usage keeps between calls.
struct CpuSample {
  std::mutex mu;
  std::optional<std::pair<std::chrono::steady_clock::time_point, uint64_t>> last;
};

struct ProcessUsage {
  uint64_t cpu_percent = 0;
  uint64_t mem_mb = 0;
};

// CPU load since the previous call in percent of the whole machine, and the
// resident memory in whole MiB.
ProcessUsage process_usage(CpuSample& slot);

// Pure step of process_usage, for tests: given the previous sample and the
// new readings, the percentage.
uint64_t cpu_percent_between(uint64_t prev_cpu_ms, uint64_t now_cpu_ms, int64_t elapsed_ns, unsigned processors);

}  // namespace cv
