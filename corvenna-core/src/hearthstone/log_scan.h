// Reading Power.log: bounded range reads, the games a file holds, and the two
// line sources of the Hearthstone adapter (live follow and replay).
//
// The game keeps Power.log open while it writes; files are never read whole,
// only in ranges of at most one chunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "hearthstone/power_parser.h"

namespace cv {

class JsonWriter;

inline constexpr uint64_t kLogChunk = 8 * 1024 * 1024;
inline constexpr std::string_view kGameStartMarker = "GameState.DebugPrintPower() - CREATE_GAME";
inline constexpr std::string_view kGameEndMarker =
    "GameState.DebugPrintPower() - TAG_CHANGE Entity=GameEntity tag=STATE value=COMPLETE";

// One game found in a Power.log.
struct LogGame {
  uint64_t index = 0;   // position in the file's list
  uint64_t offset = 0;  // start of the line holding the game-start marker
  uint64_t end = 0;     // the next game's offset, or the file size
  std::string type;     // after "GameType=", or "UNKNOWN"
  std::string time;     // "HH:MM" of the start line, or empty
  double size_mb = 0;   // (end - offset) / MiB, one decimal
};

// A game type as the user knows it ("GT_BATTLEGROUNDS" is "酒馆战棋"), the
// names the replay list shows; a type without one comes back as it is.
std::string game_type_text(const std::string& type);
// The same inside a Chinese sentence: a raw type gets blanks around it.
std::string game_type_phrase(const std::string& type);

void write_json(JsonWriter& w, const LogGame& g);
// The replay list: an array of games, keys in field order.
std::string log_games_json(const std::vector<LogGame>& games);

// Bytes of [start, end); shorter at the end of the file, empty when
// start >= end. The text of an error is the system's.
Result<std::string> read_file_range(const std::filesystem::path& path, uint64_t start, uint64_t end);

// The time of day in ms at the start of a line "D HH:MM:SS.mmm...".
std::optional<int64_t> parse_log_time(std::string_view line);

// Ascending offsets of the starts of the lines that contain needle, at or
// after from.
Result<std::vector<uint64_t>> find_line_starts(const std::filesystem::path& path, std::string_view needle,
                                               uint64_t from, uint64_t chunk);

struct ResumePoint {
  uint64_t offset = 0;
  bool running = false;  // the last game has not ended: offset is its start line
};
// How far back from the end a follower looks for a running game's start. A
// whole game's log is a few MiB; a file of gigabytes (or a hole of them)
// must not hold the engine while it is searched.
inline constexpr uint64_t kResumeSearchBytes = 32 * 1024 * 1024;
// Where a follower starts on a newly found file: the start of a game still
// running at the end of the file, or the end of the file. Only the last
// max_back bytes are read, each once (a start further back counts as none),
// and a start line is looked for no further back than the longest line kept.
Result<ResumePoint> find_resume_offset(const std::filesystem::path& path, uint64_t chunk,
                                       uint64_t max_back = kResumeSearchBytes);

// The games of a file, cached process-wide by (path, size, mtime, chunk).
Result<std::vector<LogGame>> scan_game_starts(const std::filesystem::path& path, uint64_t chunk);
// scan_game_starts with the standard chunk; the body of the blocking task.
Result<std::vector<LogGame>> log_scan_task(const std::filesystem::path& path);
size_t scan_cache_size();
void clear_scan_cache();

// --- live follow ------------------------------------------------------------

// Real lines are a few KB. A longer one is dropped whole, up to its line
// feed, so a file that never ends its line cannot grow the follower.
inline constexpr size_t kMaxLogLine = 1024 * 1024;

// Appends freshly read bytes to the partial line and returns the lines they
// complete (lossy UTF-8, no CR or LF); the unfinished rest stays in pending.
// dropping is set while the rest of an overlong line is skipped.
std::vector<std::string> take_log_lines(std::string& pending, bool& dropping, std::string_view bytes);

enum class FollowStatus : uint8_t { NoInstall = 0, NoLog = 1, Reading = 2, None = 255 };

namespace follow {
struct Status {
  FollowStatus status;
};
struct Lines {
  std::vector<std::string> lines;
  bool catching_up = false;
};
struct CaughtUp {};
struct Opened {
  std::filesystem::path path;
};
struct Error {
  std::string text;
};
}  // namespace follow

using FollowEvent = std::variant<follow::Status, follow::Lines, follow::CaughtUp, follow::Opened, follow::Error>;

// One follow_log call reads at most this much: a huge unread span (a game
// caught up on, a log replaced by a big file) is read over several calls,
// and the engine answers between them.
inline constexpr uint64_t kFollowTurnBytes = 4 * 1024 * 1024;

// Tails the newest Power.log. A file that began after the follower started
// (a dated folder newer than any there was then, or a Power.log seen missing
// since) is read from its start; any other is resumed at its running game,
// or at its end when its games are over.
struct LogFollower {
  std::optional<int64_t> last_check_ms;  // wall time of the last lookup of the newest file
  std::string pending;                   // incomplete last line
  bool dropping_line = false;            // skipping the rest of an overlong line
  std::optional<std::filesystem::path> path;
  uint64_t offset = 0;
  uint64_t chunk = kLogChunk;
  uint64_t turn_bytes = kFollowTurnBytes;
  uint64_t size_seen = 0;  // the file's size at the last call that read it
  bool in_progress = false;  // catching up on a game that was running when the file was opened
  FollowStatus status = FollowStatus::None;
  // Device and inode of the file read so far: a file made anew under the
  // same path (its folder deleted and recreated) is read from its start even
  // when it has already grown past the old offset.
  std::optional<std::pair<uint64_t, uint64_t>> file_id;
  bool looked = false;                   // the Logs folder was looked at once
  std::string newest_folder_at_start;    // the greatest dated folder name then
  std::optional<std::filesystem::path> awaited;  // a dated folder's Power.log seen missing since
  // The newest dated folder's Power.log, missing at the last lookup: looked
  // at on every call, so a new game's log is taken up at its first line.
  std::optional<std::filesystem::path> watch;

  // The last call stopped at its bound with more of the file unread.
  bool behind() const { return offset < size_seen; }
};

inline constexpr int64_t kFollowRecheckMs = 3000;

// client_started_ms: when the running game client started (ms since 1970),
// if one runs and that is known. A game still open in a file last written
// before then was left by a client that quit: it is over, not caught up on.
std::vector<FollowEvent> follow_log(LogFollower& f, const std::optional<std::filesystem::path>& install_dir,
                                    int64_t now_ms, std::optional<int64_t> client_started_ms = std::nullopt);

// The file's last write in ms since 1970, or none when it cannot be read.
std::optional<int64_t> file_mtime_ms(const std::filesystem::path& path);

// --- replay -----------------------------------------------------------------

// A game's bytes read whole, held once for the replay. Read straight into
// memory of its own (on Linux in huge pages where the system grants them:
// faulting in a game's megabytes page by page costs more than parsing them).
class LogText {
 public:
  // Bytes of [start, end) of the file, shorter at its end; lossy UTF-8.
  static Result<std::shared_ptr<const LogText>> read(const std::filesystem::path& path, uint64_t start,
                                                     uint64_t end);
  explicit LogText(std::string text);
  ~LogText();
  LogText(const LogText&) = delete;
  LogText& operator=(const LogText&) = delete;
  std::string_view view() const { return {data_, size_}; }

 private:
  LogText() = default;
  char* data_ = nullptr;
  size_t size_ = 0;
  void* map_base_ = nullptr;
  size_t mapped_ = 0;  // bytes mapped at map_base_; 0 when the text lives in owned_
  std::string owned_;
};

// Lines are split off the text as they fall due, not all up front: a
// game's line table would cost more memory, and more time to fault in, than
// splitting them takes.
struct ReplayState {
  std::filesystem::path path;
  LogGame game;
  // Lines handed out are views into text; shared, so a copy or a move of the
  // state keeps them valid.
  std::shared_ptr<const LogText> text;
  size_t line_count = 0;  // pieces between line feeds, the one after the last too
  double speed = 1;
  size_t next = 0;  // lines already handed out
  int64_t base_log_ms = 0;
  int64_t start_ms = 0;
  // Log times carry a day offset so a game across midnight keeps counting
  // up; a line without a time keeps the time of the line before it.
  LogClock read_clock;  // at the last line split off
  size_t read_pos = 0;  // where the next line to split off starts
  std::optional<std::pair<std::string_view, int64_t>> ahead;  // split off, not yet due
  std::vector<std::string_view> step_lines;                  // the last step's

  // (now - start) * speed, saturated (NaN gives 0), plus base_log_ms.
  int64_t clock(int64_t now_ms) const;
  // Rebases the clock so it goes on without a jump at the new rate.
  void set_speed(double new_speed, int64_t now_ms);
  bool done() const { return next >= line_count; }
  // The log time of the last line, once done.
  int64_t last_log_ms() const { return read_clock.log_ms; }
};

Result<ReplayState> load_replay(const std::filesystem::path& path, const LogGame& game, double speed,
                                int64_t now_ms);

struct ReplayStep {
  std::span<const std::string_view> lines;  // the state's own, valid until its next step
  int64_t log_now = 0;
};
// The lines due by now_ms, at most max_lines of them.
ReplayStep replay_step(ReplayState& state, int64_t now_ms, size_t max_lines = SIZE_MAX);

// --- the adapter's source ---------------------------------------------------

namespace log_source {
struct Idle {};
struct Live {
  LogFollower follower;
};
struct Replay {
  ReplayState state;
};
}  // namespace log_source

using LogSource = std::variant<log_source::Idle, log_source::Live, log_source::Replay>;

}  // namespace cv
