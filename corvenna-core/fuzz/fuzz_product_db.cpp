// product.db belongs to another program and is searched as text: any bytes,
// every candidate a Windows path that ends in the word it was found by.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hearthstone/hs_locator.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t calls = 0;
  const auto found = cv::search_agent_db_text(bytes, [&](const std::string& c) {
    ++calls;
    if (c.size() < 14 || c.size() > cv::kMaxWindowsPath) __builtin_trap();
    if (c[1] != ':' || c[2] != '\\' || c.find('/') != std::string::npos) __builtin_trap();
    if (cv::to_lower_ascii(std::string_view(c).substr(c.size() - 11)) != "hearthstone") __builtin_trap();
    if (!cv::is_valid_utf8(c)) __builtin_trap();
    if (cv::extract_drive_path(c) != c) __builtin_trap();
    // Take the third one, to check the search stops there.
    return calls == 3;
  });
  if (found.has_value() != (calls == 3)) __builtin_trap();
  return 0;
}
