// A real settings store in a temporary folder for tests of the code that
// reads settings under the shared mutex. Secrets are sealed for real, under
// a key kept in memory instead of the desktop keyring.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/settings_cell.h"
#include "settings/secrets.h"
#include "settings/settings_store.h"

namespace cv::test {

class MemoryKeySource : public SecretKeySource {
 public:
  Lookup load() override { return key_.empty() ? Lookup{State::Missing, {}} : Lookup{State::Found, key_}; }
  bool store(std::string_view key) override {
    key_ = std::string(key);
    return true;
  }

 private:
  std::string key_;
};

// protect = false: no protector, so every secret stays in memory only.
inline std::shared_ptr<SettingsCell> make_settings_cell(const std::filesystem::path& dir, bool protect = true) {
  std::unique_ptr<SecretProtector> p;
  if (protect) {
    p = std::make_unique<AesGcmProtector>(std::make_unique<MemoryKeySource>());
  } else {
    p = std::make_unique<NoSecretProtector>();
  }
  return std::make_shared<SettingsCell>(SettingsStore::load(dir / "settings.json", std::move(p)));
}

}  // namespace cv::test
