/*
 * Turns Power.log lines, fed one at a time in file order, into events and a running model of one
 * game. parse_line strips the timestamp and routes the body by its prefix: GameState power lines
 * go to power_body and game lines to game_body, which update game_. PowerTaskList lines only
 * report a few game entity tags or teach card names. Text that names an entity goes through
 * resolve_entity, which yields an id and may fill in names and card ids on the way. The open
 * block, the clock and game_ carry over between calls, so skipping or reordering lines changes
 * what later lines mean.
 */
#include "hearthstone/power_parser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace cv {
namespace {

// Every line of a game passes through here, so classification works on the
// raw bytes with fixed prefixes; nothing is copied unless it is stored.

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// An empty string does not count as digits, so a missing number in a reference is rejected instead
// of passing as valid.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

bool is_ident(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ident_char);
}

// Digits only; none when empty or beyond the signed 64-bit range.
std::optional<int64_t> parse_digits_i64(std::string_view s) {
  // A sign is not accepted here; parse_signed_i64 is the variant for fields that may carry one.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never overflows: with v at 922337203685477580 a next digit of
    // 7 still fits and gives the largest int64, while 8 lowers the bound to 922337203685477579 and
    // yields none.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<int64_t>(v);
}

// Strips the prefix only on a match and leaves s untouched otherwise. The chains of tests in
// power_body and parse_line rely on this to try one prefix after another on the same text.
bool consume(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Position of the first Unicode white-space character, or npos.
size_t find_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (is_ascii_space(static_cast<char>(c))) return i;
      ++i;
      continue;
    }
    // utf8_next moves i past the code point, so its start is kept: callers cut the text before the
    // blank, not inside or after it.
    const size_t start = i;
    if (is_unicode_space(utf8_next(s, i))) return start;
  }
  return std::string_view::npos;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!is_ascii_space(static_cast<char>(c))) break;
      ++i;
      continue;
    }
    // Decoding works on a copy of the index, so i moves on only once the code point proves to be
    // white space and a first visible character is kept whole.
    size_t j = i;
    if (!is_unicode_space(utf8_next(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!is_ascii_space(static_cast<char>(c))) break;
      s.remove_suffix(1);
      continue;
    }
    // Step back to the lead byte of the last code point and decode it.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t j = start;
    // The decoded code point must end exactly at the end of the text; a broken tail of stray
    // continuation bytes stops the trimming instead of being cut off.
    if (!is_unicode_space(utf8_next(s, j)) || j != s.size()) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view trim_both(std::string_view s) { return trim_end(trim_start(s)); }

// With no blank, find_space gives npos and substr returns the whole text, so a value at the end of
// a line needs no special case.
std::string_view up_to_space(std::string_view s) { return s.substr(0, find_space(s)); }

bool has_space(std::string_view s) { return find_space(s) != std::string_view::npos; }

constexpr std::string_view kGameStatePower = "GameState.DebugPrintPower() - ";
constexpr std::string_view kGameStateGame = "GameState.DebugPrintGame() - ";
// A prefix of both longer GameState strings above, so parse_line has to test it after them, or
// power and game lines would only be searched for names.
constexpr std::string_view kGameState = "GameState.";
constexpr std::string_view kEntityName = "[entityName=";
constexpr std::string_view kPowerTaskList = "PowerTaskList";
constexpr std::string_view kPowerTaskListPower = "PowerTaskList.DebugPrintPower() -";
constexpr std::string_view kGameEntityTagChange = "TAG_CHANGE Entity=GameEntity tag=";

// Reads s[at] and s[at + 1] without a bounds check; the caller makes sure the text is long enough.
// out is left alone on failure.
bool two_digits(std::string_view s, size_t at, int64_t& out) {
  if (!is_digit(s[at]) || !is_digit(s[at + 1])) return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

}  // namespace

std::optional<int64_t> parse_signed_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // The negative range reaches one further than the positive one, so the limit is
  // 9223372036854775808 after a minus sign and 9223372036854775807 otherwise.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negating v - 1 and then subtracting 1 reaches the smallest int64 without overflow: for v =
  // 9223372036854775808, converting v itself and negating it would not fit. Zero is handled apart
  // because v - 1 would wrap around.
  if (negative) return v == 0 ? 0 : -static_cast<int64_t>(v - 1) - 1;
  return static_cast<int64_t>(v);
}

// Fixed columns: "D 12:34:56.789" gives ((12 * 60 + 34) * 60 + 56) * 1000 + 789 = 45296789. The
// length check comes first because the indexes below go up to 13. Text after the third fraction
// digit is ignored here.
std::optional<int64_t> log_time_of_day(std::string_view line) {
  if (line.size() < 14) return std::nullopt;
  if (line[0] != 'D' || line[1] != ' ' || line[4] != ':' || line[7] != ':' || line[10] != '.') return std::nullopt;
  int64_t h = 0, m = 0, s = 0;
  if (!two_digits(line, 2, h) || !two_digits(line, 5, m) || !two_digits(line, 8, s)) return std::nullopt;
  if (!is_digit(line[11]) || !is_digit(line[12]) || !is_digit(line[13])) return std::nullopt;
  const int64_t ms = (line[11] - '0') * 100 + (line[12] - '0') * 10 + (line[13] - '0');
  return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

std::optional<LogTimestamp> split_log_timestamp(std::string_view line) {
  if (line.size() <= 14) return std::nullopt;
  const auto ms = log_time_of_day(line);
  if (!ms) return std::nullopt;
  // Fraction digits beyond the milliseconds are skipped, not rounded: in "D 12:34:56.7891234 X"
  // the time ends in 789 and the body is "X". Exactly one blank is removed, so any indentation
  // stays in the body. The body is a view into line.
  size_t i = 14;
  while (i < line.size() && is_digit(line[i])) ++i;
  if (i >= line.size() || line[i] != ' ') return std::nullopt;
  return LogTimestamp{*ms, line.substr(i + 1)};
}

// The log gives only a time of day, so a fall of more than kLogRolloverMs is taken as midnight and
// adds a day to every later time. A smaller step back counts as lines slightly out of order and
// lets log_ms go back with it. A negative last_raw_ms means no time was seen yet, so the first
// line cannot trigger a rollover.
int64_t LogClock::advance(int64_t raw_ms) {
  if (last_raw_ms >= 0 && raw_ms < last_raw_ms - kLogRolloverMs) day_offset_ms += kLogDayMs;
  last_raw_ms = raw_ms;
  log_ms = raw_ms + day_offset_ms;
  return log_ms;
}

// The view points into the string stored in the entity, so it must not be kept across a later
// set_tag, which may assign that string anew.
std::optional<std::string_view> entity_tag(const Entity& e, std::string_view tag) {
  const auto it = e.tags.find(tag);
  if (it == e.tags.end()) return std::nullopt;
  return std::string_view(it->second);
}

// "tag=STATE value=COMPLETE" gives STATE and COMPLETE. The value stops at the first white space,
// so anything after it on the line is dropped; it may be empty, while an empty tag name is
// refused. Both views point into text.
std::optional<std::pair<std::string_view, std::string_view>> parse_tag_value(std::string_view text) {
  if (!consume(text, "tag=")) return std::nullopt;
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0) return std::nullopt;
  const std::string_view name = text.substr(0, blank);
  std::string_view rest = text.substr(blank + 1);
  if (!consume(rest, "value=")) return std::nullopt;
  return std::make_pair(name, up_to_space(rest));
}

std::vector<PowerEvent> PowerParser::parse_line(std::string_view line) {
  std::vector<PowerEvent> events;
  parse_line(line, events);
  return events;
}

// Appends to events without clearing it, so one vector can collect several lines. Only lines that
// reach power_body, game_body or a GameEntityTag event move the clock; name-only and rejected
// lines leave it as it was.
void PowerParser::parse_line(std::string_view line, std::vector<PowerEvent>& events) {
  const auto ts = split_log_timestamp(line);
  if (!ts) return;
  std::string_view body = ts->body;
  // Looked for anywhere in the body and before the GameState prefixes. A body that mentions the
  // task list but does not start with its power prefix is dropped.
  if (body.find(kPowerTaskList) != std::string_view::npos) {
    if (!consume(body, kPowerTaskListPower)) return;
    body = trim_start(body);
    if (!consume(body, kGameEntityTagChange)) {
      // The task list names cards that game state lines only number (a shop
      // minion made by FULL_ENTITY - Creating). It runs behind, even into the
      // next game, but a name is taken only for the same card id: the name is
      // that card's whichever game the line belongs to.
      learn_names(body);
      return;
    }
    // From here on the line is a game entity change from the task list. It is reported as an event
    // only: game_ is not touched, so completion, step_changes and combat_board_seen depend on the
    // GameState lines alone.
    const size_t blank = body.find(' ');
    if (blank == std::string_view::npos) return;
    const std::string_view tag = body.substr(0, blank);
    // TURN: where a client writes no BOARD_VISUAL_STATE, combats are told by it.
    if (tag != "STEP" && tag != "STATE" && tag != "BOARD_VISUAL_STATE" && tag != "TURN") return;
    std::string_view rest = body.substr(blank + 1);
    if (!consume(rest, "value=")) return;
    const std::string_view value = up_to_space(rest);
    if (value.empty() || !game_) return;
    advance_clock(ts->ms);
    events.emplace_back(power_event::GameEntityTag{std::string(tag), std::string(value)});
    return;
  }
  if (consume(body, kGameStatePower)) {
    advance_clock(ts->ms);
    power_body(trim_both(body), events);
  } else if (consume(body, kGameStateGame)) {
    advance_clock(ts->ms);
    game_body(trim_both(body), events);
  } else if (consume(body, kGameState)) {
    // Other GameState lines cause no event and no state change beyond the names found in their
    // bracketed references.
    learn_names(body);
  }
}

// Assigning a fresh parser clears the game count, the clock and the open block together with the
// game, so game numbers start over.
void PowerParser::reset() { *this = PowerParser(); }

// Finds the entity or creates it on first mention, so lines may refer to ids that no FULL_ENTITY
// has introduced. Needs a game: callers check game_ first, and breaking that rule ends the
// process.
Entity& PowerParser::entity_mut(int64_t id) {
  if (!game_) {
    std::fputs("ensure 需要一局对局\n", stderr);
    std::abort();
  }
  auto [it, inserted] = game_->entities.try_emplace(id);
  if (inserted) it->second.id = id;
  return it->second;
}

// Stores the tag and then derives game facts from it if the entity is the game entity. from_block
// tells a line of a block's dump from a single change; it matters only for completion, since
// step_changes and combat_board_seen follow dumped tags as well.
void PowerParser::set_tag(int64_t entity_id, std::string_view tag, std::string_view value, bool from_block,
                          std::vector<PowerEvent>& events) {
  if (!game_) return;
  Entity& e = entity_mut(entity_id);
  if (auto it = e.tags.find(tag); it != e.tags.end()) {
    it->second.assign(value);
  } else {
    e.tags.emplace(std::string(tag), std::string(value));
  }
  if (game_->game_entity_id == entity_id) {
    if (tag == "BOARD_VISUAL_STATE" && value == "2") game_->combat_board_seen = true;
    if (tag == "STEP") ++game_->step_changes;
  }
  // Only a change of the game entity ends the game; a "tag=" line inside its
  // block is a full dump, not a transition.
  if (!from_block && tag == "STATE" && value == "COMPLETE" && game_->game_entity_id == entity_id &&
      !game_->complete) {
    // Setting the flag before reporting makes GameComplete come at most once per game, even when
    // the STATE line is repeated.
    game_->complete = true;
    events.emplace_back(power_event::GameComplete{});
  }
}

// Reports the unfinished old game before replacing it, so a listener sees GameAbandoned and then
// GameCreated. emplace throws away the old entities, players and names; ids from the old game mean
// nothing afterwards.
void PowerParser::create_game(std::vector<PowerEvent>& events) {
  if (game_ && !game_->complete) events.emplace_back(power_event::GameAbandoned{});
  ++game_count_;
  game_.emplace();
  game_->number = game_count_;
  events.emplace_back(power_event::GameCreated{});
}

void PowerParser::power_body(std::string_view body, std::vector<PowerEvent>& events) {
  // Bare tag lines belong to the entity whose block was opened last. Outside a block they are
  // ignored, as nothing says whose tags they are.
  if (body.substr(0, 4) == "tag=") {
    if (in_block_) {
      if (const auto tv = parse_tag_value(body)) set_tag(block_entity_, tv->first, tv->second, true, events);
    }
    return;
  }
  // Any line other than a tag line closes the block, including one not recognised below. Without
  // this, later tag lines would be written to the wrong entity.
  in_block_ = false;

  std::string_view rest = body;
  if (consume(rest, "TAG_CHANGE Entity=")) {
    const size_t pos = rest.find(" tag=");
    if (pos == std::string_view::npos || pos == 0) return;
    // The +1 skips the blank, so parse_tag_value sees "tag=" at the front. The entity is resolved
    // even when the tag is malformed, and that may already teach a name or card id.
    const auto tv = parse_tag_value(rest.substr(pos + 1));
    const auto id = resolve_entity(rest.substr(0, pos));
    if (tv && id) set_tag(*id, tv->first, tv->second, false, events);
    return;
  }
  // Has to come before the game_ check below, since this line is what makes the first game.
  if (body == "CREATE_GAME") {
    create_game(events);
    return;
  }
  if (!game_) return;

  if (consume(rest, "FULL_ENTITY - Creating ID=")) {
    const size_t pos = rest.find(" CardID=");
    if (pos == std::string_view::npos || pos == 0) return;
    const auto id = parse_signed_i64(rest.substr(0, pos));
    if (!id) return;
    // The 8 is the length of " CardID=". A hidden card has nothing after it; set_card_id then
    // keeps whatever id is known.
    const std::string_view card = up_to_space(rest.substr(pos + 8));
    set_card_id(entity_mut(*id), card);
    open_block(*id);
    return;
  }
  if (consume(rest, "SHOW_ENTITY - Updating ") || consume(rest, "FULL_ENTITY - Updating ") ||
      consume(rest, "CHANGE_ENTITY - Updating ")) {
    // The result is ignored on purpose: the reference may follow "Updating " with or without
    // "Entity=".
    consume(rest, "Entity=");
    // Searched from the right, because a card name inside the reference could contain the same
    // text, while the real field comes after the reference.
    const size_t pos = rest.rfind(" CardID=");
    if (pos == std::string_view::npos || pos == 0) return;
    const std::string_view card = up_to_space(rest.substr(pos + 8));
    const auto id = resolve_entity(rest.substr(0, pos));
    if (!id) return;
    // Runs after resolve_entity, whose reference may still show the old card. In this order a name
    // learned from that reference is cleared when the card id changes; the other way round the old
    // card id could not be matched to its name.
    set_card_id(entity_mut(*id), card);
    open_block(*id);
    return;
  }
  if (consume(rest, "HIDE_ENTITY - Entity=")) {
    const size_t pos = rest.rfind(" tag=");
    if (pos == std::string_view::npos || pos == 0) return;
    const auto tv = parse_tag_value(rest.substr(pos + 1));
    const auto id = resolve_entity(rest.substr(0, pos));
    if (tv && id) set_tag(*id, tv->first, tv->second, false, events);
    return;
  }
  if (consume(rest, "BLOCK_START BlockType=")) {
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return;
    const std::string_view block_type = rest.substr(0, blank);
    if (!is_ident(block_type)) return;
    rest.remove_prefix(blank + 1);
    if (!consume(rest, "Entity=")) return;
    const size_t pos = rest.find(" EffectCardId=");
    if (pos == std::string_view::npos || pos == 0) return;
    const auto id = resolve_entity(rest.substr(0, pos));
    // The event is sent even when the entity cannot be resolved, with an empty id, so that a
    // block's start is still seen before its BlockEnd.
    events.emplace_back(power_event::BlockStart{id, std::string(block_type)});
    return;
  }
  if (consume(rest, "BLOCK_END")) {
    events.emplace_back(power_event::BlockEnd{});
    return;
  }
  if (consume(rest, "GameEntity EntityID=")) {
    size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    const auto id = parse_digits_i64(rest.substr(0, n));
    if (!id) return;
    entity_mut(*id);
    // Until this is set, tags cannot be matched to the game entity, and completion and step
    // counting depend on that match.
    game_->game_entity_id = *id;
    open_block(*id);
    return;
  }
  if (consume(rest, "Player EntityID=")) {
    const size_t p1 = rest.find(" PlayerID=");
    if (p1 == std::string_view::npos) return;
    const auto entity_id = parse_signed_i64(rest.substr(0, p1));
    rest.remove_prefix(p1 + 10);
    const size_t p2 = rest.find(" GameAccountId=[hi=");
    if (p2 == std::string_view::npos) return;
    const auto player_id = parse_signed_i64(rest.substr(0, p2));
    rest.remove_prefix(p2 + 19);
    const size_t p3 = rest.find(" lo=");
    if (p3 == std::string_view::npos) return;
    const std::string_view hi = rest.substr(0, p3);
    rest.remove_prefix(p3 + 4);
    const size_t p4 = rest.find(']');
    if (p4 == std::string_view::npos) return;
    const std::string_view lo = rest.substr(0, p4);
    // Everything is checked before the first change, so a malformed player line leaves the game as
    // it was. Of the account id only hi is stored; lo merely has to be digits.
    if (!entity_id || !player_id || !all_digits(hi) || !all_digits(lo)) return;
    entity_mut(*entity_id);
    auto& players = game_->players;
    // A repeated line for the same entity replaces the player instead of adding a second one,
    // which would upset the count of unnamed players in resolve_player. The new entry starts
    // without a name.
    std::erase_if(players, [&](const PlayerInfo& p) { return p.entity_id == *entity_id; });
    players.push_back(PlayerInfo{std::string(hi), std::nullopt, *entity_id, *player_id});
    open_block(*entity_id);
    return;
  }
}

void PowerParser::game_body(std::string_view body, std::vector<PowerEvent>& events) {
  // Both prefixes below are 9 characters long, so a shorter body cannot match either.
  if (!game_ || body.size() < 9) return;
  std::string_view rest = body;
  if (consume(rest, "GameType=")) {
    size_t n = 0;
    while (n < rest.size() && is_ident_char(rest[n])) ++n;
    if (n == 0) return;
    game_->game_type = std::string(rest.substr(0, n));
    events.emplace_back(power_event::GameType{*game_->game_type});
    return;
  }
  if (consume(rest, "PlayerID=")) {
    const size_t pos = rest.find(", PlayerName=");
    if (pos == std::string_view::npos) return;
    const auto player_id = parse_signed_i64(rest.substr(0, pos));
    if (!player_id) return;
    // The name is the whole rest of the line, blanks included; 13 is the length of ",
    // PlayerName=". It overwrites a name that resolve_player assigned earlier.
    const std::string_view name = rest.substr(pos + 13);
    for (auto& p : game_->players) {
      if (p.player_id == *player_id) p.name = std::string(name);
    }
  }
}

// Tries the forms from the most specific to the loosest: "GameEntity", a plain number, a bracketed
// reference, then a player's name. A plain number is returned without checking that the entity
// exists; set_tag creates it if needed.
std::optional<int64_t> PowerParser::resolve_entity(std::string_view text) {
  if (!game_) return std::nullopt;
  const std::string_view t = trim_both(text);
  if (t == "GameEntity") return game_->game_entity_id;
  if (all_digits(t)) return parse_digits_i64(t);
  if (t.size() > 12 && t.substr(0, 12) == "[entityName=" && t.back() == ']') return resolve_bracketed(t);
  // A damaged reference must not reach resolve_player, which could store it as the name of the one
  // unnamed player.
  if (!t.empty() && t.front() == '[') return std::nullopt;
  return resolve_player(t);
}

// An empty card id means the line does not show the card, so it never erases a known one.
void PowerParser::set_card_id(Entity& e, std::string_view card) {
  if (card.empty() || e.card_id == card) return;
  // A shown or transformed card: the name learned so far was the old card's.
  e.card_id.assign(card);
  e.name.clear();
}

void PowerParser::learn_names(std::string_view body) {
  if (!game_) return;
  size_t at = body.find(kEntityName);
  while (at != std::string_view::npos) {
    // A reference ends at the "]" right after its player number.
    size_t end = body.find(" player=", at);
    if (end == std::string_view::npos) return;
    end += 8;
    while (end < body.size() && is_digit(body[end])) ++end;
    if (end < body.size() && body[end] == ']') {
      if (const auto ref = split_bracketed(body.substr(at, end + 1 - at))) {
        // Only a card the game has made, and only the name of that very card.
        const auto it = game_->entities.find(ref->id);
        if (it != game_->entities.end() && !ref->card_id.empty() && it->second.card_id == ref->card_id &&
            it->second.name.empty())
          it->second.name.assign(ref->name);
      }
    }
    // One line can hold several references. Continuing from end, which lies beyond the current
    // start, guarantees progress even when a reference was rejected.
    at = body.find(kEntityName, end);
  }
}

// For "[entityName=A id=3 id=57 zone=PLAY zonePos=2 cardId=X_1 player=4]" the pieces come off as
// 4, X_1, 2, PLAY and 57, which leaves "A id=3" as the name. The card id may be empty. The result
// holds views into t.
std::optional<BracketedRef> split_bracketed(std::string_view t) {
  if (t.size() <= 12 || t.substr(0, 12) != kEntityName || t.back() != ']') return std::nullopt;
  // The name may hold blanks, brackets and even " id=", so the pieces are
  // taken from the right.
  std::string_view inner = t.substr(12, t.size() - 13);
  // Each call shortens inner to the text before the key, so the calls below must run in the
  // reverse of the order in which the fields are written.
  auto take_last = [&inner](std::string_view key, std::string_view& value) {
    const size_t pos = inner.rfind(key);
    if (pos == std::string_view::npos) return false;
    value = inner.substr(pos + key.size());
    inner = inner.substr(0, pos);
    return true;
  };
  std::string_view player, card, zone_pos, zone, id_text;
  if (!take_last(" player=", player) || !all_digits(player)) return std::nullopt;
  if (!take_last(" cardId=", card) || has_space(card)) return std::nullopt;
  if (!take_last(" zonePos=", zone_pos) || !all_digits(zone_pos)) return std::nullopt;
  if (!take_last(" zone=", zone) || !is_ident(zone)) return std::nullopt;
  if (!take_last(" id=", id_text)) return std::nullopt;
  const auto id = parse_digits_i64(id_text);
  if (!id) return std::nullopt;
  return BracketedRef{*id, inner, card};
}

// Unlike learn_names this creates the entity if it is new. It fills an empty card id but never
// replaces a known one; changing cards is left to set_card_id.
std::optional<int64_t> PowerParser::resolve_bracketed(std::string_view t) {
  const auto ref = split_bracketed(t);
  if (!ref) return std::nullopt;
  Entity& e = entity_mut(ref->id);
  if (e.card_id.empty() && !ref->card_id.empty()) e.card_id.assign(ref->card_id);
  // A hidden card is referred to by a placeholder ("UNKNOWN ENTITY ..."), not
  // a name; and a reference showing another card names that card, not this one.
  if (e.name.empty() && !ref->card_id.empty() && e.card_id == ref->card_id) e.name.assign(ref->name);
  return ref->id;
}

// Looks for an exact name first, then for a player tagged BACON_DUMMY_PLAYER, and last for a
// single player still without a name. Needs game_, which resolve_entity has checked.
std::optional<int64_t> PowerParser::resolve_player(std::string_view text) {
  auto& players = game_->players;
  if (players.empty()) return std::nullopt;
  for (const auto& p : players) {
    if (p.name && *p.name == text) return p.entity_id;
  }
  // A name the log has not introduced: on the tavern's side in Battlegrounds.
  if (!game_->entities.empty()) {
    for (const auto& p : players) {
      const Entity* e = game_->entity(p.entity_id);
      if (e && entity_tag(*e, "BACON_DUMMY_PLAYER") == "1") return p.entity_id;
    }
  }
  PlayerInfo* unnamed = nullptr;
  int count = 0;
  for (auto& p : players) {
    if (!p.name || *p.name == "UNKNOWN HUMAN PLAYER") {
      ++count;
      unnamed = &p;
    }
  }
  // With one unnamed player left, the unknown name can only be that player's and is stored, so the
  // next line matches exactly. With two, the choice would be a guess, and with none there is
  // nobody to take it, so the entity stays unresolved.
  if (count != 1) return std::nullopt;
  unnamed->name = std::string(text);
  return unnamed->entity_id;
}

}  // namespace cv
