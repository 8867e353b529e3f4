// cv-replay [--speed X] [--game N] [--cards FILE] POWER_LOG: replays one game
// of a Power.log through the companion without windows and prints its outputs
// as JSON lines; with a card list, names show instead of card ids.
#include <chrono>
#include <ctime>
#include <iostream>

#include "companion/replay_driver.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = cv::parse_replay_args(args);
  if (!opts) {
    std::cerr << "cv-replay: " << opts.error() << "\n";
    return 2;
  }
  const auto wall = std::chrono::system_clock::now();
  opts->start_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  localtime_r(&t, &local);
  opts->start_day_ms = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL + opts->start_unix_ms % 1000;
  return cv::run_replay(*opts, std::cout, std::cerr);
}
