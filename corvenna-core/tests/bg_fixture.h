// Small Battlegrounds fixtures: card lists, minions, states, and a game model
// laid out the way the log builds it, for driving the advisor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hearthstone/bg_state.h"
#include "hearthstone/card_db.h"
#include "hearthstone/power_parser.h"

namespace cv::fixture {

struct CardSpec {
  std::string id;
  std::string name;
  std::vector<std::string> races;
  std::string text;
  int64_t tier = 1;
  std::optional<int64_t> dbf;
  std::optional<int64_t> normal_dbf;  // set on a golden version
  bool pool = true;
  std::string type = "MINION";

  CardSpec(std::string id_, std::string name_, std::vector<std::string> races_ = {}, std::string text_ = "",
           int64_t tier_ = 1, std::optional<int64_t> dbf_ = std::nullopt,
           std::optional<int64_t> normal_dbf_ = std::nullopt, bool pool_ = true, std::string type_ = "MINION")
      : id(std::move(id_)), name(std::move(name_)), races(std::move(races_)), text(std::move(text_)), tier(tier_),
        dbf(dbf_), normal_dbf(normal_dbf_), pool(pool_), type(std::move(type_)) {}
};

inline CardDb cards(const std::vector<CardSpec>& specs) {
  std::vector<RawCard> raw;
  for (const auto& s : specs) {
    RawCard r;
    r.id = s.id;
    r.name = s.name;
    r.races = s.races;
    r.text = s.text;
    r.tech_level = s.tier;
    r.dbf_id = s.dbf;
    r.battlegrounds_normal_dbf_id = s.normal_dbf;
    r.is_battlegrounds_pool_minion = s.pool;
    r.type = s.type;
    raw.push_back(std::move(r));
  }
  return CardDb::build(std::move(raw));
}

inline BgMinion minion(std::string card_id, std::vector<std::string> races = {}, int64_t tier = 1,
                       int64_t entity_id = 0, bool golden = false, std::optional<std::string> type = "MINION") {
  BgMinion m;
  m.name = card_id;
  m.card_id = std::move(card_id);
  m.races = std::move(races);
  m.tech_level = tier;
  m.entity_id = entity_id;
  m.golden = golden;
  m.card_type = std::move(type);
  return m;
}

inline BgLobbyPlayer opponent(int64_t player_id, std::string hero, int64_t tier, int64_t health, int64_t place,
                              bool next = false) {
  BgLobbyPlayer p;
  p.player_id = player_id;
  p.hero_name = std::move(hero);
  p.tech_level = tier;
  p.health = health;
  p.place = place;
  p.next_opponent = next;
  p.dead = health < 1;
  return p;
}

// A recruit-phase state on `turn`, the player at tier `tier` with `hp` health.
inline BgState recruit_state(int64_t turn, int64_t tier, int64_t hp, int64_t gold) {
  BgState s;
  s.phase = BgPhase::Recruit;
  s.step = "MAIN_ACTION";
  s.turn = turn;
  s.me.hero_name = "我";
  s.me.tech_level = tier;
  s.me.health = hp;
  s.me.gold = gold;
  return s;
}

// A game model as the log lays it out: game entity 1, the local player
// (entity 2, player 1, hero entity 10) and the tavern's dummy player
// (entity 3, player 9). Tags are set directly.
class GameBuilder {
 public:
  static constexpr int64_t kGame = 1, kMe = 2, kDummy = 3, kHero = 10;
  static constexpr int64_t kMyId = 1, kDummyId = 9;

  GameBuilder() {
    game_.game_type = "GT_BATTLEGROUNDS";
    game_.game_entity_id = kGame;
    game_.number = 1;
    game_.players.push_back(PlayerInfo{"144115198130930503", std::string("Me"), kMe, kMyId});
    game_.players.push_back(PlayerInfo{"0", std::nullopt, kDummy, kDummyId});
    ent(kGame);
    tag(kMe, "HERO_ENTITY", kHero);
    tag(kDummy, "BACON_DUMMY_PLAYER", 1);
    hero(kHero, "HERO_ME", kMyId, 1, 1, 30, "PLAY");
    tag(kMe, "MULLIGAN_STATE", "DONE");
  }

  Entity& ent(int64_t id) {
    auto& e = game_.entities[id];
    e.id = id;
    return e;
  }
  GameBuilder& tag(int64_t id, const std::string& name, const std::string& value) {
    ent(id).tags[name] = value;
    return *this;
  }
  GameBuilder& tag(int64_t id, const std::string& name, int64_t value) {
    return tag(id, name, std::to_string(value));
  }

  // A hero entity; the local one is controlled by the player, the others by the dummy.
  GameBuilder& hero(int64_t id, const std::string& card, int64_t player_id, int64_t place, int64_t tier,
                    int64_t health, const std::string& zone) {
    ent(id).card_id = card;
    tag(id, "CARDTYPE", "HERO");
    tag(id, "CONTROLLER", player_id == kMyId ? kMyId : kDummyId);
    tag(id, "ZONE", zone);
    tag(id, "PLAYER_ID", player_id);
    tag(id, "PLAYER_LEADERBOARD_PLACE", place);
    tag(id, "PLAYER_TECH_LEVEL", tier);
    tag(id, "HEALTH", health);
    return *this;
  }
  GameBuilder& lobby_hero(int64_t id, const std::string& card, int64_t player_id, int64_t place, int64_t tier,
                          int64_t health) {
    return hero(id, card, player_id, place, tier, health, "SETASIDE");
  }
  // A minion on the player's board ("PLAY"), in hand ("HAND") or, with
  // controller the dummy, in the shop or the opponent's warband.
  GameBuilder& minion(int64_t id, const std::string& card, const std::string& zone, int64_t controller,
                      int64_t pos, bool golden = false) {
    ent(id).card_id = card;
    tag(id, "CARDTYPE", "MINION");
    tag(id, "ZONE", zone);
    tag(id, "CONTROLLER", controller);
    tag(id, "ZONE_POSITION", pos);
    if (golden) tag(id, "PREMIUM", 1);
    return *this;
  }
  GameBuilder& remove(int64_t id) {
    game_.entities.erase(id);
    return *this;
  }

  // Recruit phase of `turn`, shown step MAIN_ACTION.
  GameBuilder& recruit(int64_t turn) {
    tag(kMe, "TURN", turn);
    tag(kGame, "STEP", "MAIN_ACTION");
    tag(kGame, "BOARD_VISUAL_STATE", 1);
    return *this;
  }
  // Combat of `turn` against player `opponent_id`.
  GameBuilder& combat(int64_t turn, int64_t opponent_id) {
    tag(kMe, "TURN", turn);
    tag(kGame, "STEP", "MAIN_COMBAT");
    tag(kGame, "BOARD_VISUAL_STATE", 2);
    game_.combat_board_seen = true;  // as the parser marks it
    tag(kDummy, "BACON_CURRENT_COMBAT_PLAYER_ID", opponent_id);
    return *this;
  }
  GameBuilder& gold(int64_t g) { return tag(kMe, "RESOURCES", g); }
  GameBuilder& my_tier(int64_t t) { return tag(kHero, "PLAYER_TECH_LEVEL", t); }
  GameBuilder& upgrade_cost(int64_t c) {
    ent(90).card_id = "TB_BaconShopTechUp02_Button";
    tag(90, "ZONE", "PLAY");
    tag(90, "CONTROLLER", kMyId);
    return tag(90, "COST", c);
  }
  GameBuilder& next_opponent(int64_t player_id) { return tag(kMe, "NEXT_OPPONENT_PLAYER_ID", player_id); }
  GameBuilder& complete(int64_t place) {
    tag(kHero, "PLAYER_LEADERBOARD_PLACE", place);
    tag(kGame, "STATE", "COMPLETE");
    game_.complete = true;
    return *this;
  }

  Game& game() { return game_; }
  const Game* ptr() const { return &game_; }

 private:
  Game game_;
};

}  // namespace cv::fixture
