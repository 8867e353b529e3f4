/*
 * Builds a snapshot of a Battlegrounds game from entity tags, keeping nothing between calls.
 * bg_state first finds the local player and the tavern's player, since ownership is decided by
 * comparing CONTROLLER with their ids. One pass over the entities then sorts them into offers,
 * board, hand, tavern side and other heroes. The phase and the combat test come after it and
 * decide which of these lists are published: the tavern side is the shop while recruiting and the
 * opponent's board in combat.
 */
#include "hearthstone/bg_state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>

#include "base/text.h"

namespace cv {
namespace {

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();

// Tag values come from the log as written; absurd numbers must not overflow.
int64_t add_sat(int64_t a, int64_t b) {
  int64_t r = 0;
  // An addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxI64 : kMinI64;
  return r;
}
int64_t sub_sat(int64_t a, int64_t b) {
  int64_t r = 0;
  // Subtracting a negative number can only overflow upwards, and a positive one only downwards,
  // hence the test is the reverse of add_sat's.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMaxI64 : kMinI64;
  return r;
}

// Stable, so entities with equal positions keep the ascending id order in which they were
// collected.
template <class T>
void sort_by_position(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.zone_position < b.zone_position; });
}

}  // namespace

std::string_view bg_phase_name(BgPhase phase) {
  switch (phase) {
    case BgPhase::HeroPick: return "选英雄";
    case BgPhase::Recruit: return "招募";
    case BgPhase::Combat: return "战斗";
    case BgPhase::Over: return "结束";
  }
  return "";
}

// Takes a null entity so that bg_state can pass on failed lookups without checking each one.
int64_t entity_tag_int(const Entity* e, std::string_view tag, int64_t fallback) {
  if (!e) return fallback;
  const auto v = entity_tag(*e, tag);
  if (!v) return fallback;
  if (v->empty()) return 0;
  return parse_signed_i64(*v).value_or(fallback);
}

std::string known_name(const std::string& name, const std::string& card_id) {
  return name == card_id ? std::string() : name;
}

bool entity_flag(const Entity* e, std::string_view tag) { return e && entity_tag(*e, tag) == "1"; }

// Only these exact names count; a game whose type is not yet known is refused as well.
bool is_battlegrounds_game(const Game* game) {
  if (!game || !game->game_type) return false;
  static constexpr std::array<std::string_view, 6> kTypes = {
      "GT_BATTLEGROUNDS",           "GT_BATTLEGROUNDS_DUO",          "GT_BATTLEGROUNDS_FRIENDLY",
      "GT_BATTLEGROUNDS_AI_VS_AI", "GT_BATTLEGROUNDS_DUO_FRIENDLY", "GT_BATTLEGROUNDS_PLAYER_VS_AI",
  };
  return std::find(kTypes.begin(), kTypes.end(), *game->game_type) != kTypes.end();
}

// The pointers lead into game.players and hold only while that list is unchanged. With a tavern
// player present, the local one is the first other player whose account_hi is not "0", or failing
// that the first other player. Without one, the same account test runs over everybody and falls
// back to the first player.
LocalPlayers find_local_player(const Game& game) {
  LocalPlayers out;
  if (game.players.empty()) return out;
  if (!game.entities.empty()) {
    for (const auto& p : game.players) {
      if (entity_flag(game.entity(p.entity_id), "BACON_DUMMY_PLAYER")) {
        out.dummy = &p;
        break;
      }
    }
  }
  if (out.dummy) {
    for (const auto& p : game.players) {
      if (p.entity_id != out.dummy->entity_id && p.account_hi != "0") {
        out.local = &p;
        return out;
      }
    }
    for (const auto& p : game.players) {
      if (p.entity_id != out.dummy->entity_id) {
        out.local = &p;
        return out;
      }
    }
    // Only the tavern's player is listed so far; local stays null and bg_state returns nothing.
    return out;
  }
  for (const auto& p : game.players) {
    if (p.account_hi != "0") {
      out.local = &p;
      return out;
    }
  }
  out.local = &game.players.front();
  return out;
}

// Tags outrank the card library, which fills in only for absent ones, so buffs written to the log
// are kept. The library may not know the card, hence the null checks.
BgMinion bg_minion_from_entity(const Entity& e, const CardDb& cards) {
  const CardInfo* card = cards.get(e.card_id);
  BgMinion m;
  m.card_id = e.card_id;
  m.name = cards.name_or(e.card_id, e.name);
  if (card) m.races = card->races;
  if (const auto t = entity_tag(e, "CARDTYPE")) m.card_type = std::string(*t);
  m.entity_id = e.id;
  m.attack = entity_tag_int(&e, "ATK", card ? card->attack.value_or(0) : 0);
  // HEALTH is the full value and DAMAGE what has been lost: 8 and 3 give 5. The result can be
  // negative.
  m.health = sub_sat(entity_tag_int(&e, "HEALTH", card ? card->health.value_or(0) : 0), entity_tag_int(&e, "DAMAGE", 0));
  m.tech_level = entity_tag_int(&e, "TECH_LEVEL", card ? card->tech_level : 0);
  m.zone_position = entity_tag_int(&e, "ZONE_POSITION", 0);
  m.golden = entity_flag(&e, "PREMIUM");
  m.taunt = entity_flag(&e, "TAUNT");
  m.divine_shield = entity_flag(&e, "DIVINE_SHIELD");
  m.reborn = entity_flag(&e, "REBORN");
  return m;
}

BgLobbyPlayer bg_lobby_player(const Entity& hero, int64_t player_id, const CardDb& cards) {
  BgLobbyPlayer p;
  p.hero_card_id = hero.card_id;
  p.hero_name = cards.name_or(hero.card_id, hero.name);
  p.player_id = player_id;
  p.entity_id = hero.id;
  p.health = sub_sat(entity_tag_int(&hero, "HEALTH", 0), entity_tag_int(&hero, "DAMAGE", 0));
  p.armor = entity_tag_int(&hero, "ARMOR", 0);
  p.tech_level = entity_tag_int(&hero, "PLAYER_TECH_LEVEL", 0);
  p.place = entity_tag_int(&hero, "PLAYER_LEADERBOARD_PLACE", 0);
  p.triples = entity_tag_int(&hero, "PLAYER_TRIPLES", 0);
  return p;
}

bool combat_turn_value(std::string_view turn) {
  int64_t t = 0;
  // The whole text must be a number: "6" begins a combat, while "7", "0", "6a" and an empty text
  // do not.
  const auto [end, ec] = std::from_chars(turn.data(), turn.data() + turn.size(), t);
  return ec == std::errc() && end == turn.data() + turn.size() && t > 0 && t % 2 == 0;
}

bool combat_board_shown(const Game& game, const Entity* game_entity) {
  if (!game_entity) return false;
  if (game.combat_board_seen) return entity_tag_int(game_entity, "BOARD_VISUAL_STATE", 0) == 2;
  const auto turn = entity_tag(*game_entity, "TURN");
  return turn && combat_turn_value(*turn);
}

std::optional<BgState> bg_state(const Game* game, const CardDb& cards) {
  if (!is_battlegrounds_game(game)) return std::nullopt;
  const auto [local, dummy] = find_local_player(*game);
  if (!local) return std::nullopt;

  const Entity* player_e = game->entity(local->entity_id);
  const Entity* game_e = game->game_entity_id ? game->entity(*game->game_entity_id) : nullptr;
  // May be null, for instance before a hero is chosen; the uses below allow for that.
  const Entity* hero_e = game->entity(entity_tag_int(player_e, "HERO_ENTITY", 0));
  const std::string local_id = std::to_string(local->player_id);
  const std::string dummy_id = dummy ? std::to_string(dummy->player_id) : std::string();

  BgState s;
  std::vector<BgHeroOffer> offers;
  std::vector<BgMinion> dummy_minions, dummy_spells;
  std::map<int64_t, const Entity*> candidates;  // by PLAYER_ID, so one pass suffices

  for (const auto& [id, e] : game->entities) {
    const auto zone = entity_tag(e, "ZONE");
    const auto controller = entity_tag(e, "CONTROLLER");
    const auto card_type = entity_tag(e, "CARDTYPE");
    const bool mine = controller == std::string_view(local_id);
    const bool tavern = dummy && controller == std::string_view(dummy_id);

    if (card_type == "HERO") {
      // Offers are heroes in the player's own hand that are not locked. They are gathered in any
      // phase and published only during the hero pick.
      if (mine && zone == "HAND" && !entity_flag(&e, "BACON_LOCKED_MULLIGAN_HERO")) {
        BgHeroOffer offer;
        offer.card_id = e.card_id;
        // Without the card library the log's own name still beats the id.
        offer.name = cards.name_or(e.card_id, e.name);
        if (const CardInfo* hp = cards.hero_power_of(e.card_id)) offer.hero_power = hp->name + "：" + hp->text;
        offer.entity_id = id;
        offer.armor = entity_tag_int(&e, "ARMOR", 0);
        offers.push_back(std::move(offer));
      }
      const int64_t pid = entity_tag_int(&e, "PLAYER_ID", 0);
      // Picks out the other players' heroes: held aside under the tavern's control, with both a
      // leaderboard place and a tavern tier. A hero lacking either is left out of the lobby.
      if (pid != 0 && pid != local->player_id && tavern && zone == "SETASIDE" &&
          entity_tag_int(&e, "PLAYER_LEADERBOARD_PLACE", 0) > 0 && entity_tag_int(&e, "PLAYER_TECH_LEVEL", 0) > 0) {
        candidates.try_emplace(pid, &e);  // ascending ids: the first one seen is the lowest
      }
      continue;
    }

    // Stands before the type filter below because these buttons are recognised by card id,
    // whatever their CARDTYPE.
    if (zone == "PLAY" && mine) {
      // Ascending ids: the last one seen, the highest id, wins.
      if (starts_with(e.card_id, "TB_BaconShopTechUp")) {
        const CardInfo* card = cards.get(e.card_id);
        s.upgrade_cost = entity_tag_int(&e, "COST", card ? card->cost : 0);
      } else if (e.card_id == "TB_BaconShop_8p_Reroll_Button") {
        s.refresh_cost = entity_tag_int(&e, "COST", 1);
      }
    }

    const bool minion = card_type == "MINION";
    if (!minion && card_type != "BATTLEGROUND_SPELL") continue;
    // The tavern's side is kept in separate lists, as the phase that gives it a meaning is not
    // known until the loop ends.
    if (zone == "PLAY" && tavern) {
      (minion ? dummy_minions : dummy_spells).push_back(bg_minion_from_entity(e, cards));
    } else if (zone == "PLAY" && mine) {
      // Spells of the player's own in play are dropped here, while those in hand are kept by the
      // next branch.
      if (minion) s.board.push_back(bg_minion_from_entity(e, cards));
    } else if (zone == "HAND" && mine) {
      s.hand.push_back(bg_minion_from_entity(e, cards));
    }
  }

  // Phase.
  const bool combat = combat_board_shown(*game, game_e);
  const auto mulligan = player_e ? entity_tag(*player_e, "MULLIGAN_STATE") : std::nullopt;
  // The order matters: a finished game is Over whatever the other tags say, and an unfinished hero
  // pick outranks the combat test, which could otherwise claim the phase.
  if (game->complete) {
    s.phase = BgPhase::Over;
  } else if (!hero_e || entity_tag_int(hero_e, "PLAYER_LEADERBOARD_PLACE", 0) == 0 || mulligan == "INPUT" ||
             mulligan == "DEALING" || mulligan == "WAITING") {
    s.phase = BgPhase::HeroPick;
  } else {
    s.phase = combat ? BgPhase::Combat : BgPhase::Recruit;
  }

  s.next_opponent_id = entity_tag_int(player_e, "NEXT_OPPONENT_PLAYER_ID", 0);
  if (s.next_opponent_id == 0) s.next_opponent_id = entity_tag_int(hero_e, "NEXT_OPPONENT_PLAYER_ID", 0);

  if (hero_e) {
    s.me = bg_lobby_player(*hero_e, local->player_id, cards);
  } else {
    s.me.player_id = local->player_id;
  }
  s.me.player_name = local->name;
  // Available gold: RESOURCES 7, TEMP_RESOURCES 1 and RESOURCES_USED 3 give 5.
  s.me.gold = sub_sat(add_sat(entity_tag_int(player_e, "RESOURCES", 0), entity_tag_int(player_e, "TEMP_RESOURCES", 0)),
                      entity_tag_int(player_e, "RESOURCES_USED", 0));
  s.me.gold_set = player_e && entity_tag(*player_e, "RESOURCES").has_value();

  for (const auto& [pid, e] : candidates) s.lobby.push_back(bg_lobby_player(*e, pid, cards));
  // The lobby gets a copy of the player without name and gold. is_me, dead and next_opponent are
  // set only on lobby entries, so in s.me they stay false.
  if (hero_e) {
    BgLobbyPlayer own = s.me;
    own.player_name.reset();
    own.gold = 0;
    own.gold_set = false;
    own.is_me = true;
    s.lobby.push_back(std::move(own));
  }
  // Runs after the player's own entry is added so that it is covered too. HEALTH 30 with DAMAGE 32
  // gives -2, which counts as dead.
  for (auto& p : s.lobby) {
    p.dead = p.health < 1;
    p.next_opponent = p.player_id == s.next_opponent_id;
  }
  // Candidates come out of the map by player id and the player's own entry is last; equal places
  // keep that order.
  std::stable_sort(s.lobby.begin(), s.lobby.end(),
                   [](const BgLobbyPlayer& a, const BgLobbyPlayer& b) { return a.place < b.place; });

  if (dummy && combat) {
    s.combat_opponent_id = entity_tag_int(game->entity(dummy->entity_id), "BACON_CURRENT_COMBAT_PLAYER_ID", 0);
  }

  std::stable_sort(offers.begin(), offers.end(),
                   [](const BgHeroOffer& a, const BgHeroOffer& b) { return a.entity_id < b.entity_id; });
  sort_by_position(s.board);
  sort_by_position(s.hand);
  sort_by_position(dummy_minions);
  sort_by_position(dummy_spells);

  // Left empty while the cap is not enabled, so a cap of 0 means enabled without a readable
  // amount.
  if (entity_flag(game_e, "BACON_COMBAT_DAMAGE_CAP_ENABLED")) {
    s.damage_cap = entity_tag_int(game_e, "BACON_COMBAT_DAMAGE_CAP", 0);
  }
  s.game_type = game->game_type;
  // Older clients set TURN on the game entity only, which counts the combats
  // too: two of its turns make one of the player's.
  if (player_e && entity_tag(*player_e, "TURN")) {
    s.turn = entity_tag_int(player_e, "TURN", 0);
  } else {
    const int64_t game_turn = entity_tag_int(game_e, "TURN", 0);
    // Rounds the half up: game turns 7 and 8 both give 4. Adding the remainder instead of 1 before
    // dividing avoids overflow at the largest value.
    s.turn = game_turn > 0 ? game_turn / 2 + game_turn % 2 : 0;
  }
  s.timeout = entity_tag_int(player_e, "TIMEOUT", 0);
  if (game_e) {
    if (const auto step = entity_tag(*game_e, "STEP")) s.step = std::string(*step);
  }

  if (s.phase == BgPhase::HeroPick) s.hero_offers = std::move(offers);
  if (s.phase == BgPhase::Recruit) {
    s.shop = dummy_minions;
    s.shop_spells = std::move(dummy_spells);
  }
  // Tests the board rather than the phase, so a game that ends with the combat board still shown
  // keeps the opponent's minions although its phase is Over.
  if (combat) s.opponent_board = std::move(dummy_minions);
  // From tier 6 on no upgrade cost is reported, even if the loop found an upgrade button.
  if (s.me.tech_level >= 6) s.upgrade_cost.reset();
  return s;
}

}  // namespace cv
