#include "platform/linux/keyboard_focus.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

namespace cv {

namespace {
int ignore_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

void take_keyboard_focus(GtkWidget* widget, uint32_t time) {
  GdkWindow* gdk = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk) || !gdk_window_is_viewable(gdk)) return;
  Display* d = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
  XSync(d, False);
  auto* previous = XSetErrorHandler(ignore_error);
  XSetInputFocus(d, gdk_x11_window_get_xid(gdk), RevertToParent, time == 0 ? CurrentTime : time);
  XSync(d, False);
  XSetErrorHandler(previous);
}

}  // namespace cv
