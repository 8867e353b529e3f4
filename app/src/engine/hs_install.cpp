// Keeping the game's install folder and its logging flag current.
#include <thread>

#include <nlohmann/json.hpp>

#include "adapters/hs_adapter.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "companion/tip_gate.h"
#include "engine/client_folder.h"
#include "engine/engine.h"
#include "engine/runtime.h"
#include "engine/tasks.h"
#include "hearthstone/client_install.h"
#include "hearthstone/hs_locator.h"

namespace cv {

namespace {

std::string path_text(const std::filesystem::path& p) { return sanitize_utf8(p.string()); }

// Stores a found folder as hsPath. Saving writes the file, so it runs off
// the engine thread; "cv:settings" follows only a real change. The write is
// dropped when hsPath changed since the engine read it: a folder the user
// picked meanwhile wins over the one found.
void store_hs_path(Engine& e, std::string text) {
  SharedRef shared = e.shared;
  if (!shared->settings) return;
  auto work = [shared, text = std::move(text), expected = e.seen_hs_path] {
    std::optional<std::string> view;
    {
      std::lock_guard<std::mutex> lock(shared->settings->mu);
      SettingsStore& store = shared->settings->store;
      if (store.data.hsPath == text || (expected && store.data.hsPath != *expected)) return;
      Json patch = Json::object();
      patch["hsPath"] = text;
      auto r = store.update(patch);
      if (r) view = dump_json(*r);
    }
    if (view) (void)shared->emit("cv:settings", *view);
  };
  if (shared->runtime)
    shared->runtime->spawn_blocking(std::move(work));
  else
    work();
}

}  // namespace

bool drive_scan_due(const std::optional<MonoClock::time_point>& last, MonoClock::time_point now) {
  // Exactly the spacing after the last start is still too soon.
  return !last || now - *last > Engine::kDriveScanSpacing;
}

void on_hs_install(Engine& e, const std::filesystem::path& dir) {
  e.shared->log_line("炉石目录：" + path_text(dir));
  store_hs_path(e, path_text(dir));
  e.install_dir = dir;
  e.companion.hs_install = dir;
  // Its prefix's log.config decides, not the 10 s check's next turn.
  refresh_log_config_flag(e);
}

bool follow_running_client(Engine& e, const std::string& client_path) {
  if (client_path.empty()) return false;
  // Its path is a Windows one: under the prefix of the folder in hand, of
  // the stored one, or of the environment.
  std::vector<std::filesystem::path> dosdevices;
  for (const auto& known : {e.install_dir, e.seen_hs_path ? std::optional<std::filesystem::path>(*e.seen_hs_path)
                                                          : std::optional<std::filesystem::path>()}) {
    if (!known) continue;
    if (auto prefix = wine_prefix_of(*known)) dosdevices.push_back(*prefix / "dosdevices");
  }
  dosdevices.push_back(hs_env_from_environment().dosdevices);
  const auto dir = install_of_client_path(client_path, dosdevices);
  if (!dir) return false;
  if (e.install_dir != *dir) {
    on_hs_install(e, *dir);
    tell_hs_status_change(e);
  }
  return true;
}

void ensure_hs_install(Engine& e) {
  if (e.install_dir) {
    if (has_hearthstone_exe(*e.install_dir)) return;
    e.install_dir.reset();
    e.companion.hs_install.reset();
  }
  const auto now = MonoClock::now();
  if (e.last_install_check && (now < *e.last_install_check || now - *e.last_install_check < Engine::kInstallCheckEvery))
    return;
  e.last_install_check = now;

  std::string hs_path;
  if (auto cell = e.shared->settings) {
    std::lock_guard<std::mutex> lock(cell->mu);
    hs_path = cell->store.data.hsPath;
  }
  e.seen_hs_path = hs_path;
  if (!hs_path.empty() && has_hearthstone_exe(hs_path)) {
    on_hs_install(e, hs_path);
    return;
  }
  const HsEnv env = hs_env_from_environment();
  if (!env.program_data.empty()) {
    if (auto dir = find_install_from_agent_db(env.program_data)) {
      on_hs_install(e, *dir);
      return;
    }
  }

  if (e.scan_in_flight) return;
  if (!drive_scan_due(e.last_drive_scan, now)) return;
  e.scan_in_flight = true;
  e.last_drive_scan = now;
  try {
    std::thread(hs_scan_thread, e.shared).detach();
  } catch (...) {
    // Without a thread no answer will come; searching must not stop for good.
    e.scan_in_flight = false;
  }
}

// The log.config of the install in hand: a game in its own Wine prefix
// reads the one there.
void refresh_log_config_flag(Engine& e) {
  e.companion.log_config_ok = read_log_config_status(log_config_path_for(e.install_dir)).ok;
}

void forget_hs_install(Engine& e) {
  e.install_dir.reset();
  e.companion.hs_install.reset();
  e.last_install_check.reset();
  e.last_drive_scan.reset();
  ensure_hs_install(e);
}

nlohmann::json hs_status(Engine& e) {
  ensure_hs_install(e);
  const LogConfigStatus cfg = read_log_config_status(log_config_path_for(e.install_dir));
  nlohmann::json j = nlohmann::json::object();
  j["installDir"] = nullptr;
  j["latestLog"] = nullptr;
  if (e.install_dir) {
    j["installDir"] = path_text(*e.install_dir);
    // The file the live follower reads, which may stay on its file while the
    // game's newest folder has none yet; the lookup only when none is read.
    const HsAdapter* hs = e.companion.hs_adapter();
    if (const auto* followed = hs ? hs->followed_log() : nullptr)
      j["latestLog"] = path_text(*followed);
    else if (auto log = latest_power_log(*e.install_dir))
      j["latestLog"] = path_text(*log);
  }
  j["logConfig"] = {{"exists", cfg.exists}, {"file", cfg.file}, {"ok", cfg.ok}};
  return j;
}

void tell_hs_status_change(Engine& e) {
  std::string now = hs_status(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (e.told_hs_status == now) return;
  const bool first = !e.told_hs_status;
  e.told_hs_status = std::move(now);
  // The status line need not change with the install (no game running):
  // sent again, it tells the open pages to look.
  if (!first) (void)e.shared->emit("cv:status", status_line_json(e.companion.status_line()));
}

}  // namespace cv
