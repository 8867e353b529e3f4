// The engine thread: it owns the one Companion, takes EngineMsg values from
// the channel, re-checks the game install, ticks the companion and drains
// its outputs, in that order, every turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "companion/companion.h"
#include "engine/engine_msg.h"
#include "engine/shared.h"
#include "settings/runtime_flags.h"

namespace cv {

using MonoClock = std::chrono::steady_clock;

// What the drain needs of the settings for each spoken tip.
struct SpeechPrefs {
  std::string voice;
  double rate = 1.0;
  bool muted = false;
};

struct Engine {
  static constexpr auto kTurnWait = std::chrono::milliseconds(50);
  static constexpr auto kTickEvery = std::chrono::milliseconds(50);
  static constexpr auto kInstallCheckEvery = std::chrono::seconds(10);
  static constexpr auto kDriveScanSpacing = std::chrono::seconds(120);
  // How long an answer may stay out before the engine stops waiting for it:
  // a lost reply must not block later questions or sampling for good.
  static constexpr auto kCaptureGiveUp = std::chrono::seconds(15);
  static constexpr uint64_t kLlmGraceMs = 30000;  // beyond the request's own time-out
  // How long the start waits for the settings' first read (the keyring may
  // be slow to answer); past it the engine starts on defaults and takes the
  // settings when they come.
  static constexpr auto kStartFlagsWait = std::chrono::seconds(5);

  Engine(SharedRef shared, RuntimeFlags flags, std::vector<Pack> packs, std::shared_ptr<const CardDb> cards,
         LayoutCache layouts);

  Companion companion;
  std::optional<std::filesystem::path> install_dir;
  std::optional<MonoClock::time_point> last_install_check;
  std::optional<MonoClock::time_point> last_drive_scan;
  SharedRef shared;
  bool scan_in_flight = false;
  // hsPath as the last search read it; a found folder replaces only that.
  std::optional<std::string> seen_hs_path;
  // The game's status as the pages were last told of it (hs_status, dumped).
  std::optional<std::string> told_hs_status;

  // Replies the engine still waits for, with the instant it gives up.
  std::map<uint64_t, MonoClock::time_point> llm_waits;
  // When the user asked the question now being handed to the companion: its
  // time-out counts from there, however late the engine came to it.
  std::optional<MonoClock::time_point> question_asked;
  uint64_t capture_seq = 0;
  std::optional<std::pair<uint64_t, MonoClock::time_point>> capture_wait;
  // The last settings read; the drain uses it when the settings are busy.
  SpeechPrefs prefs;
  uint64_t settings_reads = 0;  // the newest read started
  // This run's tips as the pages were sent them, oldest first, so that a
  // settings window opened later shows them too. Memory only.
  static constexpr size_t kRunTipsMax = 300;
  std::deque<std::string> run_tips;  // each a cv:speak payload
  uint64_t run_tips_dropped = 0;     // fallen off the front
  // Tips sent in all when the status last turned live: where the game the
  // home page counts began.
  std::optional<uint64_t> game_start;
  bool told_live = false;
  // Set by a job to end the loop after this turn (tests end engines so).
  bool stop_requested = false;
};

// The wall clock as the companion sees it. Never earlier than the previous
// reading in this process, so replay clocks and tip times do not run back
// when the system clock is set back.
NowMs now_ms();
// Pure step of now_ms: seconds, nanoseconds and the local UTC offset.
NowMs now_ms_from(int64_t utc_seconds, int64_t nanos, int64_t utc_offset_seconds);

// Starts "corvenna-engine"; "引擎线程启动失败：" and the system's reason when
// the thread cannot be made.
Status spawn_engine(SharedRef shared, EngineReceiver rx, bool detect_games);
void engine_main(SharedRef shared, EngineReceiver rx, bool detect_games);
// The thread spawn_engine starts, not yet detached.
Result<std::thread> start_engine_thread(SharedRef shared, EngineReceiver rx, bool detect_games);

// The pieces of engine_main, for tests that drive an engine by hand.
std::unique_ptr<Engine> start_engine(SharedRef shared, bool detect_games);
void handle_message(Engine& e, EngineMsg msg);
// Gives up on replies that stayed out too long.
void expire_waits(Engine& e, MonoClock::time_point now);

// Reads the runtime flags and speech preferences on the blocking pool and
// hands them to the engine by a job.
void refresh_settings(Engine& e);

// The drain: every queued companion output becomes an event, a task, a
// capture thread, a log line or the settings window.
void flush_outputs(Engine& e);
// The same at a given instant, from which the waits it starts are counted.
void flush_outputs(Engine& e, MonoClock::time_point mono);
uint8_t prefetch_priority(TipPriority p);
// What a spoken item's prefetch says: its speech, else its text; none when blank.
std::optional<std::string> prefetch_text(const TipItem& item);

// Install tracking.
void ensure_hs_install(Engine& e);
// Whether a drive scan may start: never before, or more than 120 s since the last start.
bool drive_scan_due(const std::optional<MonoClock::time_point>& last, MonoClock::time_point now);
void on_hs_install(Engine& e, const std::filesystem::path& dir);
void refresh_log_config_flag(Engine& e);
void forget_hs_install(Engine& e);
nlohmann::json hs_status(Engine& e);
// Re-sends the status line when the game's status (install, logging, log
// file) changed since the pages last heard: they read hs:status again on it.
// The first call only takes note.
void tell_hs_status_change(Engine& e);

}  // namespace cv
