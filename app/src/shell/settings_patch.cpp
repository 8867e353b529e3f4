/*
 * Checks settings changes made by a page, stores changes from any caller and passes the news on. A
 * page's patch is held against the page_owned table first and reaches apply_settings_patch only
 * when every field passes; toggle_mute goes there directly. The store is touched under
 * settings.mu, and the effects run after that lock is released and only if the update succeeded.
 * request_ask and relocate_hs_job concern the engine: one sends it a job, the other is such a job.
 */
#include "shell/settings_patch.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace cv {

namespace {

struct OwnedRecord {
  std::string_view key;
  std::vector<std::string_view> fields;  // empty: a plain value
};

const std::array<OwnedRecord, 10>& page_owned() {
  static const std::array<OwnedRecord, 10> owned = {{
      {"verbosity", {}},
      {"voice", {}},
      {"rate", {}},
      {"volume", {}},
      {"muted", {}},
      {"features",
       {"heroPick", "combatPlan", "review", "detectGames", "genericScene", "genericHp", "genericStuck"}},
      {"llm", {"mode", "provider", "baseURL", "model", "visionModel", "apiKey"}},
      {"server", {"url", "registrationCode"}},
      {"hotkeys", {"ask", "type", "repeat", "mute", "toggle"}},
      {"replay", {"file", "speed"}},
  }};
  return owned;
}

Status refused(const std::string& field) { return Status::err("页面不能修改设置项 " + field); }

// Far above any real value of the field, far below what would make the
// settings file too big to read back.
size_t page_text_cap(std::string_view field) {
  if (field == "llm.apiKey") return 8192;
  if (field == "llm.baseURL" || field == "server.url") return 2048;
  if (field == "replay.file") return 4096;  // a path, as long as the system allows
  return 256;
}

Status check_text(const std::string& field, const nlohmann::json& value) {
  if (!value.is_string()) return Status::success();
  const size_t cap = page_text_cap(field);
  // size() counts bytes, not characters: 100 Chinese characters take 300 bytes in UTF-8 and so
  // exceed a cap of 256.
  if (value.get_ref<const std::string&>().size() <= cap) return Status::success();
  return Status::err("设置格式不对：" + field + " 太长（最多 " + std::to_string(cap) + " 字节）");
}

}  // namespace

Status check_page_patch(const nlohmann::json& patch) {
  // An array would be read by position and could fill any field.
  if (!patch.is_object()) return Status::err("设置格式不对：页面的改动应是一个对象");
  // The first field that fails ends the check before anything is stored, so a patch is never taken
  // in part.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const OwnedRecord* rec = nullptr;
    for (const OwnedRecord& r : page_owned())
      if (r.key == it.key()) rec = &r;
    if (!rec) return refused(it.key());
    if (rec->fields.empty()) {
      if (Status ok = check_text(it.key(), *it); !ok) return ok;
      continue;
    }
    if (!it->is_object()) return Status::err("设置格式不对：" + it.key() + " 应是一个对象");
    for (auto f = it->begin(); f != it->end(); ++f) {
      bool known = false;
      for (std::string_view name : rec->fields) known = known || name == f.key();
      if (!known) return refused(it.key() + "." + f.key());
      if (Status ok = check_text(it.key() + "." + f.key(), *f); !ok) return ok;
    }
  }
  return Status::success();
}

Result<nlohmann::json> apply_page_settings_patch(SettingsCell& settings, const nlohmann::json& patch,
                                                 const PatchEffects& fx) {
  if (Status ok = check_page_patch(patch); !ok) return Result<nlohmann::json>::err(ok.error());
  return apply_settings_patch(settings, patch, fx);
}

Result<nlohmann::json> apply_settings_patch(SettingsCell& settings, const nlohmann::json& patch,
                                            const PatchEffects& fx) {
  std::string url_before;
  Result<nlohmann::json> view = nlohmann::json();
  {
    std::lock_guard lock(settings.mu);
    // Read in the same lock hold as the update, so no other change can slip between. The addresses
    // are compared, not the patch's keys: a patch that repeats the current address starts no
    // resync.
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
    // The lock ends with this block because apply_settings_patch takes the same mutex, which a
    // thread must not lock twice.
    muted = settings.store.data.muted;
  }
  (void)apply_settings_patch(settings, nlohmann::json{{"muted", !muted}}, fx);
}

void request_ask(const std::function<bool(EngineMsg)>& send_engine, std::string question) {
  if (!send_engine) return;
  // The clock is read here, when the message is built, so time spent waiting in the engine's queue
  // counts as part of the question's age.
  send_engine(engine_msg::Run{[q = std::move(question), asked = MonoClock::now()](Engine& e) {
    e.question_asked = asked;  // the drain of this turn sends it
    e.companion.ask(q, now_ms());
  }});
}

void relocate_hs_job(Engine& e) {
  // All four go before ensure_hs_install, so that it starts without an earlier result or an
  // earlier time of looking.
  e.install_dir.reset();
  e.companion.hs_install.reset();
  e.last_install_check.reset();
  e.last_drive_scan.reset();
  ensure_hs_install(e);
}

}  // namespace cv
