#include "platform/linux/stacking.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <utility>

namespace cv {

namespace {

int ignore_error(Display*, XErrorEvent*) { return 0; }

Display* display_of(GdkWindow* gdk) { return gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk)); }

GdkWindow* x11_window(GtkWidget* widget) {
  GdkWindow* gdk = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  return gdk != nullptr && GDK_IS_X11_WINDOW(gdk) ? gdk : nullptr;
}

std::function<void()>& stacking_callback() {
  static std::function<void()> fn;
  return fn;
}

GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer) {
  const XEvent* e = static_cast<const XEvent*>(native);
  // Only the root's children as the manager maps and stacks its frames;
  // unmanaged windows (menus, tooltips, ours) do not count, so two windows
  // that both want the top never chase each other.
  bool managed_change = false;
  if (e->type == MapNotify) {
    managed_change = e->xmap.event != e->xmap.window && !e->xmap.override_redirect;
  } else if (e->type == ConfigureNotify) {
    managed_change = e->xconfigure.event != e->xconfigure.window && !e->xconfigure.override_redirect;
  }
  if (managed_change && stacking_callback()) stacking_callback()();
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void set_unmanaged(GtkWidget* widget) {
  if (GdkWindow* gdk = x11_window(widget)) gdk_window_set_override_redirect(gdk, TRUE);
}

bool covered_by_managed(GtkWidget* widget) {
  GdkWindow* gdk = x11_window(widget);
  if (gdk == nullptr) return false;
  Display* d = display_of(gdk);
  const Window self = gdk_x11_window_get_xid(gdk);
  XSync(d, False);
  auto* previous = XSetErrorHandler(ignore_error);
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  bool covered = false;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
    // Bottom to top: anything viewable and managed after ourselves is above.
    bool past_self = false;
    for (unsigned i = 0; i < n && !covered; ++i) {
      if (kids[i] == self) {
        past_self = true;
        continue;
      }
      if (!past_self) continue;
      XWindowAttributes a;
      covered = XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && !a.override_redirect &&
                a.c_class == InputOutput;
    }
    if (kids != nullptr) XFree(kids);
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  return covered;
}

void watch_root_stacking(std::function<void()> changed) {
  static bool installed = false;
  stacking_callback() = std::move(changed);
  if (installed) return;
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr || !GDK_IS_X11_WINDOW(root)) return;
  installed = true;
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  gdk_window_add_filter(root, on_root_event, nullptr);
}

}  // namespace cv
