#include "companion/replay_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/fs_util.h"
#include "hearthstone/power_parser.h"
#include "test_util.h"

namespace cv {
namespace {

std::vector<Json> lines_of(const std::string& s) {
  std::vector<Json> v;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) v.push_back(Json::parse(line));
  return v;
}

std::vector<Json> replayed(const std::filesystem::path& log) {
  std::ostringstream out, err;
  ReplayOptions o;
  o.path = log.string();
  o.speed = 1'000'000;
  EXPECT_EQ(run_replay(o, out, err), 0) << err.str();
  return lines_of(out.str());
}

// The log with its task-list lines printed `lag_ms` later, as a real client
// prints them behind the game's own lines.
std::string task_list_behind(const std::string& text, int64_t lag_ms) {
  std::vector<std::pair<int64_t, std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto ts = split_log_timestamp(line);
    if (!ts) continue;
    int64_t ms = ts->ms;
    if (line.find("PowerTaskList") != std::string::npos) {
      ms += lag_ms;
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "D %02lld:%02lld:%02lld.%03lld0000 ", static_cast<long long>(ms / 3'600'000),
                    static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60),
                    static_cast<long long>(ms % 1000));
      line = stamp + std::string(ts->body);
    }
    lines.emplace_back(ms, std::move(line));
  }
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [ms, line] : lines) out += line + "\n";
  return out;
}

// The log with the heroes' names taken out of every reference to them, as
// in a log that names no hero.
std::string heroes_unnamed(std::string t) {
  for (size_t at = 0; (at = t.find("[entityName=", at)) != std::string::npos;) {
    const size_t name = at + 12, end = t.find('\n', name);
    const size_t player = t.find(" player=", name);
    at = name;
    if (player == std::string::npos || player > end) continue;
    const size_t card = t.rfind(" cardId=", player), zone = t.rfind(" zone=", card);
    const size_t id = zone == std::string::npos ? zone : t.rfind(" id=", zone);
    if (card == std::string::npos || id == std::string::npos || id < name) continue;
    if (t.substr(card, player - card).find("HERO") != std::string::npos) t.erase(name, id - name);
  }
  return t;
}

TEST(ReplayDriver, Arguments) {
  auto o = parse_replay_args({"--speed", "1.5", "--game", "0", "a.log"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->speed, 1.5);
  EXPECT_EQ(o->game, 0u);
  EXPECT_EQ(o->path, "a.log");
  EXPECT_FALSE(parse_replay_args({"a.log"})->game);
  EXPECT_EQ(parse_replay_args({"a.log"})->speed, 8);
  EXPECT_EQ(parse_replay_args({"--cards", "cards.json", "a.log"})->cards, "cards.json");
  EXPECT_EQ(parse_replay_args({"a.log"})->cards, "");
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{}, {"--speed"}, {"--speed", "0", "a"}, {"--speed", "nan", "a"},
                                             {"--speed", "-1", "a"}, {"--game", "x", "a"}, {"a", "b"},
                                             {"--bogus", "a"}, {"--cards"}, {"--cards", "", "a"}})
    EXPECT_FALSE(parse_replay_args(bad).ok()) << ::testing::PrintToString(bad);
}

TEST(ReplayDriver, BadLogsExitTwoWithOneLine) {
  TempDir dir;
  const auto empty = dir.write("empty.log", "D 10:00:00.000 nothing here\n");
  for (const auto& path : {dir.path() / "missing.log", empty}) {
    std::ostringstream out, err;
    ReplayOptions o;
    o.path = path.string();
    EXPECT_EQ(run_replay(o, out, err), 2);
    EXPECT_TRUE(out.str().empty());
    const std::string e = err.str();
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
  }
}

TEST(ReplayDriver, PartialGameShowsRequestsStatusAndTipsInOrder) {
  CV_REQUIRE_SHARED_DATA(log, "bg-partial-enus.Power.log");
  std::ostringstream out, err;
  ReplayOptions o;
  o.path = log.string();
  o.start_unix_ms = 1'700'000'000'000;
  ASSERT_EQ(run_replay(o, out, err), 0) << err.str();
  const auto lines = lines_of(out.str());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["kind"], "end");
  EXPECT_EQ(lines.back()["state"]["detection"], "已关闭");

  int hero_ask = -1, hero_fallback_or_error = -1, tempo = -1, replay_status = -1, busy = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    const Json& l = lines[i];
    if (l["kind"] == "ask" && l["purpose"] == "bg-hero" && hero_ask < 0) hero_ask = i;
    if (l["kind"] == "busy" && busy < 0) busy = i;
    if (l["kind"] == "status" && l["status"]["title"] == "酒馆战棋 · 回放" && replay_status < 0) replay_status = i;
    if (l["kind"] == "speak") {
      const std::string text = l["item"]["text"];
      if (text.find("AI 建议没拿到") != std::string::npos && hero_fallback_or_error < 0) hero_fallback_or_error = i;
      if (l["item"].contains("key") && std::string(l["item"]["key"]).rfind("tempo:", 0) == 0 && tempo < 0) tempo = i;
    }
  }
  ASSERT_GE(hero_ask, 0);
  EXPECT_EQ(busy, -1);  // nobody asked: the game's own requests show no question being looked at
  EXPECT_EQ(lines[hero_ask]["game"], "hearthstone");
  EXPECT_GT(hero_fallback_or_error, hero_ask);
  EXPECT_GE(replay_status, 0);
  ASSERT_GE(tempo, 0);
  EXPECT_GT(tempo, hero_ask);
  // Items are numbered in the order they were made.
  uint64_t last_id = 0;
  for (const auto& l : lines)
    if (l["kind"] == "speak") {
      EXPECT_GT(l["item"]["id"].get<uint64_t>(), last_id);
      last_id = l["item"]["id"];
    }
}

// Both real games: the replay is announced by its game type's Chinese name,
// and the status never shows a turn, a tier or gold the game has not set yet.
TEST(ReplayDriver, StatusAndAnnouncementSayOnlyWhatIsKnown) {
  for (const char* name : {"bg-partial-enus.Power.log", "bg-whole-game-converted.Power.log"}) {
    SCOPED_TRACE(name);
    CV_REQUIRE_SHARED_DATA(log, name);
    std::ostringstream out, err;
    ReplayOptions o;
    o.path = log.string();
    o.speed = 4;
    ASSERT_EQ(run_replay(o, out, err), 0) << err.str();
    std::vector<std::string> statuses, tips;
    for (const auto& l : lines_of(out.str())) {
      if (l["kind"] == "status") statuses.push_back(l["status"].value("text", ""));
      if (l["kind"] == "speak") tips.push_back(l["item"].value("text", ""));
    }
    ASSERT_FALSE(tips.empty());
    EXPECT_EQ(tips.front(), "开始回放酒馆战棋的对局，4 倍速。");
    bool turn_one_tier_one = false;
    bool gold_given = false;  // 0 gold is news only once the game has handed some out
    for (const std::string& t : statuses) {
      EXPECT_EQ(t.find("第 0 回合"), std::string::npos) << t;
      EXPECT_EQ(t.find(" 0 本"), std::string::npos) << t;
      if (!gold_given) EXPECT_EQ(t.find(" 0 金"), std::string::npos) << t;
      if (t.find(" 金") != std::string::npos && t.find(" 0 金") == std::string::npos) gold_given = true;
      if (t.starts_with("第 1 回合 · 招募 · 1 本 · ")) turn_one_tier_one = true;
    }
    EXPECT_TRUE(turn_one_tier_one) << ::testing::PrintToString(statuses);
  }
}

TEST(ReplayDriver, BadCardListsExitTwoWithOneLine) {
  TempDir dir;
  const auto log = dir.write("Power.log", "D 10:00:00.000 GameState.DebugPrintPower() - CREATE_GAME\n");
  const auto not_cards = dir.write("cards.json", R"({"id":"x"})");
  for (const auto& cards : {dir.path() / "missing.json", not_cards}) {
    std::ostringstream out, err;
    ReplayOptions o;
    o.path = log.string();
    o.cards = cards.string();
    EXPECT_EQ(run_replay(o, out, err), 2) << cards;
    EXPECT_TRUE(out.str().empty());
    const std::string e = err.str();
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
    EXPECT_NE(e.find(cards.filename().string()), std::string::npos) << e;
  }
}

TEST(ReplayDriver, CardListPutsNamesInPlaceOfIds) {
  CV_REQUIRE_SHARED_DATA(log, "bg-whole-game-converted.Power.log");
  TempDir dir;
  const auto cards = dir.write("cards.json", R"([
    {"id": "TB_BaconShop_HERO_40", "dbfId": 1, "name": "英雄四十", "type": "HERO", "health": 30},
    {"id": "TB_BaconShop_HERO_23", "dbfId": 2, "name": "英雄二三", "type": "HERO", "health": 30}])");
  const auto hero_line = [&](const std::string& card_file) {
    std::ostringstream out, err;
    ReplayOptions o;
    o.path = log.string();
    o.speed = 1'000'000;
    o.cards = card_file;
    EXPECT_EQ(run_replay(o, out, err), 0) << err.str();
    for (const auto& l : lines_of(out.str()))
      if (l["kind"] == "speak" && l["item"].value("key", "") == "hero-options") return l["item"]["text"].get<std::string>();
    return std::string();
  };
  EXPECT_EQ(hero_line(""), "可选英雄：Sir Finley Mrrgglton、Shudderwock。");  // the log's own names
  EXPECT_EQ(hero_line(cards.string()), "可选英雄：英雄四十、英雄二三。");
}

// The recorded game: the player reaches tier 3 during turn 7 (the game
// entity's TURN 13) and tier 4 in the last turn, 8.
TEST(ReplayDriver, ReviewNamesTheTurnDuringWhichTheTierWasReached) {
  CV_REQUIRE_SHARED_DATA(log, "bg-whole-game-converted.Power.log");
  std::ostringstream out, err;
  ReplayOptions o;
  o.path = log.string();
  o.speed = 1'000'000;
  ASSERT_EQ(run_replay(o, out, err), 0) << err.str();
  std::string review;
  for (const auto& l : lines_of(out.str()))
    if (l["kind"] == "speak" && l["item"].value("key", "") == "review") review = l["item"]["text"];
  EXPECT_EQ(review, "本局结束，第 7 名。第 7 回合到三本。");
}

// A first start offline: no card library, yet the log names every hero, in
// the caption and in the question to the model, at any replay speed.
TEST(ReplayDriver, WithoutCardListTheLogNamesTheHeroes) {
  struct Case {
    const char* log;
    std::vector<std::string> heroes;
  };
  const Case cases[] = {
      {"bg-partial-enus.Power.log", {"Sparkhoarder Togwaggle", "The Jailer"}},
      {"bg-whole-game-converted.Power.log", {"Sir Finley Mrrgglton", "Shudderwock"}},
  };
  for (const auto& c : cases) {
    CV_REQUIRE_SHARED_DATA(log, c.log);
    for (const double speed : {1.0, 8.0, 1'000'000.0}) {
      SCOPED_TRACE(std::string(c.log) + " at " + std::to_string(speed));
      std::ostringstream out, err;
      ReplayOptions o;
      o.path = log.string();
      o.speed = speed;
      ASSERT_EQ(run_replay(o, out, err), 0) << err.str();
      std::string caption, question;
      for (const auto& l : lines_of(out.str())) {
        if (l["kind"] == "speak" && l["item"].value("key", "") == "hero-options") caption = l["item"]["text"];
        if (l["kind"] == "ask" && l["purpose"] == "bg-hero") question = l["user"];
      }
      EXPECT_EQ(caption, "可选英雄：" + c.heroes[0] + "、" + c.heroes[1] + "。");
      EXPECT_NE(question.find("\n1. " + c.heroes[0]), std::string::npos) << question;
      EXPECT_NE(question.find("\n2. " + c.heroes[1]), std::string::npos) << question;
    }
  }
}

// The recorded game's client takes the tier-up button out of play at each
// combat's start and makes a new one at the next recruit. With its task list
// a little behind, as real clients write it, every plan request is made while
// the button is away: the cost is the last one seen, never "no more tiers".
TEST(ReplayDriver, PlanRequestsKnowTheUpgradeCostWhileTheButtonIsAway) {
  CV_REQUIRE_SHARED_DATA(log, "bg-whole-game-converted.Power.log");
  TempDir dir;
  const auto behind = dir.write("Power.log", task_list_behind(*read_file(log), 300));
  std::vector<std::string> upgrades;
  for (const auto& l : replayed(behind)) {
    if (l["kind"] != "ask" || l["purpose"] != "bg-plan") continue;
    const std::string user = l["user"];
    const size_t hero = user.find("我的英雄：");
    upgrades.push_back(user.substr(hero, user.find('\n', hero) - hero));
  }
  ASSERT_EQ(upgrades.size(), 5u);
  for (const auto& u : upgrades) {
    EXPECT_EQ(u.find("已经不能再升本"), std::string::npos) << u;
    EXPECT_NE(u.find("本需 "), std::string::npos) << u;
  }
}

// No card library and a log that names no hero: what is said, shown and kept
// reads well without the names, never with a card id.
TEST(ReplayDriver, UnnamedHeroesAreNeverSaidByTheirCardIds) {
  CV_REQUIRE_SHARED_DATA(log, "bg-whole-game-converted.Power.log");
  TempDir dir;
  const auto unnamed = dir.write("Power.log", heroes_unnamed(*read_file(log)));
  size_t next_tips = 0;
  std::string review;
  for (const auto& l : replayed(unnamed)) {
    if (l["kind"] != "speak") continue;
    const auto& item = l["item"];
    for (const char* field : {"text", "detail", "speech"}) {
      const std::string said = item.value(field, "");
      EXPECT_EQ(said.find("HERO_"), std::string::npos) << field << ": " << said;
    }
    const std::string key = item.value("key", "");
    if (key.rfind("next:", 0) == 0) {
      ++next_tips;
      EXPECT_EQ(item["text"].get<std::string>().rfind("下个对手 ", 0), 0u) << item["text"];
    }
    if (key == "review") review = item.value("detail", "");
  }
  EXPECT_EQ(next_tips, 8u);
  EXPECT_EQ(review, "共 8 回合，三连 1 次。");
}

}  // namespace
}  // namespace cv
