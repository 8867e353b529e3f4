#include "channels/hs_channels.h"

#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "channels/channel_helpers.h"
#include "engine/engine_msg.h"
#include "engine/jobs.h"
#include "engine/shared.h"
#include "hearthstone/hs_locator.h"
#include "hearthstone/log_scan.h"
#include "shell/overlay.h"
#include "shell/settings_patch.h"
#include "shell/shell.h"

namespace cv {

namespace {

constexpr const char* kNoWindows = "没有窗口，无法打开对话框";

Result<Json> status_now(Shared& s) { return run_engine_job(s, hs_status_job); }

// The chosen folder as a settings patch: saved, announced to the pages, and
// sent to the engine (which forgets the installation it knew).
Result<Json> save_hs_path(Shared& s, const std::string& dir) {
  if (!s.settings) return Result<Json>::err("设置不可用");
  PatchEffects fx;
  fx.send_engine = [&s](EngineMsg m) { return s.engine_tx.send(std::move(m)); };
  fx.emit_settings = [&s](const Json& view) {
    (void)s.emit("cv:settings", view.dump(-1, ' ', false, Json::error_handler_t::replace));
  };
  return apply_settings_patch(*s.settings, Json{{"hsPath", dir}}, fx);
}

}  // namespace

Result<Json> hs_status_channel(ChannelCall& call) { return status_now(*call.shared); }

Result<Json> hs_pick_dir(ChannelCall& call) {
  Shared& s = *call.shared;
  if (call.app == nullptr) return Result<Json>::err(kNoWindows);
  const std::optional<std::filesystem::path> dir = pick_hs_dir(*call.app);
  if (!dir) return status_now(s);
  const std::string text = dir->string();
  if (!has_hearthstone_exe(*dir)) {
    Result<Json> st = status_now(s);
    if (!st) return st;
    Json out = std::move(st.value());
    out["error"] = no_game_exe_error();
    return out;
  }
  if (Result<Json> saved = save_hs_path(s, text); !saved) return saved;
  return run_engine_job(s, pick_dir_job);
}

Result<Json> hs_enable_log(ChannelCall& call) {
  Shared& s = *call.shared;
  const Result<LogConfigStatus> written = hs_enable_log_task();
  if (!written) {
    s.log_line("写入炉石日志配置失败：" + written.error());
  } else {
    const bool ok = written.value().ok;
    if (Status done = run_engine_job(s, [ok](Engine& e) { log_enabled_job(e, ok); }); !done) {
      return Result<Json>::err(done.error());
    }
    if (s.log) log_config_written(*s.log);
  }
  return status_now(s);
}

Result<Json> hs_logs(ChannelCall& call) {
  Result<std::optional<std::filesystem::path>> dir = run_engine_job(*call.shared, install_dir_job);
  if (!dir) return Result<Json>::err(dir.error());
  const std::optional<std::vector<LogFolder>> folders = find_log_folders(dir.value());
  return folders ? log_folders_to_json(*folders) : Json::array();
}

Result<Json> replay_list(ChannelCall& call) {
  const Result<std::vector<LogGame>> games = log_scan_task(std::get<LogFileArgs>(call.input).file);
  if (!games) return Result<Json>::err(games.error());
  return log_games_to_json(games.value());
}

Result<Json> replay_pick_file(ChannelCall& call) {
  if (call.app == nullptr) return Result<Json>::err(kNoWindows);
  const std::optional<std::filesystem::path> file = pick_power_log(*call.app);
  return file ? Json(file->string()) : Json(nullptr);
}

Result<Json> replay_start(ChannelCall& call) {
  const ReplayStartArgs& in = std::get<ReplayStartArgs>(call.input);
  const std::string& file = in.file;
  const double speed = in.speed;
  // Refused before any file work: the replay clock only ever runs forward.
  if (Status ok = check_replay_speed(speed); !ok) return Result<Json>::err(ok.error());
  Result<std::vector<LogGame>> games = log_scan_task(file);
  if (!games) return Result<Json>::err(games.error());
  std::optional<LogGame> game = take_by_index(std::move(games.value()), in.index);
  if (!game) return Result<Json>::err(match_not_found_error());
  const std::filesystem::path path(file);
  Status started = run_engine_job(*call.shared, [path, g = std::move(*game), speed](Engine& e) {
    return replay_start_job(e, path, g, speed);
  });
  if (!started) return Result<Json>::err(started.error());
  if (call.app != nullptr) show_overlay(*call.app, false);
  return Json(true);
}

Result<Json> replay_stop(ChannelCall& call) {
  if (Status done = run_engine_job(*call.shared, replay_stop_job); !done) return Result<Json>::err(done.error());
  return Json(nullptr);
}

Result<Json> replay_speed(ChannelCall& call) {
  const double speed = std::get<ReplaySpeedArgs>(call.input).speed;
  Status done = run_engine_job(*call.shared, [speed](Engine& e) { return replay_speed_job(e, speed); });
  if (!done) return Result<Json>::err(done.error());
  return Json(nullptr);
}

}  // namespace cv
