/*
 * Brings the program up and wires its parts together. setup() prepares the data folder, loads the
 * settings, builds the services and gathers them in one Shared record that it hangs on the App;
 * then come the overlay window, tray, shortcuts, watcher thread, engine and background tasks. A
 * required step that fails ends start-up with its error. Many callbacks hold weak pointers and do
 * nothing once their target is gone, and work on windows or the tray that starts on another thread
 * is posted to the main thread.
 */
#include "shell/setup.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs_util.h"
#include "cards/card_loader.h"
#include "detect/detect.h"
#include "engine/emitter.h"
#include "engine/engine.h"
#include "engine/runtime.h"
#include "engine/shared.h"
#include "engine/tasks.h"
#include "net/ask_services.h"
#include "net/backend.h"
#include "net/http_client.h"
#include "packs/pack_store.h"
#include "packs/pack_sync.h"
#include "platform/private_dir.h"
#include "platform/secret_key_store.h"
#include "shell/app_config.h"
#include "shell/overlay.h"
#include "shell/hotkeys.h"
#include "shell/overlay_watcher.h"
#include "shell/settings_patch.h"
#include "shell/settings_window.h"
#include "shell/shell.h"
#include "shell/shell_emitter.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "shell/welcome.h"
#include "speech/neural_voice.h"
#include "speech/tts.h"

namespace cv {
namespace {

// What lives as long as the program and belongs to no other record; main
// thread only.
struct Desktop {
  std::unique_ptr<TrayIcon> tray;
  std::unique_ptr<ShortcutService> shortcuts;
};
// Built at the first call with both pointers null; setup fills them, which is why users test them
// first.
Desktop& desktop() {
  static Desktop d;
  return d;
}

// Copies the settings under their lock and asks the window only after releasing it. A visibility
// that cannot be read counts as hidden.
TrayState tray_state(App& app, Shared& s) {
  TrayState t;
  {
    std::lock_guard<std::mutex> lock(s.settings->mu);
    const auto& d = s.settings->store.data;
    t.muted = d.muted;
    t.verbosity = verbosity_name(d.verbosity);
    t.ask_hotkey = d.hotkeys.ask;
  }
  t.overlay_visible = app.is_visible(kOverlayLabel).value_or(false);
  return t;
}

void reregister_hotkeys(Shared& s) {
  if (!desktop().shortcuts) return;
  HotkeyTexts texts;
  {
    std::lock_guard<std::mutex> lock(s.settings->mu);
    const auto& h = s.settings->store.data.hotkeys;
    // Filled by position, so this order has to match the order in which HotkeyTexts takes them.
    texts = {h.ask, h.type, h.repeat, h.mute, h.toggle};
  }
  register_hotkeys(texts, *desktop().shortcuts, s.hotkey_actions.mu, s.hotkey_actions.map,
                   [&s](std::string l) { s.log_line(std::move(l)); });
}

}  // namespace

// Each effect locks its weak pointers anew at every call. A copy kept in the tray or hotkey
// handlers therefore does not keep the app or Shared alive; once they are gone it does nothing,
// and send_engine answers false.
PatchEffects shell_patch_effects(const std::shared_ptr<App>& app, const std::shared_ptr<Shared>& s) {
  PatchEffects fx;
  std::weak_ptr<App> weak = app;
  std::weak_ptr<Shared> ws = s;
  fx.reregister_hotkeys = [weak, ws] {
    // Posted because the shortcut service belongs to the main thread. Shared is locked again
    // inside, as it may have gone while the job waited.
    if (auto a = weak.lock()) a->post([ws] {
        if (auto sh = ws.lock()) reregister_hotkeys(*sh);
      });
  };
  fx.resync_packs = [ws] {
    auto sh = ws.lock();
    // The job owns the pack store through p, so the store lasts until the run ends even if Shared
    // goes first.
    if (sh && sh->runtime && sh->packs) sh->runtime->spawn_network([p = sh->packs] { (void)retrust_server(*p); });
  };
  fx.send_engine = [ws](EngineMsg m) {
    auto sh = ws.lock();
    return sh && sh->engine_tx.send(std::move(m));
  };
  fx.refresh_tray = [weak] {
    if (auto a = weak.lock()) a->refresh_tray();
  };
  fx.emit_settings = [weak](const nlohmann::json& view) {
    if (auto a = weak.lock()) a->emit("cv:settings", view);
  };
  return fx;
}

Result<std::filesystem::path> resolve_data_dir() {
  std::filesystem::path base;
  // Only an absolute XDG_DATA_HOME counts; a relative or empty one falls through to HOME. With
  // HOME=/home/me alone, the result is /home/me/.local/share followed by the program's identifier.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return Result<std::filesystem::path>::err("找不到用户数据目录（HOME 未设置）");
  }
  return base / std::string(app_config().identifier);
}

std::vector<std::string> pack_label(const std::vector<Pack>& packs) {
  std::vector<std::string> out;
  // A built-in pack Demo of version 1.2 gives "Demo 1.2（内置）"; from another source it is just "Demo
  // 1.2".
  for (const Pack& p : packs) out.push_back(p.name + " " + p.version + (p.source == "builtin" ? "（内置）" : ""));
  return out;
}

void spawn_startup_tasks(StartupTasks tasks, const std::function<void(std::function<void()>)>& spawn) {
  // The card data before the packs: a slow sync must not keep names from the tips.
  spawn(std::move(tasks.neural_voice));
  spawn(std::move(tasks.card_db));
  spawn(std::move(tasks.pack_sync));
}

// Books the next run only after sync has returned, so the 1800 seconds count from the end of a run
// and the loop's runs cannot overlap. The next round starts from the timer, so the stack does not
// grow. The loop ends when later drops the job.
void pack_sync_loop(std::function<void()> sync, Later later) {
  sync();
  later(std::chrono::seconds(1800), [sync = std::move(sync), later]() mutable { pack_sync_loop(std::move(sync), later); });
}

namespace {

// A keyring that did not answer at start is asked again now and then, on
// the blocking pool and off the settings lock; once it answers, the engine
// reads its flags again (a stored model key opens only now).
void retry_secret_key(const std::weak_ptr<Shared>& ws) {
  auto s = ws.lock();
  if (!s || !s->runtime) return;
  // The timer job holds Shared weakly: Shared owns this runtime, so a strong pointer would keep
  // both alive while the job waits. The timer only passes the work on, since asking the keyring
  // may block.
  s->runtime->after(std::chrono::milliseconds(AesGcmProtector::kRetryMs), [ws] {
    auto s = ws.lock();
    if (!s) return;
    s->runtime->spawn_blocking([ws] {
      auto s = ws.lock();
      if (!s) return;
      SecretProtector& p = s->settings->store.protector();  // the protector guards itself
      p.fetch_key(key_clock_ms());
      // A key that opens ends the chain with one message to the engine; otherwise another round is
      // booked, with no limit on their number.
      if (p.available())
        (void)s->engine_tx.send(engine_msg::SettingsChanged{});
      else
        retry_secret_key(ws);
    });
  });
}

}  // namespace

// The raw App pointers captured below are not counted, so the app has to outlive the tray, the
// shortcuts and the watcher thread.
Status setup(const std::shared_ptr<App>& app, std::shared_ptr<Logger> logger) {
  const std::string version(app_config().version);
  auto data_dir = resolve_data_dir();
  if (!data_dir) return Status::err(data_dir.error());
  // Tokens and the protected model key live here: the owner's only.
  std::error_code ec = ensure_owner_only_dir(*data_dir);
  if (ec) return Status::err(ec.message());

  if (!logger) logger = std::make_shared<Logger>();
  LogLine log_line = make_log_line(logger);
  auto settings = std::make_shared<SettingsCell>(
      SettingsStore::load(*data_dir / "settings.json", make_secret_protector(log_line), log_line));
  HttpClient::Options http_options;
  http_options.user_agent = "Corvenna/" + version;
  http_options.connect_timeout_ms = 20000;
  auto http = std::make_shared<HttpClient>(http_options);
  auto backend = std::make_shared<Backend>(version, settings, http, log_line);
  auto packs = make_pack_store(*data_dir / "packs", settings, backend, log_line);
  load_stored_packs(*packs);

  // A cache that cannot be made is only a slower voice; start-up goes on.
  const std::filesystem::path cache = open_speech_cache(system_temp_dir(), std::chrono::system_clock::now(), log_line);
  auto tts = make_tts_state(cache, *data_dir / "models", log_line);
  // Unlike the cache, the speech worker is required: without it start-up stops here.
  if (Status s = start_speech_worker(tts); !s) return s;

  // The sending end is shared with callbacks from here on, while the receiving end goes to
  // spawn_engine only near the end, once window, tray and watcher exist.
  auto [tx, rx] = EngineChannel::make();
  auto shared = std::make_shared<Shared>();
  shared->app = app;
  shared->engine_tx = tx;
  shared->data_dir = *data_dir;
  shared->version = version;
  shared->settings = settings;
  shared->backend = backend;
  shared->packs = packs;
  shared->tts = tts;
  shared->http = http;
  shared->log = logger;
  shared->runtime = std::make_shared<Runtime>();
  // Has to follow the line that sets the runtime, because retry_secret_key returns at once without
  // one.
  if (!settings->store.protector().available()) retry_secret_key(shared);
  shared->emitter = std::make_shared<ShellEmitter>(app);
  shared->list_packs = [packs] { return list_packs(*packs); };
  install_ask_services(*shared);
  // Set before any window is made: placing the settings window, for one, looks up Shared through
  // the app to find the card.
  app->set_state(shared);
  {
    App* raw = app.get();
    std::weak_ptr<Logger> wl = logger;
    // The app keeps this opener itself, so a strong pointer back to it would form a ring that is
    // never freed.
    app->set_settings_opener([raw, wl](const std::optional<std::string>& page) {
      open_settings_window(*raw, page, [wl](std::string line) {
        if (auto l = wl.lock()) l->log(std::move(line));
      });
    });
  }
  std::weak_ptr<App> weak_app = app;
  // The first function tells whether a page listens to "cv:log", the second sends it a line. Both
  // hold the app weakly, since the app leads to Shared and Shared to the logger.
  logger->set_emitter(Logger::Emitter{
      [weak_app] {
        auto a = weak_app.lock();
        return a && a->listening("cv:log");
      },
      [weak_app](const std::string& line) {
        if (auto a = weak_app.lock()) a->emit("cv:log", nlohmann::json(line));
      }});
  // The store keeps this listener, hence the weak pointer back to it; a store that is gone yields
  // an empty object.
  set_packs_listener(*packs, make_packs_changed(shared, [weak = std::weak_ptr<PackStore>(packs)] {
                       auto p = weak.lock();
                       return p ? packs_state_json(*p) : nlohmann::json::object();
                     }));

  if (Status made = create_overlay_window(*app, *shared); !made) return made;
  {
    App* raw = app.get();
    const PatchEffects fx = shell_patch_effects(app, shared);
    std::weak_ptr<Shared> ws = shared;
    auto send = [ws](EngineMsg m) {
      auto s = ws.lock();
      return s && s->engine_tx.send(std::move(m));
    };
    TrayActions actions;
    actions.toggle_overlay = [raw] { toggle_overlay(*raw); };
    actions.request_ask = [send] { request_ask(send, ""); };
    actions.toggle_mute = [settings, fx] { toggle_mute(*settings, fx); };
    actions.open_settings = [raw] { raw->open_settings(std::nullopt); };
    actions.quit = [raw] { raw->exit(0); };
    actions.set_verbosity = [settings, fx](const std::string& v) {
      (void)apply_settings_patch(*settings, nlohmann::json{{"verbosity", v}}, fx);
    };
    // The indicator takes its picture from a file: our private runtime folder,
    // else the data folder, both made for us and neither the working folder.
    std::filesystem::path icon_dir = *data_dir;
    if (auto run = instance_runtime_dir(); run.ok()) icon_dir = run.value();
    // The overlay window has to exist by now, as the first menu reflects whether it is visible.
    desktop().tray = create_tray_icon(build_tray_menu(tray_state(*raw, *shared)), actions, icon_dir.string());
    if (!desktop().tray) return Status::err("托盘图标建不起来");
    // The panel answers over the session bus a moment later.
    shared->runtime->after(std::chrono::seconds(3), [raw, wl = std::weak_ptr<Logger>(logger)] {
      // Back to the main thread, where the tray lives. The line is logged only if the icon is
      // still not shown after the three seconds.
      raw->post([wl] {
        auto l = wl.lock();
        if (l && desktop().tray && !desktop().tray->shown())
          l->log("桌面没有通知区域：托盘图标不会显示，请用快捷键和设置窗口");
      });
    });
    // The state is read when the posted job runs, not when the refresh is asked for, so the menu
    // is built from the values of that moment.
    app->set_tray_refresher([raw, ws] {
      raw->post([raw, ws] {
        auto s = ws.lock();
        if (s && desktop().tray) desktop().tray->set_menu(build_tray_menu(tray_state(*raw, *s)));
      });
    });
    HotkeyHandlers keys;
    keys.ask = actions.request_ask;
    // Shows the overlay before its page gets the event; the repeat key below sends its event
    // without showing anything.
    keys.type = [raw] {
      show_overlay(*raw, true);
      raw->emit_to(kOverlayLabel, "cv:hotkey", nlohmann::json("type"));
    };
    keys.repeat = [raw] { raw->emit_to(kOverlayLabel, "cv:hotkey", nlohmann::json("repeat")); };
    keys.mute = actions.toggle_mute;
    keys.toggle = actions.toggle_overlay;
    desktop().shortcuts = make_keybinder_service([ws, keys](uint32_t id) {
      if (auto s = ws.lock()) on_hotkey(id, true, s->hotkey_actions.mu, s->hotkey_actions.map, keys);
    });
    // Has to come after the service is made: before that, the call returns without registering a
    // key.
    reregister_hotkeys(*shared);
  }

  WatcherIo io;
  io.log = log_line;
  std::weak_ptr<Shared> ws = shared;
  io.take_rested_move = [ws](std::chrono::steady_clock::time_point now) -> std::optional<OverlayMove> {
    auto s = ws.lock();
    if (!s) return std::nullopt;
    // One lock covers both the look and the clearing, so a newer move cannot arrive in between and
    // be wiped. take_if_rested works on a copy, which is why the shared value is reset separately.
    // With a cycle every 80 ms, a move stamped at 0 ms is left alone at 480 ms and taken at 560
    // ms.
    std::lock_guard<std::mutex> lock(s->overlay_move.mu);
    std::optional<OverlayMove> pending;
    if (s->overlay_move.value) pending = *s->overlay_move.value;
    auto taken = take_if_rested(pending, now);
    if (taken) s->overlay_move.value.reset();
    return taken;
  };
  io.save_position = [ws](int32_t x, int32_t y) {
    auto s = ws.lock();
    if (!s) return;
    // Written straight to the store and not through apply_settings_patch, so a dragged overlay is
    // not announced to the engine, tray and pages.
    std::lock_guard<std::mutex> lock(s->settings->mu);
    (void)s->settings->store.update(nlohmann::json{{"overlay", {{"x", x}, {"y", y}}}});
  };
  App* a = app.get();
  // The window is read from what the main thread keeps up to date on its own
  // events: asking the main thread each cycle woke its loop twelve times a
  // second, most of what the idle program cost. The cycle looks the window
  // up once; its later steps use that reading.
  auto reading = std::make_shared<App::Glance>();  // the watcher thread's alone
  // A cycle has to call this first; otherwise the visible, position and scale steps answer from
  // the cycle before.
  io.window_exists = [a, reading] {
    *reading = a->glance(kOverlayLabel);
    return reading->exists;
  };
  io.window_visible = [reading]() -> std::optional<bool> { return reading->visible; };
  io.hit_rect = [ws]() -> std::optional<HitRect> {
    auto s = ws.lock();
    if (!s) return std::nullopt;
    // The rectangle is copied out under the lock, so it may be replaced while the watcher still
    // works with its copy.
    std::lock_guard<std::mutex> lock(s->hit_rect.mu);
    if (!s->hit_rect.value) return std::nullopt;
    return *s->hit_rect.value;
  };
  io.cursor = make_cursor_reader();
  io.window_position = [reading]() -> std::optional<ScreenPoint> { return ScreenPoint{reading->x, reading->y}; };
  io.window_scale = [reading]() -> std::optional<double> { return reading->scale; };
  // The watcher thread only queues the switch; the window itself is changed on the main thread.
  io.set_click_through = [a](bool ignore) { a->post([a, ignore] { (void)a->set_ignore_cursor_events(kOverlayLabel, ignore); }); };
  io.take_press = take_button_press;
  io.pressed_window = window_under_pointer;
  // An input method's candidates or a menu beside the card take the press,
  // not the game: the question box keeps the keys.
  io.pressed_off_card = [a](std::optional<PressedWindow> on) {
    // The pressed window travels with the job by value. The decision falls on release_keyboard's
    // side, because only there is it known which window the keys were taken from; our own process
    // id lets a press on one of our windows leave the keys alone.
    a->post([a, on] {
      (void)a->release_keyboard(kOverlayLabel, [on](std::optional<unsigned long> taken_from) {
        return press_gives_keyboard_back(on, static_cast<long>(::getpid()), taken_from);
      });
    });
  };
  if (Status s = start_overlay_watcher(std::move(io)); !s) return s;

  // Read once under the lock, so the engine and the choice to start the detect thread below work
  // from the same value.
  bool detect_games = true;
  {
    std::lock_guard<std::mutex> lock(settings->mu);
    detect_games = settings->store.data.features.detectGames;
  }
  if (Status s = spawn_engine(shared, std::move(rx), detect_games); !s) return s;
  if (detect_games) {
    if (Status s = spawn_detect_thread(tx, log_line); !s) return s;
  }

  std::string joined;
  // The separator goes before each label but the first: "A 1" and "B 2" become "A 1、B 2".
  for (const std::string& l : pack_label(list_packs(*packs))) joined += (joined.empty() ? "" : "、") + l;
  logger->log("适配包：" + joined);

  std::shared_ptr<Runtime> rt = shared->runtime;
  // Each sync run on the network pool; the timer between runs holds no
  // thread.
  std::weak_ptr<Runtime> weak_rt = rt;
  // The runtime is locked once to set the timer and again when it fires. If it is gone at either
  // point the job is dropped, which is how pack_sync_loop comes to an end.
  Later later = [weak_rt](std::chrono::seconds delay, std::function<void()> next) {
    if (auto r = weak_rt.lock()) {
      r->after(delay, [weak_rt, next = std::move(next)] {
        if (auto r2 = weak_rt.lock()) r2->spawn_network(next);
      });
    }
  };
  StartupTasks tasks;
  tasks.neural_voice = [tts] { init_neural_voice(tts); };
  tasks.card_db = card_loader_task(shared);
  tasks.pack_sync = [packs, later] { pack_sync_loop([packs] { (void)sync_packs(*packs); }, later); };
  // All three fetch from the network (the voice model, card data, packs).
  spawn_startup_tasks(std::move(tasks), [rt](std::function<void()> f) { rt->spawn_network(std::move(f)); });

  // Comes last, so a start that failed earlier shows no welcome.
  show_welcome_if_first_run(*app, *data_dir, *settings);
  return Status::success();
}

}  // namespace cv
