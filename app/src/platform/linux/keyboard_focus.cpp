#include "platform/linux/keyboard_focus.h"

#include "platform/linux/x11_clients.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace cv {

namespace {

int ignore_error(Display*, XErrorEvent*) { return 0; }

// Errors (a window gone between two requests) are dropped while it lives.
class QuietErrors {
 public:
  explicit QuietErrors(Display* d) : d_(d) {
    XSync(d_, False);
    previous_ = XSetErrorHandler(ignore_error);
  }
  ~QuietErrors() {
    XSync(d_, False);
    XSetErrorHandler(previous_);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  Display* d_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

GdkWindow* x11_window(GtkWidget* widget) {
  GdkWindow* gdk = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  return gdk != nullptr && GDK_IS_X11_WINDOW(gdk) ? gdk : nullptr;
}

Display* display_of(GdkWindow* gdk) { return gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk)); }

::Window input_focus(Display* d) {
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  return focus;
}

// A window the keys can go to: mapped and not the root (which takes them
// for nobody).
bool can_take_keys(Display* d, ::Window w) {
  if (w == None || w == PointerRoot || w == DefaultRootWindow(d)) return false;
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.c_class == InputOutput;
}

// The window to hand the keys back to for the one that had them: GTK keeps
// its focus on a 1x1 input-only child of its window, and the client window
// holding it takes the keys for it, as from a window manager.
::Window focus_owner(Display* d, ::Window w) {
  if (w == None || w == PointerRoot || can_take_keys(d, w)) return w;
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return None;
  const ::Window top = top_level_of(d, w);
  if (top == None) return None;
  const ::Window client = client_window(d, top, XInternAtom(d, "WM_STATE", False));
  return client != None ? client : top;
}

::Window active_window(Display* d) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  ::Window w = None;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data != nullptr) {
    if (type == XA_WINDOW && format == 32 && n == 1) w = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return w;
}

// The server time just after the keys were last taken, kept on the widget.
constexpr char kTakenAt[] = "cv-keyboard-taken-at";

// Whether server time `a` comes after `b` (the clock wraps every 49 days).
bool later(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// The time to hand the keys back at: that of the user's last press in the
// program, which caused it, not the moment we get round to it. A manager
// that focused a new window meanwhile (a password prompt) may have asked
// at a time taken before our request arrives; at CurrentTime ours would
// void its. Never before our own take, or the server would drop ours.
uint32_t give_back_time(GtkWidget* widget, GdkWindow* gdk) {
  const uint32_t taken = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), kTakenAt));
  const uint32_t pressed = gdk_x11_display_get_user_time(gdk_window_get_display(gdk));
  if (taken == 0) return CurrentTime;
  return pressed != 0 && later(pressed, taken) ? pressed : taken;
}

}  // namespace

std::optional<unsigned long> take_keyboard_focus(GtkWidget* widget, uint32_t time) {
  GdkWindow* gdk = x11_window(widget);
  if (gdk == nullptr || !gdk_window_is_viewable(gdk)) return std::nullopt;
  Display* d = display_of(gdk);
  const ::Window self = gdk_x11_window_get_xid(gdk);
  const QuietErrors quiet(d);
  const ::Window before = input_focus(d);
  if (before == self) return std::nullopt;
  XSetInputFocus(d, self, RevertToParent, time == 0 ? CurrentTime : time);
  // A property change's time comes after the take: the server orders them.
  gdk_window_set_events(gdk, static_cast<GdkEventMask>(gdk_window_get_events(gdk) | GDK_PROPERTY_CHANGE_MASK));
  g_object_set_data(G_OBJECT(widget), kTakenAt, GUINT_TO_POINTER(gdk_x11_get_server_time(gdk)));
  return before;
}

void give_keyboard_focus_back(GtkWidget* widget, std::optional<unsigned long> previous) {
  GdkWindow* gdk = x11_window(widget);
  if (gdk == nullptr) return;
  Display* d = display_of(gdk);
  const ::Window self = gdk_x11_window_get_xid(gdk);
  const QuietErrors quiet(d);
  if (input_focus(d) != self) return;
  ::Window to = PointerRoot;
  const ::Window owner = previous ? focus_owner(d, *previous) : None;
  if (owner == PointerRoot || can_take_keys(d, owner)) {
    to = owner;
  } else if (const ::Window active = active_window(d); active != self && can_take_keys(d, active)) {
    to = active;
  } else if (const ::Window top = topmost_client(d, self); can_take_keys(d, top)) {
    // Some managers have no active window once the focused one is gone
    // (metacity): the window now on top is the one the user sees.
    to = top;
  }
  XSetInputFocus(d, to, to == PointerRoot ? RevertToPointerRoot : RevertToParent, give_back_time(widget, gdk));
}

}  // namespace cv
