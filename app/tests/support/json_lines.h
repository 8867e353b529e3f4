// The JSON a program printed after a marker, one value a line, in order.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace cv::test {

// A line not yet ended (the program is still writing it) and one that is
// not JSON are left out.
inline std::vector<nlohmann::json> json_lines_after(const std::string& output, const std::string& marker) {
  std::vector<nlohmann::json> out;
  for (size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
    const size_t from = at + marker.size();
    const size_t nl = output.find('\n', from);
    if (nl == std::string::npos) break;
    nlohmann::json v = nlohmann::json::parse(output.substr(from, nl - from), nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace cv::test
