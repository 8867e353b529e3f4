/*
 * Holds the glue that channel arms share: native dialogs with fixed titles and filters, JSON forms
 * of the log lists, and export file names. The functions keep no state and work on what they are
 * given. settings_reply also reaches beyond its caller, emitting the settings view before
 * returning it.
 */
#include "channels/channel_helpers.h"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "engine/shared.h"
#include "engine/state.h"
#include "shell/shell.h"

namespace cv {

std::optional<std::filesystem::path> pick_hs_dir(App& app) {
  return app.pick_folder("选择炉石安装目录（包含 Hearthstone.exe 的文件夹）");
}

std::optional<std::filesystem::path> pick_power_log(App& app) {
  return app.pick_file("选择 Power.log", FileFilter{"炉石日志", {"log", "txt"}});
}

std::optional<std::filesystem::path> pick_export_path(App& app, const std::string& default_name) {
  return app.save_file("导出运行日志", default_name, FileFilter{"日志", {"log", "txt"}});
}

std::string export_stamp_at(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // A four-digit year gives 19 characters, such as 2031-05-09-07-03-00, so 32 bytes leave room.
  // With no colons or slashes the stamp can go straight into a file name.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &tm);
  return buf;
}

std::string export_stamp() { return export_stamp_at(static_cast<int64_t>(std::time(nullptr))); }

std::string export_file_name(const std::string& stamp) { return "corvenna-" + stamp + ".log"; }

std::optional<std::vector<LogFolder>> find_log_folders(const std::optional<std::filesystem::path>& install_dir) {
  if (!install_dir) return std::nullopt;
  return list_power_logs(*install_dir);
}

Json log_folders_to_json(const std::vector<LogFolder>& folders) {
  Json out = Json::array();
  for (const LogFolder& f : folders) out.push_back(Json{{"path", f.path}, {"size", f.size}, {"mtime", f.mtime}});
  return out;
}

Json log_games_to_json(const std::vector<LogGame>& games) {
  Json out = Json::array();
  for (const LogGame& g : games) {
    // JSON has no NaN or infinity, so a size that is not finite is sent as null.
    Json size = std::isfinite(g.size_mb) ? Json(g.size_mb) : Json(nullptr);
    out.push_back(Json{{"index", g.index},
                       {"offset", g.offset},
                       {"end", g.end},
                       {"type", g.type},
                       {"time", g.time},
                       {"sizeMB", std::move(size)}});
  }
  return out;
}

std::optional<LogGame> take_by_index(std::vector<LogGame> games, uint64_t index) {
  for (LogGame& g : games) {
    // Compares the game's own index, not its position in the list. Moving out is fine because
    // games is this function's own copy.
    if (g.index == index) return std::move(g);
  }
  return std::nullopt;
}

std::string match_not_found_error() { return "找不到这局"; }

Json no_game_exe_error() { return Json("这个目录里没有 Hearthstone.exe"); }

void log_config_written(Logger& log) { log.log("已写入炉石日志配置，重启炉石后生效"); }

Result<Json> settings_reply(const Shared& shared, const Result<Json>& outcome) {
  // An error returns before the emit, so only a successful view is announced. The replace handler
  // below substitutes invalid UTF-8, where the default one would throw.
  if (!outcome.ok()) return Result<Json>::err(outcome.error());
  (void)shared.emit("cv:settings", outcome.value().dump(-1, ' ', false, Json::error_handler_t::replace));
  return outcome.value();
}

}  // namespace cv
