// What the latency benchmarks share: a Power.log cut into lines, a fake
// Hearthstone installation to follow it in, and the lines that bring a tip
// (found by feeding the companion alone one line per poll).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "companion/companion.h"
#include "engine/engine.h"
#include "hearthstone/card_db.h"

namespace cv::bench {

// Every line keeps its line feed; a last line without one gets one.
inline std::vector<std::string> split_lines(const std::string& all) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(start, end - start) + "\n");
    start = end + 1;
  }
  return lines;
}

inline void append(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

struct Install {
  std::filesystem::path dir, log;
};

// A game folder with its executable and one empty log, as the game leaves it
// at start.
inline Install make_install(const std::filesystem::path& root) {
  Install in;
  in.dir = root / "Hearthstone";
  in.log = in.dir / "Logs/Hearthstone_2026_12_15_10_00_00/Power.log";
  std::filesystem::create_directories(in.log.parent_path());
  std::ofstream(in.dir / "Hearthstone.exe") << "MZ";
  std::ofstream(in.log).flush();
  return in;
}

// Line indices after which the companion has a new tip, fed one line per poll.
inline std::vector<size_t> find_tip_lines(const std::vector<std::string>& lines, const std::filesystem::path& root) {
  const Install in = make_install(root / "first-pass");
  RuntimeFlags flags;
  flags.llm_ready = false;
  Companion c(flags, builtin_packs(), std::make_shared<const CardDb>(), LayoutCache());
  NowMs now = now_ms();
  c.detection = DetectionState::Off;
  c.force_hearthstone(now);
  c.hs_install = in.dir;
  c.log_config_ok = true;
  c.tick(now);
  (void)c.take_outputs();
  std::vector<size_t> at;
  for (size_t i = 0; i < lines.size(); ++i) {
    append(in.log, lines[i]);
    now.unix_ms += 301;
    now.day_ms = (now.day_ms + 301) % 86400000;
    c.tick(now);
    for (const auto& o : c.take_outputs())
      if (std::holds_alternative<companion_out::Speak>(o)) {
        at.push_back(i);
        break;
      }
  }
  return at;
}

// Writes the lines from pos up to (not including) line t, then pauses a
// random 400 to 700 ms, so that line t lands anywhere in the engine's read
// cycle; pos ends at t.
inline void write_up_to(const std::filesystem::path& log, const std::vector<std::string>& lines, size_t& pos,
                        size_t t, std::mt19937& rng) {
  std::string prefix;
  for (; pos < t; ++pos) prefix += lines[pos];
  append(log, prefix);
  std::uniform_int_distribution<int> jitter(0, 299);
  std::this_thread::sleep_for(std::chrono::milliseconds(400 + jitter(rng)));
}

// Nearest-rank percentile, p in [0, 1]; v must not be empty.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace cv::bench
