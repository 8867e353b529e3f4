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

#include "base/fs_util.h"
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

// A restart anywhere near a turn's start, even just before a purchase right
// after the recruit step, leaves that turn's record, the review and every
// later request as they are when the game is followed from its start.
TEST(HsAdapterCatchUp, RestartNearATurnStartChangesNoRecordReviewOrRequest) {
  CV_REQUIRE_SHARED_DATA(log, "bg-whole-game-converted.Power.log");
  const auto lines = lines_of(*read_file(log));

  // Lines at and around each turn start: the recruit step itself, and the
  // first line of the next thing the game writes after it.
  std::set<size_t> cuts;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("GameState.DebugPrintPower() - TAG_CHANGE Entity=GameEntity tag=STEP value=MAIN_ACTION") ==
        std::string::npos)
      continue;
    const std::string stamp = lines[i].substr(0, 18);
    size_t next = i + 1;
    while (next < lines.size() && (lines[next].find("GameState.DebugPrintPower()") == std::string::npos ||
                                   lines[next].compare(0, 18, stamp) == 0))
      ++next;
    for (size_t c : {i, i + 1, next, next + 1}) cuts.insert(c);
  }
  ASSERT_EQ(cuts.size(), 8u * 4u);

  // The client writes in pieces; every cut is also where a piece ends, so
  // both runs read the same pieces after it.
  std::set<size_t> ends = cuts;
  for (size_t i = 700; i < lines.size(); i += 700) ends.insert(i);
  ends.insert(lines.size());

  // The game followed from its start: per piece end, the requests after it.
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
  }
  ASSERT_NE(whole_timeline.find("T4 tier 1"), std::string::npos) << whole_timeline;
  ASSERT_NE(whole_timeline.find("T5 tier 2"), std::string::npos) << whole_timeline;
  ASSERT_FALSE(later.begin()->second.empty());
  ASSERT_NE(later.begin()->second.back().find("bg-review"), std::string::npos);

  for (size_t cut : cuts) {
    SCOPED_TRACE("caught up to line " + std::to_string(cut) + ": " + lines[cut - 1].substr(0, 120));
    Follow f;
    f.append(lines, 0, cut);
    EXPECT_EQ(f.poll(), std::vector<std::string>{});
    ASSERT_FALSE(f.adapter.catching_up());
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
}

}  // namespace
}  // namespace cv
