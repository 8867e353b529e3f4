/*
 * Keeps the newest log lines in a bounded ring, passes them to stdout if enabled and to a
 * listening page, and measures the process's CPU load and memory from /proc. A log call formats
 * once, then prints, stores and emits in that order, with separate locks for ring and callbacks.
 * CPU load is the difference between two readings, so the caller's slot carries the last one from
 * call to call.
 */
#include "engine/state.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace cv {

std::string Logger::format_line(std::string_view message) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::string line;
  // Eleven covers the frame: one bracket, eight characters of time, then bracket and blank.
  line.reserve(message.size() + 11);
  line += '[';
  line += stamp;
  line += "] ";
  line += message;
  return line;
}

void Logger::log(std::string message) {
  std::string line = format_line(message);
  if (to_stdout_) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
    while (lines_.size() > kMaxLines) lines_.pop_front();
  }
  // Copied under the lock but called outside it, so a callback may itself use set_emitter without
  // deadlock, and a replaced emitter lives until this call ends.
  std::shared_ptr<const Emitter> e;
  {
    std::lock_guard<std::mutex> lock(emit_mu_);
    e = emitter_;
  }
  if (e && e->listening && e->emit && e->listening()) e->emit(line);
}

std::vector<std::string> Logger::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {lines_.begin(), lines_.end()};
}

void Logger::set_emitter(Emitter e) {
  std::lock_guard<std::mutex> lock(emit_mu_);
  emitter_ = std::make_shared<const Emitter>(std::move(e));
}

LogLine make_log_line(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](std::string message) { logger->log(std::move(message)); };
}

namespace {

// utime + stime of /proc/self/stat, in milliseconds; 0 when unreadable.
uint64_t process_cpu_ms() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 1));
  std::string f;
  uint64_t utime = 0;
  uint64_t stime = 0;
  // After ')' come state (field 3) ... utime is field 14, stime field 15.
  for (int idx = 3; idx <= 15 && (fields >> f); ++idx) {
    if (idx == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (idx == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return 0;
  // Multiplies before dividing to keep fractions of a second: 250 ticks at 100 a second give 2500
  // ms, not 2000.
  return utime * 1000 / static_cast<uint64_t>(ticks) + stime * 1000 / static_cast<uint64_t>(ticks);
}

uint64_t process_mem_mb() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  // The second field counts resident pages: 25600 pages of 4096 bytes shift down to 100.
  if (!(in >> size >> resident)) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return 0;
  return (resident * static_cast<uint64_t>(page)) >> 20;
}

}  // namespace

// 500 ms used in 1000 ms on 4 processors is 12.5, rounded to 13. Zero processors or less than a
// millisecond count as 1, so nothing divides by zero.
uint64_t cpu_percent_between(uint64_t prev_cpu_ms, uint64_t now_cpu_ms, int64_t elapsed_ns, unsigned processors) {
  if (processors == 0) processors = 1;
  int64_t elapsed_ms = elapsed_ns / 1000000;
  if (elapsed_ms < 1) elapsed_ms = 1;
  const uint64_t used = now_cpu_ms > prev_cpu_ms ? now_cpu_ms - prev_cpu_ms : 0;
  const double pct = std::round(static_cast<double>(used) / static_cast<double>(elapsed_ms) /
                                static_cast<double>(processors) * 100.0);
  if (!(pct > 0)) return 0;
  // As a double this limit rounds up to 2^64, and casting that or more to uint64_t is undefined.
  if (pct >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(pct);
}

ProcessUsage process_usage(CpuSample& slot) {
  const uint64_t cpu_ms = process_cpu_ms();
  const uint64_t mem = process_mem_mb();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(slot.mu);
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  uint64_t pct = 0;
  // The first call has nothing to compare with, and a concurrent caller may have stored a later
  // time; both report 0.
  if (slot.last && now > slot.last->first) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - slot.last->first).count();
    pct = cpu_percent_between(slot.last->second, cpu_ms, ns, processors);
  }
  slot.last = std::make_pair(now, cpu_ms);
  return {pct, mem};
}

}  // namespace cv
