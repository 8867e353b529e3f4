/*
 * Runs the engine thread from start to end. engine_main builds the Engine from settings, layouts
 * and packs, and run_loop then gives it turn after turn until the channel disconnects or a stop is
 * requested. A turn takes at most one message, re-checks the install and ticks the companion when
 * those are due, gives up on lost replies and flushes the outputs. Settings are read under their
 * own lock, usually on another thread, and come back as a Run job, so the Engine is changed on its
 * own thread.
 */
#include "engine/engine.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "session/game_match.h"
#include "engine/loop_guard.h"
#include "platform/thread_name.h"
#include "engine/runtime.h"
#include "generic/layouts.h"
#include "hearthstone/card_db.h"

namespace cv {

namespace {

struct SettingsSnapshot {
  RuntimeFlags flags;
  SpeechPrefs prefs;
};

// Flags and preferences are copied under one hold of the lock, so they belong to the same state of
// the settings. This waits for the lock, unlike the drain's read of the preferences.
SettingsSnapshot read_snapshot(SettingsCell& cell) {
  std::lock_guard<std::mutex> lock(cell.mu);
  SettingsSnapshot s;
  s.flags = cell.store.runtime_flags();
  s.prefs.voice = cell.store.data.voice;
  s.prefs.rate = cell.store.data.rate;
  s.prefs.muted = cell.store.data.muted;
  return s;
}

void apply_snapshot(Engine& e, const SettingsSnapshot& s) {
  e.companion.flags = s.flags;
  e.prefs = s.prefs;
  // Comes after the flags are set, so the companion already holds the new ones when it hears of
  // the change.
  e.companion.model_setup_changed();
}

std::atomic<int64_t> g_last_unix_ms{0};

// The game's client in a process list: whether it runs, and when the latest
// of its processes started.
HsClient hs_client_of(const std::set<std::string>& running,
                      const std::vector<std::pair<std::string, int64_t>>& starts) {
  constexpr std::string_view kClient = "hearthstone";
  HsClient c;
  c.running = running.count(std::string(kClient)) != 0;
  if (!c.running) return c;
  // The names in running were normalized by handle_message, but those in starts are as the list
  // gave them. Several can match the client: starts of 1000 and 3000 give 3000.
  for (const auto& [name, ms] : starts)
    if (normalize_exe_name(name) == kClient) c.started_ms = std::max(c.started_ms.value_or(ms), ms);
  return c;
}

}  // namespace

NowMs now_ms_from(int64_t utc_seconds, int64_t nanos, int64_t utc_offset_seconds) {
  const int64_t ms_part = nanos / 1000000;
  NowMs n;
  n.unix_ms = utc_seconds * 1000 + ms_part;
  // 86390 s UTC with an offset of 3600 s gives 89990 % 86400 = 3590, which is 00:59:50 local time
  // on the next day.
  int64_t day_s = (utc_seconds % 86400 + utc_offset_seconds) % 86400;
  // The remainder keeps the sign of its left side. 3600 s with an offset of -18000 s gives -14400,
  // which becomes 72000, 20:00 on the day before.
  if (day_s < 0) day_s += 86400;
  n.day_ms = day_s * 1000 + ms_part;
  return n;
}

NowMs now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t secs = ts.tv_sec;
  int64_t nanos = ts.tv_nsec;
  // Hold the clock where it was when the system clock went back.
  const int64_t read = secs * 1000 + nanos / 1000000;
  int64_t prev = g_last_unix_ms.load();
  // A failed exchange loads the other thread's value into prev, so the loop ends once this reading
  // is stored or one at least as late is already there. Only in the latter case can prev be above
  // read below.
  while (read > prev && !g_last_unix_ms.compare_exchange_weak(prev, read)) {
  }
  if (read < prev) {
    secs = prev / 1000;
    nanos = (prev % 1000) * 1000000;
  }
  std::tm tm{};
  const time_t t = static_cast<time_t>(secs);
  localtime_r(&t, &tm);
  return now_ms_from(secs, nanos, tm.tm_gmtoff);
}

Engine::Engine(SharedRef s, RuntimeFlags flags, std::vector<Pack> packs, std::shared_ptr<const CardDb> cards,
               LayoutCache layouts)
    : companion(flags, std::move(packs), std::move(cards), std::move(layouts)), shared(std::move(s)) {}

void refresh_settings(Engine& e) {
  auto cell = e.shared->settings;
  if (!cell) return;
  // If reads 1 and 2 are both under way and 1 finishes last, its job finds settings_reads at 2 and
  // does nothing.
  const uint64_t seq = ++e.settings_reads;
  EngineSender tx = e.shared->engine_tx;
  auto work = [cell, tx, seq] {
    const SettingsSnapshot s = read_snapshot(*cell);
    tx.send(engine_msg::Run{[s, seq](Engine& en) {
      // An older read that lost the race to a newer one is dropped.
      if (seq == en.settings_reads) apply_snapshot(en, s);
    }});
  };
  if (e.shared->runtime)
    e.shared->runtime->spawn_blocking(std::move(work));
  else
    work();
}

std::unique_ptr<Engine> start_engine(SharedRef shared, bool detect_games) {
  SettingsSnapshot snap;
  bool have_settings = false;
  if (auto cell = shared->settings) {
    // The first read may wait on the keyring: it runs on the blocking pool,
    // and a late answer is handed over by a job instead.
    auto promise = std::make_shared<std::promise<SettingsSnapshot>>();
    // Tells the work that the start has used its answer. If the work looks just before this is
    // set, its job is sent as well and applies the same snapshot again.
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::future<SettingsSnapshot> fut = promise->get_future();
    EngineSender tx = shared->engine_tx;
    auto work = [cell, promise, taken, tx] {
      const SettingsSnapshot s = read_snapshot(*cell);
      // The promise is kept before taken is checked, so a start that gave up waiting still gets
      // the settings by the job.
      promise->set_value(s);
      if (!taken->load())
        tx.send(engine_msg::Run{[s](Engine& en) {
          // Once refresh_settings has started a read, that newer read brings the settings and this
          // one is dropped.
          if (en.settings_reads == 0) apply_snapshot(en, s);
        }});
    };
    if (shared->runtime)
      shared->runtime->spawn_blocking(std::move(work));
    else
      work();
    if (fut.wait_for(Engine::kStartFlagsWait) == std::future_status::ready) {
      taken->store(true);
      snap = fut.get();
      have_settings = true;
    } else {
      shared->log_line("读取设置太慢，先按默认设置运行");
    }
  }
  // Until real settings arrive, the model counts as not ready, whatever the default flags say.
  if (!have_settings) snap.flags.llm_ready = false;

  LayoutCache layouts = load_json_object_file(shared->data_dir / "layouts.json");
  std::vector<Pack> packs = shared->installed_packs();
  auto cards = std::make_shared<const CardDb>();
  auto e = std::make_unique<Engine>(shared, snap.flags, std::move(packs), std::move(cards), std::move(layouts));
  e->prefs = snap.prefs;

  // The install first: a game in its own prefix reads the log.config there.
  ensure_hs_install(*e);
  refresh_log_config_flag(*e);
  tell_hs_status_change(*e);

  const NowMs now = now_ms();
  // Detection needs both the caller's consent and the setting; without either, the companion is
  // put on Hearthstone at once.
  if (detect_games && e->companion.flags.detectGames) {
    e->companion.detection = DetectionState::On;
  } else {
    e->companion.detection = DetectionState::Off;
    e->companion.force_hearthstone(now);
  }
  e->companion.push_status();
  flush_outputs(*e);
  return e;
}

void handle_message(Engine& e, EngineMsg msg) {
  const NowMs now = now_ms();
  Companion& c = e.companion;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, engine_msg::Foreground>) {
          c.on_foreground(std::move(m.info), now);
        } else if constexpr (std::is_same_v<M, engine_msg::Processes>) {
          std::set<std::string> running;
          // The set merges names that differ only before normalizing. The client's state is taken
          // from it before it is moved into on_processes.
          for (const auto& n : m.names) running.insert(normalize_exe_name(n));
          c.hs_client = hs_client_of(running, m.starts);
          c.on_processes(std::move(running), now);
        } else if constexpr (std::is_same_v<M, engine_msg::DetectFailed>) {
          c.detection = DetectionState::Unavailable;
          // Logged before whatever forcing Hearthstone queues, as in the queue.
          e.shared->log_line("游戏识别不可用，只支持炉石：" + m.error);
          c.force_hearthstone(now);
        } else if constexpr (std::is_same_v<M, engine_msg::LlmDone>) {
          // Erased so that expire_waits does not answer the same id a second time; an id already
          // given up is simply not found.
          e.llm_waits.erase(m.id);
          c.on_llm_reply(m.id, m.result, now);
        } else if constexpr (std::is_same_v<M, engine_msg::Layout>) {
          c.on_layout_reply(m.id, m.region, now);
        } else if constexpr (std::is_same_v<M, engine_msg::Frame>) {
          // With capture 7 awaited, a late frame from capture 6 is dropped, and 7 stays awaited. A
          // frame numbered 0 skips this check.
          if (m.capture != 0) {
            // Only the answer to the capture still awaited counts.
            if (!e.capture_wait || e.capture_wait->first != m.capture) return;
            e.capture_wait.reset();
          }
          c.on_frame(std::move(m.frame), now);
        } else if constexpr (std::is_same_v<M, engine_msg::Cards>) {
          c.cards = m.db ? std::move(m.db) : std::make_shared<const CardDb>();
        } else if constexpr (std::is_same_v<M, engine_msg::Packs>) {
          c.set_packs(std::move(m.packs), now);
        } else if constexpr (std::is_same_v<M, engine_msg::SettingsChanged>) {
          refresh_settings(e);
        } else if constexpr (std::is_same_v<M, engine_msg::HsInstall>) {
          // Cleared whether or not the search found a folder, so a later scan is not held back. A
          // found folder is ignored if an install was set in the meantime.
          e.scan_in_flight = false;
          if (!e.install_dir && m.dir) on_hs_install(e, *m.dir);
          tell_hs_status_change(e);
        } else if constexpr (std::is_same_v<M, engine_msg::Run>) {
          if (m.job) m.job(e);
        }
      },
      msg);
}

void expire_waits(Engine& e, MonoClock::time_point mono) {
  // Ids are gathered first, because erasing from the map inside the loop over it would invalidate
  // the iterator in use.
  std::vector<uint64_t> gone;
  for (const auto& [id, deadline] : e.llm_waits)
    if (mono >= deadline) gone.push_back(id);
  if (gone.empty() && !(e.capture_wait && mono >= e.capture_wait->second)) return;
  const NowMs now = now_ms();
  for (uint64_t id : gone) {
    e.llm_waits.erase(id);
    e.shared->log_line("大模型请求 " + std::to_string(id) + " 一直没有回音，不再等待");
    e.companion.on_llm_reply(id, Result<LlmReply>::err("大模型一直没有回音"), now);
  }
  if (e.capture_wait && mono >= e.capture_wait->second) {
    // With the wait gone, the real frame fails the check in handle_message if it still arrives.
    e.capture_wait.reset();
    e.shared->log_line("截图一直没有回音，不再等待");
    e.companion.on_frame(std::nullopt, now);
  }
}

namespace {

// One turn: a message (if one came), the re-checks, the tick and the drain.
// False once the engine is to end.
bool run_turn(Engine& e, EngineReceiver& rx, MonoClock::time_point& last_tick, MonoClock::time_point& last_check) {
  std::optional<EngineMsg> msg;
  // The time limit lets ticks and expiry go on when no message comes.
  const auto w = rx.recv_until(msg, MonoClock::now() + Engine::kTurnWait);
  if (w == EngineReceiver::Wait::Disconnected) return false;
  if (w == EngineReceiver::Wait::Value) handle_message(e, std::move(*msg));
  // A stop leaves here, without the tick or the flush.
  if (e.stop_requested) return false;
  MonoClock::time_point mono = MonoClock::now();
  if (mono - last_check >= Engine::kInstallCheckEvery) {
    // Set before the checks run, so if one throws, the next try comes 10 s later and not on the
    // very next turn.
    last_check = mono;
    ensure_hs_install(e);
    refresh_log_config_flag(e);
    tell_hs_status_change(e);
  }
  // Read again, since the install check may have taken a while.
  mono = MonoClock::now();
  if (mono - last_tick >= Engine::kTickEvery) {
    last_tick = mono;
    e.companion.tick(now_ms());
  }
  // Before the flush, so that whatever the companion queues on giving up goes out in the same
  // turn.
  expire_waits(e, MonoClock::now());
  flush_outputs(e);
  return true;
}

void run_loop(std::unique_ptr<Engine> e, EngineReceiver& rx) {
  MonoClock::time_point last_tick = MonoClock::now();
  MonoClock::time_point last_check = last_tick;
  // A throw inside a turn (a job, a log read, the companion) loses that turn,
  // not the engine: the caller of a job that threw hears "引擎没响应".
  SharedRef shared = e->shared;
  LoopGuard guard("引擎线程", [shared](std::string line) { shared->log_line(std::move(line)); });
  bool go_on = true;
  while (go_on) {
    // A turn that threw did not set go_on, so the stop flag decides: a job that asks for the stop
    // and then throws still ends the loop.
    if (!guard.run([&] { go_on = run_turn(*e, rx, last_tick, last_check); })) go_on = !e->stop_requested;
  }
}

}  // namespace

void engine_main(SharedRef shared, EngineReceiver rx, bool detect_games) {
  std::unique_ptr<Engine> e;
  try {
    e = start_engine(shared, detect_games);
  } catch (const std::exception& ex) {
    // Without an engine every call hears "引擎已停止" from here on.
    shared->log_line(std::string("引擎启动出错：") + ex.what());
    return;
  } catch (...) {
    shared->log_line("引擎启动出错");
    return;
  }
  // The engine holds its own reference, so this one would only keep the shared state alive longer.
  shared.reset();
  run_loop(std::move(e), rx);
}

Result<std::thread> start_engine_thread(SharedRef shared, EngineReceiver rx, bool detect_games) {
  try {
    // The lambda is mutable so that it can move its captures on into engine_main. If the thread
    // cannot be created, the lambda is destroyed with rx inside it, which closes the channel.
    std::thread t([shared = std::move(shared), rx = std::move(rx), detect_games]() mutable {
      name_this_thread("corvenna-engine");
      engine_main(std::move(shared), std::move(rx), detect_games);
    });
    return t;
  } catch (const std::system_error& e) {
    return Result<std::thread>::err(std::string("引擎线程启动失败：") + e.code().message());
  }
}

Status spawn_engine(SharedRef shared, EngineReceiver rx, bool detect_games) {
  auto t = start_engine_thread(std::move(shared), std::move(rx), detect_games);
  if (!t) return Status::err(t.error());
  // Destroying a std::thread that is still joinable would terminate the process.
  t->detach();
  return Status::success();
}

}  // namespace cv
