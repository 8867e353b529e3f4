// A game found already running is caught up with and then followed: what it
// says from there on must not depend on where the catching up ended.
#include "adapters/hs_adapter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <cstdio>

#include "base/fs_util.h"
#include "hearthstone/power_parser.h"
#include "hearthstone/card_db.h"
#include "test_util.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

// The log as the client leaves it: whole lines, each with its line end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    v.push_back(text.substr(at, end - at));
    at = end;
  }
  return v;
}

// One request as the model would get it, with what it says about the game.
std::string request_text(const LlmAsk& ask) {
  const auto& ctx = std::get<LlmTaskBattlegrounds>(ask.task).ctx;
  return ask.purpose + " turn " + std::to_string(ctx.turn) + " combats " + std::to_string(ctx.combat_count) +
         " fallback " + (ctx.fallback ? ctx.fallback->text + " | " + ctx.fallback->detail.value_or("") : "-") +
         "\n" + ask.prompt.user;
}

std::string timeline_text(const std::vector<TurnRecord>& timeline) {
  std::string s;
  for (const auto& t : timeline) {
    s += "T" + std::to_string(t.turn) + " tier " + std::to_string(t.tier) + " hp " + std::to_string(t.hp) + " gold " +
         std::to_string(t.gold) + " vs " + t.opponent.value_or("-");
    for (const auto& m : t.board) s += " " + m;
    s += "\n";
  }
  return s;
}

// The install folder's Logs/Power.log and an adapter following it live, with
// a model ready so that every request is built.
struct Follow {
  Follow() {
    fs::create_directories(dir.path() / "Logs");
    flags.llm_ready = true;
    install = dir.path();
    std::vector<AdapterAction> out;
    adapter.set_source(log_source::Live{}, AdapterMode::Live, out);
  }
  void append(const std::vector<std::string>& lines, size_t from, size_t to) {
    std::ofstream f(dir.path() / "Logs" / "Power.log", std::ios::binary | std::ios::app);
    for (size_t i = from; i < to; ++i) f << lines[i];
  }
  // Reads until the follower has every byte; the requests that came out.
  std::vector<std::string> poll() {
    std::vector<std::string> asks;
    for (int i = 0; i < 4; ++i) {
      t += 400;
      std::vector<AdapterAction> out;
      adapter.poll(NowMs{1'000'000'000 + t, (36'000'000 + t) % 86'400'000}, HsContext{flags, cards, install, true}, out);
      for (const auto& a : out)
        if (const auto* l = std::get_if<action::Llm>(&a)) asks.push_back(request_text(l->ask));
    }
    return asks;
  }

  TempDir dir;
  HsAdapter adapter{std::nullopt};
  RuntimeFlags flags;
  const CardDb cards;
  std::optional<fs::path> install;
  int64_t t = 0;
};

const char* kRecruitStep = "GameState.DebugPrintPower() - TAG_CHANGE Entity=GameEntity tag=STEP value=MAIN_ACTION";

std::vector<size_t> recruit_steps(const std::vector<std::string>& lines) {
  std::vector<size_t> v;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(kRecruitStep) != std::string::npos) v.push_back(i);
  return v;
}

int64_t line_ms(const std::string& line) { return split_log_timestamp(line)->ms; }

// Lines at and around a turn start: the recruit step itself, the first line
// of the next thing the game writes after it, and the first line 5 s on,
// when the player has made his first moves.
void add_cuts(const std::vector<std::string>& lines, size_t step, std::set<size_t>& cuts) {
  const std::string stamp = lines[step].substr(0, 18);
  size_t next = step + 1;
  while (next < lines.size() && (lines[next].find("GameState.DebugPrintPower()") == std::string::npos ||
                                 lines[next].compare(0, 18, stamp) == 0))
    ++next;
  size_t moves = next;
  while (moves < lines.size() && line_ms(lines[moves]) < line_ms(lines[step]) + 5'000) ++moves;
  for (size_t c : {step, step + 1, next, next + 1, moves + 40}) cuts.insert(c);
}

std::string with_ms(const std::string& line, int64_t ms) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "D %02lld:%02lld:%02lld.%03lld0000 ", static_cast<long long>(ms / 3'600'000),
                static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return stamp + std::string(split_log_timestamp(line)->body);
}

// The game followed from its start and the game caught up to each cut and
// followed from there: the same records, review and later requests. Returns
// the records as followed from the start.
std::string check_cuts(const std::vector<std::string>& lines, const std::set<size_t>& cuts) {
  // The client writes in pieces; every cut is also where a piece ends, so
  // both runs read the same pieces after it.
  std::set<size_t> ends = cuts;
  for (size_t i = 700; i < lines.size(); i += 700) ends.insert(i);
  ends.insert(lines.size());

  // Per cut, the requests the game followed from its start made after it.
  std::map<size_t, std::vector<std::string>> later;
  std::string whole_timeline;
  {
    Follow f;
    f.poll();
    size_t from = 0;
    std::vector<std::pair<size_t, std::string>> asks;
    for (size_t end : ends) {
      f.append(lines, from, end);
      for (auto& a : f.poll()) asks.emplace_back(end, std::move(a));
      from = end;
    }
    for (size_t cut : cuts)
      for (const auto& [end, a] : asks)
        if (end > cut) later[cut].push_back(a);
    whole_timeline = timeline_text(f.adapter.advisor().timeline);
    EXPECT_FALSE(asks.empty());
    if (!asks.empty()) EXPECT_NE(asks.back().second.find("bg-review"), std::string::npos);
  }

  for (size_t cut : cuts) {
    SCOPED_TRACE("caught up to line " + std::to_string(cut) + ": " + lines[cut - 1].substr(0, 120));
    Follow f;
    f.append(lines, 0, cut);
    EXPECT_EQ(f.poll(), std::vector<std::string>{});
    EXPECT_FALSE(f.adapter.catching_up());
    std::vector<std::string> asks;
    size_t from = cut;
    for (auto it = ends.upper_bound(cut); it != ends.end(); ++it) {
      f.append(lines, from, *it);
      for (auto& a : f.poll()) asks.push_back(std::move(a));
      from = *it;
    }
    EXPECT_EQ(timeline_text(f.adapter.advisor().timeline), whole_timeline);
    EXPECT_EQ(asks, later[cut]);
  }
  return whole_timeline;
}

// Each cut follows most of the whole game again: under the sanitizers (many
// times slower) a sample of the cases, the turn of the tier-up among them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A restart anywhere near a turn's start leaves that turn's record, the
// review and every later request as they are when the game is followed from
// its start.
TEST(HsAdapterCatchUp, RestartNearATurnStartChangesNoRecordReviewOrRequest) {
  CV_REQUIRE_SHARED_DATA(log, "bg-whole-game-converted.Power.log");
  const auto lines = lines_of(*read_file(log));
  const auto steps = recruit_steps(lines);
  ASSERT_EQ(steps.size(), 8u);
  std::set<size_t> cuts;
  for (size_t i = 0; i < steps.size(); ++i)
    if (!kSanitized || i == 3) add_cuts(lines, steps[i], cuts);
  ASSERT_EQ(cuts.size(), (kSanitized ? 1u : 8u) * 5u);
  const std::string timeline = check_cuts(lines, cuts);
  // Tier 2 was bought during turn 4.
  EXPECT_NE(timeline.find("T4 tier 1 "), std::string::npos) << timeline;
  EXPECT_NE(timeline.find("T5 tier 2 "), std::string::npos) << timeline;
}

// The same game with turn 4's tier-up bought moments after its recruit step
// (the player's first play and the purchase moved up from 22 s later): the
// turn's record still holds the tier it began with, followed from the start
// or caught up near that step.
TEST(HsAdapterCatchUp, TierUpRightAfterTheRecruitStepIsNotInThatTurnsRecord) {
  CV_REQUIRE_SHARED_DATA(log, "bg-whole-game-converted.Power.log");
  const auto lines = lines_of(*read_file(log));
  const size_t step = recruit_steps(lines).at(3);
  size_t first = step;
  while (line_ms(lines[first]) < line_ms(lines[step]) + 5'000) ++first;
  size_t last = first;
  while (line_ms(lines[last]) < line_ms(lines[first]) + 3'000) ++last;
  bool bought = false;
  for (size_t i = first; i < last; ++i)
    bought |= lines[i].find("BLOCK_START BlockType=PLAY Entity=[entityName=Tavern Tier 2") != std::string::npos;
  ASSERT_TRUE(bought);

  const std::vector<int64_t> afters = kSanitized ? std::vector<int64_t>{30} : std::vector<int64_t>{30, 120, 250, 600, 950};
  for (const int64_t after : afters) {
    SCOPED_TRACE("bought " + std::to_string(after) + " ms after the step");
    auto moved = lines;
    const int64_t shift = line_ms(lines[first]) - (line_ms(lines[first - 1]) + after);
    for (size_t i = first; i < last; ++i) moved[i] = with_ms(lines[i], line_ms(lines[i]) - shift);
    std::set<size_t> cuts;
    add_cuts(moved, step, cuts);
    // Caught up to just past the purchase, or to the turn's end.
    for (size_t c : {last, last + 1, recruit_steps(lines).at(4) - 1}) cuts.insert(c);
    const std::string timeline = check_cuts(moved, cuts);
    EXPECT_NE(timeline.find("T4 tier 1 "), std::string::npos) << timeline;
    EXPECT_NE(timeline.find("T5 tier 2 "), std::string::npos) << timeline;
  }
}

// Catching up refreshes the advice once a second of the log's clock and at
// each recruit step, never once a line: a game found in its last turn costs
// about as many refreshes as it has lasted seconds.
TEST(HsAdapterCatchUp, CaughtUpOnceASecondAndAtEachRecruitStepNotOnceALine) {
  CV_REQUIRE_SHARED_DATA(log, "bg-whole-game-converted.Power.log");
  const auto lines = lines_of(*read_file(log));
  const auto steps = recruit_steps(lines);
  ASSERT_EQ(steps.size(), 8u);
  const size_t cut = steps.back() + 200;
  Follow f;
  f.append(lines, 0, cut);
  f.poll();
  ASSERT_EQ(f.adapter.advisor().timeline.size(), 8u);
  const uint64_t seconds = static_cast<uint64_t>((line_ms(lines[cut - 1]) - line_ms(lines.front())) / 1000 + 1);
  EXPECT_LE(f.adapter.refreshes(), seconds + steps.size() + 8) << cut << " lines, " << seconds << " s";
}

}  // namespace
}  // namespace cv
