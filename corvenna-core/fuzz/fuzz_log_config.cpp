// The game's log.config is the user's file: the reader must take anything,
// and rewriting what it read must be stable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hearthstone/hs_locator.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const cv::IniDoc doc = cv::parse_ini(text);
  if (doc.order.size() != doc.sections.size()) __builtin_trap();
  if (cv::is_valid_utf8(text)) {
    // A rewritten file reads back as the same document.
    const std::string once = cv::write_ini(doc);
    const cv::IniDoc again = cv::parse_ini(once);
    if (again.order != doc.order || again.sections != doc.sections) __builtin_trap();
    if (cv::write_ini(again) != once) __builtin_trap();
  }
  (void)cv::extract_drive_path(text);
  (void)cv::host_path_of_windows_path(text, "/p/dosdevices");
  (void)cv::is_log_folder_name(text);
  return 0;
}
