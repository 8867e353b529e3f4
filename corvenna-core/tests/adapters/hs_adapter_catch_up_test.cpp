// A game found already running is caught up with and then followed: what it
// says from there on must not depend on where the catching up ended.
#include "adapters/hs_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <cstdio>

#include "base/fs_util.h"
#include "hearthstone/power_parser.h"
#include "hearthstone/bg_state.h"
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
    fs::create_directories(log.parent_path());
    std::ofstream f(log, std::ios::binary | std::ios::app);
    for (size_t i = from; i < to; ++i) f << lines[i];
  }
  // Appends in pieces of `piece` lines, polling after each; the requests.
  std::vector<std::string> follow(const std::vector<std::string>& lines, size_t from, size_t to, size_t piece) {
    std::vector<std::string> asks;
    for (size_t at = from; at < to; at += piece) {
      append(lines, at, std::min(to, at + piece));
      for (auto& a : poll()) asks.push_back(std::move(a));
    }
    return asks;
  }
  // Reads until the follower has every byte; the requests that came out.
  // The tips said go to `tips`, as "key|text".
  std::vector<std::string> poll() {
    std::vector<std::string> asks;
    for (int i = 0; i < 4; ++i) {
      t += 400;
      std::vector<AdapterAction> out;
      HsContext ctx{flags, cards, install, true};
      ctx.client = client;
      adapter.poll(NowMs{wall0 + t, (36'000'000 + t) % 86'400'000}, ctx, out);
      for (const auto& a : out) {
        if (const auto* l = std::get_if<action::Llm>(&a)) asks.push_back(request_text(l->ask));
        if (const auto* tip = std::get_if<action::Tip>(&a)) tips.push_back(tip->tip.key.value_or("") + "|" + tip->tip.text);
        if (const auto* log = std::get_if<action::Log>(&a)) logs.push_back(log->text);
      }
    }
    return asks;
  }

  TempDir dir;
  fs::path log = dir.path() / "Logs" / "Power.log";
  HsAdapter adapter{std::nullopt};
  RuntimeFlags flags;
  const CardDb cards;
  std::optional<fs::path> install;
  HsClient client;
  int64_t wall0 = 1'000'000'000;
  int64_t t = 0;
  std::vector<std::string> tips;
  std::vector<std::string> logs;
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
  // Per cut, the plan of the combat still shown there, which a catch-up
  // ending at the cut makes again.
  std::map<size_t, std::vector<std::string>> shown_plan;
  std::string whole_timeline;
  {
    Follow f;
    f.poll();
    size_t from = 0;
    std::vector<std::pair<size_t, std::string>> asks;
    std::string plan;
    uint32_t plan_combats = 0;
    for (size_t end : ends) {
      f.append(lines, from, end);
      for (auto& a : f.poll()) {
        if (a.starts_with("bg-plan")) {
          plan = a;
          plan_combats = f.adapter.advisor().combat_count;
        }
        asks.emplace_back(end, std::move(a));
      }
      from = end;
      const BgAdvisor& adv = f.adapter.advisor();
      if (cuts.count(end) && adv.in_combat == true && !plan.empty() && plan_combats == adv.combat_count)
        shown_plan[end] = {plan};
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
    EXPECT_EQ(f.poll(), shown_plan[cut]);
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


int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void set_mtime_ms(const fs::path& p, int64_t unix_ms) {
  fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::milliseconds(unix_ms - wall_now_ms()));
}

// The model's state after each line: one parse of the whole game.
template <class F>
void for_each_state(const std::vector<std::string>& lines, F&& f) {
  PowerParser parser;
  const CardDb cards;
  std::vector<PowerEvent> events;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    events.clear();
    parser.parse_line(l, events);
    f(i, parser, bg_state(parser.game(), cards));
  }
}

// Line count after the hero offers and their names, before the pick.
size_t offer_cut(const std::vector<std::string>& lines) {
  std::optional<size_t> first;
  size_t last = 0;
  for_each_state(lines, [&](size_t i, const PowerParser&, const std::optional<BgState>& s) {
    if (!s || s->phase != BgPhase::HeroPick || s->hero_offers.size() != 2) return;
    const bool named = std::all_of(s->hero_offers.begin(), s->hero_offers.end(),
                                   [](const BgHeroOffer& h) { return h.name != h.card_id; });
    if (named && !first) first = i;
    last = i;
  });
  return first ? *first + 1 + (last - *first) / 2 : 0;
}

std::vector<std::string> tips_keyed(const std::vector<std::string>& tips, const std::string& key) {
  std::vector<std::string> v;
  for (const auto& t : tips)
    if (t.starts_with(key + "|")) v.push_back(t);
  return v;
}

// Started while the heroes are offered: the catch-up drops what it says, so
// at its end the open offer is told and asked as a game followed from its
// start tells and asks it, and only once.
TEST(HsAdapterCatchUp, StartedDuringTheHeroPickTellsAndAsksTheOpenOffer) {
  CV_REQUIRE_SHARED_DATA(log, "bg-whole-game-converted.Power.log");
  const auto lines = lines_of(*read_file(log));
  const size_t cut = offer_cut(lines);
  ASSERT_GT(cut, 0u);

  // Followed live from the file's first byte: nothing caught up.
  Follow whole;
  whole.append(lines, 0, 0);
  whole.poll();
  whole.append(lines, 0, cut);
  const auto whole_asks = whole.poll();
  ASSERT_EQ(whole_asks.size(), 1u);
  ASSERT_TRUE(whole_asks[0].starts_with("bg-hero")) << whole_asks[0];
  ASSERT_EQ(tips_keyed(whole.tips, "hero-options").size(), 1u);

  Follow f;
  f.append(lines, 0, cut);
  EXPECT_EQ(f.poll(), whole_asks);
  EXPECT_FALSE(f.adapter.catching_up());
  EXPECT_EQ(tips_keyed(f.tips, "hero-options"), tips_keyed(whole.tips, "hero-options"));
  // The rest of the game asks no second time.
  for (const auto& a : f.follow(lines, cut, lines.size(), 700)) EXPECT_FALSE(a.starts_with("bg-hero")) << a;
  EXPECT_EQ(tips_keyed(f.tips, "hero-options").size(), 1u);
}

// A real client prints the shown lines (PowerTaskList) long after the
// model's (up to ~17 s in combat): each at its own time plus the lag.
std::vector<std::string> lagged(const std::vector<std::string>& lines, int64_t lag_ms) {
  std::vector<std::pair<int64_t, std::string>> timed;
  for (const auto& l : lines) {
    const auto ts = split_log_timestamp(l);
    if (!ts) continue;
    const bool shown = l.find("PowerTaskList.") != std::string::npos;
    timed.emplace_back(ts->ms + (shown ? lag_ms : 0), shown ? with_ms(l, ts->ms + lag_ms) : l);
  }
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [t, l] : timed) out.push_back(std::move(l));
  return out;
}

// An older client leaving its combats' copies in play: nothing of the
// player's ever leaves the board, dead or not.
std::vector<std::string> copies_kept(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    const bool leaves = l.find("GameState.DebugPrintPower() -     TAG_CHANGE Entity=[") != std::string::npos &&
                        l.find(" player=7] tag=ZONE value=") != std::string::npos &&
                        l.find("tag=ZONE value=PLAY") == std::string::npos && l.find("tag=ZONE value=HAND") == std::string::npos;
    if (!leaves) out.push_back(l);
  }
  return out;
}

// The "我的场上" entries of a request.
std::vector<std::string> board_of(const std::string& request) {
  const std::string head = "我的场上：";
  const size_t at = request.find(head);
  if (at == std::string::npos) return {};
  const size_t end = request.find('\n', at);
  const std::string list = request.substr(at + head.size(), end - at - head.size());
  std::vector<std::string> v;
  if (list == "空") return v;
  for (size_t from = 0;;) {
    const size_t sep = list.find("、", from);
    v.push_back(list.substr(from, sep - from));
    if (sep == std::string::npos) break;
    from = sep + std::string("、").size();
  }
  return v;
}

// A minion's health from its "name(t星 a/h ...)" entry.
int64_t health_of(const std::string& entry) {
  const size_t slash = entry.rfind('/');
  return std::stoll(entry.substr(slash + 1));
}

// The combat plan describes the warband the player fights with: the board
// as the recruit step ended, with no shop, at most seven minions and none
// dead; the same however the log arrives; and none once the player is out.
TEST(HsAdapterCatchUp, CombatPlanIsTheBoardTheRecruitStepEndedWith) {
  CV_REQUIRE_SHARED_DATA(log, "bg-whole-game-converted.Power.log");
  const auto lines = lines_of(*read_file(log));
  struct Variant {
    const char* name;
    std::vector<std::string> lines;
  } variants[] = {
      {"as converted", lines},
      {"shown lines 17 s late", lagged(lines, 17'000)},
      {"copies left in play, shown lines 17 s late", copies_kept(lagged(lines, 17'000))},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    std::vector<std::string> first;
    for (const size_t piece : {700u, 333u, 41u}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + " lines");
      Follow f;
      f.poll();
      std::vector<std::string> plans;
      bool out_before = false;
      for (size_t at = 0; at < v.lines.size(); at += piece) {
        f.append(v.lines, at, std::min(v.lines.size(), at + piece));
        for (auto& a : f.poll()) {
          if (!a.starts_with("bg-plan")) continue;
          EXPECT_FALSE(out_before) << "a plan after the game's end: " << a;
          plans.push_back(std::move(a));
        }
        const Game* g = f.adapter.parser().game();
        out_before = g && g->complete;
      }
      ASSERT_GE(plans.size(), 4u);
      for (const auto& p : plans) {
        EXPECT_NE(p.find("战斗阶段"), std::string::npos) << p;
        EXPECT_EQ(p.find("酒馆在售"), std::string::npos) << p;
        const auto board = board_of(p);
        EXPECT_LE(board.size(), 7u) << p;
        for (const auto& m : board) EXPECT_GT(health_of(m), 0) << m << "\n" << p;
      }
      if (first.empty())
        first = plans;
      else
        EXPECT_EQ(plans, first);
    }
  }
}

// What a client writes into its new log when it reconnects to a running
// game: the whole state at once, then the game goes on.
std::vector<std::string> state_dump(const Game& g, const std::string& stamp_of) {
  const std::string stamp = stamp_of.substr(0, 19);
  const std::string gs = stamp + "GameState.DebugPrintPower() - ";
  std::vector<std::string> v;
  const auto tags = [&](const Entity& e) {
    for (const auto& [k, val] : e.tags) v.push_back(gs + "        tag=" + std::string(k) + " value=" + val + "\r\n");
  };
  v.push_back(gs + "CREATE_GAME\r\n");
  v.push_back(gs + "    GameEntity EntityID=" + std::to_string(*g.game_entity_id) + "\r\n");
  tags(*g.entity(*g.game_entity_id));
  for (const auto& p : g.players) {
    v.push_back(gs + "    Player EntityID=" + std::to_string(p.entity_id) + " PlayerID=" + std::to_string(p.player_id) +
                " GameAccountId=[hi=" + p.account_hi + " lo=0]\r\n");
    tags(*g.entity(p.entity_id));
  }
  for (const auto& [id, e] : g.entities) {
    if (id == *g.game_entity_id || std::any_of(g.players.begin(), g.players.end(), [&](const PlayerInfo& p) { return p.entity_id == id; }))
      continue;
    const auto zone = entity_tag(e, "ZONE").value_or("SETASIDE");
    const auto controller = entity_tag(e, "CONTROLLER").value_or("0");
    if (!e.name.empty() && !e.card_id.empty()) {
      v.push_back(gs + "FULL_ENTITY - Updating [entityName=" + e.name + " id=" + std::to_string(id) + " zone=" +
                  std::string(zone) + " zonePos=0 cardId=" + e.card_id + " player=" + std::string(controller) +
                  "] CardID=" + e.card_id + "\r\n");
    } else {
      v.push_back(gs + "FULL_ENTITY - Creating ID=" + std::to_string(id) + " CardID=" + e.card_id + "\r\n");
    }
    tags(e);
  }
  v.push_back(stamp + "GameState.DebugPrintGame() - GameType=" + g.game_type.value_or("") + "\r\n");
  for (const auto& p : g.players)
    if (p.name) v.push_back(stamp + "GameState.DebugPrintGame() - PlayerID=" + std::to_string(p.player_id) + ", PlayerName=" + *p.name + "\r\n");
  return v;
}

std::string review_of(const std::vector<std::string>& asks) {
  for (const auto& a : asks)
    if (a.starts_with("bg-review")) return a;
  return "";
}

// The client crashes and reconnects to the same game: its new log, in a
// new folder, starts with the whole state. The game goes on as the same
// game: its review covers every turn from the first, as when nothing broke.
TEST(HsAdapterCatchUp, ReconnectToTheSameGameKeepsItsTurnsForTheReview) {
  CV_REQUIRE_SHARED_DATA(log, "bg-whole-game-converted.Power.log");
  const auto lines = lines_of(*read_file(log));
  const auto steps = recruit_steps(lines);
  ASSERT_EQ(steps.size(), 8u);

  Follow whole;
  whole.poll();
  const std::string whole_review = review_of(whole.follow(lines, 0, lines.size(), 700));
  ASSERT_NE(whole_review, "");
  ASSERT_NE(whole_review.find("T1 "), std::string::npos) << whole_review;

  // Mid-recruit of turn 5, and in turn 6's combat.
  std::vector<size_t> cuts = {steps[4] + 400};
  for (size_t i = steps[5]; i < steps[6]; ++i)
    if (lines[i].find("PowerTaskList") != std::string::npos && lines[i].find("tag=BOARD_VISUAL_STATE value=2") != std::string::npos) {
      cuts.push_back(i + 300);
      break;
    }
  ASSERT_EQ(cuts.size(), 2u);

  enum class Client { Unknown, RestartSeenFirst, NewLogFirst };
  for (const size_t cut : cuts) {
    PowerParser model;
    for (size_t i = 0; i < cut; ++i) {
      std::string_view l = lines[i];
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      model.parse_line(l);
    }
    auto again = state_dump(*model.game(), lines[cut]);
    again.insert(again.end(), lines.begin() + static_cast<ptrdiff_t>(cut), lines.end());

    for (const Client c : {Client::Unknown, Client::RestartSeenFirst, Client::NewLogFirst}) {
      SCOPED_TRACE("cut at line " + std::to_string(cut) + ", client start " +
                   (c == Client::Unknown ? "unknown" : c == Client::RestartSeenFirst ? "seen before its log" : "seen after its log"));
      Follow f;
      f.wall0 = wall_now_ms();
      if (c != Client::Unknown) f.client = HsClient{true, f.wall0 - 3'600'000};
      f.log = f.dir.path() / "Logs" / "Hearthstone_2024_05_01_10_00_00" / "Power.log";
      f.poll();
      std::vector<std::string> asks = f.follow(lines, 0, cut, 700);
      // The crash: the old log is written no more; a new client starts.
      set_mtime_ms(f.log, f.wall0 - 60'000);
      const fs::path new_log = f.dir.path() / "Logs" / "Hearthstone_2024_05_01_11_00_00" / "Power.log";
      if (c == Client::RestartSeenFirst) {
        f.client = HsClient{true, f.wall0 - 30'000};
        f.poll();
      }
      f.log = new_log;
      f.append(again, 0, 1);
      if (c == Client::NewLogFirst) f.client = HsClient{true, f.wall0 - 30'000};
      for (auto& a : f.follow(again, 1, again.size(), 700)) asks.push_back(std::move(a));
      EXPECT_EQ(review_of(asks), whole_review);
      if (c != Client::Unknown) {
        EXPECT_NE(std::find(f.logs.begin(), f.logs.end(), "炉石重新启动了，上一局已结束"), f.logs.end());
      }
    }
  }
}

// Restarted during the game's last fight, the game ending while the new
// copy starts: the file it finds holds a game that has just ended, whose
// review is still due. One that ended long ago is not told again.
TEST(HsAdapterCatchUp, GameEndedAsWeStartedStillGetsItsReview) {
  CV_REQUIRE_SHARED_DATA(log, "bg-whole-game-converted.Power.log");
  const auto lines = lines_of(*read_file(log));
  Follow whole;
  whole.poll();
  const std::string whole_review = review_of(whole.follow(lines, 0, lines.size(), 700));
  ASSERT_NE(whole_review, "");

  struct Case {
    const char* name;
    int64_t written_ago_ms;
    bool told;
  } cases[] = {{"ended a moment ago", 2'000, true}, {"ended ten minutes ago", 600'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Follow f;
    f.wall0 = wall_now_ms();
    f.append(lines, 0, lines.size());
    set_mtime_ms(f.log, f.wall0 - c.written_ago_ms);
    auto asks = f.poll();
    // A whole game is caught up with a turn's bytes at a time.
    for (int i = 0; i < 20 && f.adapter.catching_up(); ++i)
      for (auto& a : f.poll()) asks.push_back(std::move(a));
    EXPECT_FALSE(f.adapter.catching_up());
    EXPECT_EQ(review_of(asks), c.told ? whole_review : "");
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
