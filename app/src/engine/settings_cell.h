// The one SettingsStore and the mutex every settings operation holds; the
// shared state, the own-server client and the pack store hold the same cell.
#pragma once

#include <mutex>
#include <utility>

#include "settings/settings_store.h"

namespace cv {

struct SettingsCell {
  explicit SettingsCell(SettingsStore s) : store(std::move(s)) {}
  std::mutex mu;
  SettingsStore store;
};

}  // namespace cv
