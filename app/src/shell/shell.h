// The desktop shell over GTK 3 and WebKitGTK: windows by label showing the
// compiled-in pages, the page bridge's commands and events, main-thread
// posting and native dialogs. App is the application handle: one per process, made on the main thread.
//
// Thread rules: every method may be called from any thread unless it says
// otherwise. Window operations from other threads are carried to the main
// thread; queries wait for its answer (never call a waiting query while the
// main thread waits on you).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "shell/assets.h"

namespace cv {

using Json = nlohmann::json;

struct PixelRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool contains(int64_t px, int64_t py) const { return px >= x && py >= y && px < int64_t{x} + w && py < int64_t{y} + h; }
};

// A monitor in physical pixels, with its scale factor.
struct MonitorInfo {
  PixelRect geometry;
  PixelRect work_area;
  double scale = 1.0;
  bool primary = false;
};

struct WindowSpec {
  std::string label;
  std::string page;  // under the app origin: "overlay.html", "settings.html#llm"
  std::string title = "Corvenna";
  int width = 800;   // inner size, logical pixels
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  std::optional<std::pair<double, double>> position;  // logical pixels
  bool center = false;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool focus = true;  // takes the focus when shown
  bool skip_taskbar = false;
  // Above every other window, full-screen ones too. The window manager then
  // leaves it alone: no frame, no focus when shown, no taskbar entry.
  bool above_all = false;
  // While it is the active window, the windows kept above all go beneath it
  // (and over every other one): ours, so the card never covers its controls.
  bool over_above_all_while_active = false;
  // Its page's status orb drawn by the shell over the page, where and as the
  // page reports it (see native_orb.h).
  bool native_orb = false;
};

// The part of a window its page draws, in logical pixels, with rounded
// corners: a transparent window that cannot be (no compositor) is cut to it.
struct DrawnArea {
  double x = 0, y = 0, width = 0, height = 0;
  double radius = 0;
  bool operator==(const DrawnArea&) const = default;
};

// One page command: cv_invoke or cv_send with its payload object. reply may be
// called once, from any thread; the page's promise settles with it.
struct PageCall {
  std::string command;
  std::string window;  // label of the calling window
  Json* payload = nullptr;  // valid for the handler's synchronous part only
  std::function<void(Result<Json>)> reply;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

// The pages are small and change a few pixels a frame: their tiles are
// painted by the CPU (WebKit would paint them with GL, which without a GPU is
// Mesa's llvmpipe: about 12 ms a frame of the orb), and llvmpipe, which still
// puts the tiles together, works on the calling thread instead of waking a
// thread per core for every frame. A user's own setting of either variable
// stays. Before the first web view (its process inherits them), while the
// process has one thread.
void prefer_cpu_page_drawing();

class App {
 public:
  using InvokeHandler = std::function<void(PageCall&)>;
  using MoveListener = std::function<void(int32_t x, int32_t y)>;

  // Connects to the display and sets up the page scheme; on the main thread,
  // once. Fails with a one-line reason when no display can be opened.
  static Result<std::shared_ptr<App>> create(int* argc, char*** argv, AssetStore assets = AssetStore());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Main loop; returns the code given to exit(). Main thread only.
  int run();
  // Ends the main loop with this code. A second call keeps the first code.
  void exit(int code);

  bool on_main_thread() const;
  // Runs fn on the main thread later, in posting order.
  void post(std::function<void()> fn);
  // Runs fn on the main thread and waits; runs at once on the main thread.
  template <class F>
  auto call(F&& fn) -> decltype(fn());

  void set_invoke_handler(InvokeHandler h);

  // Managed state: what callbacks reach through the application handle.
  void set_state(std::shared_ptr<void> state);
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard<std::mutex> lock(state_mu_);
    return std::static_pointer_cast<T>(state_);
  }

  // Windows, by label.
  Status create_window(const WindowSpec& spec);
  bool has_window(const std::string& label);
  std::optional<bool> is_visible(const std::string& label);
  Status show(const std::string& label);
  Status show_no_activate(const std::string& label);
  Status hide(const std::string& label);
  Status focus(const std::string& label);
  // The keyboard back to where it came from, when the window holds it and
  // `when` (if given) agrees, told the window it was taken from.
  Status release_keyboard(const std::string& label,
                          const std::function<bool(std::optional<unsigned long> taken_from)>& when = {});
  Status minimize(const std::string& label);
  Status unminimize(const std::string& label);
  Status close(const std::string& label);
  Status raise_above(const std::string& label);
  Status set_position(const std::string& label, int32_t x, int32_t y);  // physical pixels
  std::optional<std::pair<int32_t, int32_t>> outer_position(const std::string& label);  // physical
  std::optional<double> scale_factor(const std::string& label);
  // What another thread may read of a window with no trip to the main
  // thread: the main thread renews it on every show, hide, map, move and
  // destroy. Callers that poll (the overlay's hit test) would otherwise wake
  // the main loop each time.
  struct Glance {
    bool exists = false;
    bool visible = false;
    int32_t x = 0, y = 0;  // outer position, physical pixels
    double scale = 1.0;
  };
  Glance glance(const std::string& label) const;
  // The window's native handle (the X window id), realising it if need be;
  // none without such a window.
  std::optional<uint64_t> native_window(const std::string& label);
  // Empty input shape (clicks pass to what lies below) or the whole window.
  Status set_ignore_cursor_events(const std::string& label, bool ignore);
  void on_moved(const std::string& label, MoveListener listener);
  // Whether a compositing manager runs (windows can be transparent).
  bool composited();
  // What a transparent window's page draws; while the window cannot be
  // transparent, only that part of it is shown.
  Status set_drawn_area(const std::string& label, const DrawnArea& area);
  // Called now and whenever a transparent window gains or loses its
  // transparency (a compositor starting or stopping).
  void on_transparency(const std::string& label, std::function<void(bool transparent)> listener);

  std::optional<MonitorInfo> primary_monitor();
  std::vector<MonitorInfo> monitors();

  // Events to pages that listen for them: all windows, or one label.
  void emit(const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  // The same with the payload already as JSON text.
  void emit_text(const std::string& event, std::string json);
  void emit_text_to(const std::string& label, const std::string& event, std::string json);
  // Whether any page listens for the event now.
  bool listening(const std::string& event) const;
  bool listening_in(const std::string& label, const std::string& event) const;

  // Native dialogs, shown on the main thread; these wait for the user, so
  // call them from a worker (on the main thread they run a nested loop).
  std::optional<std::filesystem::path> pick_folder(const std::string& title);
  std::optional<std::filesystem::path> pick_file(const std::string& title, const FileFilter& filter);
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& default_name,
                                                 const FileFilter& filter);

  // Parts built elsewhere plug in here: the tray's menu rebuild and the
  // settings window. Until they are set both do nothing.
  void set_tray_refresher(std::function<void()> fn);
  void refresh_tray();
  void set_settings_opener(std::function<void(const std::optional<std::string>& page)> fn);
  void open_settings(const std::optional<std::string>& page);

  const AssetStore& assets() const { return assets_; }
  const std::string& policy() const { return policy_; }

  struct Window;  // internal

 private:
  explicit App(AssetStore assets);
  void post_raw(std::function<void()>* fn);
  Window* find(const std::string& label);
  template <class F>
  Status with_window(const std::string& label, F&& fn);
  void emit_js(Window* w, const std::string& event, const std::string& payload_json);
  std::optional<std::filesystem::path> run_chooser(int action, const std::string& title, const std::string& name,
                                                   const FileFilter* filter);

 public:  // for the GTK callbacks in shell.cpp
  void handle_message(Window* w, const char* handler, void* value, void* reply);
  void handle_shell_op(Window* w, const Json& msg, std::function<void(Result<Json>)> reply);
  void forget_listeners(const std::string& label);
  void destroyed(Window* w);
  void moved(Window* w);
  void renew_glance(Window* w);
  void serve(void* request);

 private:
  AssetStore assets_;
  std::string policy_;
  std::thread::id main_thread_;
  void* loop_ = nullptr;      // GMainLoop*
  void* context_ = nullptr;   // WebKitWebContext*
  std::atomic<int> exit_code_{-1};

  std::map<std::string, std::unique_ptr<Window>> windows_;  // main thread only
  mutable std::mutex glance_mu_;
  std::map<std::string, Glance> glances_;  // written on the main thread only

  std::mutex handler_mu_;
  std::shared_ptr<InvokeHandler> handler_;

  mutable std::mutex state_mu_;
  std::shared_ptr<void> state_;
  std::shared_ptr<std::function<void()>> tray_refresher_;
  std::shared_ptr<std::function<void(const std::optional<std::string>&)>> settings_opener_;

  // label -> listener ids per event name; read from any thread.
  mutable std::mutex listen_mu_;
  std::map<std::string, std::map<std::string, std::set<int64_t>>> listeners_;
};

template <class F>
auto App::call(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (on_main_thread()) return fn();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  if constexpr (std::is_void_v<R>) {
    post([&] {
      fn();
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  } else {
    std::optional<R> out;
    post([&] {
      R r = fn();
      std::lock_guard<std::mutex> lock(mu);
      out.emplace(std::move(r));
      done = true;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
    return std::move(*out);
  }
}

}  // namespace cv
