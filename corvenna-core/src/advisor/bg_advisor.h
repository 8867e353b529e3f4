// The Battlegrounds advisor: follows games, turns and combats from the parser's
// events on game-log time and hands out tips and language-model requests.
// It never speaks, logs or calls out; every call appends to the caller's list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/adapter_io.h"
#include "hearthstone/bg_state.h"
#include "advisor/bg_tips.h"
#include "advisor/comp.h"
#include "hearthstone/power_parser.h"
#include "session/tips.h"

namespace cv {

class CardDb;

// One turn of the game timeline.
struct TurnRecord {
  std::vector<std::string> board;       // "金色" + name for a golden minion, else the name
  std::optional<std::string> opponent;  // hero fought in this turn's combat
  int64_t turn = 0;
  int64_t tier = 0;
  int64_t hp = 0;  // health + armor
  int64_t gold = 0;
  bool operator==(const TurnRecord&) const = default;
};

// A readable summary of the state for requests, the pages and questions.
struct BgSnapshot {
  std::string mode;
  int64_t turn = 0;
  std::string phase;
  std::string hero;
  int64_t hp = 0;
  int64_t tavern_tier = 0;
  int64_t gold = 0;
  std::optional<int64_t> upgrade_cost;
  std::vector<std::string> board;
  std::vector<std::string> hand;
  std::vector<std::string> shop;
  std::vector<std::string> board_races;
  std::optional<std::string> suggested_comp;
  std::optional<std::string> next_opponent;
  std::vector<std::string> lobby;
  bool operator==(const BgSnapshot&) const = default;
};

// The fifteen members under their JSON keys (a value tree: keys sorted),
// absent values as null.
nlohmann::json snapshot_json(const BgSnapshot& s);

struct BgAsk {
  std::optional<BgSnapshot> snapshot;  // absent for Hero
  std::optional<Tip> fallback;         // spoken when no answer comes
  std::vector<BgHeroOffer> heroes;     // Hero only
  std::vector<TurnRecord> timeline;    // Review only
  int64_t placement = 0;               // Review only
  BgAskKind kind = BgAskKind::Hero;
};

namespace advisor_out {
struct Tip {
  cv::Tip tip;
};
struct Ask {
  BgAsk ask;
};
// A new game started: the companion forgets the tip keys it has seen.
struct NewGame {};
}  // namespace advisor_out

using AdvisorOutput = std::variant<advisor_out::Tip, advisor_out::Ask, advisor_out::NewGame>;

TurnRecord turn_record(const BgState& s);
std::vector<std::string> minion_list_text(const std::vector<BgMinion>& minions);
// None for the player's own entry.
std::optional<std::string> lobby_line(const BgLobbyPlayer& p);

// What tells one game from another when the client logs it afresh (a
// reconnect writes the whole state into a new log): the same game entity,
// players and heroes. None before the player has his hero.
struct GameIdentity {
  struct Player {
    int64_t entity_id = 0;
    int64_t player_id = 0;
    std::string account_hi;
    bool operator==(const Player&) const = default;
  };
  int64_t game_entity_id = 0;
  std::vector<Player> players;
  int64_t hero_entity_id = 0;
  std::string hero_card_id;
  std::vector<std::pair<int64_t, std::string>> lobby;  // player id, hero card id
  bool operator==(const GameIdentity&) const = default;
};
std::optional<GameIdentity> game_identity(const Game& game, const BgState& s);

class BgAdvisor {
 public:
  // rules: the pack's rules (any JSON value; an object with "tempo_curve"
  // and "routes" members is what it reads).
  BgAdvisor();
  explicit BgAdvisor(const nlohmann::json& rules);

  void set_rules(const nlohmann::json& rules);
  // A new game: everything back to its start except the rules in force and
  // the rules waiting for the next game.
  void reset();

  void on_event(const PowerEvent& event, const Game* game, const CardDb& cards, int64_t now_ms,
                std::vector<AdvisorOutput>& out);
  void refresh(const Game* game, const CardDb& cards, int64_t now_ms, std::vector<AdvisorOutput>& out);
  // Offers shown, names still awaited: the wait has to end on time even when
  // no further line comes, so the adapter ticks it with the log's time.
  bool hero_names_awaited() const;
  void hero_wait_tick(int64_t now_ms, std::vector<AdvisorOutput>& out);
  void flush_tips(std::vector<AdvisorOutput>& out);
  void take_review(std::vector<AdvisorOutput>& out);
  // The model's recruit step ended: the board as it stands is the one the
  // player fights with, whatever the log shows of the combat later.
  void recruit_ended(const Game* game, const CardDb& cards);
  // What is said while catching up is dropped: at its end, what was made
  // since its start and still holds (the offer still open, the combat still
  // shown, the review of the game just ended) is made again.
  void catch_up_began();
  void catch_up_ended(const Game* game, const CardDb& cards, int64_t now_ms, std::vector<AdvisorOutput>& out);
  // This game, unfinished, as a reconnect to it may continue it; else the
  // one this advisor still carries from before.
  std::shared_ptr<const BgAdvisor> unfinished_game() const;
  // Of the given state, else of the last derived one; none without either.
  std::optional<BgSnapshot> snapshot(const BgState* state = nullptr) const;
  std::optional<std::string> suggested_comp_text() const;

  // The composition step: dominant race, route choice and its tip.
  std::optional<Tip> update_comp(const BgState& s, const CardDb& cards);

  // Read by the adapter; pending_rules is written by it.
  std::optional<BgState> state;
  std::optional<std::pair<Tip, BgSnapshot>> pending_review;
  int64_t review_place = 0;
  std::vector<Tip> queued_tips;
  std::vector<TurnRecord> timeline;
  std::optional<std::string> comp_race;
  std::optional<std::string> route_id;
  std::optional<RouteMatch> route;
  std::optional<RouteMatch> alt_route;
  std::unordered_set<int64_t> triple_shown;
  TempoTipCounts tempo_tip_counts;
  OpponentBoards opponent_boards;
  int64_t recorded_turn = -1;
  int64_t attack_turn = -1;
  int64_t plan_turn = -1;
  int64_t review_due_ms = 0;
  uint32_t combat_count = 0;
  uint32_t danger_warnings = 0;
  bool hero_offers_shown = false;
  std::optional<int64_t> hero_offers_seen_ms;  // log time the offers were first seen
  std::optional<bool> in_combat;
  // The tier-up button's cost as last seen, with the tier it was seen at.
  std::optional<std::pair<int64_t, int64_t>> known_upgrade;
  std::vector<TempoStep> tempo_curve;
  std::vector<Route> routes;
  // New pack rules, applied at the next game start; null when none.
  std::shared_ptr<const nlohmann::json> pending_rules;
  std::optional<RoutePoolMap> route_pools;
  std::optional<KeyCardMap> key_cards;
  bool in_battlegrounds = false;
  bool over = false;  // the game's end was seen
  // The state at the last end of a recruit step, as the combat plan tells it.
  std::optional<BgState> fight_state;
  std::optional<BgAsk> handed_review;  // the review as last handed out
  std::optional<GameIdentity> identity;
  // An unfinished game of before the last game start: a reconnect to it
  // takes its turns and counts up again.
  std::shared_ptr<const BgAdvisor> previous_game;
  // What had been said when the catch-up began.
  struct Heard {
    int64_t plan_turn = -1;
    bool hero_offers = false;
    bool review = false;
  } heard;

 private:
  void on_game_tag(const std::string& tag, const std::string& value, const Game* game, const CardDb& cards,
                   std::vector<AdvisorOutput>& out);
  // bg_state, with what the advisor still knows of the game filled in.
  std::optional<BgState> derive(const Game* game, const CardDb& cards);
  void on_attack(const Game& game, const CardDb& cards);
  void on_game_complete(const Game& game, const CardDb& cards, int64_t now_ms, std::vector<AdvisorOutput>& out);
  void plan_request(const Game* game, const CardDb& cards, std::vector<AdvisorOutput>& out);
  // The same game as the one carried over: take it up again.
  void continue_previous_game(const Game& game);
  bool hero_names_ready(const BgState& s, int64_t now_ms);
  void announce_hero_offers(const BgState& s, int64_t now_ms, std::vector<AdvisorOutput>& out);
  void turn_start(const BgState& s, const CardDb& cards, std::vector<AdvisorOutput>& out);
};

}  // namespace cv
