// The first-run welcome: when the program is not ready to give tips, open
// the settings window once, on the page that sets up the missing piece.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "hearthstone/hs_locator.h"

namespace cv {

class SettingsStore;
class App;
struct SettingsCell;

// Name of the marker, directly in the data folder. Only its existence counts.
inline constexpr const char* kWelcomedMarker = ".welcomed";

// The page to welcome on: none when both are ready, "llm" when only the
// model is missing, else "game".
std::optional<std::string> welcome_page(bool log_on, bool llm_ready);

// Opens the settings window on a page (the shell's open_settings_window).
using OpenSettingsFn = std::function<void(const std::string& page)>;

// Runs once at the end of start-up, on the main thread. Holds the settings
// mutex only while it reads whether a model is ready. A marker that cannot be
// written does not stop the window from opening.
void show_welcome_if_first_run(const std::filesystem::path& data_dir, std::mutex& settings_mu,
                               SettingsStore& settings, const OpenSettingsFn& open_settings,
                               const std::filesystem::path& log_config = log_config_path());

// The same for the running program: the shell opens the window.
void show_welcome_if_first_run(App& app, const std::filesystem::path& data_dir, SettingsCell& settings);

}  // namespace cv
