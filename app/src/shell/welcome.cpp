#include "shell/welcome.h"

#include <sys/stat.h>

#include <chrono>

#include "base/fs_util.h"
#include "engine/settings_cell.h"
#include "settings/settings_store.h"
#include "shell/shell.h"

namespace fs = std::filesystem;

namespace cv {

std::optional<std::string> welcome_page(bool log_on, bool llm_ready) {
  if (log_on && llm_ready) return std::nullopt;
  return std::string(log_on ? "llm" : "game");
}

void show_welcome_if_first_run(const fs::path& data_dir, std::mutex& settings_mu, SettingsStore& settings,
                               const OpenSettingsFn& open_settings, const fs::path& log_config) {
  const fs::path marker = data_dir / kWelcomedMarker;
  const bool log_on = read_log_config_status(log_config).ok;
  bool llm_ready;
  {
    std::lock_guard lock(settings_mu);
    llm_ready = settings.llm_config().ready;
  }
  const auto page = welcome_page(log_on, llm_ready);
  if (!page) return;
  // A file or a folder of that name both mean: welcomed before.
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return;
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Not being able to remember only means the welcome comes again next time.
  (void)write_atomic(marker, std::to_string(now_ms.count()));
  if (open_settings) open_settings(*page);
}

void show_welcome_if_first_run(App& app, const fs::path& data_dir, SettingsCell& settings) {
  std::string hs_path;
  {
    std::lock_guard<std::mutex> lock(settings.mu);
    hs_path = settings.store.data.hsPath;
  }
  // The saved install's own prefix holds the log.config its game reads.
  std::optional<fs::path> install;
  if (!hs_path.empty() && has_hearthstone_exe(hs_path)) install = fs::path(hs_path);
  show_welcome_if_first_run(data_dir, settings.mu, settings.store,
                            [&app](const std::string& page) { app.open_settings(page); }, log_config_path_for(install));
}

}  // namespace cv
