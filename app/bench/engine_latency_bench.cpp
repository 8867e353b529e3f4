// Latency from a Power.log line written to the "cv:speak" it causes, on the
// real engine thread following a live file. Run by hand:
//   corvenna_engine_bench [POWER_LOG] [--games N]
// A first pass through the companion alone finds the lines that bring a tip;
// the timed pass writes everything before such a line, lets the engine take
// it in, then writes the line and waits for the tip. Exits 1 past the live
// latency goal of measure_goals.h.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/companion.h"
#include "engine/emitter.h"
#include "engine/engine.h"
#include "engine/runtime.h"
#include "engine/shared.h"
#include "hearthstone/card_db.h"
#include "hearthstone/hs_locator.h"
#include "measure_goals.h"
#include "tip_lines.h"

namespace fs = std::filesystem;
using namespace cv::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

class NoProtector : public cv::SecretProtector {
 public:
  bool available() override { return false; }
  std::optional<std::string> protect(std::string_view) override { return std::nullopt; }
  std::optional<std::string> unprotect(std::string_view) override { return std::nullopt; }
};

// Notes when each tip reached the pages.
class TimingEmitter : public cv::Emitter {
 public:
  bool emit(const std::string& event, const std::string&) override {
    if (event != "cv:speak") return true;
    std::lock_guard<std::mutex> lock(mu);
    at.push_back(Clock::now());
    return true;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return at.size();
  }
  std::mutex mu;
  std::vector<Clock::time_point> at;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path source = fs::path(CV_SHARED_DATA_DIR) / "bg-partial-enus.Power.log";
  if (const char* env = std::getenv("CV_SHARED_DATA")) source = fs::path(env) / "bg-partial-enus.Power.log";
  int games = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--games" && i + 1 < argc)
      games = std::max(1, std::atoi(argv[++i]));
    else
      source = a;
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::cerr << "no log at " << source << "\n";
    return 2;
  }
  const std::string one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  for (int g = 0; g < games; ++g)
    for (auto& l : split_lines(one)) lines.push_back(std::move(l));

  char tmpl[] = "/tmp/cv-engine-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const fs::path root = tmpl;

  const auto tip_lines = find_tip_lines(lines, root);
  std::cout << lines.size() << " lines, " << tip_lines.size() << " tips in the first pass\n";

  // The timed pass: the real engine thread over a temp data folder.
  const Install inst = make_install(root / "timed");
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  ::setenv("ProgramData", (root / "programdata").c_str(), 1);
  ::setenv("WINEPREFIX", (root / "prefix").c_str(), 1);
  (void)cv::enable_power_log(cv::log_config_path());
  fs::create_directories(root / "data");
  std::ofstream(root / "data/settings.json")
      << nlohmann::json{{"hsPath", inst.dir.string()}, {"server", {{"url", ""}}}}.dump();

  auto [tx, rx] = cv::EngineChannel::make();
  auto shared = std::make_shared<cv::Shared>();
  shared->engine_tx = tx;
  shared->data_dir = root / "data";
  shared->settings = std::make_shared<cv::SettingsCell>(
      cv::SettingsStore::load(root / "data/settings.json", std::make_unique<NoProtector>()));
  shared->log = std::make_shared<cv::Logger>(false);
  shared->runtime = std::make_shared<cv::Runtime>();
  auto timing = std::make_shared<TimingEmitter>();
  shared->emitter = timing;
  auto thread = cv::start_engine_thread(shared, std::move(rx), false);
  if (!thread) return 2;

  auto opened = [&] {
    for (const auto& l : shared->log->lines())
      if (l.find("读取日志：") != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 500 && !opened(); ++i) std::this_thread::sleep_for(10ms);

  std::mt19937 rng(12345);
  std::vector<double> ms;
  size_t pos = 0;
  size_t missed = 0;
  for (size_t t : tip_lines) {
    write_up_to(inst.log, lines, pos, t, rng);
    const size_t before = timing->count();
    append(inst.log, lines[t]);
    const auto written = Clock::now();
    pos = t + 1;
    const auto until = written + 3s;
    while (timing->count() == before && Clock::now() < until) std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> lock(timing->mu);
    if (timing->at.size() == before) {
      ++missed;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(timing->at[before] - written).count());
  }
  shared->engine_tx.send(cv::engine_msg::Run{[](cv::Engine& e) { e.stop_requested = true; }});
  thread->join();
  fs::remove_all(root);

  if (!ms.empty())
    std::printf("line written -> cv:speak over %zu tips (%zu missed): p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                ms.size(), missed, percentile(ms, 0.5), percentile(ms, 0.95), *std::max_element(ms.begin(), ms.end()));
  // The same goal as the measure of the whole program judges.
  const auto failed = live_failures({ms, missed}, true);
  for (const auto& f : failed) std::printf("engine bench: FAILED: %s\n", f.text.c_str());
  return failed.empty() ? 0 : 1;
}
