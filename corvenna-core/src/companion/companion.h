// The core's one stateful object: which session is active, which pack and
// adapter serve it, what has been said, and what the engine must do next.
// Every entry takes the time and leaves its results on the output queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/adapter_io.h"
#include "session/game_session.h"
#include "generic/layouts.h"
#include "packs/packs.h"
#include "base/result.h"
#include "settings/runtime_flags.h"
#include "companion/tip_gate.h"
#include "session/tips.h"

namespace cv {

class CardDb;
class HsAdapter;
class GenericAdapter;
struct LogGame;

enum class DetectionState : uint8_t { Starting = 0, On = 1, Off = 2, Unavailable = 3 };
const char* detection_text(DetectionState d);

// A language-model request in flight.
struct PendingLlm {
  uint64_t generation = 0;  // not used for the user's own question
  LlmTask task;
  uint64_t replay_run = 0;  // the replay that asked; 0: the live game
};

namespace companion_out {
struct Speak {
  TipItem item;
};
struct Status {
  StatusLine line;
};
// The user's own question is being answered (true from its request to its
// answer); background requests give none.
struct Busy {
  bool value = false;
};
// A replay is over: what it left unsaid goes too when it was stopped.
struct ReplayEnded {
  bool stopped = false;
};
struct Session {
  std::optional<SessionInfo> info;
};
struct AskLlm {
  LlmAsk ask;
};
struct FetchLayout {
  std::string game;
  std::string size;
  uint64_t request_id = 0;
};
struct UploadLayout {
  std::string game;
  std::string size;
  HpBarRegion region;
};
struct Capture {
  ScreenRect rect;
  uint32_t max_width = 640;
};
struct Log {
  std::string text;
};
struct OpenSettings {};
}  // namespace companion_out

using CompanionOut =
    std::variant<companion_out::Speak, companion_out::Status, companion_out::Busy, companion_out::Session,
                 companion_out::AskLlm, companion_out::FetchLayout, companion_out::UploadLayout,
                 companion_out::Capture, companion_out::Log, companion_out::OpenSettings,
                 companion_out::ReplayEnded>;

// The adapter to install: none, Hearthstone or generic.
using AdapterBox = std::variant<std::monostate, std::unique_ptr<HsAdapter>, std::unique_ptr<GenericAdapter>>;

class Companion {
 public:
  static constexpr uint32_t kSampleMaxWidth = 640;
  static constexpr uint32_t kAskMaxWidth = 1280;
  static constexpr uint64_t kAskTimeoutMs = 30000;
  static constexpr uint32_t kAskMaxTokens = 240;
  // The no-model answer takes about 8 s to show and say: presses meanwhile
  // get no second copy (each would push queued advice out, and raise the
  // settings window over the game again).
  static constexpr int64_t kNoModelRepeatMs = 10000;

  Companion(RuntimeFlags flags, std::vector<Pack> packs, std::shared_ptr<const CardDb> cards, LayoutCache layouts);
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  void tick(const NowMs& now);
  void on_frame(std::optional<Frame> frame, const NowMs& now);
  void on_layout_reply(uint64_t request_id, const std::optional<HpBarRegion>& reply, const NowMs& now);
  void set_packs(std::vector<Pack> packs, const NowMs& now);
  void force_hearthstone(const NowMs& now);
  Status start_replay(const std::filesystem::path& path, const LogGame& game, double speed, const NowMs& now);
  void stop_replay(const NowMs& now);

  // The detection thread's inputs, through the session tracker.
  void on_foreground(ForegroundInfo fg, const NowMs& now);
  void on_processes(std::set<std::string> running, const NowMs& now);
  void on_session_events(std::vector<SessionEvent> events, const NowMs& now);

  void install_adapter(AdapterBox adapter, const NowMs& now);
  void apply_session(const std::optional<Session>& session, const NowMs& now);

  StatusLine status_line() const;
  void push_status();
  nlohmann::json state_json(const NowMs& now) const;

  // Tips and the output queue.
  void apply_actions(std::vector<AdapterAction> actions, uint64_t generation, const NowMs& now);
  std::optional<TipItem> tip_gate(const Tip& tip, Verbosity v, int64_t at, int64_t now_ms) {
    return gate_.gate(tip, v, at, now_ms);
  }
  void push_tip(const Tip& tip, const NowMs& now);
  int64_t tip_time(const NowMs& now) const;
  // Hands the queue over, leaving it empty.
  std::vector<CompanionOut> take_outputs() { return std::exchange(outbox_, {}); }
  const std::vector<CompanionOut>& outbox() const { return outbox_; }

  // Questions and model replies.
  void ask(std::string_view question, const NowMs& now);
  void on_llm_reply(uint64_t request_id, const Result<LlmReply>& result, const NowMs& now);
  // New settings were read or the user logged in: what waited for a model
  // may try again.
  void model_setup_changed();

  // The active adapter, if of that kind.
  HsAdapter* hs_adapter() const;
  GenericAdapter* generic_adapter() const;
  const Pack* active_pack() const;
  uint64_t adapter_generation() const { return adapter_generation_; }
  const std::optional<Session>& session() const { return session_; }
  bool replaying() const { return replaying_; }
  bool hs_only() const { return hs_only_; }
  bool ask_pending() const { return ask_pending_; }
  uint32_t in_flight() const { return in_flight_; }
  const std::map<uint64_t, PendingLlm>& pending_llm() const { return pending_llm_; }
  const std::optional<uint64_t>& capture_pending() const { return capture_pending_; }
  const TipGate& gate() const { return gate_; }
  const std::vector<Pack>& packs() const { return packs_; }

  // Written by the engine between entry calls.
  RuntimeFlags flags;
  std::shared_ptr<const CardDb> cards;
  LayoutCache layouts;
  std::optional<std::filesystem::path> hs_install;
  bool log_config_ok = true;
  HsClient hs_client;  // from the last process list
  DetectionState detection = DetectionState::Starting;
  SessionTracker tracker;

 private:
  std::unique_ptr<HsAdapter> new_hs_adapter() const;
  void push(CompanionOut o) { outbox_.push_back(std::move(o)); }

  std::vector<Pack> packs_;
  AdapterBox adapter_;
  uint64_t adapter_generation_ = 0;
  std::optional<Session> session_;
  TipGate gate_;
  std::vector<CompanionOut> outbox_;
  std::map<uint64_t, PendingLlm> pending_llm_;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> pending_layouts_;  // id -> (generation, tag)
  uint64_t request_counter_ = 0;
  uint32_t in_flight_ = 0;
  std::optional<uint64_t> capture_pending_;
  std::optional<StatusLine> last_status_;
  bool hs_only_ = false;
  bool replaying_ = false;
  uint64_t replay_run_ = 0;  // counts the replays started
  bool ask_pending_ = false;
  // A question typed while the one before is answered: asked when that
  // answer comes. One waits; a further one is told to wait.
  std::optional<std::string> queued_ask_;
  std::optional<int64_t> no_model_said_at_;
};

}  // namespace cv
