// The card library (the public card-data service's JSON list of cards in
// Simplified Chinese) and the immutable index built from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/string_map.h"
#include "base/result.h"

namespace cv {

// One element of the library as read; every field is optional.
struct RawCard {
  std::optional<std::string> id;
  std::optional<int64_t> dbf_id;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<int64_t> tech_level;
  std::optional<int64_t> cost;
  std::optional<std::vector<std::string>> races;
  std::optional<std::string> race;
  std::optional<int64_t> attack;
  std::optional<int64_t> health;
  std::optional<std::string> text;
  std::optional<int64_t> hero_power_dbf_id;
  std::optional<int64_t> battlegrounds_normal_dbf_id;
  std::optional<int64_t> battlegrounds_skin_parent_id;
  std::optional<bool> is_battlegrounds_pool_minion;
};

inline constexpr const char* kCardListError = "返回的内容不像卡牌库";

// Reads the whole buffer as one JSON array of cards, strictly: a wrongly typed
// value, a key given twice in one card or fewer than min_count elements reject
// the whole list.
Result<std::vector<RawCard>> parse_card_list(std::string_view bytes, size_t min_count);

// Drops mark-up, "#", "$", line feeds and the "[x]" layout marker, then trims.
std::string clean_card_text(std::string_view text);
// The Chinese display name of a race code; any other text unchanged.
std::string race_display_name(std::string_view code);

struct CardInfo {
  std::string id;
  std::string name;  // the id when the library has no name
  std::string card_type;
  std::vector<std::string> races;  // display names
  std::string text;                // cleaned
  int64_t tech_level = 0;
  int64_t cost = 0;
  std::optional<int64_t> attack;
  std::optional<int64_t> health;
  std::optional<int64_t> dbf_id;
  std::optional<int64_t> hero_power_dbf_id;
  std::optional<int64_t> normal_dbf_id;
  bool pool_minion = false;
};

// Never changed after build; shared by reference count (CardDbRef).
class CardDb {
 public:
  CardDb() = default;  // the empty index of start-up
  static CardDb build(std::vector<RawCard> cards);

  const CardInfo* get(std::string_view id) const;
  size_t len() const { return by_id_.size(); }
  bool loaded() const { return loaded_; }
  const CardInfo* by_dbf(int64_t dbf_id) const;
  const CardInfo* hero_power_of(std::string_view id) const;
  // The card's name; else the fallback when given and not empty; else the id.
  std::string name_or(std::string_view id, std::optional<std::string_view> fallback = std::nullopt) const;
  // The normal version's id of a golden card; else the id itself.
  std::string normal_id(std::string_view id) const;

  // Unordered: callers that walk it sort what they collect.
  const StringMap<CardInfo>& by_id() const { return by_id_; }

 private:
  StringMap<CardInfo> by_id_;
  std::unordered_map<int64_t, std::string> id_by_dbf_;
  bool loaded_ = false;
};

using CardDbRef = std::shared_ptr<const CardDb>;

}  // namespace cv
