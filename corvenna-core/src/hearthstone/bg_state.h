// What the local player sees in a Battlegrounds game, derived afresh from the
// entity model whenever it is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hearthstone/card_db.h"
#include "hearthstone/power_parser.h"

namespace cv {

enum class BgPhase : uint8_t { HeroPick = 0, Recruit = 1, Combat = 2, Over = 3 };

// "选英雄", "招募", "战斗", "结束".
std::string_view bg_phase_name(BgPhase phase);

struct BgMinion {
  std::string card_id;
  std::string name;
  std::vector<std::string> races;
  std::optional<std::string> card_type;  // the raw CARDTYPE
  int64_t entity_id = 0;
  int64_t attack = 0;
  int64_t health = 0;
  int64_t tech_level = 0;
  int64_t zone_position = 0;
  bool golden = false;
  bool taunt = false;
  bool divine_shield = false;
  bool reborn = false;
  bool operator==(const BgMinion&) const = default;
};

struct BgHeroOffer {
  std::string card_id;
  std::string name;
  std::string hero_power;  // "name：text" of the hero power, or empty
  int64_t entity_id = 0;
  int64_t armor = 0;
  bool operator==(const BgHeroOffer&) const = default;
};

struct BgLobbyPlayer {
  std::string hero_card_id;
  std::string hero_name;
  std::optional<std::string> player_name;
  int64_t player_id = 0;
  int64_t entity_id = 0;  // the hero entity
  int64_t health = 0;
  int64_t armor = 0;
  int64_t tech_level = 0;
  int64_t place = 0;
  int64_t triples = 0;
  int64_t gold = 0;
  bool gold_set = false;  // the game has given the player resources yet
  bool is_me = false;
  bool dead = false;
  bool next_opponent = false;
  bool operator==(const BgLobbyPlayer&) const = default;
};

struct BgState {
  std::optional<int64_t> damage_cap;
  std::optional<int64_t> upgrade_cost;
  std::optional<int64_t> refresh_cost;
  BgLobbyPlayer me;
  std::vector<BgHeroOffer> hero_offers;  // only during the hero pick
  std::vector<BgMinion> shop;            // only while recruiting
  std::vector<BgMinion> shop_spells;     // only while recruiting
  std::vector<BgMinion> board;
  std::vector<BgMinion> hand;
  std::vector<BgMinion> opponent_board;  // the combat opponent's warband, during combat
  std::vector<BgLobbyPlayer> lobby;      // by leaderboard place
  std::optional<std::string> game_type;
  std::optional<std::string> step;
  int64_t turn = 0;
  int64_t timeout = 0;
  int64_t combat_opponent_id = 0;
  int64_t next_opponent_id = 0;
  BgPhase phase = BgPhase::HeroPick;
};

// None unless the game is a Battlegrounds game with a local player.
std::optional<BgState> bg_state(const Game* game, const CardDb& cards);

bool is_battlegrounds_game(const Game* game);

// A card's name as a player knows it; empty where neither the card library
// nor the log named it (the names then fall back to the card id, which is no
// word to say).
std::string known_name(const std::string& name, const std::string& card_id);

// A combat is being fought: the game entity's BOARD_VISUAL_STATE is 2, or,
// in a game that has not shown that value (some clients write only 1, some
// not the tag at all), its TURN is even (the game counts a combat as a turn
// of its own).
bool combat_board_shown(const Game& game, const Entity* game_entity);
// Whether a TURN value on the game entity begins a combat.
bool combat_turn_value(std::string_view turn);

struct LocalPlayers {
  const PlayerInfo* local = nullptr;
  const PlayerInfo* dummy = nullptr;  // the tavern's side of the board
};
LocalPlayers find_local_player(const Game& game);

BgMinion bg_minion_from_entity(const Entity& e, const CardDb& cards);
// player_name none, gold 0 and the flags false.
BgLobbyPlayer bg_lobby_player(const Entity& hero, int64_t player_id, const CardDb& cards);

// A tag as a signed 64-bit decimal: the default when the entity or tag is
// absent or the text is not a number, 0 when the text is empty.
int64_t entity_tag_int(const Entity* e, std::string_view tag, int64_t fallback);
// A flag is set only when its text is exactly "1".
bool entity_flag(const Entity* e, std::string_view tag);

}  // namespace cv
