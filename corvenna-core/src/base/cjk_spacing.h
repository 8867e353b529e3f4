// Chinese text with Latin words in it: a blank on each side of the Latin
// word, as our texts set numbers apart.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace cv {

// The parts joined, with one blank where a Chinese character meets a Latin
// letter or digit across a joint: {"下个对手", "Lord Jaraxxus", "，"} gives
// "下个对手 Lord Jaraxxus，".
std::string join_spaced(std::initializer_list<std::string_view> parts);

}  // namespace cv
