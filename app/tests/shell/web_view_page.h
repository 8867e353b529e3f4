// The web view of a window the test app made, and what its page says of an
// expression.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/app_fixture.h"

// After our headers: Xlib defines Status as int.
#include <gdk/gdkx.h>

namespace cv::test {

// The web view inside the window of that label; null without one.
inline WebKitWebView* web_view_of(App& app, const std::string& label) {
  const std::optional<uint64_t> xid = app.native_window(label);
  if (!xid) return nullptr;
  WebKitWebView* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    GdkWindow* g = gtk_widget_get_window(w);
    GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    if (g != nullptr && GDK_IS_X11_WINDOW(g) && gdk_x11_window_get_xid(g) == *xid && child != nullptr &&
        WEBKIT_IS_WEB_VIEW(child))
      found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(all);
  return found;
}

// The page's own value of an expression, as JSON; null (discarded) until it
// answers. Runs the main loop meanwhile.
inline nlohmann::json page_value(WebKitWebView* view, const std::string& js,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  struct Answer {
    bool done = false;
    std::string text;
  } answer;
  webkit_web_view_evaluate_javascript(
      view, js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, nullptr)) {
          gchar* s = jsc_value_to_json(v, 0);
          if (s != nullptr) a->text = s;
          g_free(s);
          g_object_unref(v);
        }
        a->done = true;
      },
      &answer);
  pump_until([&] { return answer.done; }, limit);
  return nlohmann::json::parse(answer.text, nullptr, false);
}

}  // namespace cv::test
