// What requests to the model and the records call a card or a hero.
#pragma once

#include <string>

#include "hearthstone/bg_state.h"

namespace cv {

// Its known name, else what it is ("随从", "法术"), never its card id.
std::string minion_label(const BgMinion& m);
// Its known name, else "一个英雄". A hero without a card (none picked yet)
// keeps its empty name.
std::string hero_label(const std::string& name, const std::string& card_id);

}  // namespace cv
