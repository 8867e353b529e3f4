// The card library comes from an outside service: the reader must refuse or
// accept anything without harm, and the index built from it must answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hearthstone/card_db.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = cv::parse_card_list(text, 0);
  if (list.ok()) {
    const cv::CardDb db = cv::CardDb::build(std::move(list).value());
    for (const auto& [id, card] : db.by_id()) {
      if (db.get(id) != &card) __builtin_trap();
      (void)db.hero_power_of(id);
      (void)db.normal_id(id);
      if (card.name.empty() && !id.empty()) __builtin_trap();  // the id stands in for a missing name
    }
  }
  // Dropping ASCII characters never breaks UTF-8.
  if (cv::is_valid_utf8(text) && !cv::is_valid_utf8(cv::clean_card_text(text))) __builtin_trap();
  (void)cv::race_display_name(text);
  return 0;
}
