// The game's Power.log, one line at a time: the log clock, the entity and tag
// model of the current game, and the few events the advisor reacts to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/string_map.h"

namespace cv {

inline constexpr int64_t kLogDayMs = 86'400'000;
// A step back larger than this means the log crossed midnight.
inline constexpr int64_t kLogRolloverMs = 43'200'000;

// Time of day in ms from a line's first 14 bytes, "D hh:mm:ss.fff". The digit
// ranges are not checked. Lines of 13 bytes or fewer have no time.
std::optional<int64_t> log_time_of_day(std::string_view line);

struct LogTimestamp {
  int64_t ms = 0;         // time of day; fraction digits past the third are ignored
  std::string_view body;  // everything after the blank that ends the timestamp
};
// The full line timestamp: "D hh:mm:ss.fff", any further fraction digits, a blank.
std::optional<LogTimestamp> split_log_timestamp(std::string_view line);

// Game-log time: the time of day plus a running day offset that grows by one
// day whenever the raw time drops by more than half a day.
struct LogClock {
  int64_t log_ms = 0;
  int64_t day_offset_ms = 0;
  int64_t last_raw_ms = -1;  // -1: nothing applied yet

  // Applies one raw time of day and returns the new log_ms.
  int64_t advance(int64_t raw_ms);
};

using TagMap = StringMap<std::string>;

struct Entity {
  int64_t id = 0;
  std::string card_id;  // may be empty
  std::string name;     // the first entityName seen for its current card
  TagMap tags;          // raw texts as logged; read as numbers only when used
};

// The raw text of a tag; none when it was never set.
std::optional<std::string_view> entity_tag(const Entity& e, std::string_view tag);

struct PlayerInfo {
  std::string account_hi;  // "0" marks a non-human player
  std::optional<std::string> name;
  int64_t entity_id = 0;
  int64_t player_id = 0;
};

struct Game {
  std::optional<int64_t> game_entity_id;
  std::vector<PlayerInfo> players;  // in the order of their "Player EntityID=" lines
  std::optional<std::string> game_type;
  uint64_t number = 0;                // game_count right after this game's CREATE_GAME
  std::map<int64_t, Entity> entities;  // ascending id, which the state derivation relies on
  bool complete = false;
  // The game entity's BOARD_VISUAL_STATE has been 2: older clients write only
  // 1, and their combats must then be told by TURN.
  bool combat_board_seen = false;
  // Bumped at every change of the game entity's STEP, so that a caller sees a
  // step it would otherwise miss between two looks.
  uint64_t step_changes = 0;

  const Entity* entity(int64_t id) const {
    const auto it = entities.find(id);
    return it == entities.end() ? nullptr : &it->second;
  }
};

namespace power_event {
struct GameCreated {
  bool operator==(const GameCreated&) const = default;
};
struct GameAbandoned {
  bool operator==(const GameAbandoned&) const = default;
};
struct GameType {
  std::string value;
  bool operator==(const GameType&) const = default;
};
struct GameEntityTag {
  std::string tag;  // STEP, STATE, BOARD_VISUAL_STATE or TURN
  std::string value;
  bool operator==(const GameEntityTag&) const = default;
};
struct BlockStart {
  std::optional<int64_t> entity;
  std::string block_type;
  bool operator==(const BlockStart&) const = default;
};
struct BlockEnd {
  bool operator==(const BlockEnd&) const = default;
};
struct GameComplete {
  bool operator==(const GameComplete&) const = default;
};
}  // namespace power_event

using PowerEvent = std::variant<power_event::GameCreated, power_event::GameAbandoned, power_event::GameType,
                                power_event::GameEntityTag, power_event::BlockStart, power_event::BlockEnd,
                                power_event::GameComplete>;

// A signed 64-bit decimal as the log writes numbers: an optional "+" or "-",
// then digits only. Overflow is a failure, never a wrap-around.
std::optional<int64_t> parse_signed_i64(std::string_view s);

// "tag=NAME value=VALUE": the name must not be empty, the value may be.
std::optional<std::pair<std::string_view, std::string_view>> parse_tag_value(std::string_view text);

// "[entityName=NAME id=N zone=Z zonePos=P cardId=C player=Q]", split into
// the parts kept; none when any part is missing or malformed.
struct BracketedRef {
  int64_t id;
  std::string_view name;     // empty, or a placeholder when the card is hidden
  std::string_view card_id;  // empty for a hidden card
};
std::optional<BracketedRef> split_bracketed(std::string_view text);

class PowerParser {
 public:
  // Parses one line (without its line break) and returns its events in order.
  std::vector<PowerEvent> parse_line(std::string_view line);
  // The same, appending to a list the caller reuses.
  void parse_line(std::string_view line, std::vector<PowerEvent>& events);

  // Back to the state of a new parser.
  void reset();

  void advance_clock(int64_t raw_ms) { clock_.advance(raw_ms); }

  // The entity with this id in the current game, created empty when missing.
  // Only valid while a game exists.
  Entity& entity_mut(int64_t id);
  // An entity reference of the log (id, "GameEntity", bracketed form, player
  // name). May create the entity, fill its card id and name, or name a player.
  std::optional<int64_t> resolve_entity(std::string_view text);
  void set_tag(int64_t entity_id, std::string_view tag, std::string_view value, bool from_block,
               std::vector<PowerEvent>& events);

  const Game* game() const { return game_ ? &*game_ : nullptr; }
  int64_t log_ms() const { return clock_.log_ms; }
  const LogClock& clock() const { return clock_; }
  uint64_t game_count() const { return game_count_; }
  bool in_block() const { return in_block_; }
  int64_t block_entity() const { return block_entity_; }

 private:
  void power_body(std::string_view body, std::vector<PowerEvent>& events);
  void game_body(std::string_view body, std::vector<PowerEvent>& events);
  void power_task_list(std::string_view body, std::vector<PowerEvent>& events);
  void create_game(std::vector<PowerEvent>& events);
  std::optional<int64_t> resolve_player(std::string_view text);
  std::optional<int64_t> resolve_bracketed(std::string_view text);
  // Choice and option lines: the names of the cards they list, nothing else.
  void learn_names(std::string_view body);
  static void set_card_id(Entity& e, std::string_view card);
  void open_block(int64_t id) {
    in_block_ = true;
    block_entity_ = id;
  }

  bool in_block_ = false;
  int64_t block_entity_ = 0;
  std::optional<Game> game_;
  uint64_t game_count_ = 0;
  LogClock clock_;
};

}  // namespace cv
