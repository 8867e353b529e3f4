// Every settings change made through the shell (pages, tray, mute hotkey,
// the game folder picker) goes through apply_settings_patch: stored first,
// then announced to the engine, the hotkeys, the pack store, the tray and
// the pages.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "engine/engine_msg.h"
#include "engine/settings_cell.h"

namespace cv {

// Where the announcements go; each may be empty. None of them may fail the
// patch: the settings are saved by then.
struct PatchEffects {
  std::function<void()> reregister_hotkeys;  // run on the main thread by the caller's poster
  std::function<void()> resync_packs;        // started on the runtime, not awaited
  std::function<bool(EngineMsg)> send_engine;
  std::function<void()> refresh_tray;
  std::function<void(const nlohmann::json& view)> emit_settings;  // "cv:settings" to every page
};

// The settings view after the change, or the settings store's error text
// (nothing announced then).
Result<nlohmann::json> apply_settings_patch(SettingsCell& settings, const nlohmann::json& patch,
                                            const PatchEffects& fx);

// A patch from a page may name only what the pages' controls set: voice,
// rate, volume, mute, verbosity, the feature switches, the model source and
// provider (with a typed key, which the store protects), the server's
// address and code, and the hotkeys. Everything else the program keeps for
// itself (the pinned signing key, enrolment, tokens, stored secrets, the
// game folder that its dialog checks, the overlay's place), and records
// given by position, are refused whole with a text naming the field. So is
// a text longer than its field could need (256 bytes; addresses 2,048, the
// key 8,192).
Status check_page_patch(const nlohmann::json& patch);

// check_page_patch, then apply_settings_patch; the path of "settings:set".
Result<nlohmann::json> apply_page_settings_patch(SettingsCell& settings, const nlohmann::json& patch,
                                                 const PatchEffects& fx);

// {"muted": not muted}; the result is not used.
void toggle_mute(SettingsCell& settings, const PatchEffects& fx);

// The screenshot question (empty from the tray and the hotkey) to the
// companion on the engine thread; nothing is awaited.
void request_ask(const std::function<bool(EngineMsg)>& send_engine, std::string question);

// On the engine thread: forget the install found so far and look again now.
void relocate_hs_job(Engine& e);

}  // namespace cv
