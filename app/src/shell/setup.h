// Start-up: every long-lived object in its fixed order, the windows, the
// threads and the background tasks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "packs/packs.h"

namespace cv {

class App;
class Logger;
class PackStore;
struct PatchEffects;
struct Shared;

// $XDG_DATA_HOME (default ~/.local/share) joined with the identifier.
Result<std::filesystem::path> resolve_data_dir();

// "{name} {version}", with "（内置）" for a built-in pack.
std::vector<std::string> pack_label(const std::vector<Pack>& packs);

// Synchronises at once, then 1,800 s after each run ended, for ever. The
// wait is `later` (delay, what to run then), so no thread sleeps through it.
using Later = std::function<void(std::chrono::seconds, std::function<void()>)>;
void pack_sync_loop(std::function<void()> sync, Later later);

// The three background tasks of start-up, handed to `spawn` in their order:
// the neural voice, the card data, the pack synchronisation.
struct StartupTasks {
  std::function<void()> neural_voice;
  std::function<void()> card_db;
  std::function<void()> pack_sync;
};
void spawn_startup_tasks(StartupTasks tasks, const std::function<void(std::function<void()>)>& spawn);

// Where a settings patch made through the shell is announced: hotkeys,
// pack re-sync on a new server, the engine, the tray and every page.
PatchEffects shell_patch_effects(const std::shared_ptr<App>& app, const std::shared_ptr<Shared>& s);

// Runs once on the main thread before the loop; an error ends the process.
// The program's log is `logger` when given (lines from before set-up stay in
// it), else a new one.
Status setup(const std::shared_ptr<App>& app, std::shared_ptr<Logger> logger = {});

}  // namespace cv
