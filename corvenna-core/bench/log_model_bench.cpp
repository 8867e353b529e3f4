// Parser and state derivation throughput on real Power.log files, in bytes of
// log per second. Run: build/corvenna-core/bench/corvenna_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "companion/replay_driver.h"
#include "hearthstone/bg_state.h"
#include "hearthstone/log_scan.h"
#include "hearthstone/power_parser.h"

namespace {

const std::string& log_text(const char* name) {
  static std::string texts[2];
  static bool loaded[2] = {false, false};
  const int slot = std::string(name).find("whole") != std::string::npos;
  if (!loaded[slot]) {
    std::ifstream in(std::filesystem::path(CV_SHARED_DATA_DIR) / name, std::ios::binary);
    texts[slot].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    loaded[slot] = true;
  }
  return texts[slot];
}

template <class F>
void each_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    start = end + 1;
  }
}

// Parsing alone.
void parse(benchmark::State& state, const char* name) {
  const std::string& text = log_text(name);
  if (text.empty()) {
    state.SkipWithError("log file not found beside the checkout");
    return;
  }
  std::vector<cv::PowerEvent> events;
  for (auto _ : state) {
    cv::PowerParser p;
    each_line(text, [&](std::string_view line) {
      events.clear();
      p.parse_line(line, events);
    });
    benchmark::DoNotOptimize(p.log_ms());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Parsing with the state derived every 200 ms of log time, as the advisor does.
void parse_and_derive(benchmark::State& state, const char* name) {
  const std::string& text = log_text(name);
  if (text.empty()) {
    state.SkipWithError("log file not found beside the checkout");
    return;
  }
  const cv::CardDb cards;
  std::vector<cv::PowerEvent> events;
  size_t derivations = 0;
  for (auto _ : state) {
    cv::PowerParser p;
    int64_t last = -1;
    derivations = 0;
    each_line(text, [&](std::string_view line) {
      events.clear();
      p.parse_line(line, events);
      if (last < 0 || p.log_ms() - last >= 200) {
        last = p.log_ms();
        benchmark::DoNotOptimize(cv::bg_state(p.game(), cards));
        ++derivations;
      }
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["derivations"] = static_cast<double>(derivations);
}

// State derivation alone, on the model at the end of the game.
void derive_only(benchmark::State& state, const char* name) {
  const std::string& text = log_text(name);
  if (text.empty()) {
    state.SkipWithError("log file not found beside the checkout");
    return;
  }
  cv::PowerParser p;
  std::vector<cv::PowerEvent> events;
  each_line(text, [&](std::string_view line) { p.parse_line(line, events); });
  const cv::CardDb cards;
  for (auto _ : state) benchmark::DoNotOptimize(cv::bg_state(p.game(), cards));
  state.counters["entities"] = static_cast<double>(p.game() ? p.game()->entities.size() : 0);
}

// The whole replay as cv-replay runs it at top speed: the file scanned for its
// games, the last one loaded, parsed, derived and advised through the
// companion, and every output written as JSON (here to a stream that drops it).
void whole_replay(benchmark::State& state, const char* name) {
  const std::filesystem::path path = std::filesystem::path(CV_SHARED_DATA_DIR) / name;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    state.SkipWithError("log file not found beside the checkout");
    return;
  }
  cv::ReplayOptions opts;
  opts.path = path.string();
  opts.speed = 1'000'000;
  for (auto _ : state) {
    cv::clear_scan_cache();  // each run scans the file afresh, as a new process would
    std::ostream sink(nullptr);
    if (cv::run_replay(opts, sink, sink) != 0) state.SkipWithError("replay failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK_CAPTURE(parse, partial, "bg-partial-enus.Power.log")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, whole, "bg-whole-game-converted.Power.log")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse_and_derive, partial, "bg-partial-enus.Power.log")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse_and_derive, whole, "bg-whole-game-converted.Power.log")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(whole_replay, whole, "bg-whole-game-converted.Power.log")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(derive_only, whole, "bg-whole-game-converted.Power.log")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
