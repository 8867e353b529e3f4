// settings.json may be edited by hand or cut short; whatever reads as settings
// must write back to text that reads as the same record. It is read as the
// store reads it.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/secrets.h"
#include "settings/settings.h"

namespace {
class FixedKey : public cv::SecretKeySource {
 public:
  Lookup load() override { return {State::Found, std::string(32, '\x5a')}; }
  bool store(std::string_view) override { return false; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  cv::Json parsed = cv::parse_json_bounded(text);
  if (!parsed.is_discarded()) {
    auto read = cv::SettingsData::from_json(cv::merge_json(cv::settings_defaults().to_json(), parsed));
    if (read.ok()) {
      const std::string written = read->to_pretty_json();
      auto again = cv::SettingsData::from_json(cv::Json::parse(written, nullptr, false));
      if (!again.ok() || !(*again == *read) || again->to_pretty_json() != written) __builtin_trap();
    }
  }
  cv::AesGcmProtector protector(std::make_unique<FixedKey>());
  (void)cv::unprotect_secret(text, protector);
  return 0;
}
