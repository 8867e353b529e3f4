// The companion's manners: which proposed tips are spoken and which only
// logged, plus the JSON forms of the items and status lines the pages get.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "settings/runtime_flags.h"
#include "session/tips.h"

namespace cv {

struct Pack;

// Gate memory that a new game or a new adapter forgets.
struct TipGateMemory {
  std::set<std::string> seen_keys;
  std::optional<int64_t> last_p2_at;
  std::vector<int64_t> minute_times;  // spoken P1/P2 tips of the last minute

  void reset() {
    seen_keys.clear();
    last_p2_at.reset();
    minute_times.clear();
  }
};

class TipGate {
 public:
  static constexpr int64_t kP2SpacingMs = 12000;
  static constexpr int64_t kMinuteMs = 60000;

  // Dedupe, verbosity and P2 spacing. None when the key was already seen.
  std::optional<TipItem> gate(const Tip& tip, Verbosity v, int64_t at, int64_t now_ms);
  // The road of an adapter's tip: compliance, gate, the proposer's own
  // speak flag and the pack's per-minute limit.
  std::optional<TipItem> adapter_tip(Tip tip, const Pack* pack, Verbosity v, int64_t at, int64_t now_ms);
  // Answers: only the gate's dedupe and verbosity rules apply.
  std::optional<TipItem> answer_tip(const Tip& tip, Verbosity v, int64_t at, int64_t now_ms);

  TipGateMemory memory;
  uint64_t tip_counter = 0;  // never reset
};

// The pack's voice entry "max_tips_per_min"; 0 means no limit.
double pack_max_tips_per_min(const Pack& pack);
// True when the pack forbids unasked tips (proactive_tips exactly false).
bool pack_forbids_proactive_tips(const Pack& pack);

std::string tip_item_json(const TipItem& item);
std::string status_line_json(const StatusLine& s);

}  // namespace cv
