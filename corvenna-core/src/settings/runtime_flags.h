// The switches the engine lends the companion and its adapters.
#pragma once

#include <cstdint>

namespace cv {

// Stored as "detailed", "standard", "quiet"; the numbers give the order.
enum class Verbosity : uint8_t { Detailed = 0, Standard = 1, Quiet = 2 };

struct RuntimeFlags {
  bool heroPick = true;
  bool combatPlan = true;
  bool review = true;
  bool detectGames = true;
  bool genericScene = true;
  bool genericHp = true;
  bool genericStuck = true;
  bool llm_ready = false;
  bool llm_via_server = true;
  bool server_ok = false;
  Verbosity verbosity = Verbosity::Standard;
};

// The time every companion call is given: wall clock and local time of day.
struct NowMs {
  int64_t unix_ms = 0;  // milliseconds since 1970 UTC
  int64_t day_ms = 0;   // local time of day in milliseconds
};

}  // namespace cv
