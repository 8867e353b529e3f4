// The bar for a failure text the user reads or hears: at least four Han
// characters besides "接口返回", no markup, no JSON, no English sentence
// (three Latin words in a row; a name like "API Key" passes).
#pragma once

#include <regex>
#include <string>
#include <string_view>

#include "base/text.h"

namespace cv::test {

inline bool told_in_chinese(std::string_view text) {
  std::string t(text);
  for (size_t at; (at = t.find("接口返回")) != std::string::npos;) t.erase(at, std::string_view("接口返回").size());
  size_t han = 0;
  for (size_t i = 0; i < t.size();) {
    const char32_t cp = utf8_next(t, i);
    if (cp >= 0x4E00 && cp <= 0x9FFF) ++han;
  }
  static const std::regex english(R"([A-Za-z]{2,}[,.:;']?\s+[A-Za-z]{2,}[,.:;']?\s+[A-Za-z]{2,})");
  return han >= 4 && t.find_first_of("<>{}") == std::string::npos && !std::regex_search(t, english);
}

}  // namespace cv::test
