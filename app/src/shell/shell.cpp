/*
 * Runs the GTK main loop, keeps the labelled windows with their WebKit views, and carries calls
 * between the pages and the program. A page's message enters through on_message and
 * handle_message, which route it to handle_shell_op or the registered invoke handler; the answer
 * returns through make_reply and deliver. Events go the other way: emit and emit_to post a script
 * to the pages that listen. App::create comes first, on the thread that later calls run, since the
 * constructor records that thread as the main one. windows_ has no lock and belongs to that
 * thread, while listeners, handlers, state and glances sit behind mutexes.
 */
#include "shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json_util.h"
#include "engine/shared.h"
#include "shell/app_config.h"
#include "shell/native_orb.h"
#include "platform/linux/frame_shape.h"
#include "platform/linux/stacking.h"
#include "shell/overlay_desktop.h"
#include "shell/page_interface.h"
#include "shell/page_reloads.h"

namespace cv {

// Signal data for one message handler of one window. WebKit hands back just this pointer, so it
// has to carry both the window and the handler's name.
struct HandlerCtx {
  App::Window* window;
  const char* name;
};

// Everything kept for one labelled window. GTK and WebKit signals hold raw pointers to it and to
// its handlers array, so it lives on the heap, owned by windows_, and must keep its address until
// destroyed() erases it.
struct App::Window {
  App* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  // Filled from kHandlerNames in create_window; the two arrays and the loop there share the length
  // 3 and have to change together.
  HandlerCtx handlers[3];
  std::vector<MoveListener> move_listeners;
  // Last position from a configure event, in physical pixels. Empty until the first one, which is
  // how moved() tells placement from a move.
  std::optional<std::pair<int32_t, int32_t>> last_pos;
  std::unique_ptr<WindowDesktop> desktop;
  std::unique_ptr<NativeOrb> orb;  // with native_orb only
  PageReloads page_reloads;
  int measured_width = 0;  // the view's width when the page's zoom was last measured
};

namespace {

// A page reaches these as window.webkit.messageHandlers.<name>. handle_message compares the name
// with kShellHandler to pick the shell's own operations; the other names go to the invoke handler.
constexpr const char* kHandlerNames[3] = {"cv_invoke", "cv_send", "cv_shell"};

// Writes compact JSON. The replace handler turns bytes that are not valid UTF-8 into U+FFFD; with
// the default handler dump() would throw on them, and window titles, file names or error texts may
// carry such bytes.
std::string dump_json(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Success and failure both travel as an ordinary return value, told apart by "ok":
// err_envelope("x") gives {"ok":false,"error":"x"}. The page's side has to look at that field,
// because the promise itself resolves in both cases.
Json ok_envelope(const Json& value) { return Json{{"ok", true}, {"value", value}}; }
Json err_envelope(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

// WebKit reads a reply value in its own shared script context, and replaces
// that context after a few idle seconds. A value made in the message's
// context and sent after the swap is read by a context that never made it
// and comes out empty or garbled. So every answer is made in the context a
// page evaluation hands back just before: the one WebKit reads it in.
struct Delivery {
  WebKitScriptMessageReply* reply;  // owned ref
  std::string text;
};

// Second half of deliver(): builds the answer in the context of the probe's result and sends it.
// The unique_ptr frees the Delivery on both paths, and the reply's ref is dropped at the end
// whichever answer was sent.
void on_context_probe(GObject* view, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  GError* error = nullptr;
  JSCValue* probe = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (probe != nullptr) {
    // The context belongs to the probe value, so the answer is built and returned before the probe
    // is released.
    JSCContext* ctx = jsc_value_get_context(probe);
    JSCValue* v = jsc_value_new_from_json(ctx, d->text.c_str());
    // Text that does not parse as JSON gives no value; the page then gets null rather than an
    // unsettled promise.
    if (v == nullptr) v = jsc_value_new_null(ctx);
    webkit_script_message_reply_return_value(d->reply, v);
    g_object_unref(v);
    g_object_unref(probe);
  } else {
    // The page is gone or cannot run script: no one waits for a value.
    webkit_script_message_reply_return_error_message(d->reply, error != nullptr ? error->message : "页面没有回应");
  }
  g_clear_error(&error);
  webkit_script_message_reply_unref(d->reply);
}

// On the main thread; takes the reply's ref.
void deliver(GWeakRef* view_ref, WebKitScriptMessageReply* reply, std::string text) {
  // Gives a strong ref or null, so the view cannot vanish between this test and the evaluation; it
  // is released at the end of the function.
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(view_ref));
  if (view == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "页面已经关闭");
    webkit_script_message_reply_unref(reply);
    return;
  }
  // The script "0" has no effect of its own; it is run just to get a value whose context is
  // current. The Delivery now belongs to on_context_probe, which takes over the reply's ref with
  // it.
  webkit_web_view_evaluate_javascript(view, "0", 1, nullptr, nullptr, nullptr, on_context_probe,
                                      new Delivery{reply, std::move(text)});
  g_object_unref(view);
}

// A page's pending answer: the reply object and its page. Answered once; an
// answer that never came settles the promise with an error, so no page
// waits forever.
struct PendingReply {
  // A plain pointer, used by the reply and by the destructor, so the App has to outlive the
  // pending replies.
  App* shell;
  WebKitScriptMessageReply* reply;
  GWeakRef* view;
  // Atomic because the reply function may be called, or its last copy dropped, on a worker thread.
  std::atomic<bool> answered{false};

  // Runs when the last copy of the reply function is gone, on whatever thread that happens. The
  // refs are therefore released in a posted function, which gets copies of the pointers because
  // this object no longer exists by then.
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    GWeakRef* v = view;
    const bool done = answered.load();
    shell->post([r, v, done] {
      if (!done) deliver(v, webkit_script_message_reply_ref(r), dump_json(err_envelope("外壳没有回复这个调用")));
      webkit_script_message_reply_unref(r);
      g_weak_ref_clear(v);
      delete v;
    });
  }
};

// Turns WebKit's reply object into a function that can be copied, kept and called from another
// thread. The copies share one holder: the first call answers, later calls do nothing, and
// dropping them all unanswered sends the destructor's error.
std::function<void(Result<Json>)> make_reply(App* shell, WebKitWebView* view, WebKitScriptMessageReply* reply) {
  auto holder = std::make_shared<PendingReply>();
  holder->shell = shell;
  // A ref of our own, since the answer may come long after WebKit's signal handler returned.
  // deliver() consumes a further ref for its asynchronous step.
  holder->reply = webkit_script_message_reply_ref(reply);
  // A GWeakRef is registered by its address and must not move, so it is allocated separately and
  // deleted on the main thread.
  holder->view = new GWeakRef;
  g_weak_ref_init(holder->view, view);
  return [holder](Result<Json> r) {
    // exchange returns the old value, so of two threads answering at the same moment exactly one
    // gets past this line.
    if (holder->answered.exchange(true)) return;
    std::string text = dump_json(r.ok() ? ok_envelope(r.value()) : err_envelope(r.error()));
    // The holder (and with it the refs) outlives this post: it is captured.
    holder->shell->post([holder, text = std::move(text)]() mutable {
      deliver(holder->view, webkit_script_message_reply_ref(holder->reply), std::move(text));
    });
  };
}

// Runs a function queued by post_raw once and deletes it. What the function captured is thus
// destroyed on the main thread as well.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

// Entry point of the page messages on the three handlers. TRUE tells WebKit that the reply is
// taken care of, even if it is sent later; otherwise it would settle the promise itself.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* ctx = static_cast<HandlerCtx*>(data);
  ctx->window->shell->handle_message(ctx->window, ctx->name, value, reply);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<App::Window*>(data);
  w->shell->destroyed(w);
}

// moved() goes first because it refreshes last_pos, which renew_glance() copies for a mapped
// window. FALSE lets GTK handle the event as well.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<App::Window*>(data);
  w->shell->moved(w);
  w->shell->renew_glance(w);
  return FALSE;
}

void on_glance_change(GtkWidget*, gpointer data) {
  auto* w = static_cast<App::Window*>(data);
  w->shell->renew_glance(w);
}

gboolean on_glance_event(GtkWidget*, GdkEvent*, gpointer data) {
  on_glance_change(nullptr, data);
  return FALSE;
}

// An Escape that comes right after a hotkey gave the overlay the keys may
// never reach its page as a key (WebKit drops it while the page's focus is
// being restored): the page hears of it from here too, in order after the
// hotkey, and gives the keys back unless an input method is composing.
gboolean on_above_all_key(GtkWidget*, GdkEventKey* ev, gpointer data) {
  auto* w = static_cast<App::Window*>(data);
  // Sent only while the overlay holds the keys. The handler still returns FALSE, so the key itself
  // goes on to the page, which can therefore hear of one Escape twice.
  if (ev->keyval == GDK_KEY_Escape && w->desktop->holds_keyboard())
    w->shell->emit_to(w->label, "cv:hotkey", Json("escape"));
  return FALSE;
}

// A larger text size (Xft.dpi, GDK_DPI_SCALE) makes WebKit zoom every page by
// it. Our windows, the overlay's cut-out and its hit test are all measured in
// the pages' CSS pixels, one to a logical pixel: zoomed, the pages would
// overflow their windows and lie outside what is shown and clickable. So a
// page keeps one CSS pixel per logical pixel: first by the screen's text
// resolution, then by what the page itself measures.
void zoom_to_logical_pixels_by_resolution(WebKitWebView* view) {
  // 96 dpi is one CSS pixel per logical pixel. At 120 dpi WebKit enlarges by 1.25, and 96 / 120 =
  // 0.8 cancels that. GDK reports -1 when no resolution is set, and the zoom is then left alone.
  const double dpi = gdk_screen_get_resolution(gtk_widget_get_screen(GTK_WIDGET(view)));
  if (dpi > 0) webkit_web_view_set_zoom_level(view, 96.0 / dpi);
}

// Corrects the zoom from the page's own width. In a view 400 logical pixels wide, a page reporting
// innerWidth 320 is enlarged 1.25 times: the ratio is 320 / 400 = 0.8, and a level of 1.0 becomes
// 0.8, after which the page measures 400.
void on_inner_width(GObject* object, GAsyncResult* res, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(object);
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(view, res, nullptr);
  if (v == nullptr) return;
  const double inner = jsc_value_is_number(v) ? jsc_value_to_double(v) : 0;
  g_object_unref(v);
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(view));
  // Written as !(inner > 0) so that NaN is turned away too. A width of 1 is what GTK gives a
  // widget that has not been laid out yet.
  if (!(inner > 0) || width <= 1) return;
  const double zoom = inner / width;  // the page's CSS pixels per logical pixel, now
  // innerWidth is a whole number, so small differences are rounding: 401 against 400 is off by
  // 0.0025 and ignored, 402 is off by 0.005 and corrected. Without the margin the zoom would be
  // nudged again at each measurement.
  if (std::abs(zoom - 1.0) < 0.004) return;
  // The measured ratio includes the level already set, so it multiplies that level instead of
  // replacing it.
  webkit_web_view_set_zoom_level(view, webkit_web_view_get_zoom_level(view) * zoom);
}

// Asks the page and returns at once; on_inner_width gets the result later. It needs a document to
// ask, so the callers wait until loading is over.
void measure_page_zoom(WebKitWebView* view) {
  webkit_web_view_evaluate_javascript(view, "window.innerWidth", -1, nullptr, nullptr, nullptr, on_inner_width,
                                      nullptr);
}

void on_view_allocated(GtkWidget* view, GdkRectangle* area, gpointer data) {
  // A window made hidden has no width of its own until it is first shown.
  auto* w = static_cast<App::Window*>(data);
  // GTK allocates again for many reasons, so a width already handled is skipped; this also keeps a
  // zoom change from starting a new round of measuring.
  if (area->width <= 1 || area->width == w->measured_width) return;
  w->measured_width = area->width;
  // During a load the width is just noted: on_load_changed measures once the load has finished.
  if (!webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view))) measure_page_zoom(WEBKIT_WEB_VIEW(view));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* w = static_cast<App::Window*>(data);
  // A new document has none of the old one's listeners.
  if (ev == WEBKIT_LOAD_STARTED || ev == WEBKIT_LOAD_COMMITTED) {
    // Cleared at both stages, because the old document can still run, and register listeners,
    // between the start of a load and its commit.
    w->shell->forget_listeners(w->label);
    if (w->orb) w->orb->clear();
  }
  if (ev == WEBKIT_LOAD_FINISHED) measure_page_zoom(view);
}

// A page whose web process ended (killed, out of memory) stays blank for the
// rest of the run: load it again, within PageReloads' limit. The reloaded page
// asks for its state on load, as at start.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<App::Window*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // ended on purpose
  // The state is absent until set_state has been called, so a page that dies during start-up is
  // reported on stderr instead of the log.
  auto log = [w](const std::string& line) {
    if (auto shared = w->shell->state<Shared>()) {
      shared->log_line(line);
    } else {
      std::fprintf(stderr, "Corvenna: %s\n", line.c_str());
    }
  };
  const std::string what = "窗口 " + w->label + " 的网页进程意外结束（" +
                           (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "内存超限" : "崩溃或被结束") + "）";
  // Beyond the limit the page stays blank. A page that crashes on load would otherwise be reloaded
  // in an endless loop.
  if (!w->page_reloads.allow(PageReloads::Clock::now())) {
    log(what + "，一分钟内已重新载入 " + std::to_string(PageReloads::kPerWindow) + " 次，不再重新载入");
    return;
  }
  log(what + "，重新载入页面");
  webkit_web_view_reload(view);
}

bool is_own_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string prefix = app_origin() + "/";
  return std::string_view(uri).substr(0, prefix.size()) == prefix;
}

// Pages stay on the program's own origin: links and scripts cannot take a
// window elsewhere, and no new windows open.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // A new window is refused even for an own address; windows come from create_window alone. TRUE
    // means decided here, while FALSE below leaves the rest, such as response decisions, to
    // WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// The data pointer is the App itself, registered in create() without a ref, so the App must
// outlive the web context's requests.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<App*>(data)->serve(request);
}

// GDK measures in logical pixels, while MonitorInfo is given in physical ones: 1920 x 1080 at
// scale 2 becomes 3840 x 2160.
PixelRect scaled(const GdkRectangle& r, int scale) {
  return PixelRect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

}  // namespace

// Has to run before the first web process starts, since child processes inherit the environment as
// it is then. The final 0 keeps a value the user has already set. LP_NUM_THREADS is read by Mesa's
// software renderer, where 0 turns its worker threads off.
void prefer_cpu_page_drawing() {
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  ::setenv("LP_NUM_THREADS", "0", 0);
}

// Opens the display and builds the App with its web context and loop, but no window. GTK removes
// the arguments it understands from argc and argv, so the program's own parsing should come
// afterwards. Without a display it returns an error and creates nothing.
Result<std::shared_ptr<App>> App::create(int* argc, char*** argv, AssetStore assets) {
  if (!gtk_init_check(argc, argv)) {
    return Result<std::shared_ptr<App>>::err("无法打开显示器：没有可用的图形桌面（DISPLAY 未设置或 X 服务器没有响应）");
  }
  std::shared_ptr<App> shell(new App(std::move(assets)));
  // Pages keep no state of their own, so nothing of the web view needs to
  // persist between runs.
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  shell->context_ = ctx;
  // The pages are compiled in and never navigated back to: no page or
  // resource cache worth the memory (every tip's audio is a data URL).
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(app_config().scheme);
  // The scheme has to be known to the context before create_window loads the first page, because
  // page addresses use it. Requests for it arrive in App::serve.
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), on_scheme_request, shell.get(), nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  // Puts the scheme on a level with https in WebKit's checks for mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  // A null context means GLib's default one, the same that g_idle_add_full uses in post_raw; with
  // another context the posted functions would not run in this loop.
  shell->loop_ = g_main_loop_new(nullptr, FALSE);
  return shell;
}

namespace {

// An unset, empty or unreadable path gives an empty string, and create_window then adds neither
// the extra script nor its log handler. The file is read again for each new window.
std::string page_script_from_env() {
  const char* path = std::getenv("CV_PAGE_SCRIPT");
  if (path == nullptr || *path == '\0') return {};
  gchar* text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path, &text, &len, nullptr)) {
    std::fprintf(stderr, "Corvenna: cannot read CV_PAGE_SCRIPT %s\n", path);
    return {};
  }
  std::string out(text, len);
  g_free(text);
  return out;
}

// Flushed line by line, because stdout into a pipe is buffered in blocks and a program reading
// along would otherwise get the lines late.
void on_page_log(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("PAGE %s\n", text != nullptr ? text : "");
  std::fflush(stdout);
  g_free(text);
}

}  // namespace

// policy_ carries the hash of the same interface script that create_window injects, so the two
// have to come from the same source. main_thread_ is whichever thread constructs the App, and that
// must be the one that calls run().
App::App(AssetStore assets)
    : assets_(assets),
      policy_(content_security_policy(csp_script_hash(page_interface_script()))),
      main_thread_(std::this_thread::get_id()) {}

App::~App() {
  windows_.clear();
  if (loop_ != nullptr) g_main_loop_unref(static_cast<GMainLoop*>(loop_));
}

// Blocks until exit() ends the loop. GLib delivers these signals as ordinary loop events, not
// inside a signal handler, so exit() may lock and allocate here.
int App::run() {
  // Ending the session or Ctrl+C quits like the tray's quit item.
  auto on_signal = +[](gpointer self) -> gboolean {
    static_cast<App*>(self)->exit(0);
    // The source stays installed, so a second signal is still caught and the ids removed after the
    // loop are still valid.
    return G_SOURCE_CONTINUE;
  };
  const guint term = g_unix_signal_add(SIGTERM, on_signal, this);
  const guint intr = g_unix_signal_add(SIGINT, on_signal, this);
  g_main_loop_run(static_cast<GMainLoop*>(loop_));
  g_source_remove(term);
  g_source_remove(intr);
  const int code = exit_code_.load();
  // A negative code means the loop ended without a code being set, which counts as success.
  return code < 0 ? 0 : code;
}

// Ends run() from any thread. The code is stored only while it is still -1, so the first call
// decides: exit(3) followed by exit(0) ends with 3.
void App::exit(int code) {
  int expected = -1;
  exit_code_.compare_exchange_strong(expected, code);
  GMainLoop* loop = static_cast<GMainLoop*>(loop_);
  // Posted rather than called directly: a quit before run() has started would be lost, while a
  // posted one waits and ends the loop as soon as it runs.
  post([loop] { g_main_loop_quit(loop); });
}

bool App::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Queues fn for the main loop and returns at once, even on the main thread. Functions run in the
// order they were posted, which replies and page events rely on.
void App::post(std::function<void()> fn) { post_raw(new std::function<void()>(std::move(fn))); }

// Takes ownership of fn; run_posted deletes it. The default priority puts it ahead of GTK's
// redraws, which usual idle work would have to wait for.
void App::post_raw(std::function<void()>* fn) { g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, fn, nullptr); }

// Held through a shared_ptr so that handle_message can copy the pointer under the lock and call it
// outside. A handler can therefore be replaced while a call is still running in the old one.
void App::set_invoke_handler(InvokeHandler h) {
  std::lock_guard<std::mutex> lock(handler_mu_);
  handler_ = std::make_shared<InvokeHandler>(std::move(h));
}

// The shared_ptr<void> keeps the right deleter but forgets the type, so whoever reads the state
// must name the type that was stored here.
void App::set_state(std::shared_ptr<void> state) {
  std::lock_guard<std::mutex> lock(state_mu_);
  state_ = std::move(state);
}

void App::set_tray_refresher(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(state_mu_);
  tray_refresher_ = std::make_shared<std::function<void()>>(std::move(fn));
}

// The pointer is copied under the lock and called after it is released, so the refresher may
// itself use the state or set a new refresher without a deadlock. Does nothing until one is set.
void App::refresh_tray() {
  std::shared_ptr<std::function<void()>> fn;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    fn = tray_refresher_;
  }
  if (fn && *fn) (*fn)();
}

void App::set_settings_opener(std::function<void(const std::optional<std::string>&)> fn) {
  std::lock_guard<std::mutex> lock(state_mu_);
  settings_opener_ = std::make_shared<std::function<void(const std::optional<std::string>&)>>(std::move(fn));
}

// Works like refresh_tray(): copy under the lock, call outside it. An empty page is passed on as
// it is, for the opener to interpret.
void App::open_settings(const std::optional<std::string>& page) {
  std::shared_ptr<std::function<void(const std::optional<std::string>&)>> fn;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    fn = settings_opener_;
  }
  if (fn && *fn) (*fn)(page);
}

// Reads windows_ without a lock, so it belongs on the main thread. The pointer is good until the
// window is destroyed and must not be kept across a return to the loop.
App::Window* App::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Common path of the window operations: looks the label up and runs fn on the window. An unknown
// label is an error; otherwise the result is success, whatever fn did, as its return value is not
// looked at.
template <class F>
Status App::with_window(const std::string& label, F&& fn) {
  return call([&]() -> Status {
    Window* w = find(label);
    if (w == nullptr) return Status::err("没有这个窗口：" + label);
    fn(w);
    return Status::success();
  });
}

// Builds the window, its script handlers and its view, connects the signals, enters it in windows_
// and then starts the page. The order matters: handlers and the rendering mode are fixed before
// the first load, and the map entry exists before anything looks the window up by label.
Status App::create_window(const WindowSpec& spec) {
  return call([&]() -> Status {
    // The label is the key for listeners, glances and emits, so it must be non-empty and unique.
    // Both checks come before a widget exists, so nothing has to be undone.
    if (spec.label.empty()) return Status::err("窗口需要一个标签");
    if (find(spec.label) != nullptr) return Status::err("窗口已存在：" + spec.label);
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = spec.label;

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (win == nullptr) return Status::err("无法创建窗口：" + spec.label);
    GtkWindow* gw = GTK_WINDOW(win);
    gtk_window_set_title(gw, spec.title.c_str());
    gtk_window_set_decorated(gw, spec.decorations);
    gtk_window_set_resizable(gw, spec.resizable);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
    gtk_window_set_focus_on_map(gw, spec.focus);
    // For floating windows that should not take the focus. The type hint is read by the window
    // manager when the window is mapped, so it has to be set before that.
    if (spec.always_on_top && !spec.focus) gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
    // Made before the web view because the choice of rendering mode further down asks it for
    // page_clear().
    w->desktop = std::make_unique<WindowDesktop>(win, spec.transparent);
    gtk_window_set_default_size(gw, spec.width, spec.height);
    if (spec.min_size) {
      GdkGeometry geo{};
      geo.min_width = spec.min_size->first;
      geo.min_height = spec.min_size->second;
      gtk_window_set_geometry_hints(gw, nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    if (spec.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    // Given to GTK as logical pixels with the fraction cut off, unlike set_position(), which takes
    // physical pixels and divides them by the scale.
    if (spec.position) gtk_window_move(gw, static_cast<int>(spec.position->first), static_cast<int>(spec.position->second));

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Injected at document start, before the page's own scripts, so those can use the interface
    // from their first line; only the top frame gets it.
    const std::string script(page_interface_script());
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    // A script of the user's own, run in every page after it loaded: how the
    // program's own tests (and anyone scripting it) drive the real pages.
    if (const std::string extra = page_script_from_env(); !extra.empty()) {
      WebKitUserScript* es = webkit_user_script_new(extra.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, es);
      webkit_user_script_unref(es);
      // Its lines reach our own output, in order, whatever the engine does
      // with console messages.
      g_signal_connect(ucm, "script-message-received::cv_page_log", G_CALLBACK(on_page_log), nullptr);
      webkit_user_content_manager_register_script_message_handler(ucm, "cv_page_log");
    }
    for (int i = 0; i < 3; ++i) {
      // The signal data points into the heap-allocated Window, so it stays valid when the
      // unique_ptr is moved into windows_ below. The signal is connected before the handler is
      // registered, so no message can arrive unheard.
      w->handlers[i] = HandlerCtx{w.get(), kHandlerNames[i]};
      const std::string signal = std::string("script-message-with-reply-received::") + kHandlerNames[i];
      g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_message), &w->handlers[i]);
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerNames[i], nullptr);
    }
    // WebKit lets a page start sound only after a click in it by default; the
    // overlay speaks tips nobody clicked for, so our own pages may play.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // These three are construct-only properties: the context, content manager and policies cannot
    // be set on a view that already exists.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              ucm, "website-policies", policies, nullptr));
    // The view keeps its own refs from here on, so the raw ucm stored in the Window lives as long
    // as the view.
    g_object_unref(policies);
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Chosen before the first page: WebKit keeps the mode it started in.
    // Accelerated, a part another window uncovers stays black until the page
    // changes, unless a compositor keeps the window's picture. Drawn by the
    // CPU, each update is blended over the last picture, so over a clear
    // background removed content stays and translucent parts grow opaque.
    // So a transparent window made while a compositor ran is accelerated
    // and clear; the others are drawn by the CPU on an opaque background
    // (for the overlay black, as its clear parts showed).
    const bool alpha = spec.transparent && w->desktop->page_clear();
    webkit_settings_set_hardware_acceleration_policy(
        settings, alpha ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (std::getenv("CV_PAGE_CONSOLE") != nullptr) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    if (spec.transparent) {
      const GdkRGBA background{0, 0, 0, alpha ? 0.0 : 1.0};
      webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    }
    // GTK shrinks a window that is not resizable to what its content asks for and ignores the
    // default size, so the view has to request the size itself.
    if (!spec.resizable) gtk_widget_set_size_request(view, spec.width, spec.height);
    if (spec.native_orb) {
      w->orb = std::make_unique<NativeOrb>(WEBKIT_WEB_VIEW(view), alpha);
      gtk_container_add(GTK_CONTAINER(win), w->orb->top());
    } else {
      gtk_container_add(GTK_CONTAINER(win), view);
    }

    w->window = win;
    w->view = WEBKIT_WEB_VIEW(view);
    w->ucm = ucm;
    Window* raw = w.get();
    raw->desktop->attach(view, spec.above_all);
    if (spec.over_above_all_while_active && !spec.above_all) keep_kept_beneath_while_active(win);
    // Just the above-all windows need the extra path for Escape.
    if (spec.above_all) g_signal_connect(win, "key-press-event", G_CALLBACK(on_above_all_key), raw);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), raw);
    // Connected after GTK's own handlers, so renew_glance() reads visibility, mapping and scale as
    // they are once the change has been made.
    g_signal_connect_after(win, "map-event", G_CALLBACK(on_glance_event), raw);
    g_signal_connect_after(win, "unmap-event", G_CALLBACK(on_glance_event), raw);
    g_signal_connect_after(win, "show", G_CALLBACK(on_glance_change), raw);
    g_signal_connect_after(win, "hide", G_CALLBACK(on_glance_change), raw);
    g_signal_connect_after(win, "notify::scale-factor", G_CALLBACK(on_glance_change), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
    g_signal_connect(view, "size-allocate", G_CALLBACK(on_view_allocated), raw);
    zoom_to_logical_pixels_by_resolution(WEBKIT_WEB_VIEW(view));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
    // From here the window can be found by label. renew_glance() skips windows that are not in the
    // map, so it has to follow this line.
    windows_[spec.label] = std::move(w);
    renew_glance(raw);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), app_page_url(spec.page).c_str());
    if (spec.visible) {
      gtk_widget_show_all(win);
      if (spec.focus) gtk_window_present(gw);
    } else {
      // A hidden window still gets its X window and a shown child, so the page can load and
      // native_window() has an id. The top level itself stays unmapped until show().
      gtk_widget_realize(win);
      gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(win)));
    }
    return Status::success();
  });
}

// Follows the destruction of the widget, whoever caused it. The label is copied first because
// erasing the map entry deletes w. The entry is removed only if it still holds this very window.
void App::destroyed(Window* w) {
  const std::string label = w->label;
  forget_listeners(label);
  auto it = windows_.find(label);
  if (it != windows_.end() && it->second.get() == w) {
    windows_.erase(it);
    std::lock_guard<std::mutex> lock(glance_mu_);
    glances_.erase(label);
  }
}

// Copies the window's visibility, scale and position into glances_, where other threads can read
// them. Must be called after each change of those, which the signals connected in create_window
// see to.
void App::renew_glance(Window* w) {
  auto it = windows_.find(w->label);
  if (it == windows_.end() || it->second.get() != w) return;
  Glance g;
  g.exists = true;
  g.visible = gtk_widget_get_visible(w->window) != FALSE;
  const int s = std::max(1, gtk_widget_get_scale_factor(w->window));
  g.scale = static_cast<double>(s);
  if (w->last_pos && gtk_widget_get_mapped(w->window)) {
    g.x = w->last_pos->first;
    g.y = w->last_pos->second;
  } else {
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    // GTK's position is logical and last_pos physical, so this branch multiplies by the scale to
    // match the other.
    g.x = x * s;
    g.y = y * s;
  }
  std::lock_guard<std::mutex> lock(glance_mu_);
  glances_[w->label] = g;
}

// Takes just the mutex and does not go through the main loop, so a busy main thread does not hold
// the caller up. An unknown label gives a default Glance.
App::Glance App::glance(const std::string& label) const {
  std::lock_guard<std::mutex> lock(glance_mu_);
  auto it = glances_.find(label);
  return it == glances_.end() ? Glance{} : it->second;
}

bool App::has_window(const std::string& label) {
  return call([&] { return find(label) != nullptr; });
}

// Empty means there is no such window; false means that it exists but is hidden.
std::optional<bool> App::is_visible(const std::string& label) {
  return call([&]() -> std::optional<bool> {
    Window* w = find(label);
    if (w == nullptr) return std::nullopt;
    return gtk_widget_get_visible(w->window) != FALSE;
  });
}

Status App::show(const std::string& label) {
  return with_window(label, [](Window* w) {
    gtk_widget_show_all(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
  });
}

// Turning focus-on-map off stops GTK from asking for the focus when the window appears. The
// setting stays off afterwards, but show() still asks for it through gtk_window_present().
Status App::show_no_activate(const std::string& label) {
  return with_window(label, [](Window* w) {
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
    gtk_widget_show_all(w->window);
  });
}

Status App::hide(const std::string& label) {
  return with_window(label, [](Window* w) {
    // Done before hiding, while the window is still there to hand the focus on.
    w->desktop->give_focus_back();
    gtk_widget_hide(w->window);
  });
}

// Three steps: bring the window up, make the page the focused widget inside it, then let
// WindowDesktop take the keyboard for the window. The second one is needed for keys to reach the
// page rather than another widget.
Status App::focus(const std::string& label) {
  return with_window(label, [](Window* w) {
    gtk_window_present(GTK_WINDOW(w->window));
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    w->desktop->take_focus();
  });
}

// Gives the keys back if the window holds them and `when` agrees. An empty `when` counts as
// agreement, and it is not asked at all when the keys are not held. Success therefore does not
// mean that something was released.
Status App::release_keyboard(const std::string& label,
                             const std::function<bool(std::optional<unsigned long> taken_from)>& when) {
  return with_window(label, [&when](Window* w) {
    if (!w->desktop->holds_keyboard()) return;
    if (when && !when(w->desktop->keyboard_taken_from())) return;
    w->desktop->give_focus_back();
  });
}

Status App::minimize(const std::string& label) {
  return with_window(label, [](Window* w) { gtk_window_iconify(GTK_WINDOW(w->window)); });
}

Status App::unminimize(const std::string& label) {
  return with_window(label, [](Window* w) { gtk_window_deiconify(GTK_WINDOW(w->window)); });
}

Status App::close(const std::string& label) {
  // Destroying the widget leads through on_destroy to destroyed(), which deletes the Window, so w
  // must not be used after this call.
  return with_window(label, [](Window* w) { gtk_widget_destroy(w->window); });
}

Status App::raise_above(const std::string& label) {
  return with_window(label, [](Window* w) {
    gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
    // Unmanaged, it goes only over the managed windows: a locker or a menu
    // above it stays above.
    if (w->desktop->above_all()) {
      if (gtk_widget_get_mapped(w->window)) raise_over_managed(w->window);
    } else if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
      gdk_window_raise(gdk);
    }
  });
}

// Takes physical pixels, while GTK moves in logical ones. The division drops the remainder: x =
// 101 at scale 2 moves to 50, which is read back as 100.
Status App::set_position(const std::string& label, int32_t x, int32_t y) {
  return with_window(label, [x, y](Window* w) {
    const int s = std::max(1, gtk_widget_get_scale_factor(w->window));
    gtk_window_move(GTK_WINDOW(w->window), x / s, y / s);
  });
}

std::optional<std::pair<int32_t, int32_t>> App::outer_position(const std::string& label) {
  return call([&]() -> std::optional<std::pair<int32_t, int32_t>> {
    Window* w = find(label);
    if (w == nullptr) return std::nullopt;
    // A mapped window reports every move in a configure event, where moved()
    // keeps it. Asking the X server again costs several round trips, and the
    // overlay's hit test asks twelve times a second.
    if (w->last_pos && gtk_widget_get_mapped(w->window)) return *w->last_pos;
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    const int s = std::max(1, gtk_widget_get_scale_factor(w->window));
    return std::make_pair(static_cast<int32_t>(x * s), static_cast<int32_t>(y * s));
  });
}

std::optional<double> App::scale_factor(const std::string& label) {
  return call([&]() -> std::optional<double> {
    Window* w = find(label);
    if (w == nullptr) return std::nullopt;
    return static_cast<double>(std::max(1, gtk_widget_get_scale_factor(w->window)));
  });
}

// Realising gives even a hidden window its X window, so the id can be had before the first show.
// An id of 0 is passed on as no id.
std::optional<uint64_t> App::native_window(const std::string& label) {
  return call([&]() -> std::optional<uint64_t> {
    Window* w = find(label);
    if (w == nullptr) return std::nullopt;
    if (!gtk_widget_get_realized(w->window)) gtk_widget_realize(w->window);
    const unsigned long id = x11_window_id(w->window);
    if (id == 0) return std::nullopt;
    return static_cast<uint64_t>(id);
  });
}

Status App::set_ignore_cursor_events(const std::string& label, bool ignore) {
  return with_window(label, [ignore](Window* w) {
    if (!gtk_widget_get_realized(w->window)) gtk_widget_realize(w->window);
    if (ignore) {
      // An empty input region leaves no pixel that takes the pointer, so clicks go to what lies
      // beneath. A null region, used below, removes the shape and makes the whole window clickable
      // again.
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(w->window, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(w->window, nullptr);
    }
    w->desktop->set_click_through(ignore);
  });
}

// A listener for an unknown label is dropped without a word, so the window must be created first.
// Listeners last as long as the window and are called by moved() on the main thread.
void App::on_moved(const std::string& label, MoveListener listener) {
  call([&] {
    if (Window* w = find(label)) w->move_listeners.push_back(std::move(listener));
  });
}

void App::moved(Window* w) {
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  const int s = std::max(1, gtk_widget_get_scale_factor(w->window));
  const std::pair<int32_t, int32_t> pos{x * s, y * s};
  // Configure events also come for size changes, so an unchanged position is dropped here and the
  // listeners hear of real moves alone.
  if (w->last_pos == pos) return;
  const bool first = !w->last_pos.has_value();
  w->last_pos = pos;
  // The first configure is the placement itself, not a move by the user.
  if (first) return;
  for (auto& l : w->move_listeners) l(pos.first, pos.second);
}

bool App::composited() {
  return call([] { return gdk_screen_is_composited(gdk_screen_get_default()) != FALSE; });
}

Status App::set_drawn_area(const std::string& label, const DrawnArea& area) {
  return with_window(label, [&area](Window* w) { w->desktop->set_drawn_area(area); });
}

void App::on_transparency(const std::string& label, std::function<void(bool)> listener) {
  call([&] {
    if (Window* w = find(label)) w->desktop->on_transparency(std::move(listener));
  });
}

std::vector<MonitorInfo> App::monitors() {
  return call([] {
    std::vector<MonitorInfo> out;
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(d);
    const int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      if (m == nullptr) continue;
      const int s = std::max(1, gdk_monitor_get_scale_factor(m));
      GdkRectangle geo{};
      GdkRectangle work{};
      gdk_monitor_get_geometry(m, &geo);
      gdk_monitor_get_workarea(m, &work);
      // X servers without a primary output: the first monitor stands in.
      const bool is_primary = primary != nullptr ? m == primary : i == 0;
      out.push_back(MonitorInfo{scaled(geo, s), scaled(work, s), static_cast<double>(s), is_primary});
    }
    return out;
  });
}

// Empty if no monitor is marked primary, for instance when there is no display.
std::optional<MonitorInfo> App::primary_monitor() {
  for (const MonitorInfo& m : monitors()) {
    if (m.primary) return m;
  }
  return std::nullopt;
}

// Called when a page starts to load and when its window goes, so emit_js does not send events to
// listeners that no longer exist.
void App::forget_listeners(const std::string& label) {
  std::lock_guard<std::mutex> lock(listen_mu_);
  listeners_.erase(label);
}

bool App::listening(const std::string& event) const {
  std::lock_guard<std::mutex> lock(listen_mu_);
  for (const auto& [label, events] : listeners_) {
    // An unlisten leaves the event's entry behind with no ids: after listening and unlistening
    // with id 7 the key is still there, so finding it is not enough.
    auto it = events.find(event);
    if (it != events.end() && !it->second.empty()) return true;
  }
  return false;
}

bool App::listening_in(const std::string& label, const std::string& event) const {
  std::lock_guard<std::mutex> lock(listen_mu_);
  auto l = listeners_.find(label);
  if (l == listeners_.end()) return false;
  auto e = l->second.find(event);
  return e != l->second.end() && !e->second.empty();
}

// Runs the event in one page, and skips pages that do not listen, which saves a script run there.
// For event "e" with payload {"a":1} the page executes _emit("e",JSON.parse("{\"a\":1}")). The
// lock is let go before WebKit is called.
void App::emit_js(Window* w, const std::string& event, const std::string& payload_json) {
  {
    std::lock_guard<std::mutex> lock(listen_mu_);
    auto l = listeners_.find(w->label);
    if (l == listeners_.end()) return;
    auto e = l->second.find(event);
    if (e == l->second.end() || e->second.empty()) return;
  }
  // The payload travels as a string literal and is parsed in the page, so no
  // text can ever run as script there.
  const std::string js = "window.__CV_SHELL__&&window.__CV_SHELL__._emit(" + dump_json(Json(event)) + ",JSON.parse(" +
                         dump_json(Json(payload_json)) + "));";
  webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void App::emit(const std::string& event, const Json& payload) { emit_text(event, dump_json(payload)); }

void App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  emit_text_to(label, event, dump_json(payload));
}

// The text must already be valid JSON, because the page parses it. Windows are looked up when the
// posted function runs, so one opened in between is included and one closed in between is not.
void App::emit_text(const std::string& event, std::string json) {
  post([this, event, text = std::move(json)] {
    for (auto& [label, w] : windows_) emit_js(w.get(), event, text);
  });
}

void App::emit_text_to(const std::string& label, const std::string& event, std::string json) {
  post([this, label, event, text = std::move(json)] {
    if (Window* w = find(label)) emit_js(w, event, text);
  });
}

// Takes one page message through its steps: make the reply, check the page's address, parse the
// value, then route by handler name. The reply exists before the first check, so each early return
// still gives the page an answer.
void App::handle_message(Window* w, const char* handler, void* value_ptr, void* reply_ptr) {
  auto* value = static_cast<JSCValue*>(value_ptr);
  auto* reply = static_cast<WebKitScriptMessageReply*>(reply_ptr);
  auto answer = make_reply(this, w->view, reply);
  // The address is checked for each message, not once per window, because the view's document can
  // change.
  if (!is_own_uri(webkit_web_view_get_uri(w->view))) {
    answer(Result<Json>::err("只有程序自己的页面可以调用外壳"));
    return;
  }
  Json msg;
  if (char* text = jsc_value_to_json(value, 0)) {
    msg = parse_json_bounded(text);
    g_free(text);
    // A message that cannot be parsed becomes null and is still passed on, so the handlers have to
    // check the shape of what they get.
    if (msg.is_discarded()) msg = nullptr;
  }
  const std::string name = handler;
  if (name == kShellHandler) {
    handle_shell_op(w, msg, std::move(answer));
    return;
  }
  std::shared_ptr<InvokeHandler> h;
  {
    std::lock_guard<std::mutex> lock(handler_mu_);
    h = handler_;
  }
  if (!h || !*h) {
    answer(Result<Json>::err("命令 " + name + " 没有处理程序"));
    return;
  }
  // The call points at the local msg, which ends with this function. A handler that works on later
  // or on another thread has to copy it first; the reply function can be kept.
  PageCall call{name, w->label, &msg, std::move(answer)};
  (*h)(call);
}

// Carries out one operation named by "op". A message without a usable "op" gives an empty string
// and ends in an error. alert and confirm come before the permission check, so pages in all
// windows have them; the operations after it need window_may_use_shell().
void App::handle_shell_op(Window* w, const Json& msg, std::function<void(Result<Json>)> reply) {
  const std::string op = msg.is_object() && msg.contains("op") && msg["op"].is_string() ? msg["op"].get<std::string>() : "";
  auto text_field = [&](const char* key) {
    return msg.is_object() && msg.contains(key) && msg[key].is_string() ? msg[key].get<std::string>() : std::string();
  };

  if (op == "alert" || op == "confirm") {
    const bool confirm = op == "confirm";
    // The message is passed through "%s", since GTK treats this argument as a printf format and a
    // % in the text would be misread.
    GtkWidget* dlg = gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                            confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                            text_field("message").c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), std::string(app_config().product_name).c_str());
    if (confirm) gtk_dialog_add_button(GTK_DIALOG(dlg), "取消", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dlg), "确定", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
    // An alert answers at once; a confirm answers with the user's choice.
    auto* pending = new std::function<void(Result<Json>)>();
    if (confirm) {
      *pending = std::move(reply);
    } else {
      reply(Json(nullptr));
    }
    // The dialog is not modal to the loop: this function returns at once and the answer comes from
    // the callbacks. `pending` is empty for an alert, so neither callback replies a second time.
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* fn = static_cast<std::function<void(Result<Json>)>*>(data);
          // Anything but the OK button counts as no, including closing the dialog by its frame.
          // The function is cleared before the dialog is destroyed, because destroying it releases
          // this handler and the notify would otherwise answer once more with false.
          if (*fn) (*fn)(Json(response == GTK_RESPONSE_OK));
          *fn = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending,
        +[](gpointer data, GClosure*) {
          auto* fn = static_cast<std::function<void(Result<Json>)>*>(data);
          if (*fn) (*fn)(Json(false));  // closed with its window
          delete fn;
        },
        static_cast<GConnectFlags>(0));
    gtk_widget_show(dlg);
    return;
  }

  if (!window_may_use_shell(w->label)) {
    reply(Result<Json>::err("窗口 " + w->label + " 没有权限使用 " + (op.empty() ? std::string("这个操作") : op)));
    return;
  }
  if (op == "listen" || op == "unlisten") {
    const std::string event = text_field("event");
    const Json& idv = msg.is_object() && msg.contains("id") ? msg["id"] : Json();
    // Each listener is known by an integer id chosen by the page; unlisten has to name the same id
    // and event.
    if (event.empty() || !idv.is_number_integer()) {
      reply(Result<Json>::err("事件监听的参数不对"));
      return;
    }
    const int64_t id = idv.get<int64_t>();
    {
      std::lock_guard<std::mutex> lock(listen_mu_);
      auto& ids = listeners_[w->label][event];
      if (op == "listen") {
        ids.insert(id);
      } else {
        ids.erase(id);
      }
    }
    reply(Json(nullptr));
    return;
  }
  if (op == "keyboard") {
    // A missing or non-boolean "take" counts as false, so a malformed request gives the keyboard
    // back rather than taking it.
    const bool take = msg.is_object() && msg.contains("take") && msg["take"].is_boolean() && msg["take"].get<bool>();
    if (take) {
      w->desktop->take_focus();
    } else {
      w->desktop->give_focus_back();
    }
    reply(Json(nullptr));
    return;
  }
  if (op == "orb") {
    // Answered whether this window draws the page's orb: if not, the page
    // goes on moving its own.
    if (!w->orb) {
      reply(Json(false));
      return;
    }
    // msg is known to be an object here, since op could not have been "orb" otherwise. A missing
    // number reads as 0.
    auto num = [&](const char* key) { return msg.contains(key) && msg[key].is_number() ? msg[key].get<double>() : 0.0; };
    OrbReport r{num("x"), num("y"), num("width"), num("height"), text_field("state"), text_field("under")};
    // The limits keep NaN, infinite and huge values out of the drawing code. A report with width 0
    // fails here too and is replaced by an empty OrbReport; the page is still answered true, as
    // the window does draw the orb.
    const bool sane = std::isfinite(r.x) && std::isfinite(r.y) && r.width > 0 && r.height > 0 && r.width < 1e4 &&
                      r.height < 1e4 && std::abs(r.x) < 1e5 && std::abs(r.y) < 1e5;
    if (!sane) r = OrbReport{};
    w->orb->report(r);
    reply(Json(true));
    return;
  }
  if (op == "start_dragging") {
    const Status started = w->desktop->start_dragging();
    reply(started.ok() ? Result<Json>(Json(nullptr)) : Result<Json>::err(started.error()));
    return;
  }
  reply(Result<Json>::err("外壳不认识这个操作：" + op));
}

// Answers a page's request for a file from the asset store, or with a not-found error. Page and
// resource alike get the same security policy.
void App::serve(void* request_ptr) {
  auto* request = static_cast<WebKitURISchemeRequest*>(request_ptr);
  const std::string key = asset_key_of_uri(webkit_uri_scheme_request_get_uri(request));
  Result<std::string> bytes = assets_.read(key);
  if (!bytes.ok()) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const std::string& body = bytes.value();
  // Copies the bytes, because WebKit reads the stream after this function has returned and the
  // string is gone.
  GBytes* data = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset_content_type(key).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", policy_.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The headers replace the response's own, so the type goes in here too.
  soup_message_headers_append(headers, "Content-Type", asset_content_type(key).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes over the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Shows a file dialog and waits for the choice; empty means cancelled or no local path. `name`
// matters for saving only, and a null filter shows all files.
std::optional<std::filesystem::path> App::run_chooser(int action, const std::string& title, const std::string& name,
                                                        const FileFilter* filter) {
  return call([&]() -> std::optional<std::filesystem::path> {
    const auto act = static_cast<GtkFileChooserAction>(action);
    const char* accept = act == GTK_FILE_CHOOSER_ACTION_SAVE ? "保存" : (act == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "选择" : "打开");
    GtkWidget* dlg = gtk_file_chooser_dialog_new(title.c_str(), nullptr, act, "取消", GTK_RESPONSE_CANCEL, accept,
                                                 GTK_RESPONSE_ACCEPT, nullptr);
    // The user works in it: the card must not cover its buttons.
    keep_kept_beneath_while_active(dlg);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    if (act == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, name.c_str());
    }
    if (filter != nullptr) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter->name.c_str());
      for (const std::string& ext : filter->extensions) {
        // Case-insensitive: "*.[lL][oO][gG]".
        std::string pattern = "*.";
        for (char c : ext) {
          // Changes ASCII letters alone, so bytes of other characters stay as they are. Characters
          // without two cases go in plainly: "mp3" becomes "*.[mM][pP]3".
          const char lo = static_cast<char>(g_ascii_tolower(c));
          const char up = static_cast<char>(g_ascii_toupper(c));
          if (lo == up) {
            pattern += c;
          } else {
            pattern += '[';
            pattern += lo;
            pattern += up;
            pattern += ']';
          }
        }
        gtk_file_filter_add_pattern(f, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, f);
    }
    std::optional<std::filesystem::path> out;
    // gtk_dialog_run spins a loop of its own, so posted functions, page messages and signals are
    // still handled while the dialog is open. Windows may come and go before it returns.
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(chooser)) {
        out = std::filesystem::path(file);
        g_free(file);
      }
    }
    gtk_widget_destroy(dlg);
    return out;
  });
}

std::optional<std::filesystem::path> App::pick_folder(const std::string& title) {
  return run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "", nullptr);
}

std::optional<std::filesystem::path> App::pick_file(const std::string& title, const FileFilter& filter) {
  return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, title, "", &filter);
}

std::optional<std::filesystem::path> App::save_file(const std::string& title, const std::string& default_name,
                                                      const FileFilter& filter) {
  return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, title, default_name, &filter);
}

}  // namespace cv
