#include "hearthstone/log_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "hearthstone/hs_locator.h"
#include "base/fs_util.h"
#include "base/json_writer.h"
#include "hearthstone/power_parser.h"
#include "base/text.h"
#include "hearthstone/silent_game.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBackWindow = 64 * 1024;
constexpr uint64_t kGameHeadBytes = 64 * 1024;

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

Result<uint64_t> file_size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return Result<uint64_t>::err(ec.message());
  return static_cast<uint64_t>(size);
}

// Start of the line that holds byte h - 1 onwards, found by reading back from
// h in bounded windows; a failed read counts as the start of the file. After
// `limit` bytes without a line feed the search stops where it got to.
uint64_t line_start_before(const fs::path& path, uint64_t h,
                           uint64_t limit = std::numeric_limits<uint64_t>::max()) {
  const uint64_t stop = h > limit ? h - limit : 0;
  while (h > stop) {
    const uint64_t s = h - stop > kBackWindow ? h - kBackWindow : stop;
    const auto bytes = read_file_range(path, s, h);
    if (!bytes.ok()) return 0;
    const size_t lf = bytes->rfind('\n');
    if (lf != std::string::npos) return s + lf + 1;
    h = s;
  }
  return stop;
}



}  // namespace

std::vector<std::string> take_log_lines(std::string& pending, bool& dropping, std::string_view bytes) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t lf = bytes.find('\n', i);
    const std::string_view piece = bytes.substr(i, lf == std::string_view::npos ? std::string_view::npos : lf - i);
    if (!dropping && pending.size() + piece.size() > kMaxLogLine) {
      dropping = true;
      pending.clear();
      pending.shrink_to_fit();
    }
    if (!dropping) pending += piece;
    if (lf == std::string_view::npos) break;
    if (!dropping) {
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      lines.push_back(sanitize_utf8(pending));
    }
    pending.clear();
    dropping = false;
    i = lf + 1;
  }
  return lines;
}

namespace {

std::string hh_mm(int64_t t) {
  const int64_t hours = t / 3'600'000 - (t / kLogDayMs) * 24;
  const int64_t minutes = t / 60'000 - (t / 3'600'000) * 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(hours), static_cast<long long>(minutes));
  return buf;
}

std::string game_type_of(std::string_view text) {
  constexpr std::string_view kKey = "GameType=";
  const size_t at = text.find(kKey);
  if (at == std::string_view::npos) return "UNKNOWN";
  size_t i = at + kKey.size();
  const size_t from = i;
  while (i < text.size()) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) break;
    ++i;
  }
  return i == from ? "UNKNOWN" : std::string(text.substr(from, i - from));
}

double round_one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

// The scan cache: one lock, held for a whole scan, so scans run one at a time.
using ScanKey = std::tuple<std::string, uint64_t, int64_t, uint64_t>;
constexpr size_t kScanCacheMax = 8;
std::mutex& scan_mutex() {
  static std::mutex m;
  return m;
}
std::map<ScanKey, std::vector<LogGame>>& scan_cache() {
  static std::map<ScanKey, std::vector<LogGame>> cache;
  return cache;
}

}  // namespace

// --- JSON -------------------------------------------------------------------

std::string game_type_text(const std::string& type) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"GT_BATTLEGROUNDS", "酒馆战棋"},
      {"GT_BATTLEGROUNDS_FRIENDLY", "酒馆战棋（好友）"},
      {"GT_BATTLEGROUNDS_DUO", "双人酒馆战棋"},
      {"GT_BATTLEGROUNDS_DUO_FRIENDLY", "双人酒馆战棋（好友）"},
      {"GT_BATTLEGROUNDS_AI_VS_AI", "酒馆战棋（AI）"},
      {"GT_BATTLEGROUNDS_PLAYER_VS_AI", "酒馆战棋（练习）"},
      {"GT_RANKED", "天梯"},
      {"GT_CASUAL", "休闲"},
      {"GT_VS_AI", "练习模式"},
      {"GT_ARENA", "竞技场"},
      {"GT_TAVERNBRAWL", "乱斗"},
      {"GT_VS_FRIEND", "好友对战"},
  };
  const auto it = kNames.find(type);
  return it != kNames.end() ? it->second : type;
}

std::string game_type_phrase(const std::string& type) {
  const std::string text = game_type_text(type);
  return text == type ? " " + type + " " : text;
}

void write_json(JsonWriter& w, const LogGame& g) {
  w.begin_object()
      .field("index", g.index)
      .field("offset", g.offset)
      .field("end", g.end)
      .field("type", g.type)
      .field("time", g.time)
      .field("sizeMB", g.size_mb)
      .end_object();
}

std::string log_games_json(const std::vector<LogGame>& games) {
  JsonWriter w;
  w.begin_array();
  for (const auto& g : games) write_json(w, g);
  w.end_array();
  return w.take();
}

// --- reading ----------------------------------------------------------------

namespace {

// read_file_range into a buffer the caller keeps, so a scan reuses its memory.
Status read_file_range_into(const fs::path& path, uint64_t start, uint64_t end, std::string& out) {
  if (start >= end) {
    out.clear();
    return Status::success();
  }
  // A plain read-only open shares the file with the game's writer; only a
  // regular file, so a FIFO or a device never blocks or feeds the scan.
  std::error_code ec;
  const int fd = open_regular_file(path, ec);
  if (fd < 0) return Status::err(ec.message());
  const uint64_t want = end - start;
  // Sized from what the file holds now, so a range past its end costs nothing;
  // it grows if the writer adds more while we read.
  uint64_t have = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > start) have = static_cast<uint64_t>(st.st_size) - start;
  // Only growth is cleared: a buffer reused for windows of one size costs nothing.
  const auto first = static_cast<size_t>(std::min(want, std::max<uint64_t>(have, 4096)));
  if (out.size() < first) out.resize(first);
  uint64_t done = 0;
  while (done < want) {
    if (done == out.size()) out.resize(static_cast<size_t>(std::min(want, done * 2)));
    const size_t room = static_cast<size_t>(std::min<uint64_t>(out.size() - done, want - done));
    const ssize_t n = ::pread(fd, out.data() + done, room, static_cast<off_t>(start + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) break;  // a broken pipe is the end of the data
      const int e = errno;
      ::close(fd);
      out.clear();
      return Status::err(errno_text(e));
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  out.resize(static_cast<size_t>(done));
  return Status::success();
}

// A scan reads at most this much at a time whatever its chunk, into one
// buffer: fresh memory costs more to fault in than to search, and in a short
// process (cv-replay) a 1 MiB window alone took a quarter of the run.
constexpr uint64_t kScanWindow = 64 * 1024;

}  // namespace

Result<std::string> read_file_range(const fs::path& path, uint64_t start, uint64_t end) {
  std::string out;
  const Status r = read_file_range_into(path, start, end, out);
  if (!r.ok()) return Result<std::string>::err(r.error());
  return out;
}

std::optional<int64_t> parse_log_time(std::string_view line) { return log_time_of_day(line); }

Result<std::vector<uint64_t>> find_line_starts(const fs::path& path, std::string_view needle, uint64_t from,
                                               uint64_t chunk) {
  using R = Result<std::vector<uint64_t>>;
  const auto size = file_size_of(path);
  if (!size.ok()) return R::err(size.error());
  std::vector<uint64_t> out;
  if (needle.empty()) return out;
  const uint64_t step = std::clamp<uint64_t>(chunk, 1, kScanWindow);
  std::string window;
  for (uint64_t pos = from; pos < *size; pos = sat_add(pos, step)) {
    const uint64_t wend = std::min(sat_add(sat_add(pos, step), needle.size()), *size);
    const Status read = read_file_range_into(path, pos, wend, window);
    if (!read.ok()) return R::err(read.error());
    // Matches that start in the last needle-length bytes belong to the next window.
    std::optional<uint64_t> back_start;  // shared by all matches on the window's first line
    for (size_t k = window.find(needle); k != std::string::npos && k < step; k = window.find(needle, k + 1)) {
      const size_t lf = window.rfind('\n', k);
      if (lf != std::string::npos) {
        out.push_back(pos + lf + 1);
      } else {
        if (!back_start) back_start = line_start_before(path, pos);
        out.push_back(*back_start);
      }
    }
  }
  return out;
}

Result<ResumePoint> find_resume_offset(const fs::path& path, uint64_t chunk, uint64_t max_back) {
  using R = Result<ResumePoint>;
  const auto size = file_size_of(path);
  if (!size.ok()) return R::err(size.error());
  if (*size == 0) return ResumePoint{0, false, std::nullopt};
  chunk = std::max<uint64_t>(chunk, 1);
  // Windows overlap by the longer marker, so neither is missed at a border.
  const uint64_t span = sat_add(chunk, std::max(kGameStartMarker.size(), kGameEndMarker.size()));
  // Windows reach no further back than this.
  const uint64_t floor = *size > max_back ? *size - max_back : 0;

  // One pass back from the end: the last start, and whether an end marker
  // came after it (seen on the way, so nothing is read twice).
  std::optional<uint64_t> start;
  std::optional<uint64_t> last_end;
  for (uint64_t f = *size; f > floor; f = f - floor > chunk ? f - chunk : floor) {
    const uint64_t ws = f - floor > span ? f - span : floor;
    const auto window = read_file_range(path, ws, f);
    if (!window.ok()) return R::err(window.error());
    if (const size_t e = window->rfind(kGameEndMarker); e != std::string::npos && !last_end) last_end = ws + e;
    const size_t k = window->rfind(kGameStartMarker);
    if (k == std::string::npos) continue;
    const uint64_t at = ws + k;
    const bool ended = last_end && *last_end > at;
    // Looked for no further back than the longest line the follower keeps:
    // a longer one is dropped when read anyway, so where the look ends is
    // as good as its start.
    const uint64_t lowest = at > kMaxLogLine ? at - kMaxLogLine : 0;
    const size_t lf = window->rfind('\n', k);
    if (lf != std::string::npos) {
      start = std::max(ws + lf + 1, lowest);
    } else {
      start = ws > lowest ? line_start_before(path, ws, ws - lowest) : lowest;
    }
    if (ended) return ResumePoint{*size, false, start};
    break;
  }
  if (!start) return ResumePoint{*size, false, std::nullopt};
  return ResumePoint{*start, true, std::nullopt};
}

Result<std::vector<LogGame>> scan_game_starts(const fs::path& path, uint64_t chunk) {
  using R = Result<std::vector<LogGame>>;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return R::err(ec.message());
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return R::err(ec.message());
  ScanKey key{path.string(), static_cast<uint64_t>(size), static_cast<int64_t>(mtime.time_since_epoch().count()),
              chunk};

  std::lock_guard lock(scan_mutex());
  auto& cache = scan_cache();
  if (const auto it = cache.find(key); it != cache.end()) return it->second;

  const auto starts = find_line_starts(path, kGameStartMarker, 0, chunk);
  if (!starts.ok()) return R::err(starts.error());
  std::vector<LogGame> games;
  games.reserve(starts->size());
  for (size_t i = 0; i < starts->size(); ++i) {
    const uint64_t s = (*starts)[i];
    const auto head = read_file_range(path, s, std::min<uint64_t>(sat_add(s, kGameHeadBytes), size));
    if (!head.ok()) return R::err(head.error());
    const std::string text = sanitize_utf8(*head);
    LogGame g;
    g.index = i;
    g.offset = s;
    g.end = i + 1 < starts->size() ? (*starts)[i + 1] : static_cast<uint64_t>(size);
    g.type = game_type_of(text);
    if (const auto t = parse_log_time(text)) g.time = hh_mm(*t);
    g.size_mb = round_one_decimal(static_cast<double>(g.end - g.offset) / 1048576.0);
    games.push_back(std::move(g));
  }

  if (cache.size() >= kScanCacheMax) cache.clear();
  cache.emplace(std::move(key), games);
  return games;
}

Result<std::vector<LogGame>> log_scan_task(const fs::path& path) { return scan_game_starts(path, kLogChunk); }

size_t scan_cache_size() {
  std::lock_guard lock(scan_mutex());
  return scan_cache().size();
}

void clear_scan_cache() {
  std::lock_guard lock(scan_mutex());
  scan_cache().clear();
}

// --- live follow ------------------------------------------------------------

namespace {
void set_status(LogFollower& f, FollowStatus s, std::vector<FollowEvent>& out) {
  if (f.status == s) return;
  f.status = s;
  out.emplace_back(follow::Status{s});
}

// Looks up the newest file; false when there is nothing to read this call.
bool refresh_file(LogFollower& f, const std::optional<fs::path>& install_dir, int64_t now_ms,
                  std::optional<int64_t> client_started_ms, std::vector<FollowEvent>& out) {
  f.last_check_ms = now_ms;
  if (!install_dir || install_dir->empty()) {
    set_status(f, FollowStatus::NoInstall, out);
    return false;
  }
  const PowerLogLookup look = look_up_power_log(*install_dir);
  if (!f.looked) {
    f.looked = true;
    f.newest_folder_at_start = look.newest_folder;
  }
  if (look.awaited) f.awaited = look.awaited;
  f.watch = look.awaited;
  if (!look.file) {
    // No new log yet: the file in hand, if it is still there, is read on.
    std::error_code ec;
    if (look.awaited && f.path && fs::exists(*f.path, ec)) return true;
    set_status(f, FollowStatus::NoLog, out);
    return false;
  }
  const fs::path& latest = *look.file;
  if (f.path && *f.path == latest) return true;
  if (f.path) {
    // Never back to a file written before the one in hand.
    std::error_code held_ec;
    std::error_code new_ec;
    const auto held = fs::last_write_time(*f.path, held_ec);
    const auto found = fs::last_write_time(latest, new_ec);
    if (!held_ec && !new_ec && found < held) return true;
  }

  f.pending.clear();
  f.dropping_line = false;
  const std::string folder = latest.parent_path().filename().string();
  const bool began_since = latest == f.awaited || (is_log_folder_name(folder) && folder > f.newest_folder_at_start);
  if (began_since) {
    f.offset = 0;
    f.in_progress = false;
  } else {
    // A file that was there before us may hold a game already running
    // (catch up on it) or only games that are over (start at its end).
    const auto resume = find_resume_offset(latest, f.chunk);
    f.offset = resume.ok() ? resume->offset : 0;
    f.in_progress = resume.ok() && resume->running;
    if (resume.ok() && resume->ended_start) {
      const auto written = file_mtime_ms(latest);
      const bool just_now = written && *written <= now_ms + 1'000 && now_ms - *written <= kJustEndedGameMs;
      if (just_now && !(client_started_ms && *written < *client_started_ms)) {
        f.offset = *resume->ended_start;
        f.in_progress = true;
      }
    }
    if (f.in_progress) {
      // Not written to since the running client started: its game was
      // left by a client that quit, and is over. So is one silent for hours.
      const auto written = file_mtime_ms(latest);
      if (written && ((client_started_ms && *written < *client_started_ms) || now_ms - *written > kSilentGameMs)) {
        std::error_code ec;
        const auto size = fs::file_size(latest, ec);
        f.offset = ec ? resume->offset : static_cast<uint64_t>(size);
        f.in_progress = false;
      }
    }
  }
  f.path = latest;
  f.file_id.reset();
  out.emplace_back(follow::Opened{latest});
  return true;
}

constexpr std::pair<uint64_t, uint64_t> kVanishedFile{~uint64_t{0}, ~uint64_t{0}};

struct FileMeta {
  uint64_t size = 0;
  std::pair<uint64_t, uint64_t> id;
};

Result<FileMeta> file_meta_of(const fs::path& path, int& error) {
  struct stat st {};
  error = 0;
  if (::stat(path.c_str(), &st) != 0) {
    error = errno;
    return Result<FileMeta>::err(errno_text(error));
  }
  // Worded as every other reader words it: a FIFO or a device is no log.
  if (!S_ISREG(st.st_mode)) return Result<FileMeta>::err(make_error_code(FileError::NotRegular).message());
  return FileMeta{static_cast<uint64_t>(st.st_size),
                  {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}};
}
}  // namespace

std::optional<int64_t> file_mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::vector<FollowEvent> follow_log(LogFollower& f, const std::optional<fs::path>& install_dir, int64_t now_ms,
                                    std::optional<int64_t> client_started_ms) {
  std::vector<FollowEvent> out;
  bool look = !f.path || !f.last_check_ms || now_ms - *f.last_check_ms > kFollowRecheckMs;
  // A game's first lines (the hero offers) must not wait seconds for the
  // next lookup: the awaited log costs one look per call, and so does the
  // lookup itself while the running client has not written the file in hand.
  if (!look && f.watch) {
    struct stat st {};
    look = ::stat(f.watch->c_str(), &st) == 0;
  }
  if (!look && client_started_ms) {
    const auto written = file_mtime_ms(*f.path);
    look = written && *written < *client_started_ms;
  }
  if (look && !refresh_file(f, install_dir, now_ms, client_started_ms, out)) return out;

  int error = 0;
  const auto meta = file_meta_of(*f.path, error);
  if (!meta.ok()) {
    // Gone: whatever appears under the path next is another file, even
    // should it get the old inode number.
    if (f.file_id && (error == ENOENT || error == ENOTDIR)) f.file_id = kVanishedFile;
    out.emplace_back(follow::Error{meta.error()});
    return out;
  }
  const uint64_t size = meta->size;
  const bool other_file = f.file_id && *f.file_id != meta->id;
  if (size < f.offset || other_file) {
    // The file was cut or replaced: start again, the partial line is stale.
    f.offset = 0;
    f.pending.clear();
    f.dropping_line = false;
  }
  if (other_file) out.emplace_back(follow::Opened{*f.path});
  f.file_id = meta->id;
  set_status(f, FollowStatus::Reading, out);

  // At most one turn's bytes now; the rest in the calls that follow.
  f.size_seen = size;
  const uint64_t chunk = std::max<uint64_t>(f.chunk, 1);
  const uint64_t turn_end = std::min(sat_add(f.offset, std::max<uint64_t>(f.turn_bytes, 1)), size);
  while (f.offset < turn_end) {
    const auto bytes = read_file_range(*f.path, f.offset, std::min(sat_add(f.offset, chunk), turn_end));
    if (!bytes.ok()) {
      f.size_seen = f.offset;  // not behind: the next try waits its turn
      out.emplace_back(follow::Error{bytes.error()});
      return out;
    }
    if (bytes->empty()) {
      f.size_seen = f.offset;  // cut while read: the next call sees its size
      break;
    }
    f.offset += bytes->size();
    auto lines = take_log_lines(f.pending, f.dropping_line, *bytes);
    if (lines.empty()) continue;
    out.emplace_back(follow::Lines{std::move(lines), f.in_progress});
  }
  if (f.in_progress && !f.behind()) {
    f.in_progress = false;
    out.emplace_back(follow::CaughtUp{});
  }
  return out;
}

// --- replay -----------------------------------------------------------------

int64_t ReplayState::clock(int64_t now_ms) const {
  int64_t wall = 0;
  const double since = __builtin_sub_overflow(now_ms, start_ms, &wall)
                           ? static_cast<double>(now_ms) - static_cast<double>(start_ms)
                           : static_cast<double>(wall);
  const double scaled = since * speed;
  int64_t elapsed = 0;
  if (std::isnan(scaled)) {
    elapsed = 0;
  } else if (scaled >= 9223372036854775807.0) {
    elapsed = std::numeric_limits<int64_t>::max();
  } else if (scaled <= -9223372036854775808.0) {
    elapsed = std::numeric_limits<int64_t>::min();
  } else {
    elapsed = static_cast<int64_t>(scaled);
  }
  int64_t out = 0;
  if (__builtin_add_overflow(elapsed, base_log_ms, &out)) {
    return elapsed > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

void ReplayState::set_speed(double new_speed, int64_t now_ms) {
  base_log_ms = clock(now_ms);
  start_ms = now_ms;
  speed = new_speed;
}

namespace {
constexpr size_t kHugePage = 2 * 1024 * 1024;
}  // namespace

LogText::LogText(std::string text) : owned_(std::move(text)) {
  data_ = owned_.data();
  size_ = owned_.size();
}

LogText::~LogText() {
  if (mapped_) ::munmap(map_base_, mapped_);
}

Result<std::shared_ptr<const LogText>> LogText::read(const fs::path& path, uint64_t start, uint64_t end) {
  using R = Result<std::shared_ptr<const LogText>>;
  if (start >= end) return std::shared_ptr<const LogText>(new LogText(std::string()));
  std::error_code ec;
  const int fd = open_regular_file(path, ec);
  if (fd < 0) return R::err(ec.message());
  struct stat st {};
  uint64_t have = 0;
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > start) have = static_cast<uint64_t>(st.st_size) - start;
  const uint64_t want = std::min(end - start, have);
  if (want < kHugePage || want > std::numeric_limits<size_t>::max() - kHugePage) {
    // Small: the ordinary range read.
    ::close(fd);
    auto bytes = read_file_range(path, start, end);
    if (!bytes.ok()) return R::err(bytes.error());
    sanitize_utf8_in_place(*bytes);
    return std::shared_ptr<const LogText>(new LogText(std::move(bytes).value()));
  }
  // Whole huge pages, aligned to one, so the system can back them with huge
  // pages; bytes the writer adds meanwhile are left for later reads.
  const size_t pages = static_cast<size_t>((want + kHugePage - 1) / kHugePage * kHugePage);
  const size_t len = pages + kHugePage;
  void* mem = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    ::close(fd);
    return R::err(errno_text(errno));
  }
  std::shared_ptr<LogText> text(new LogText());
  text->map_base_ = mem;
  text->mapped_ = len;
  const auto base = reinterpret_cast<uintptr_t>(mem);
  text->data_ = reinterpret_cast<char*>((base + kHugePage - 1) & ~uintptr_t{kHugePage - 1});
#ifdef MADV_HUGEPAGE
  (void)::madvise(text->data_, pages, MADV_HUGEPAGE);  // a hint: refused, it is ordinary pages
#endif
  uint64_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(fd, text->data_ + done, static_cast<size_t>(want - done), static_cast<off_t>(start + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return R::err(errno_text(e));
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  text->size_ = static_cast<size_t>(done);
  // Lossy decode; a copy only when some byte must change.
  if (!is_valid_utf8(text->view())) return std::shared_ptr<const LogText>(new LogText(sanitize_utf8(text->view())));
  return std::shared_ptr<const LogText>(std::move(text));
}

namespace {

// The piece of text from pos to the next line feed, one trailing CR
// dropped; pos moves past the line feed (past the end after the last piece).
std::string_view take_line(std::string_view text, size_t& pos) {
  const size_t nl = text.find('\n', pos);
  std::string_view piece = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
  if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
  pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
  return piece;
}

}  // namespace

Result<ReplayState> load_replay(const fs::path& path, const LogGame& game, double speed, int64_t now_ms) {
  auto text = LogText::read(path, game.offset, game.end);
  if (!text.ok()) return Result<ReplayState>::err(text.error());
  ReplayState st;
  st.path = path;
  st.game = game;
  st.text = std::move(text).value();
  const std::string_view all = st.text->view();
  st.line_count = static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) + 1;
  // The clock starts at the first line with a time.
  LogClock probe;
  for (size_t pos = 0; pos <= all.size() && probe.log_ms <= 0;) {
    if (const auto t = parse_log_time(take_line(all, pos))) probe.advance(*t);
  }
  st.base_log_ms = std::max<int64_t>(probe.log_ms, 0);
  st.next = 0;
  st.start_ms = now_ms;
  st.speed = speed;
  return st;
}

ReplayStep replay_step(ReplayState& state, int64_t now_ms, size_t max_lines) {
  ReplayStep step;
  step.log_now = state.clock(now_ms);
  state.step_lines.clear();
  const std::string_view all = state.text ? state.text->view() : std::string_view();
  while (state.next < state.line_count && state.step_lines.size() < max_lines) {
    if (!state.ahead) {
      const std::string_view line = take_line(all, state.read_pos);
      if (const auto t = parse_log_time(line)) state.read_clock.advance(*t);
      state.ahead.emplace(line, state.read_clock.log_ms);
    }
    if (state.ahead->second > step.log_now) break;
    state.step_lines.push_back(state.ahead->first);
    state.ahead.reset();
    ++state.next;
  }
  step.lines = state.step_lines;
  return step;
}

}  // namespace cv
