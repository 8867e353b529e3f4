#include "hearthstone/log_scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "test_util.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

const std::string kStart(kGameStartMarker);
const std::string kEnd(kGameEndMarker);

// One Power.log line with its time of day, in the game's own form.
std::string log_line(int64_t ms, const std::string& text, const char* eol = "\n") {
  char buf[64];
  std::snprintf(buf, sizeof buf, "D %02lld:%02lld:%02lld.%03lld0000 ", static_cast<long long>(ms / 3600000 % 24),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return buf + text + eol;
}

void append(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::app) << bytes; }

std::string to_crlf(const std::string& lf) {
  std::string out;
  out.reserve(lf.size() + lf.size() / 50);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

template <class T>
std::vector<T> events_of(const std::vector<FollowEvent>& evs) {
  std::vector<T> out;
  for (const auto& e : evs) {
    if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
  }
  return out;
}

// What a call read, beyond a little for the counter's own file.
template <class F>
uint64_t bytes_read_by(F&& f) {
  const uint64_t before = bytes_read_so_far();
  f();
  return bytes_read_so_far() - before;
}
constexpr uint64_t kReadSlack = 64 * 1024;

// A file of `size` bytes that are mostly a hole (no disk used), `tail` at its end.
void sparse_with_tail(const fs::path& p, uint64_t size, const std::string& tail) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).close();
  fs::resize_file(p, size - tail.size());
  append(p, tail);
}

// --- ranges, times, line starts ---

TEST(LogScan, ReadFileRange) {
  TempDir tmp;
  const auto p = tmp.write("a.log", "0123456789");
  EXPECT_EQ(*read_file_range(p, 2, 5), "234");
  EXPECT_EQ(*read_file_range(p, 8, 100), "89");
  EXPECT_EQ(*read_file_range(p, 20, 30), "");
  // An empty range never touches the file, so even a missing one gives nothing.
  EXPECT_EQ(*read_file_range(tmp.path() / "missing", 5, 5), "");
  EXPECT_EQ(*read_file_range(tmp.path() / "missing", 6, 5), "");
  const auto err = read_file_range(tmp.path() / "missing", 0, 5);
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(err.error().empty());
}

TEST(LogScan, ParseLogTime) {
  struct Case {
    std::string_view line;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"D 09:05:03.1234567 GameState", 32'703'123},
      {"D 09:05:03.123", 32'703'123},  // 14 bytes: just long enough
      {"D 09:05:03.12", std::nullopt},
      {"D 99:99:99.999x", ((99 * 60 + 99) * 60 + 99) * 1000 + 999},  // ranges are not checked
      {"W 09:05:03.123 x", std::nullopt},
      {"D 9:05:03.1234 x", std::nullopt},
      {"D 09-05:03.123 x", std::nullopt},
      {"D 09:05:03,123 x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_time(c.line), c.want) << c.line;
}

TEST(LogScan, FindLineStarts) {
  TempDir tmp;
  // Marker on the first line, two on one line, and one that starts 3 bytes
  // before the 64-byte chunk border at 192.
  std::string text = "X" + kStart + "\n";                 // line at 0
  const uint64_t two = text.size();
  text += "a " + kStart + " b " + kStart + "\n";          // line with two markers
  const uint64_t cross_line = text.size();
  text += std::string(189 - text.size(), 'y') + kStart + "\n";
  ASSERT_EQ(text.find(kStart, cross_line), 189u);
  const auto p = tmp.write("a.log", text);

  EXPECT_EQ(*find_line_starts(p, kStart, 0, 64), (std::vector<uint64_t>{0, two, two, cross_line}));
  EXPECT_EQ(*find_line_starts(p, kStart, 0, 1 << 20), (std::vector<uint64_t>{0, two, two, cross_line}));
  EXPECT_EQ(*find_line_starts(p, kStart, two + 1, 64), (std::vector<uint64_t>{two, two, cross_line}));
  EXPECT_EQ(*find_line_starts(p, kStart, 90, 64), (std::vector<uint64_t>{cross_line}));
  EXPECT_TRUE(find_line_starts(p, kEnd, 0, 64)->empty());
  EXPECT_FALSE(find_line_starts(tmp.path() / "missing", kStart, 0, 64).ok());
}

TEST(LogScan, LineStartIsFoundFarBehindTheWindow) {
  TempDir tmp;
  // A line longer than several back-reading windows.
  const auto p = tmp.write("a.log", "x\n" + std::string(200 * 1024, 'a') + kStart + "\n");
  EXPECT_EQ(*find_line_starts(p, kStart, 0, 4096), (std::vector<uint64_t>{2}));
  const auto resume = find_resume_offset(p, 4096);
  EXPECT_EQ(resume->offset, 2u);
  EXPECT_TRUE(resume->running);
}

TEST(LogScan, ResumeOffset) {
  TempDir tmp;
  const auto p = tmp.write("a.log", "");
  EXPECT_EQ(find_resume_offset(p, 64)->offset, 0u);

  append(p, log_line(1000, "no games here") + log_line(2000, "still none"));
  auto r = find_resume_offset(p, 64);
  EXPECT_EQ(r->offset, fs::file_size(p));
  EXPECT_FALSE(r->running);

  // A finished game, then one still running: resume at the running one, even
  // with windows far smaller than the file.
  append(p, log_line(3000, kStart) + log_line(3100, "a") + log_line(4000, kEnd));
  const uint64_t second = fs::file_size(p);
  append(p, log_line(5000, kStart) + log_line(5100, "b") + log_line(5200, "c"));
  for (uint64_t chunk : {16u, 64u, 1u << 20}) {
    r = find_resume_offset(p, chunk);
    EXPECT_EQ(r->offset, second) << chunk;
    EXPECT_TRUE(r->running) << chunk;
  }

  append(p, log_line(6000, kEnd));
  r = find_resume_offset(p, 64);
  EXPECT_EQ(r->offset, fs::file_size(p));
  EXPECT_FALSE(r->running);

  EXPECT_FALSE(find_resume_offset(tmp.path() / "missing", 64).ok());
}

// A huge file (4 GiB, a hole but for its end) is searched only near its
// end: a game that started further back than the bound counts as none.
TEST(LogScan, ResumeSearchReadsOnlyItsBoundBackFromTheEnd) {
  const uint64_t huge = uint64_t{4} << 30;
  const std::string running = "\n" + log_line(5000, kStart) + log_line(5100, "b");
  struct Case {
    const char* what;
    uint64_t size;
    std::string tail;
    bool running;
    uint64_t from_end;  // where it resumes, counted back from the end
  } cases[] = {
      {"no game at all", huge, "", false, 0},
      {"a game running at the end", huge, running, true, running.size() - 1},
      {"a start line with no line feed before it", huge, log_line(5000, kStart), true,
       log_line(5000, kStart).size() - log_line(5000, kStart).find(kStart) + kMaxLogLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const auto p = tmp.path() / "Power.log";
    sparse_with_tail(p, c.size, c.tail);
    Result<ResumePoint> r = ResumePoint{};
    const uint64_t read = bytes_read_by([&] { r = find_resume_offset(p, kLogChunk); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_LE(read, kResumeSearchBytes + kMaxLogLine + kReadSlack);
    EXPECT_EQ(r->running, c.running);
    EXPECT_EQ(r->offset, c.size - c.from_end);
  }

  // A start further back than the bound, its game never ended: not resumed.
  TempDir tmp;
  const auto p = tmp.write("Power.log", log_line(5000, kStart) + log_line(5100, "b"));
  fs::resize_file(p, fs::file_size(p) + kResumeSearchBytes + 4096);
  append(p, "\n" + log_line(6000, "c"));
  Result<ResumePoint> r = ResumePoint{};
  const uint64_t read = bytes_read_by([&] { r = find_resume_offset(p, kLogChunk); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LE(read, kResumeSearchBytes + kReadSlack);
  EXPECT_FALSE(r->running);
  EXPECT_EQ(r->offset, fs::file_size(p));
}

// --- game scan ---

class GameScan : public ::testing::Test {
 protected:
  void SetUp() override { clear_scan_cache(); }
  TempDir tmp;
};

TEST_F(GameScan, TypesTimesAndSizes) {
  // Two games of exactly 52,429 and 1,572,864 bytes.
  std::string g1 = log_line(32'703'123, kStart) + log_line(32'703'200, "GameType=GT_BATTLEGROUNDS,x");
  g1 += std::string(52'429 - g1.size() - 1, 'p') + "\n";
  std::string g2 = "no time " + kStart + "\nGameType=\n";
  g2 += std::string(1'572'864 - g2.size() - 1, 'q') + "\n";
  const auto p = tmp.write("Power.log", "header\n" + g1 + g2);

  const auto games = scan_game_starts(p, kLogChunk);
  ASSERT_TRUE(games.ok()) << games.error();
  ASSERT_EQ(games->size(), 2u);
  const auto& a = (*games)[0];
  EXPECT_EQ(a.index, 0u);
  EXPECT_EQ(a.offset, 7u);
  EXPECT_EQ(a.end, 7u + 52'429);
  EXPECT_EQ(a.type, "GT_BATTLEGROUNDS");
  EXPECT_EQ(a.time, "09:05");
  EXPECT_EQ(a.size_mb, 0.1);
  const auto& b = (*games)[1];
  EXPECT_EQ(b.index, 1u);
  EXPECT_EQ(b.end, fs::file_size(p));
  EXPECT_EQ(b.type, "UNKNOWN");
  EXPECT_EQ(b.time, "");
  EXPECT_EQ(b.size_mb, 1.5);

  EXPECT_EQ(log_games_json({a}),
            R"([{"index":0,"offset":7,"end":52436,"type":"GT_BATTLEGROUNDS","time":"09:05","sizeMB":0.1}])");
}

TEST_F(GameScan, NoGamesAndErrors) {
  const auto p = tmp.write("Power.log", log_line(1000, "nothing"));
  EXPECT_TRUE(scan_game_starts(p, kLogChunk)->empty());
  EXPECT_FALSE(scan_game_starts(tmp.path() / "missing", kLogChunk).ok());
  EXPECT_EQ(scan_cache_size(), 1u);  // only the readable file was cached
}

TEST_F(GameScan, CacheServesAnUnchangedFileAndRescansAChangedOne) {
  const auto p = tmp.write("Power.log", log_line(1000, kStart) + "GameType=GT_RANKED\n");
  ASSERT_EQ((*scan_game_starts(p, kLogChunk))[0].type, "GT_RANKED");

  // Same size and modification time: the cached answer comes back.
  const auto mtime = fs::last_write_time(p);
  tmp.write("Power.log", log_line(1000, kStart) + "GameType=GT_CASUAL\n");
  fs::last_write_time(p, mtime);
  EXPECT_EQ((*scan_game_starts(p, kLogChunk))[0].type, "GT_RANKED");
  // A different chunk is a different key.
  EXPECT_EQ((*scan_game_starts(p, 4096))[0].type, "GT_CASUAL");

  append(p, log_line(2000, kStart));
  const auto grown = scan_game_starts(p, kLogChunk);
  ASSERT_EQ(grown->size(), 2u);
  EXPECT_EQ((*grown)[0].type, "GT_CASUAL");
}

TEST_F(GameScan, CacheIsEmptiedWhenFull) {
  const auto p = tmp.write("Power.log", log_line(1000, kStart));
  for (uint64_t chunk = 1; chunk <= 8; ++chunk) ASSERT_TRUE(scan_game_starts(p, chunk * 1024).ok());
  EXPECT_EQ(scan_cache_size(), 8u);
  ASSERT_TRUE(scan_game_starts(p, 9 * 1024).ok());
  EXPECT_EQ(scan_cache_size(), 1u);
}

TEST_F(GameScan, RealPartialGame) {
  CV_REQUIRE_SHARED_DATA(src, "bg-partial-enus.Power.log");
  const auto games = log_scan_task(src);
  ASSERT_TRUE(games.ok()) << games.error();
  EXPECT_EQ(log_games_json(*games),
            R"([{"index":0,"offset":62,"end":1320413,"type":"GT_BATTLEGROUNDS","time":"15:43","sizeMB":1.3}])");
  const auto resume = find_resume_offset(src, kLogChunk);
  EXPECT_EQ(resume->offset, 62u);
  EXPECT_TRUE(resume->running);

  // The game writes CRLF: the same game, the offsets moved by one byte per line.
  const auto crlf = tmp.write("crlf.Power.log", to_crlf(slurp(src)));
  const auto games2 = log_scan_task(crlf);
  ASSERT_EQ(games2->size(), 1u);
  EXPECT_EQ((*games2)[0].offset, 63u);
  EXPECT_EQ((*games2)[0].end, fs::file_size(crlf));
  EXPECT_EQ((*games2)[0].type, "GT_BATTLEGROUNDS");
}

TEST_F(GameScan, RealWholeGameIsOver) {
  CV_REQUIRE_SHARED_DATA(src, "bg-whole-game-converted.Power.log");
  const auto games = log_scan_task(src);
  ASSERT_EQ(games->size(), 1u);
  EXPECT_EQ((*games)[0].time, "15:54");
  const auto resume = find_resume_offset(src, kLogChunk);
  EXPECT_EQ(resume->offset, fs::file_size(src));
  EXPECT_FALSE(resume->running);
}

// --- live follow ---

class Follow : public ::testing::Test {
 protected:
  fs::path install() const { return tmp.path() / "HS"; }
  fs::path log_in(const std::string& folder) const { return install() / "Logs" / folder / "Power.log"; }
  fs::path write_log(const std::string& folder, const std::string& bytes) const {
    return tmp.write(log_in(folder).lexically_relative(tmp.path()), bytes);
  }
  std::vector<FollowEvent> poll(int64_t now) { return follow_log(f, install(), now); }
  std::vector<std::string> lines_of(const std::vector<FollowEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& l : events_of<follow::Lines>(evs)) out.insert(out.end(), l.lines.begin(), l.lines.end());
    return out;
  }

  // Seconds from now, so that a file's time is never in the future.
  static void set_mtime(const fs::path& p, int64_t s) {
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(s));
  }

  TempDir tmp;
  LogFollower f;
  const std::string folder1 = "Hearthstone_2024_05_01_10_00_00";
  const std::string folder2 = "Hearthstone_2024_05_02_09_00_00";
};

TEST_F(Follow, NewFollowerDefaults) {
  EXPECT_EQ(f.chunk, 8u * 1024 * 1024);
  EXPECT_EQ(f.status, FollowStatus::None);
  EXPECT_EQ(static_cast<int>(FollowStatus::None), 255);
}

TEST_F(Follow, StatusIsReportedOncePerChange) {
  auto evs = follow_log(f, std::nullopt, 0);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<follow::Status>(evs[0]).status, FollowStatus::NoInstall);
  EXPECT_TRUE(follow_log(f, std::nullopt, 10).empty());

  fs::create_directories(install() / "Logs");
  evs = poll(20);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<follow::Status>(evs[0]).status, FollowStatus::NoLog);
  EXPECT_TRUE(poll(30).empty());

  const auto p = write_log(folder1, log_line(1000, "hello"));
  evs = poll(40);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(std::get<follow::Opened>(evs[0]).path, p);
  EXPECT_EQ(std::get<follow::Status>(evs[1]).status, FollowStatus::Reading);
  // Begun after the follower started: read from its start.
  EXPECT_EQ(lines_of(evs), (std::vector<std::string>{log_line(1000, "hello", "")}));
}

TEST_F(Follow, GrowingFileWithCutLines) {
  for (const char* eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol[0] == '\r' ? "CRLF" : "LF");
    TempDir dir;
    LogFollower fl;
    const fs::path inst = dir.path() / "HS";
    const auto p = dir.write("HS/Logs/Power.log", log_line(1000, "before", eol));
    EXPECT_TRUE(lines_of(follow_log(fl, inst, 0)).empty());

    const std::string a = log_line(2000, "first", eol);
    const std::string b = log_line(3000, "second line", eol);
    const size_t cut = b.size() / 2;
    append(p, a + b.substr(0, cut));
    EXPECT_EQ(lines_of(follow_log(fl, inst, 100)), (std::vector<std::string>{log_line(2000, "first", "")}));
    EXPECT_TRUE(lines_of(follow_log(fl, inst, 200)).empty());

    append(p, b.substr(cut) + "D 00:00:04.000 x");
    EXPECT_EQ(lines_of(follow_log(fl, inst, 300)), (std::vector<std::string>{log_line(3000, "second line", "")}));
    append(p, eol);
    EXPECT_EQ(lines_of(follow_log(fl, inst, 400)), (std::vector<std::string>{"D 00:00:04.000 x"}));

    // Cut just before the last byte: for CRLF between the CR and the LF.
    const std::string c = log_line(5000, "third", eol);
    append(p, c.substr(0, c.size() - 1));
    EXPECT_TRUE(lines_of(follow_log(fl, inst, 500)).empty());
    append(p, c.substr(c.size() - 1));
    EXPECT_EQ(lines_of(follow_log(fl, inst, 600)), (std::vector<std::string>{log_line(5000, "third", "")}));
  }
}

TEST_F(Follow, EmptyLinesAndInvalidUtf8AreKept) {
  const auto p = write_log(folder1, "");
  poll(0);
  append(p, "\r\n\na\xff\n");
  EXPECT_EQ(lines_of(poll(1)), (std::vector<std::string>{"", "", "a\xEF\xBF\xBD"}));
}

TEST_F(Follow, RunningGameIsCaughtUpInOneCall) {
  // 20 KiB from the game's start with 8 KiB chunks: three reads of 8, 8 and 4 KiB.
  f.chunk = 8 * 1024;
  std::string game;
  game += std::string(63, '-') + "\n";  // a line before the game
  const uint64_t start = game.size();
  game += kStart + std::string(63 - kStart.size(), ' ') + "\n";
  while (game.size() < start + 20 * 1024) game += std::string(63, 'x') + "\n";
  write_log(folder1, game);

  const auto evs = poll(0);
  const auto lines = events_of<follow::Lines>(evs);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].lines.size(), 128u);
  EXPECT_EQ(lines[1].lines.size(), 128u);
  EXPECT_EQ(lines[2].lines.size(), 64u);
  EXPECT_EQ(lines[0].lines[0].substr(0, kStart.size()), kStart);
  for (const auto& l : lines) EXPECT_TRUE(l.catching_up);
  ASSERT_TRUE(std::holds_alternative<follow::CaughtUp>(evs.back()));
  EXPECT_FALSE(f.in_progress);

  append(log_in(folder1), "new\n");
  const auto next = poll(100);
  ASSERT_EQ(events_of<follow::Lines>(next).size(), 1u);
  EXPECT_FALSE(events_of<follow::Lines>(next)[0].catching_up);
  EXPECT_TRUE(events_of<follow::CaughtUp>(next).empty());
}

TEST_F(Follow, FinishedGameStartsAtTheEnd) {
  write_log(folder1, log_line(1000, kStart) + log_line(2000, "play") + log_line(3000, kEnd));
  EXPECT_TRUE(lines_of(poll(0)).empty());
  EXPECT_EQ(f.offset, fs::file_size(log_in(folder1)));
  EXPECT_TRUE(lines_of(poll(100)).empty());
  append(log_in(folder1), log_line(4000, kStart));
  EXPECT_EQ(lines_of(poll(200)).size(), 1u);
}

TEST_F(Follow, NewerFolderIsReadFromItsStartWithoutCatchingUp) {
  write_log(folder1, log_line(1000, "old"));
  poll(0);
  const auto p2 = write_log(folder2, log_line(5000, kStart) + log_line(5100, "running"));

  // The newest file is looked up again only after more than 3,000 ms.
  EXPECT_TRUE(events_of<follow::Opened>(poll(2999)).empty());
  const auto evs = poll(3001);
  ASSERT_EQ(events_of<follow::Opened>(evs).size(), 1u);
  EXPECT_EQ(events_of<follow::Opened>(evs)[0].path, p2);
  const auto lines = events_of<follow::Lines>(evs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].catching_up);
  EXPECT_EQ(lines[0].lines, (std::vector<std::string>{log_line(5000, kStart, ""), log_line(5100, "running", "")}));
  EXPECT_TRUE(events_of<follow::CaughtUp>(evs).empty());
}

// A newer client makes its dated folder at start and its Power.log only when
// a game begins; the root Power.log an older client left is no live game.
TEST_F(Follow, NewestFolderWithoutItsLogIsNoNewLogYet) {
  const auto root = tmp.write("HS/Logs/Power.log", log_line(1000, kStart) + log_line(2000, "old play") +
                                                       log_line(3000, kEnd));
  set_mtime(root, -3600);
  struct Case {
    const char* name;
    bool following;  // a file was in hand when the new folder appeared
  } cases[] = {{"new folder while following the last session's file", true},
               {"new folder already there when the follower starts", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f = LogFollower{};
    fs::remove_all(install() / "Logs" / folder1);
    fs::remove_all(install() / "Logs" / folder2);
    std::optional<fs::path> held;
    if (c.following) {
      held = write_log(folder1, log_line(4000, "last session"));
      poll(0);
      ASSERT_EQ(f.path, held);
    }
    fs::create_directories(install() / "Logs" / folder2);
    auto evs = poll(3001);
    EXPECT_TRUE(events_of<follow::Opened>(evs).empty());
    EXPECT_TRUE(lines_of(evs).empty());
    EXPECT_EQ(f.path, held);
    if (held) {
      // The file in hand is read on, in the very call that finds the empty
      // folder too: no "no log" mid-game.
      EXPECT_TRUE(events_of<follow::Status>(evs).empty());
      append(*held, log_line(4100, "more"));
      EXPECT_EQ(lines_of(poll(3002)), (std::vector<std::string>{log_line(4100, "more", "")}));
      append(*held, log_line(4200, "and more"));
      const auto again = poll(6003);
      EXPECT_TRUE(events_of<follow::Status>(again).empty());
      EXPECT_EQ(lines_of(again), (std::vector<std::string>{log_line(4200, "and more", "")}));
      EXPECT_EQ(f.status, FollowStatus::Reading);
    } else {
      ASSERT_EQ(events_of<follow::Status>(evs).size(), 1u);
      EXPECT_EQ(events_of<follow::Status>(evs)[0].status, FollowStatus::NoLog);
    }

    // The game begins: its file is read from its start, live.
    const auto p2 = write_log(folder2, log_line(5000, kStart) + log_line(5100, "running"));
    evs = poll(9004);
    ASSERT_EQ(events_of<follow::Opened>(evs).size(), 1u);
    EXPECT_EQ(events_of<follow::Opened>(evs)[0].path, p2);
    const auto lines = events_of<follow::Lines>(evs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].catching_up);
    EXPECT_EQ(lines[0].lines, (std::vector<std::string>{log_line(5000, kStart, ""), log_line(5100, "running", "")}));
  }
}

// A client that has made its folder writes its Power.log when a game
// begins; with the last session's file in hand, the new one is taken up at
// the next call (300 ms on), not at the next full lookup seconds later: the
// hero offers are its first lines.
TEST_F(Follow, TheAwaitedLogIsTakenUpAtTheNextCall) {
  const auto held = write_log(folder1, log_line(1000, "last session"));
  poll(0);
  fs::create_directories(install() / "Logs" / folder2);
  EXPECT_TRUE(lines_of(poll(3001)).empty());
  EXPECT_EQ(f.path, held);

  // The client writes its first lines, the second still unfinished.
  const auto p2 = write_log(folder2, log_line(5000, kStart) + "D 10:00:05.1000000 Game");
  auto evs = poll(3301);
  ASSERT_EQ(events_of<follow::Opened>(evs).size(), 1u);
  EXPECT_EQ(f.path, p2);
  EXPECT_EQ(lines_of(evs), (std::vector<std::string>{log_line(5000, kStart, "")}));
  for (const auto& l : events_of<follow::Lines>(evs)) EXPECT_FALSE(l.catching_up);
  append(p2, "State.DebugPrintPower() - offers\n");
  evs = poll(3601);
  EXPECT_TRUE(events_of<follow::Opened>(evs).empty());
  EXPECT_EQ(lines_of(evs), (std::vector<std::string>{"D 10:00:05.1000000 GameState.DebugPrintPower() - offers"}));
  // Taken up, the file costs no more lookups than any other.
  EXPECT_FALSE(f.watch);

  // A client started again makes its folder and log in one go, between two
  // lookups: the file in hand is older than the client, so it is looked up
  // at every call until the client's own file is found.
  const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  set_mtime(p2, -60);
  EXPECT_TRUE(follow_log(f, install(), 3901, wall - 1'000).empty());
  const std::string folder3 = "Hearthstone_2024_05_03_09_00_00";
  const auto p3 = write_log(folder3, log_line(7000, kStart));
  evs = follow_log(f, install(), 4201, wall - 1'000);
  ASSERT_EQ(events_of<follow::Opened>(evs).size(), 1u);
  EXPECT_EQ(f.path, p3);
  EXPECT_EQ(lines_of(evs), (std::vector<std::string>{log_line(7000, kStart, "")}));
}

// A client that quits mid-game leaves its game without an end. Started
// again, it writes to a new folder, but before that folder is made the old
// file is still the newest: its game is over, not one to catch up on.
TEST_F(Follow, AGameLeftByAClientThatQuitIsOver) {
  const std::string game = log_line(1000, kStart) + log_line(2000, "round 2");
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  struct Case {
    const char* name;
    std::optional<int64_t> client_started_ms;
    int64_t written_s;  // the file's last write, from now
    bool caught_up;
  } cases[] = {
      {"client started after the file's last write", (now_s - 10) * 1000, -60, false},
      {"client running since before it", (now_s - 600) * 1000, -60, true},
      {"no client start known", std::nullopt, -60, true},
      // A client left on overnight: its game of last night is over.
      {"silent for hours, the client on since before", (now_s - 20 * 3600) * 1000, -3 * 3600, false},
      {"silent for hours, no client start known", std::nullopt, -3 * 3600, false},
      {"silent for just under two hours", (now_s - 20 * 3600) * 1000, -(2 * 3600 - 60), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f = LogFollower{};
    fs::remove_all(install());
    const auto p = write_log(folder1, game);
    set_mtime(p, c.written_s);
    const auto evs = follow_log(f, install(), now_s * 1000, c.client_started_ms);
    ASSERT_EQ(events_of<follow::Opened>(evs).size(), 1u);
    if (c.caught_up) {
      EXPECT_EQ(lines_of(evs), (std::vector<std::string>{log_line(1000, kStart, ""), log_line(2000, "round 2", "")}));
      EXPECT_EQ(events_of<follow::CaughtUp>(evs).size(), 1u);
      continue;
    }
    EXPECT_TRUE(lines_of(evs).empty());
    EXPECT_TRUE(events_of<follow::CaughtUp>(evs).empty());
    EXPECT_EQ(f.offset, game.size());
    EXPECT_EQ(f.status, FollowStatus::Reading);
    // What the file gets from now on is read live.
    append(p, log_line(9000, kStart));
    const auto next = follow_log(f, install(), now_s * 1000 + 300, c.client_started_ms);
    ASSERT_EQ(events_of<follow::Lines>(next).size(), 1u);
    EXPECT_FALSE(events_of<follow::Lines>(next)[0].catching_up);
    EXPECT_EQ(lines_of(next), (std::vector<std::string>{log_line(9000, kStart, "")}));
  }
}

TEST_F(Follow, NeverMovesToAFileWrittenBeforeTheOneInHand) {
  const auto p1 = write_log(folder1, log_line(1000, "in hand"));
  set_mtime(p1, -60);
  poll(0);
  const auto p2 = write_log(folder2, log_line(900, "written earlier"));
  set_mtime(p2, -120);
  EXPECT_TRUE(events_of<follow::Opened>(poll(3001)).empty());
  EXPECT_EQ(f.path, p1);
  set_mtime(p2, -30);
  const auto evs = poll(6002);
  ASSERT_EQ(events_of<follow::Opened>(evs).size(), 1u);
  EXPECT_EQ(f.path, p2);
}

// A file that was there before the follower started is no live game from
// its start: it is resumed at its running game, or at its end.
TEST_F(Follow, FileFromBeforeTheStartIsResumedWhenMovedTo) {
  struct Case {
    const char* name;
    std::string root;
    std::vector<std::string> lines;  // read on moving to it, all catching up
  };
  const Case cases[] = {
      {"only games that are over", log_line(1000, kStart) + log_line(2000, kEnd), {}},
      {"a game running", log_line(1000, kStart) + log_line(2000, kEnd) + log_line(3000, kStart) + log_line(3100, "on"),
       {log_line(3000, kStart, ""), log_line(3100, "on", "")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f = LogFollower{};
    fs::remove_all(install());
    const auto root = tmp.write("HS/Logs/Power.log", c.root);
    set_mtime(root, -3600);
    write_log(folder1, log_line(500, "x"));
    poll(0);
    ASSERT_NE(f.path, root);
    // The dated folders are cleared away: the root file is all there is.
    fs::remove_all(install() / "Logs" / folder1);
    const auto evs = poll(3001);
    ASSERT_EQ(events_of<follow::Opened>(evs).size(), 1u);
    EXPECT_EQ(f.path, root);
    EXPECT_EQ(lines_of(evs), c.lines);
    for (const auto& l : events_of<follow::Lines>(evs)) EXPECT_TRUE(l.catching_up);
  }
}

TEST_F(Follow, ReplacedShorterFileIsReadAgainFromTheStart) {
  const auto p = write_log(folder1, log_line(1000, "x"));
  poll(0);
  append(p, std::string(5000, 'y') + "\n" + "partial");
  poll(1);
  ASSERT_GT(f.offset, 5000u);
  ASSERT_EQ(f.pending, "partial");

  tmp.write(p.lexically_relative(tmp.path()), "fresh\nnew");  // 9 bytes, a new file
  const auto evs = poll(2);
  EXPECT_EQ(lines_of(evs), (std::vector<std::string>{"fresh"}));
  EXPECT_EQ(f.pending, "new");
  EXPECT_EQ(f.offset, 9u);
}

// A running game longer than one call's bound is caught up over several
// calls, each reading at most the bound, with its lines whole and in order
// and CaughtUp only at the end; a log replaced by a 4 GiB file is read on
// the same way, a bound at a time, holding none of it.
TEST_F(Follow, AHugeUnreadSpanIsReadABoundedTurnAtATime) {
  std::string game = log_line(1000, "before") + log_line(2000, kStart);
  std::vector<std::string> want = {log_line(2000, kStart, "")};
  for (int i = 0; game.size() < 3 * kFollowTurnBytes + kFollowTurnBytes / 2; ++i) {
    want.push_back(log_line(3000, "GameState.DebugPrintOptions() - id=" + std::to_string(i) + std::string(60, '.'), ""));
    game += want.back() + "\n";
  }
  const auto p = write_log(folder1, game);

  std::vector<std::string> got;
  int calls = 0, caught_up_at = 0;
  for (int64_t now = 0; caught_up_at == 0 && calls < 20; now += 50) {
    std::vector<FollowEvent> evs;
    const uint64_t read = bytes_read_by([&] { evs = poll(now); });
    // The first call also looks back for the game's start.
    EXPECT_LE(read, kFollowTurnBytes + kReadSlack + (calls == 0 ? kResumeSearchBytes + kMaxLogLine : 0))
        << "call " << calls;
    ++calls;
    for (const auto& l : events_of<follow::Lines>(evs)) {
      EXPECT_TRUE(l.catching_up);
      got.insert(got.end(), l.lines.begin(), l.lines.end());
    }
    if (!events_of<follow::CaughtUp>(evs).empty()) caught_up_at = calls;
    EXPECT_EQ(f.behind(), caught_up_at == 0) << "call " << calls;
  }
  EXPECT_EQ(caught_up_at, 4) << "three whole turns and a part";
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "lines lost, cut or out of order at a turn's edge";

  // Replaced (a new file under the name) by a 4 GiB one that is all hole.
  const auto fresh = p.parent_path() / "fresh.log";
  sparse_with_tail(fresh, uint64_t{4} << 30, "");
  fs::rename(fresh, p);
  for (int turn = 0; turn < 3; ++turn) {
    std::vector<FollowEvent> evs;
    const uint64_t read = bytes_read_by([&] { evs = poll(10'000 + turn * 50); });
    EXPECT_LE(read, kFollowTurnBytes + kReadSlack) << "turn " << turn;
    EXPECT_TRUE(lines_of(evs).empty());
    EXPECT_TRUE(f.behind());
    EXPECT_LE(f.pending.size(), kMaxLogLine);
  }
  EXPECT_EQ(f.offset, 3 * kFollowTurnBytes);
}

TEST(TakeLogLines, ChunksOfAnySizeGiveTheSameLines) {
  const std::string bytes = "a\r\n\nb\xff c\n\xe4\xb8\nrest";
  const std::vector<std::string> want = {"a", "", "b\xef\xbf\xbd c", "\xef\xbf\xbd\xef\xbf\xbd"};
  for (const size_t step : {size_t{1}, size_t{2}, size_t{5}, bytes.size()}) {
    std::string pending;
    bool dropping = false;
    std::vector<std::string> got;
    for (size_t i = 0; i < bytes.size(); i += step) {
      for (auto& l : take_log_lines(pending, dropping, std::string_view(bytes).substr(i, step))) got.push_back(l);
    }
    EXPECT_EQ(got, want) << step;
    EXPECT_EQ(pending, "rest");
  }
}

TEST(TakeLogLines, OverlongLineIsDroppedWholeAndMemoryStaysBounded) {
  std::string pending;
  bool dropping = false;
  const std::string piece(kMaxLogLine / 3 + 1, 'x');
  EXPECT_EQ(take_log_lines(pending, dropping, "ok\n" + piece), (std::vector<std::string>{"ok"}));
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(take_log_lines(pending, dropping, piece).empty());
    EXPECT_LE(pending.size(), kMaxLogLine);
  }
  EXPECT_TRUE(dropping);
  EXPECT_LT(pending.capacity(), kMaxLogLine);
  // The line feed ends the dropped line; the next one reads as usual, and a
  // line of exactly the bound is kept.
  const std::string at_bound(kMaxLogLine, 'y');
  EXPECT_EQ(take_log_lines(pending, dropping, "tail\nnext\n" + at_bound + "\n"),
            (std::vector<std::string>{"next", at_bound}));
  EXPECT_FALSE(dropping);
  EXPECT_TRUE(pending.empty());
}

TEST_F(Follow, LineThatNeverEndsIsDroppedAndTheFollowerGoesOn) {
  const auto p = write_log(folder1, log_line(1000, "x"));
  poll(0);
  f.chunk = 256 * 1024;
  append(p, std::string(kMaxLogLine + 10, 'z'));
  EXPECT_TRUE(lines_of(poll(1)).empty());
  append(p, std::string(kMaxLogLine, 'z'));
  EXPECT_TRUE(lines_of(poll(2)).empty());
  EXPECT_TRUE(f.pending.empty());
  append(p, "still the same line\nafter\n");
  EXPECT_EQ(lines_of(poll(3)), (std::vector<std::string>{"after"}));
}

TEST_F(Follow, VanishedFileIsAnErrorUntilTheNextLookup) {
  const auto p = write_log(folder1, log_line(1000, "x"));
  poll(0);
  fs::remove(p);
  const auto evs = poll(100);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_FALSE(std::get<follow::Error>(evs[0]).text.empty());
  const auto later = poll(3200);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(std::get<follow::Status>(later[0]).status, FollowStatus::NoLog);
}

TEST_F(Follow, FileMadeAgainIsReadFromItsStartEvenWhenAlreadyLonger) {
  const std::vector<std::string> fresh = {log_line(2000, "new one", ""), log_line(2001, "new two", ""),
                                          log_line(2002, "new three", "")};
  const std::string fresh_bytes = fresh[0] + "\n" + fresh[1] + "\n" + fresh[2] + "\n";
  struct Case {
    const char* name;
    bool polled_while_gone;  // the follower saw the file missing in between
  } cases[] = {{"folder deleted, seen gone, made again", true}, {"file renamed over between two polls", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFollower fresh_follower;
    f = fresh_follower;
    fs::remove_all(install());
    const auto p = write_log(folder1, log_line(1000, "old"));
    poll(0);
    append(p, log_line(1001, "old two"));
    poll(1);
    const uint64_t read_before = f.offset;

    if (c.polled_while_gone) {
      fs::remove_all(install() / "Logs");
      EXPECT_FALSE(events_of<follow::Error>(poll(2)).empty());
      write_log(folder1, fresh_bytes);
    } else {
      const auto other = tmp.write("other.log", fresh_bytes);
      fs::rename(other, p);
    }
    // Back under the same name before the next lookup, longer than before.
    ASSERT_GT(fs::file_size(p), read_before);
    const auto evs = poll(3);
    EXPECT_EQ(lines_of(evs), fresh);
    const auto opened = events_of<follow::Opened>(evs);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].path, p);
    EXPECT_EQ(f.offset, fs::file_size(p));

    // The same file growing is no new file.
    append(p, log_line(2003, "more"));
    const auto more = poll(4);
    EXPECT_TRUE(events_of<follow::Opened>(more).empty());
    EXPECT_EQ(lines_of(more), (std::vector<std::string>{log_line(2003, "more", "")}));
  }
}

TEST_F(Follow, RealPartialGameIsCaughtUp) {
  CV_REQUIRE_SHARED_DATA(src, "bg-partial-enus.Power.log");
  for (const bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CRLF" : "LF");
    TempDir dir;
    LogFollower fl;
    const std::string bytes = crlf ? to_crlf(slurp(src)) : slurp(src);
    dir.write("HS/Logs/Power.log", bytes);
    const auto evs = follow_log(fl, dir.path() / "HS", 0);
    const auto lines = events_of<follow::Lines>(evs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].catching_up);
    // Every line from the game's start but the last, which has no line feed yet.
    ASSERT_EQ(lines[0].lines.size(), 10'571u);
    EXPECT_EQ(lines[0].lines[0], "D 15:43:52.3262200 GameState.DebugPrintPower() - CREATE_GAME");
    for (const auto& l : lines[0].lines) ASSERT_TRUE(l.empty() || l.back() != '\r');
    EXPECT_EQ(events_of<follow::CaughtUp>(evs).size(), 1u);
    EXPECT_FALSE(fl.pending.empty());
  }
}

// --- replay ---

std::vector<std::string> strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

class Replay : public ::testing::Test {
 protected:
  ReplayState load(const std::string& bytes, double speed, int64_t now) {
    const auto p = tmp.write("Power.log", bytes);
    LogGame g;
    g.offset = 0;
    g.end = bytes.size();
    auto st = load_replay(p, g, speed, now);
    EXPECT_TRUE(st.ok());
    return std::move(st).value();
  }
  TempDir tmp;
};

TEST_F(Replay, TimesRollOverMidnightAndInheritWhenMissing) {
  auto st = load(std::string("no time\r\n") + "also none\n" + log_line(86'399'900, "late") + "bare\n" +
                     log_line(100, "after midnight") + log_line(200, "next"),
                 1, 0);
  EXPECT_EQ(st.line_count, 7u);
  EXPECT_EQ(st.base_log_ms, 86'399'900);
  EXPECT_EQ(st.next, 0u);
  // Lines without a time go with the line before them (at once before any
  // time); past midnight the log time keeps counting up.
  const std::pair<int64_t, std::vector<std::string>> steps[] = {
      {0, {"no time", "also none", log_line(86'399'900, "late", ""), "bare"}},
      {199, {}},
      {200, {log_line(100, "after midnight", "")}},
      {299, {}},
      {300, {log_line(200, "next", ""), ""}},
  };
  for (const auto& [at, want] : steps) {
    const auto step = replay_step(st, at);
    EXPECT_EQ(strings(step.lines), want) << at;
    EXPECT_EQ(step.log_now, 86'399'900 + at);
  }
  EXPECT_TRUE(st.done());
  EXPECT_EQ(st.last_log_ms(), 86'400'200);
}

TEST_F(Replay, LinesAreHandedOutExactlyWhenDue) {
  const int64_t t0 = 50'000'000;
  const int64_t wall0 = 1'700'000'000'000;
  auto st = load(log_line(t0, "first") + log_line(t0, "same time") + log_line(t0 + 16'000, "at 16 s") +
                     log_line(t0 + 20'000, "at 20 s"),
                 8, wall0);

  auto step = replay_step(st, wall0);
  EXPECT_EQ(step.lines.size(), 2u);  // the first time is due at once
  EXPECT_EQ(step.log_now, t0);
  EXPECT_TRUE(replay_step(st, wall0 + 1999).lines.empty());
  step = replay_step(st, wall0 + 2000);
  EXPECT_EQ(strings(step.lines), (std::vector<std::string>{log_line(t0 + 16'000, "at 16 s", "")}));
  EXPECT_EQ(step.log_now, t0 + 16'000);

  // Slowed down at that moment the clock goes on without a jump.
  st.set_speed(1, wall0 + 2000);
  EXPECT_EQ(st.clock(wall0 + 2000), t0 + 16'000);
  EXPECT_TRUE(replay_step(st, wall0 + 5999).lines.empty());
  step = replay_step(st, wall0 + 6000);
  // The empty piece after the last line feed carries the last time.
  EXPECT_EQ(strings(step.lines), (std::vector<std::string>{log_line(t0 + 20'000, "at 20 s", ""), ""}));
  EXPECT_EQ(st.next, st.line_count);
  EXPECT_TRUE(replay_step(st, wall0 + 100'000).lines.empty());
}

TEST_F(Replay, ClockSaturates) {
  ReplayState st;
  st.base_log_ms = 1000;
  st.start_ms = 0;
  st.speed = std::nan("");
  EXPECT_EQ(st.clock(5000), 1000);
  st.speed = 1e300;
  EXPECT_EQ(st.clock(5000), std::numeric_limits<int64_t>::max());
  st.speed = -1e300;
  EXPECT_EQ(st.clock(5000), std::numeric_limits<int64_t>::min() + 1000);
  st.speed = 0.5;
  EXPECT_EQ(st.clock(-1), 1000);  // -0.5 truncates toward zero
}

TEST_F(Replay, ReadErrorsAndShortRanges) {
  LogGame g;
  g.end = 10;
  EXPECT_FALSE(load_replay(tmp.path() / "missing", g, 8, 0).ok());

  const auto p = tmp.write("Power.log", log_line(1000, "only"));
  g.offset = 0;
  g.end = 1'000'000;
  const auto st = load_replay(p, g, 8, 0);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->line_count, 2u);
  EXPECT_EQ(st->game.end, 1'000'000u);
}

TEST_F(Replay, RealGameReplaysToTheEnd) {
  CV_REQUIRE_SHARED_DATA(src, "bg-partial-enus.Power.log");
  clear_scan_cache();
  const auto games = log_scan_task(src);
  ASSERT_EQ(games->size(), 1u);
  auto st = load_replay(src, (*games)[0], 8, 0);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->line_count, 10'572u);
  EXPECT_EQ(st->base_log_ms, ((15 * 60 + 43) * 60 + 52) * 1000 + 326);
  // The game's lines stamped with the first time are due at once.
  EXPECT_EQ(replay_step(*st, 0).lines.size(), 328u);
  // 15:43:52.326 to 15:46:14.448 is 142,122 ms of log time: at speed 8 the
  // last line is due after 17,765.25 ms of wall time.
  replay_step(*st, 17'765);
  EXPECT_LT(st->next, st->line_count);
  EXPECT_EQ(replay_step(*st, 17'766).log_now, st->base_log_ms + 142'128);
  EXPECT_EQ(st->next, st->line_count);
}

TEST(LogScan, GameTypesByTheNamesTheUserKnows) {
  const std::pair<const char*, const char*> cases[] = {
      {"GT_BATTLEGROUNDS", "酒馆战棋"},
      {"GT_BATTLEGROUNDS_DUO_FRIENDLY", "双人酒馆战棋（好友）"},
      {"GT_RANKED", "天梯"},
      {"GT_VS_FRIEND", "好友对战"},
      {"GT_SOMETHING_NEW", " GT_SOMETHING_NEW "},  // no name: the raw type, set apart
  };
  for (const auto& [type, phrase] : cases) EXPECT_EQ(game_type_phrase(type), phrase) << type;
  EXPECT_EQ(game_type_text("GT_SOMETHING_NEW"), "GT_SOMETHING_NEW");
}

}  // namespace
}  // namespace cv
