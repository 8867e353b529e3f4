// A Shared over a temp data folder, a recorder for page events, a real
// runtime, and stand-ins for the model, the own server and the screen.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/emitter.h"
#include "engine/engine.h"
#include "engine/jobs.h"
#include "engine/runtime.h"
#include "engine/services.h"
#include "hearthstone/card_db.h"
#include "engine/shared.h"
#include "secrets_test_util.h"
#include "settings/secrets.h"
#include "settings/settings_store.h"
#include "test_util.h"

namespace cv::test {

// A full-screen window of a game no pack names: the generic session.
inline ForegroundInfo generic_game() {
  ForegroundInfo f;
  f.exe = "mygame";
  f.class_name = "UnityWndClass";
  f.hwnd = 1;
  f.window_rect = ScreenRect{0, 0, 1920, 1080};
  f.monitor_rect = ScreenRect{0, 0, 1920, 1080};
  return f;
}

// Answers chat requests with a reply built from the request, after an
// optional delay, and keeps what it was asked.
class FakeLlm : public LlmClient {
 public:
  Result<LlmReply> chat(const LlmRequest& req) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(req);
    }
    if (hold) hold();
    if (fail) return Result<LlmReply>::err(*fail);
    LlmReply r;
    r.speech = "回答：" + req.user;
    r.text = r.speech;
    r.model = "fake-model";
    r.ms = 12;
    return r;
  }
  std::vector<LlmRequest> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return requests;
  }
  std::mutex mu;
  std::vector<LlmRequest> requests;
  std::optional<std::string> fail;
  std::function<void()> hold;
};

class FakeServer : public ServerClient {
 public:
  struct Call {
    HttpMethod method;
    std::string path;
    std::optional<nlohmann::json> body;
    uint64_t timeout_ms;
    bool with_device;
  };
  Result<nlohmann::json> call_json(HttpMethod method, const std::string& path, const nlohmann::json* body,
                                   uint64_t timeout_ms, bool with_device) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({method, path, body ? std::optional<nlohmann::json>(*body) : std::nullopt, timeout_ms, with_device});
    return reply;
  }
  std::vector<Call> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Call> calls;
  Result<nlohmann::json> reply = Result<nlohmann::json>::err("服务器返回 404", 404);
};

class FakeCapture : public ScreenCapture {
 public:
  Result<CapturedImage> capture_for_task(const CaptureSpec& what, bool monitor_fallback) override {
    std::lock_guard<std::mutex> lock(mu);
    specs.push_back(what);
    fallbacks.push_back(monitor_fallback);
    return shot;
  }
  Result<CapturedImage> capture_cursor_monitor() override { return shot; }
  std::optional<Frame> grab_screen_rect(const ScreenRect& rect, uint32_t max_width) override {
    std::lock_guard<std::mutex> lock(mu);
    grabs.emplace_back(rect, max_width);
    if (grab_throws) throw std::runtime_error(*grab_throws);
    return frame;
  }
  std::mutex mu;
  std::vector<CaptureSpec> specs;
  std::vector<bool> fallbacks;
  std::vector<std::pair<ScreenRect, uint32_t>> grabs;
  Result<CapturedImage> shot = CapturedImage{"data:image/jpeg;base64,AAAA", 2048};
  std::optional<Frame> frame;
  std::optional<std::string> grab_throws;
};

inline std::unique_ptr<SecretProtector> memory_protector() {
  auto keys = std::make_shared<MemoryKeySource>();
  return std::make_unique<AesGcmProtector>(keys->handle());
}

// Everything an engine needs, with the channel's receiver kept aside.
struct World {
  TempDir dir;
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<FakeLlm> llm = std::make_shared<FakeLlm>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  SharedRef shared;
  std::optional<EngineReceiver> rx;

  explicit World(const std::string& settings_json = "{}") {
    auto [tx, r] = EngineChannel::make();
    rx.emplace(std::move(r));
    shared = std::make_shared<Shared>();
    shared->engine_tx = std::move(tx);
    shared->data_dir = dir.path() / "data";
    std::filesystem::create_directories(shared->data_dir);
    dir.write("data/settings.json", settings_json);
    shared->settings = std::make_shared<SettingsCell>(
        SettingsStore::load(shared->data_dir / "settings.json", memory_protector()));
    shared->log = std::make_shared<Logger>(false);
    shared->runtime = std::make_shared<Runtime>(Runtime::Options{2, 4});
    shared->emitter = events;
    shared->llm = llm;
    shared->server = server;
    shared->capture = capture;
  }

  // A detached worker (a drive scan) may still hold the shared state after
  // its last message; left to it, the state would be torn down during the
  // test process's exit (seen as a crash there on a busy machine).
  ~World() {
    const auto end = MonoClock::now() + std::chrono::seconds(5);
    while (shared.use_count() > 1 && MonoClock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Waits for the next message on the channel.
  std::optional<EngineMsg> next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::optional<EngineMsg> m;
    rx->recv_until(m, MonoClock::now() + wait);
    return m;
  }

  bool log_has(const std::string& needle) const {
    for (const auto& l : shared->log->lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

// A hand-made engine on the test's thread; pump handles what arrives.
struct ManualEngine {
  World& w;
  std::unique_ptr<Engine> e;
  explicit ManualEngine(World& world, RuntimeFlags flags = {}) : w(world) {
    e = std::make_unique<Engine>(w.shared, flags, builtin_packs(), std::make_shared<const CardDb>(), LayoutCache());
  }
  Engine* operator->() { return e.get(); }
  // Handles every message that arrives within the wait.
  void pump(std::chrono::milliseconds wait) {
    const auto until = MonoClock::now() + wait;
    while (MonoClock::now() < until) {
      std::optional<EngineMsg> m;
      if (w.rx->recv_until(m, until) == EngineReceiver::Wait::Value) handle_message(*e, std::move(*m));
    }
  }
  // Handles messages until pred holds (true) or the wait ends (false).
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto until = MonoClock::now() + wait;
    while (!pred()) {
      if (MonoClock::now() >= until) return false;
      std::optional<EngineMsg> m;
      if (w.rx->recv_until(m, MonoClock::now() + std::chrono::milliseconds(20)) == EngineReceiver::Wait::Value)
        handle_message(*e, std::move(*m));
    }
    return true;
  }
};

// The real engine thread over a World; stopped and joined at the end.
struct RunningEngine {
  World& w;
  std::thread thread;

  RunningEngine(World& world, bool detect_games) : w(world) {
    auto t = start_engine_thread(w.shared, std::move(*w.rx), detect_games);
    w.rx.reset();
    if (!t) throw std::runtime_error(t.error());
    thread = std::move(t).value();
  }
  ~RunningEngine() { stop(); }
  void stop() {
    if (!thread.joinable()) return;
    w.shared->engine_tx.send(engine_msg::Run{[](Engine& e) { e.stop_requested = true; }});
    thread.join();
  }
};

// Sets an environment variable for one test and puts it back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The game's Windows folders inside the test's temp folder: a Wine-style
// prefix with drive C, LOCALAPPDATA and ProgramData below it.
struct GameEnv {
  std::filesystem::path prefix;
  ScopedEnv local, program, wine;
  explicit GameEnv(const World& w)
      : prefix(w.dir.path() / "prefix"),
        local("LOCALAPPDATA", (prefix / "drive_c/users/me/AppData/Local").string()),
        program("ProgramData", (prefix / "drive_c/ProgramData").string()),
        wine("WINEPREFIX", prefix.string()) {
    std::filesystem::create_directories(prefix / "dosdevices");
    std::filesystem::create_directories(prefix / "drive_c/users/me/AppData/Local");
    std::filesystem::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  }
  // A folder on drive C holding Hearthstone.exe.
  std::filesystem::path install(const std::string& rel = "Program Files (x86)/Hearthstone") const {
    const auto dir = prefix / "drive_c" / rel;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Hearthstone.exe") << "MZ";
    return dir;
  }
  std::filesystem::path log_config() const {
    return prefix / "drive_c/users/me/AppData/Local/Blizzard/Hearthstone/log.config";
  }
};

// Real material beside the checkout, or where CV_SHARED_DATA points (a
// worktree has no ../shared of its own); empty when absent.
inline std::filesystem::path engine_data(const std::string& name) {
  if (auto p = shared_data(name); !p.empty()) return p;
  if (const char* env = std::getenv("CV_SHARED_DATA")) {
    const auto p = std::filesystem::path(env) / name;
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

#define CV_REQUIRE_ENGINE_DATA(var, name)   \
  const auto var = ::cv::test::engine_data(name); \
  if (var.empty()) GTEST_SKIP() << "shared data " << (name) << " not found beside the checkout"

}  // namespace cv::test
