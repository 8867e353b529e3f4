/*
 * Turns the JSON card library into records and then into an index that answers lookups by card id
 * or by numeric dbf id. parse_card_list feeds the bytes to CardListReader, whose handlers return
 * false to stop the parse at a value of the wrong shape, so a caller gets a whole list or an
 * error. CardDb::build then turns the records into CardInfo entries, cleaning the text and
 * translating race codes on the way. The dbf map holds ids rather than cards, so a lookup by
 * number ends in get().
 */
#include "hearthstone/card_db.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/text.h"

namespace cv {
namespace {

// Remembers which key the next value belongs to, so that the handlers can check the value's type
// against it. Skip stands for a key the reader does not use.
enum class Field {
  Id,
  DbfId,
  Name,
  Type,
  TechLevel,
  Cost,
  Races,
  Race,
  Attack,
  Health,
  Text,
  HeroPowerDbfId,
  NormalDbfId,
  SkinParentId,
  PoolMinion,
  Skip,
};

// An unknown key gives Skip rather than an error, so further keys in the library do not break the
// parse.
Field field_of(std::string_view key) {
  static const StringMap<Field> fields = {
      {"id", Field::Id},
      {"dbfId", Field::DbfId},
      {"name", Field::Name},
      {"type", Field::Type},
      {"techLevel", Field::TechLevel},
      {"cost", Field::Cost},
      {"races", Field::Races},
      {"race", Field::Race},
      {"attack", Field::Attack},
      {"health", Field::Health},
      {"text", Field::Text},
      {"heroPowerDbfId", Field::HeroPowerDbfId},
      {"battlegroundsNormalDbfId", Field::NormalDbfId},
      {"battlegroundsSkinParentId", Field::SkinParentId},
      {"isBattlegroundsPoolMinion", Field::PoolMinion},
  };
  const auto it = fields.find(key);
  return it == fields.end() ? Field::Skip : it->second;
}

// Reads the library straight into records, so that a duplicate key and a
// wrongly typed value can be refused, which a value tree would hide.
class CardListReader : public nlohmann::json::json_sax_t {
 public:
  using json = nlohmann::json;
  // Grows by one card at each end_object, so after a stopped parse it can hold the cards read so
  // far; parse_card_list then drops them.
  std::vector<RawCard> cards;

  bool null() override {
    if (where_ == Where::Skip) return true;
    if (where_ != Where::Card) return false;  // null elements and null race codes are refused
    return true;  // a null value leaves the field empty
  }
  bool boolean(bool v) override {
    if (where_ == Where::Skip) return true;
    if (where_ != Where::Card) return false;
    if (field_ == Field::Skip) return true;
    if (field_ != Field::PoolMinion) return false;
    card_.is_battlegrounds_pool_minion = v;
    return true;
  }
  bool number_integer(json::number_integer_t v) override { return integer(v); }
  // Integers without a minus sign arrive here. The skip test comes first, so a huge number under
  // an unused key passes, while 9223372036854775808 under a used one, one above the int64_t
  // maximum, is refused before the cast could change it.
  bool number_unsigned(json::number_unsigned_t v) override {
    if (where_ == Where::Skip || (where_ == Where::Card && field_ == Field::Skip)) return true;
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    return integer(static_cast<int64_t>(v));
  }
  // A number written with a fraction or exponent is refused under a used key, even when its value
  // is whole: a cost of 2.0 rejects the list.
  bool number_float(json::number_float_t, const json::string_t&) override {
    return where_ == Where::Skip || (where_ == Where::Card && field_ == Field::Skip);
  }
  bool string(json::string_t& v) override {
    switch (where_) {
      case Where::Skip:
        return true;
      case Where::Races:
        card_.races->push_back(std::move(v));
        return true;
      case Where::Card:
        break;
      default:
        return false;
    }
    switch (field_) {
      case Field::Id: card_.id = std::move(v); return true;
      case Field::Name: card_.name = std::move(v); return true;
      case Field::Type: card_.type = std::move(v); return true;
      case Field::Race: card_.race = std::move(v); return true;
      case Field::Text: card_.text = std::move(v); return true;
      case Field::Skip: return true;
      default: return false;
    }
  }
  bool binary(json::binary_t&) override { return false; }
  // A card begins only directly inside the outer array. card_ and keys_ are reset here because the
  // last card was moved out and its keys must not count against this one.
  bool start_object(std::size_t) override {
    if (where_ == Where::Skip || (where_ == Where::Card && field_ == Field::Skip)) return enter_skip();
    if (where_ != Where::List) return false;
    where_ = Where::Card;
    card_ = RawCard{};
    keys_.clear();
    return true;
  }
  bool key(json::string_t& k) override {
    if (where_ == Where::Skip) return true;
    // Unused keys are recorded too, so they may not repeat in a card either; keys inside a skipped
    // value have returned above and may.
    if (!keys_.insert(k).second) return false;  // one key twice in a card
    field_ = field_of(k);
    return true;
  }
  bool end_object() override {
    if (where_ == Where::Skip) return leave_skip();
    if (where_ != Where::Card) return false;
    cards.push_back(std::move(card_));
    where_ = Where::List;
    return true;
  }
  bool start_array(std::size_t) override {
    switch (where_) {
      case Where::Top:
        where_ = Where::List;
        return true;
      case Where::Skip:
        return enter_skip();
      case Where::Card:
        if (field_ == Field::Skip) return enter_skip();
        if (field_ != Field::Races) return false;
        // Set before the elements arrive, so string() can append to it, and so that an empty array
        // differs from a missing key: build() then ignores the single race.
        card_.races.emplace();
        where_ = Where::Races;
        return true;
      default:
        return false;
    }
  }
  bool end_array() override {
    switch (where_) {
      case Where::Skip:
        return leave_skip();
      case Where::Races:
        where_ = Where::Card;
        return true;
      case Where::List:
        where_ = Where::Done;
        return true;
      default:
        return false;
    }
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool finished() const { return where_ == Where::Done; }

 private:
  // Top leads to List, and List to Card for each object; Races and Skip are detours that return to
  // Card, and Done follows when the outer array closes.
  enum class Where { Top, List, Card, Races, Skip, Done };

  bool integer(int64_t v) {
    if (where_ == Where::Skip) return true;
    if (where_ != Where::Card) return false;
    switch (field_) {
      case Field::DbfId: card_.dbf_id = v; return true;
      case Field::TechLevel: card_.tech_level = v; return true;
      case Field::Cost: card_.cost = v; return true;
      case Field::Attack: card_.attack = v; return true;
      case Field::Health: card_.health = v; return true;
      case Field::HeroPowerDbfId: card_.hero_power_dbf_id = v; return true;
      case Field::NormalDbfId: card_.battlegrounds_normal_dbf_id = v; return true;
      case Field::SkinParentId: card_.battlegrounds_skin_parent_id = v; return true;
      case Field::Skip: return true;
      default: return false;
    }
  }
  // Counts nested objects and arrays, so that only the outermost close ends the skip. For an
  // unused key with the value [{"a": 1}] the depth goes 1, 2, 1, 0. Returning to Card is right
  // because a skip starts only from there.
  bool enter_skip() {
    if (skip_depth_++ == 0) where_ = Where::Skip;
    return true;
  }
  bool leave_skip() {
    if (--skip_depth_ == 0) where_ = Where::Card;
    return true;
  }

  Where where_ = Where::Top;
  Field field_ = Field::Skip;
  RawCard card_;
  std::unordered_set<std::string> keys_;
  int skip_depth_ = 0;
};

}  // namespace

Result<std::vector<RawCard>> parse_card_list(std::string_view bytes, size_t min_count) {
  // The reader would skip a byte-order mark; only JSON white space may surround the array.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return Result<std::vector<RawCard>>::err(kCardListError);
  CardListReader reader;
  const bool ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  // Cards without an id count towards min_count here, although build() leaves them out.
  if (!ok || !reader.finished() || reader.cards.size() < min_count) {
    return Result<std::vector<RawCard>>::err(kCardListError);
  }
  return std::move(reader.cards);
}

// Two passes, in this order: the marker is looked for once tags and signs are gone, so "[x]<b>Deal
// $3</b>" becomes "[x]Deal 3" and then "Deal 3". A "<" that is not closed drops the rest of the
// text.
std::string clean_card_text(std::string_view text) {
  // Byte-wise is enough: the dropped characters are ASCII, which never occur
  // inside a multi-byte UTF-8 sequence.
  std::string stripped;
  stripped.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c != '\n' && c != '#' && c != '$') {
      stripped += c;
    }
  }
  std::string out;
  out.reserve(stripped.size());
  for (size_t i = 0; i < stripped.size();) {
    if (stripped.compare(i, 3, "[x]") == 0) {
      i += 3;
    } else {
      out += stripped[i++];
    }
  }
  return std::string(trim(out));
}

std::string race_display_name(std::string_view code) {
  static const StringMap<std::string_view> names = {
      {"ALL", "全部"},        {"NAGA", "纳迦"},     {"BEAST", "野兽"},     {"DEMON", "恶魔"},
      {"MURLOC", "鱼人"},     {"DRAGON", "龙"},     {"PIRATE", "海盗"},    {"UNDEAD", "亡灵"},
      {"QUILBOAR", "野猪人"}, {"ELEMENTAL", "元素"}, {"MECHANICAL", "机械"}, {"ABERRATION", "畸变"},
  };
  const auto it = names.find(code);
  return std::string(it == names.end() ? code : it->second);
}

// Later cards win: a repeated id replaces the earlier entry, and a repeated dbf id leads to the
// later card. Cards without an id are left out.
CardDb CardDb::build(std::vector<RawCard> cards) {
  CardDb db;
  db.by_id_.reserve(cards.size());
  db.id_by_dbf_.reserve(cards.size());
  for (auto& raw : cards) {
    if (!raw.id) continue;
    CardInfo info;
    info.id = std::move(*raw.id);
    // Falls back to info.id, so the id must already be in place. An empty name counts as none.
    info.name = raw.name && !raw.name->empty() ? std::move(*raw.name) : info.id;
    info.card_type = raw.type.value_or("");
    if (raw.races) {
      info.races.reserve(raw.races->size());
      for (const auto& code : *raw.races) info.races.push_back(race_display_name(code));
    } else if (raw.race) {
      info.races.push_back(race_display_name(*raw.race));
    }
    info.text = clean_card_text(raw.text.value_or(""));
    info.tech_level = raw.tech_level.value_or(0);
    info.cost = raw.cost.value_or(0);
    info.attack = raw.attack;
    info.health = raw.health;
    info.dbf_id = raw.dbf_id;
    info.hero_power_dbf_id = raw.hero_power_dbf_id;
    info.normal_dbf_id = raw.battlegrounds_normal_dbf_id;
    info.pool_minion = raw.is_battlegrounds_pool_minion.value_or(false);
    // Must come before info is moved into by_id_; the separate key below is needed for the same
    // reason.
    if (info.dbf_id) db.id_by_dbf_.insert_or_assign(*info.dbf_id, info.id);
    std::string key = info.id;
    db.by_id_.insert_or_assign(std::move(key), std::move(info));
  }
  db.loaded_ = !db.by_id_.empty();
  return db;
}

// The pointer leads into this CardDb's own map, so it must not outlive the CardDb; holding a
// CardDbRef keeps it valid.
const CardInfo* CardDb::get(std::string_view id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

const CardInfo* CardDb::by_dbf(int64_t dbf_id) const {
  const auto it = id_by_dbf_.find(dbf_id);
  return it == id_by_dbf_.end() ? nullptr : get(it->second);
}

// Null for an unknown id, for a card that names no hero power and for a hero power the library
// lacks.
const CardInfo* CardDb::hero_power_of(std::string_view id) const {
  const CardInfo* hero = get(id);
  if (!hero || !hero->hero_power_dbf_id) return nullptr;
  return by_dbf(*hero->hero_power_dbf_id);
}

std::string CardDb::name_or(std::string_view id, std::optional<std::string_view> fallback) const {
  if (const CardInfo* c = get(id)) return c->name;
  if (fallback && !fallback->empty()) return std::string(*fallback);
  return std::string(id);
}

// If the card "X_G" has normal_dbf_id 70 and card 70 is "X", the result is "X". When card 70 is
// not in the index, "X_G" comes back.
std::string CardDb::normal_id(std::string_view id) const {
  if (const CardInfo* c = get(id); c && c->normal_dbf_id) {
    if (const CardInfo* normal = by_dbf(*c->normal_dbf_id)) return normal->id;
  }
  return std::string(id);
}

}  // namespace cv
