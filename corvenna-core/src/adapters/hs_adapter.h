// The one object through which the companion drives Hearthstone: it reads
// Power.log live or in replay, feeds the parser and the Battlegrounds
// advisor, and hands tips, log lines and model requests back as actions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/adapter_io.h"
#include "advisor/bg_advisor.h"
#include "hearthstone/log_scan.h"
#include "packs/packs.h"
#include "hearthstone/power_parser.h"
#include "base/result.h"
#include "settings/runtime_flags.h"

namespace cv {

class CardDb;

enum class AdapterMode : uint8_t { Idle = 0, Live = 1, Replay = 2 };
const char* adapter_mode_name(AdapterMode m);

// What the companion lends the adapter for one poll.
struct HsContext {
  const RuntimeFlags& flags;
  const CardDb& cards;
  const std::optional<std::filesystem::path>& install_dir;
  bool log_enabled = true;
  HsClient client{};
};

// Whole speeds as integers ("8"), others in their shortest decimal form ("1.5").
std::string speed_text(double speed);

class HsAdapter {
 public:
  static constexpr int64_t kLiveReadMs = 300;
  static constexpr int64_t kRefreshMs = 200;
  static constexpr int64_t kCatchUpRefreshMs = 1000;
  static constexpr int64_t kReviewLookMs = 1000;
  static constexpr int64_t kReplayTailMs = 50000;
  static constexpr int64_t kLiveAgainMs = 1500;
  static constexpr uint64_t kAskTimeoutMs = 25000;
  static constexpr size_t kReplayBatch = 4096;  // lines

  explicit HsAdapter(std::optional<Pack> pack);

  void set_pack(Pack pack);
  void set_source(LogSource source, AdapterMode mode, std::vector<AdapterAction>& out);
  Status start_replay(const std::filesystem::path& path, const LogGame& game, double speed, int64_t now_ms,
                      std::vector<AdapterAction>& out);
  void poll(const NowMs& now, const HsContext& ctx, std::vector<AdapterAction>& out);
  void on_ai_answer(const std::optional<BgAskContext>& ctx, const Result<LlmReply>& reply,
                    const RuntimeFlags& flags, std::vector<AdapterAction>& out);

  StatusLine status_line(bool log_enabled) const;
  std::string game_detail() const;
  nlohmann::json ui_state(bool log_enabled) const;
  ChatPrompt ask_prompt(std::string_view question) const;
  int64_t log_time(const NowMs& now) const;

  AdapterMode mode() const { return mode_; }
  const std::optional<Pack>& pack() const { return pack_; }
  const LogSource& source() const { return source_; }
  // The replay clock while a replay runs, else none.
  const ReplayState* replay() const;
  // The Power.log being read live, else none.
  const std::filesystem::path* followed_log() const;
  const PowerParser& parser() const { return parser_; }
  const BgAdvisor& advisor() const { return advisor_; }
  bool catching_up() const { return catching_up_; }
  // Advisor refreshes run so far: each is a full pass over the board.
  uint64_t refreshes() const { return refreshes_; }

  // Advisor outputs to companion actions: drops what catching up or the
  // flags rule out and builds the prompts of the model requests.
  void route_advisor_output(std::vector<AdvisorOutput>& outputs, const RuntimeFlags& flags,
                            std::vector<AdapterAction>& out);

 private:
  template <class Lines>
  void feed_lines(const Lines& lines, bool catching_up, const HsContext& ctx,
                  std::vector<AdapterAction>& out);
  // One run of lines through parser and advisor, refreshed as the log's
  // clock moves on by `step`; finish_lines refreshes once more at its end.
  template <class Lines>
  void parse_lines(const Lines& lines, int64_t step, const HsContext& ctx, std::vector<AdvisorOutput>& outputs);
  void finish_lines(const HsContext& ctx, std::vector<AdvisorOutput>& outputs);
  // The last line gave the game entity the recruit phase's MAIN_ACTION step.
  bool recruit_step_began(uint64_t steps_before) const;
  static bool model_step_is(const Game& game, std::string_view step);
  void read_live(const NowMs& now, const HsContext& ctx, std::vector<AdapterAction>& out);
  void read_replay(const NowMs& now, const HsContext& ctx, std::vector<AdapterAction>& out);
  std::string turn_text() const;
  // The log's time now, for the wait for the offered heroes' names.
  int64_t hero_wait_now(const NowMs& now) const;

  PowerParser parser_;
  std::vector<PowerEvent> events_;  // one line's, reused
  std::optional<int64_t> refreshed_at_;
  std::optional<int64_t> followed_at_;
  std::optional<int64_t> review_tried_at_;
  int64_t clock_log_ms_ = 0;   // the log's clock as the last lines left it
  int64_t clock_read_at_ = 0;  // and our wall time when they came
  bool model_recruiting_ = false;  // the model's game entity is in the recruit step
  bool replay_done_ = false;
  int64_t live_again_at_ = 0;
  BgAdvisor advisor_;
  std::optional<Pack> pack_;
  LogSource source_ = log_source::Idle{};
  bool catching_up_ = false;
  uint64_t refreshes_ = 0;
  AdapterMode mode_ = AdapterMode::Idle;
  FollowStatus follow_status_ = FollowStatus::None;
  std::optional<std::string> read_error_;  // the live read's last failure, until a read works again
  HsClient client_;  // as the last poll was told
  std::optional<std::string> told_ai_failure_;  // the model's last failure, until a request works again
};

}  // namespace cv
