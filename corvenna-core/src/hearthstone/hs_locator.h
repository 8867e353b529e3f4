// Finding the game on disk: its install folder, its logging configuration
// and the Power.log files under its Logs folder.
//
// The game is a Windows program; here it runs under Wine. Its Windows
// folders (LOCALAPPDATA, ProgramData, the drive letters) map into a Wine
// prefix unless the environment names them.
//
// Nothing here reports errors of its own: an unreadable file, folder or drive
// counts as absent. Only the failed rewrite of log.config is returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace cv {

class JsonWriter;

// The game's Windows folders as host paths; an empty path is unknown.
struct HsEnv {
  std::filesystem::path local_app_data;
  std::filesystem::path program_data;
  std::filesystem::path dosdevices;  // the prefix's drive letters ("c:", "d:", ...)
};

// Reads LOCALAPPDATA and ProgramData when set and non-empty; otherwise the
// matching folders of the Wine prefix (WINEPREFIX, default ~/.wine). The only
// place that reads the environment.
HsEnv hs_env_from_environment();
// Same rules over given values, so they can be tested without touching the
// process environment. Each argument is the variable's value, or none.
HsEnv hs_env_from(std::optional<std::string> local_app_data, std::optional<std::string> program_data,
                  std::optional<std::string> wine_prefix, std::optional<std::string> home,
                  std::optional<std::string> user);

// The Wine prefix an install lives in: the folder above the drive_c that
// holds it, or above the dosdevices its path goes through; none for an
// install in no prefix. Looks only at the path (and its real form).
std::optional<std::filesystem::path> wine_prefix_of(const std::filesystem::path& install);

// hs_env_from_environment, with the install's own prefix (when it has one)
// in place of WINEPREFIX: a game in its own prefix keeps its settings there.
// In a prefix without the user's folder (Proton's "steamuser"), the one
// user folder there is taken.
HsEnv hs_env_for_install(const std::optional<std::filesystem::path>& install);

// --- install folder ---------------------------------------------------------

bool has_hearthstone_exe(const std::filesystem::path& folder);

// base/Blizzard/Hearthstone/log.config, without looking at the disk.
std::filesystem::path log_config_path_in(const std::filesystem::path& base);
// log_config_path_in of the game's LOCALAPPDATA.
std::filesystem::path log_config_path();
// The log.config the game in `install` reads: log_config_path_in of
// hs_env_for_install's LOCALAPPDATA.
std::filesystem::path log_config_path_for(const std::optional<std::filesystem::path>& install);

// The install suffixes tried under each drive root, in order.
const std::vector<std::string_view>& drive_suffixes();

// Drive letters C to Z of a dosdevices folder, each with the suffix table.
std::optional<std::filesystem::path> scan_drives_for_install_in(const std::filesystem::path& dosdevices);
std::optional<std::filesystem::path> scan_drives_for_install();

// The Windows text from the first "X:\" or "X:/" of a segment to its end,
// with every '/' turned into '\'.
std::optional<std::string> extract_drive_path(std::string_view segment);
// A Windows path ("D:\Games\Hearthstone") as a path under a dosdevices
// folder; none without a drive letter or without a dosdevices folder.
std::optional<std::filesystem::path> host_path_of_windows_path(std::string_view windows_path,
                                                               const std::filesystem::path& dosdevices);

// No Windows path is longer; a longer candidate cannot name a folder.
inline constexpr size_t kMaxWindowsPath = 32767;

// The text search of product.db: each candidate install path (Windows form)
// in file order, until accept takes one, which is returned. Linear in the
// text apart from the candidates themselves.
std::optional<std::string> search_agent_db_text(std::string_view bytes,
                                                const std::function<bool(const std::string&)>& accept);

// Searches base/Battle.net/Agent/product.db as text for install paths.
std::optional<std::filesystem::path> find_install_from_agent_db(const std::filesystem::path& base,
                                                                const std::filesystem::path& dosdevices);
std::optional<std::filesystem::path> find_install_from_agent_db(const std::filesystem::path& base);

// --- log.config -------------------------------------------------------------

struct IniDoc {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::string> order;         // section names, first-seen order
  std::map<std::string, Pairs> sections;  // every name in order has an entry
};

IniDoc parse_ini(std::string_view text);
// The whole file: sections in order, no blank lines, LF after every line.
std::string write_ini(const IniDoc& doc);

struct LogConfigStatus {
  bool ok = false;      // Power holds LogLevel=1, FilePrinting=True, Verbose=True
  bool exists = false;  // the file could be read as UTF-8 text
  std::string file;     // the path as text
};

LogConfigStatus read_log_config_status(const std::filesystem::path& path);
// Rewrites log.config so that its Power section holds the five settings the
// companion needs, keeping every other section. A missing file is created.
// A file that exists but cannot be read as UTF-8 is left untouched and
// reported as an error, since rewriting it would lose the user's sections.
Result<LogConfigStatus> enable_power_log(const std::filesystem::path& path);
// enable_power_log of the install's log.config; the body of the blocking
// task. Without an install, or when the game's settings folder (its
// LOCALAPPDATA) is not there, an error: never a new prefix of our own.
Result<LogConfigStatus> hs_enable_log_task(const std::optional<std::filesystem::path>& install);

// --- log folders ------------------------------------------------------------

struct LogFolder {
  std::string path;  // install/Logs/<folder>/Power.log as text
  uint64_t size = 0;
  uint64_t mtime = 0;  // ms since 1970 UTC
};

// A dated folder name: "Hearthstone_" + YYYY_MM_DD_HH_MM_SS in digits.
bool is_log_folder_name(std::string_view name);

// The per-entry steps of the two listings below.
std::optional<LogFolder> next_power_log_entry(const std::filesystem::directory_entry& entry);
std::optional<std::string> next_log_folder_name(const std::filesystem::directory_entry& entry);

// The Power.log of every "Hearthstone_..." folder under Logs, newest first.
std::vector<LogFolder> list_power_logs(const std::filesystem::path& install_dir);
// One look at the Logs folder: which Power.log to follow, if any.
struct PowerLogLookup {
  std::optional<std::filesystem::path> file;     // the file to follow
  std::optional<std::filesystem::path> awaited;  // the newest dated folder's Power.log, not written yet
  std::string newest_folder;                     // the greatest dated folder name; empty without one
};
// The newest dated folder's Power.log, or Logs/Power.log when that one is
// newer or there is no dated folder. A newest dated folder without its
// Power.log gives no file (its client has begun no game yet).
PowerLogLookup look_up_power_log(const std::filesystem::path& install_dir);
std::optional<std::filesystem::path> latest_power_log(const std::filesystem::path& install_dir);

// JSON forms of the page answers, fields in declared order.
void write_json(JsonWriter& w, const LogConfigStatus& s);
void write_json(JsonWriter& w, const LogFolder& f);
std::string log_folders_json(const std::vector<LogFolder>& folders);

}  // namespace cv
