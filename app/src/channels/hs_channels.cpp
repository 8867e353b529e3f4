/*
 * Answers the Hearthstone and replay calls by chaining engine jobs and blocking-pool tasks, so
 * that no thread is held for a whole call. An arm copies what it needs out of the ChannelCall
 * first, because the later steps run after it has returned. Steps that decide something are
 * wrapped in answering_step, so a throw in one still answers the page. Folder, log and replay
 * calls share one shape: ask or scan, check the result, then let the engine act and reply.
 */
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

// HsStatus as the engine sees it now, to `reply`.
void status_now(const SharedRef& s, ChannelReply reply) { engine_job_then(s, hs_status_job, std::move(reply)); }

// The chosen folder as a settings patch: saved, announced to the pages, and
// sent to the engine (which forgets the installation it knew).
Result<Json> save_hs_path(Shared& s, const std::string& dir) {
  // Checked first because settings is dereferenced at the end; without a store the pick fails as
  // an error text.
  if (!s.settings) return Result<Json>::err("设置不可用");
  // Both callbacks hold s by reference, so they must not outlive this call; the caller's SharedRef
  // keeps Shared alive meanwhile.
  PatchEffects fx;
  fx.send_engine = [&s](EngineMsg m) { return s.engine_tx.send(std::move(m)); };
  // A folder name may hold bytes that are not UTF-8. With the default handler dump would throw on
  // them; replace writes U+FFFD instead.
  fx.emit_settings = [&s](const Json& view) {
    (void)s.emit("cv:settings", view.dump(-1, ' ', false, Json::error_handler_t::replace));
  };
  return apply_settings_patch(*s.settings, Json{{"hsPath", dir}}, fx);
}

}  // namespace

void hs_status_later(ChannelCall& call, ChannelReply reply) { status_now(call.shared, std::move(reply)); }

namespace {

// What the folder dialog came back with, decided on the blocking pool.
struct PickedDir {
  // No folder was chosen; the other two fields then keep their defaults.
  bool cancelled = false;
  // False without cancelled means that a folder was chosen but the game is not in it, and nothing
  // was saved.
  bool has_game = false;
  // Filled exactly when has_game is true, so it may be dereferenced only after both flags are
  // checked.
  std::optional<Result<Json>> saved;  // the patch's outcome, for a folder with the game
};

}  // namespace

// Three endings besides an error: a cancelled dialog answers the plain status, a folder without
// the game answers the status plus an "error" member, and a folder with the game is saved and then
// answered by pick_dir_job.
void hs_pick_dir_later(ChannelCall& call, ChannelReply reply) {
  if (call.app == nullptr) return reply(Result<Json>::err(kNoWindows));
  // Copied out of the call: the lambdas below run after this function has returned.
  SharedRef s = call.shared;
  App* app = call.app;
  // The dialog, the look into the folder and the save may all wait.
  blocking_then<PickedDir>(
      s,
      [app, s]() -> Result<PickedDir> {
        PickedDir out;
        const std::optional<std::filesystem::path> dir = pick_hs_dir(*app);
        if (!dir) {
          out.cancelled = true;
          return out;
        }
        out.has_game = has_hearthstone_exe(*dir);
        // The save is finished before the answering step starts pick_dir_job, so the job is asked
        // for only once the patch has been applied.
        if (out.has_game) out.saved = save_hs_path(*s, dir->string());
        return out;
      },
      answering_step(reply, [s, reply](Result<PickedDir> picked) {
        // Covers a throw in the dialog or folder check too, which blocking_then turns into an
        // error. A refused save is not seen here: it travels inside saved.
        if (!picked) return reply(Result<Json>::err(picked.error()));
        if (picked->cancelled) return status_now(s, reply);
        if (!picked->has_game) {
          // The outer answering_step guards only the start of this job. The callback runs later,
          // so it needs a wrapper of its own.
          return status_now(s, answering_step(reply, [reply](Result<Json> st) {
                              if (!st) return reply(std::move(st));
                              Json out = std::move(st.value());
                              out["error"] = no_game_exe_error();
                              reply(std::move(out));
                            }));
        }
        // The failed save is itself the answer, and the engine job is not started.
        if (!*picked->saved) return reply(std::move(*picked->saved));
        engine_job_then(s, pick_dir_job, reply);
      }));
}

namespace {

// Writes the log config on the blocking pool, reports the outcome to the engine, then answers with
// a fresh status. An empty install is passed on as it is.
void enable_log_for(const SharedRef& s, const std::optional<std::filesystem::path>& install, ChannelReply reply) {
  // install is captured by copy, since the reference may be dead by the time the pool runs the
  // task.
  blocking_then<LogConfigStatus>(
      s, [install] { return hs_enable_log_task(install); },
      answering_step(reply, [s, reply](Result<LogConfigStatus> written) {
        if (!written) {
          s->log_line("写入炉石日志配置失败：" + written.error());
          // The page shows why nothing was switched on.
          return status_now(s, answering_step(reply, [reply, why = written.error()](Result<Json> st) {
                              if (!st) return reply(std::move(st));
                              Json out = std::move(st.value());
                              out["error"] = "写入炉石日志配置失败：" + why;
                              reply(std::move(out));
                            }));
        }
        // A task that returned normally can still carry ok == false. That does not end the call:
        // the flag goes to the engine and the status is answered.
        const bool ok = written.value().ok;
        engine_job_then(
            s, [ok](Engine& e) { log_enabled_job(e, ok); }, answering_step(reply, [s, reply](Status done) {
              if (!done) return reply(Result<Json>::err(done.error()));
              // The log is optional, so it is checked here; the status is asked for last, after
              // the engine has taken in the flag.
              if (s->log) log_config_written(*s->log);
              status_now(s, reply);
            }));
      }));
}

}  // namespace

void hs_enable_log_later(ChannelCall& call, ChannelReply reply) {
  SharedRef s = call.shared;
  // The install first: its Wine prefix holds the log.config the game reads.
  engine_job_then(s, found_install_job, answering_step(reply, [s, reply](Result<std::optional<std::filesystem::path>> dir) {
    // Only an error ends the call; an empty folder is a valid answer and goes on to
    // enable_log_for.
    if (!dir) return reply(Result<Json>::err(dir.error()));
    enable_log_for(s, dir.value(), reply);
  }));
}

// The engine supplies the install folder and the blocking pool does the listing, so the engine is
// not held up by the disk.
void hs_logs_later(ChannelCall& call, ChannelReply reply) {
  SharedRef s = call.shared;
  engine_job_then(s, install_dir_job, answering_step(reply, [s, reply](Result<std::optional<std::filesystem::path>> dir) {
    if (!dir) return reply(Result<Json>::err(dir.error()));
    // Listing the log folders reads the disk.
    blocking_then<Json>(
        s,
        [d = dir.value()]() -> Result<Json> {
          // No result from the search becomes an empty array, not an error.
          const std::optional<std::vector<LogFolder>> folders = find_log_folders(d);
          return folders ? log_folders_to_json(*folders) : Json::array();
        },
        reply);
  }));
}

// The scan is not kept: replay_start_later scans the file again and picks its game from that
// second scan.
Result<Json> replay_list(ChannelCall& call) {
  const Result<std::vector<LogGame>> games = log_scan_task(std::get<LogFileArgs>(call.input).file);
  if (!games) return Result<Json>::err(games.error());
  return log_games_to_json(games.value());
}

Result<Json> replay_pick_file(ChannelCall& call) {
  if (call.app == nullptr) return Result<Json>::err(kNoWindows);
  // A cancelled dialog answers JSON null, which the page can tell from an error.
  const std::optional<std::filesystem::path> file = pick_power_log(*call.app);
  return file ? Json(file->string()) : Json(nullptr);
}

void replay_start_later(ChannelCall& call, ChannelReply reply) {
  const ReplayStartArgs& in = std::get<ReplayStartArgs>(call.input);
  // Copied by value, because in refers into the call's input and the tasks below run later.
  const std::string file = in.file;
  const double speed = in.speed;
  const uint64_t index = in.index;
  // Refused before any file work: the replay clock only ever runs forward.
  if (Status ok = check_replay_speed(speed); !ok) return reply(Result<Json>::err(ok.error()));
  SharedRef s = call.shared;
  App* app = call.app;
  blocking_then<std::optional<LogGame>>(
      s,
      [file, index]() -> Result<std::optional<LogGame>> {
        Result<std::vector<LogGame>> games = log_scan_task(file);
        if (!games) return Result<std::optional<LogGame>>::err(games.error());
        // Keeps the one wanted game; an index without a game gives an empty optional, which the
        // next step tells apart from a failed scan.
        return take_by_index(std::move(games.value()), index);
      },
      answering_step(reply, [s, app, file, speed, reply](Result<std::optional<LogGame>> game) {
        if (!game) return reply(Result<Json>::err(game.error()));
        if (!game.value()) return reply(Result<Json>::err(match_not_found_error()));
        const std::filesystem::path path(file);
        // The game is moved into the job, so the engine gets it without a second scan or copy of
        // the list.
        engine_job_then(
            s, [path, g = std::move(*game.value()), speed](Engine& e) { return replay_start_job(e, path, g, speed); },
            answering_step(reply, [app, reply](Status started) {
              if (!started) return reply(Result<Json>::err(started.error()));
              // Shown only after the engine has started the replay. Without a window shell the
              // replay still runs and the answer is still true.
              if (app != nullptr) app->post([app] { show_overlay(*app, false); });
              reply(Json(true));
            }));
      }));
}

void replay_stop_later(ChannelCall& call, ChannelReply reply) {
  engine_job_then(call.shared, replay_stop_job, answering_step(reply, [reply](Status done) {
                    reply(done ? Result<Json>(Json(nullptr)) : Result<Json>::err(done.error()));
                  }));
}

void replay_speed_later(ChannelCall& call, ChannelReply reply) {
  // Read now, not in the job, since the input is only borrowed for this call.
  const double speed = std::get<ReplaySpeedArgs>(call.input).speed;
  engine_job_then(
      call.shared, [speed](Engine& e) { return replay_speed_job(e, speed); },
      answering_step(reply, [reply](Status done) {
        reply(done ? Result<Json>(Json(nullptr)) : Result<Json>::err(done.error()));
      }));
}

}  // namespace cv
