// Small pieces several channels share: the native dialogs opened for a page,
// the JSON forms of the Hearthstone log lists, picking one game out of a
// scanned log, the export file's time stamp, fixed texts, and the reply of a
// login or registration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "hearthstone/hs_locator.h"
#include "hearthstone/log_scan.h"

namespace cv {

using Json = nlohmann::json;

class App;
class Logger;
struct Shared;

// Dialogs wait for the user: call them from the blocking pool.
std::optional<std::filesystem::path> pick_hs_dir(App& app);
std::optional<std::filesystem::path> pick_power_log(App& app);
std::optional<std::filesystem::path> pick_export_path(App& app, const std::string& default_name);

// Local time as "%Y-%m-%d-%H-%M-%S".
std::string export_stamp();
std::string export_stamp_at(int64_t unix_seconds);
// "corvenna-{stamp}.log"
std::string export_file_name(const std::string& stamp);

// None without an install folder; else its Power.log files.
std::optional<std::vector<LogFolder>> find_log_folders(const std::optional<std::filesystem::path>& install_dir);
Json log_folders_to_json(const std::vector<LogFolder>& folders);
Json log_games_to_json(const std::vector<LogGame>& games);

// The first game with that index; the list is consumed.
std::optional<LogGame> take_by_index(std::vector<LogGame> games, uint64_t index);

std::string match_not_found_error();  // "找不到这局"
Json no_game_exe_error();             // "这个目录里没有 Hearthstone.exe"
void log_config_written(Logger& log);

// A login or registration's outcome as a channel answer: the view is
// announced to every page and returned; an error gives its text alone.
Result<Json> settings_reply(const Shared& shared, const Result<Json>& outcome);

}  // namespace cv
