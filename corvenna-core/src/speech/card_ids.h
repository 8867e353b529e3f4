// Card ids in a model's answer about Hearthstone: no word to say.
#pragma once

#include <string>
#include <string_view>

namespace cv {

// The text without words that read as card ids (BG20_HERO_283,
// TB_BaconShop_HERO_56, BGS_061, and the same with their underscores
// dropped, as speakable text drops them: BG20HERO283).
std::string drop_card_ids(std::string_view text);

}  // namespace cv
