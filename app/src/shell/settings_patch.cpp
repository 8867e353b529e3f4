#include "shell/settings_patch.h"

#include <nlohmann/json.hpp>

#include "engine/engine.h"

namespace cv {

Result<nlohmann::json> apply_settings_patch(SettingsCell& settings, const nlohmann::json& patch,
                                            const PatchEffects& fx) {
  std::string url_before;
  Result<nlohmann::json> view = nlohmann::json();
  {
    std::lock_guard lock(settings.mu);
    url_before = settings.store.data.server.url;
    view = settings.store.update(patch);
  }
  if (!view.ok()) return view;

  const bool is_object = patch.is_object();
  if (is_object && patch.contains("hotkeys") && fx.reregister_hotkeys) fx.reregister_hotkeys();
  bool url_changed = false;
  {
    std::lock_guard lock(settings.mu);
    url_changed = settings.store.data.server.url != url_before;
  }
  if (url_changed && fx.resync_packs) fx.resync_packs();
  if (fx.send_engine) {
    if (is_object && patch.contains("hsPath")) fx.send_engine(engine_msg::Run{[](Engine& e) { relocate_hs_job(e); }});
    fx.send_engine(engine_msg::SettingsChanged{});
  }
  if (fx.refresh_tray) fx.refresh_tray();
  if (fx.emit_settings) fx.emit_settings(*view);
  return view;
}

void toggle_mute(SettingsCell& settings, const PatchEffects& fx) {
  bool muted = false;
  {
    std::lock_guard lock(settings.mu);
    muted = settings.store.data.muted;
  }
  (void)apply_settings_patch(settings, nlohmann::json{{"muted", !muted}}, fx);
}

void request_ask(const std::function<bool(EngineMsg)>& send_engine, std::string question) {
  if (!send_engine) return;
  send_engine(engine_msg::Run{[q = std::move(question)](Engine& e) { e.companion.ask(q, now_ms()); }});
}

void relocate_hs_job(Engine& e) {
  e.install_dir.reset();
  e.companion.hs_install.reset();
  e.last_install_check.reset();
  e.last_drive_scan.reset();
  ensure_hs_install(e);
}

}  // namespace cv
