// The application-wide state: references to the long-lived services and a
// few small slots, each behind its own mutex. Built once at start-up and
// never replaced; every thread and task holds it by shared pointer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_msg.h"
#include "engine/settings_cell.h"
#include "engine/state.h"
#include "packs/packs.h"
#include "settings/settings_store.h"

namespace cv {

// Owned by other parts of the program; start-up fills them in.
class App;          // the shell's application handle
class Backend;      // the own server's client state
class PackStore;    // signed packs from the server
class HttpClient;   // the one HTTP(S) client
struct TtsState;    // the speech service
struct HitRect;     // the overlay card's rectangle as the page reports it
struct OverlayMove; // the overlay's last move

class Emitter;
class Runtime;
class LlmClient;
class ServerClient;
class ScreenCapture;

// A value of another part's type behind its own mutex; null means none.
template <class T>
struct Slot {
  std::mutex mu;
  std::shared_ptr<T> value;
};

struct Shared {
  std::shared_ptr<App> app;
  EngineSender engine_tx;
  std::filesystem::path data_dir;
  std::string version;
  std::shared_ptr<SettingsCell> settings;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<PackStore> packs;
  std::shared_ptr<TtsState> tts;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Logger> log;
  Slot<HitRect> hit_rect;
  struct {
    std::mutex mu;
    std::map<uint32_t, std::string> map;  // shortcut id -> action name
  } hotkey_actions;
  Slot<OverlayMove> overlay_move;
  CpuSample cpu_sample;

  // Beside the record above: the runtime every task runs on, the way to the
  // pages, the blocking services the engine's tasks call, and the installed
  // pack list (the pack store's; the built-in packs until it is plugged in).
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<Emitter> emitter;
  std::shared_ptr<LlmClient> llm;
  std::shared_ptr<ServerClient> server;
  std::shared_ptr<ScreenCapture> capture;
  std::function<std::vector<Pack>()> list_packs;

  // Never fails: a missing logger or emitter does nothing.
  void log_line(std::string message) const;
  bool emit(const std::string& event, const std::string& json) const;
  std::vector<Pack> installed_packs() const;
};

using SharedRef = std::shared_ptr<Shared>;

}  // namespace cv
