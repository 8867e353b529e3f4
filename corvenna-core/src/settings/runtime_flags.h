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
  // Not ready because the saved key cannot be read now, not because none
  // was given: the card says so.
  bool llm_key_unreadable = false;
  bool llm_via_server = true;
  bool server_ok = false;
  Verbosity verbosity = Verbosity::Standard;
};

// What the card, the model page, the model test and the diagnostics say
// when a saved key cannot be read now.
inline constexpr const char* kUnreadableKeyText =
    "已保存的 API Key 现在读不出来（系统钥匙环没有解锁或没有应答）：解锁钥匙环后重启 Corvenna，或者重新填写 Key";

// The time every companion call is given: wall clock and local time of day.
struct NowMs {
  int64_t unix_ms = 0;  // milliseconds since 1970 UTC
  int64_t day_ms = 0;   // local time of day in milliseconds
};

}  // namespace cv
