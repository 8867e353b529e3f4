#include "hearthstone/card_labels.h"

namespace cv {
namespace {

// A name that is only its card id (the game's ids all hold a "_"): no name
// the log or the card library gave.
bool unnamed(const std::string& name, const std::string& card_id) {
  return name.empty() || (name == card_id && card_id.find('_') != std::string::npos);
}

}  // namespace

std::string minion_label(const BgMinion& m) {
  if (!unnamed(m.name, m.card_id)) return m.name;
  return m.card_type == "BATTLEGROUND_SPELL" ? "法术" : "随从";
}

std::string hero_label(const std::string& name, const std::string& card_id) {
  if (card_id.empty()) return name;
  return unnamed(name, card_id) ? "一个英雄" : name;
}

}  // namespace cv
