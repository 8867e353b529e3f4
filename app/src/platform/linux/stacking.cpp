#include "platform/linux/stacking.h"

#include "platform/linux/x11_clients.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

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

constexpr int kClientDepth = 3;

// The class of `w` or of the first window up to `depth` levels inside it
// that has one. Call with errors ignored.
bool class_hint_within(Display* d, Window w, int depth, XClassHint* hint) {
  if (XGetClassHint(d, w, hint)) return true;
  if (depth == 0) return false;
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return false;
  bool found = false;
  for (unsigned i = 0; i < n && !found; ++i) found = class_hint_within(d, kids[i], depth - 1, hint);
  if (kids != nullptr) XFree(kids);
  return found;
}

// Whether a root child holds a system prompt: the keyring's password
// question (gcr-prompter, a normal window kept above that grabs the
// keyboard), a polkit agent's, an ssh or gpg passphrase question. The user
// must answer it, so the card stays beneath it. Call with errors ignored.
bool is_system_prompt(Display* d, Window top, Atom wm_state) {
  const Window client = client_window(d, top, wm_state);
  XClassHint hint{};
  // Openbox maps the frame before it marks the client with WM_STATE: until
  // then the client is the window in it that has a class.
  if (!(client != 0 ? XGetClassHint(d, client, &hint) : class_hint_within(d, top, kClientDepth, &hint))) return false;
  auto starts = [](const char* s, const char* with) {
    return s != nullptr && g_ascii_strncasecmp(s, with, std::strlen(with)) == 0;
  };
  bool prompt = false;
  for (const char* name : {hint.res_name, hint.res_class}) {
    for (const char* known : {"gcr-prompter", "polkit", "lxpolkit", "xfce-polkit", "pinentry", "ssh-askpass",
                              "gnome-ssh-askpass", "ksshaskpass"}) {
      prompt = prompt || starts(name, known);
    }
  }
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return prompt;
}

// The root's children, bottom first; none when the query fails.
std::vector<Window> root_children(Display* d) {
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return out;
  out.assign(kids, kids + n);
  if (kids != nullptr) XFree(kids);
  return out;
}

// The topmost managed root child above `self` (anywhere but `self` with
// `anywhere`) that is no system prompt, or 0. Looked at top down, so the
// usual answer costs a few round trips. Call with errors ignored.
Window topmost_managed(Display* d, Window self, bool anywhere) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const std::vector<Window> kids = root_children(d);
  const size_t n = kids.size();
  Window found = 0;
  for (size_t i = n; i-- > 0;) {
    if (kids[i] == self) {
      if (anywhere) continue;
      break;
    }
    if (is_managed(d, kids[i], wm_state) && !is_system_prompt(d, kids[i], wm_state)) {
      found = kids[i];
      break;
    }
  }
  return found;
}

// The lowest system prompt above `base` (above the bottom with 0) when
// `self` lies above it, else 0: a prompt the manager stacked beneath the
// card. Call with errors ignored.
Window prompt_beneath(Display* d, Window self, Window base) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const std::vector<Window> kids = root_children(d);
  const size_t n = kids.size();
  Window found = 0;
  bool past = base == 0;
  for (size_t i = 0; i < n; ++i) {
    if (kids[i] == base) {
      past = true;
    } else if (kids[i] == self) {
      break;
    } else if (past && found == 0 && is_managed(d, kids[i], wm_state) && is_system_prompt(d, kids[i], wm_state)) {
      found = kids[i];
    }
  }
  return found;
}

GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer) {
  const XEvent* e = static_cast<const XEvent*>(native);
  // Any root child mapped or restacked, override-redirect ones too: some
  // managers' frames are. Only managed windows are then risen above, so two
  // windows that both want the top never chase each other.
  bool changed = false;
  static Atom active = None;
  if (e->type == PropertyNotify) {
    if (active == None) active = XInternAtom(e->xproperty.display, "_NET_ACTIVE_WINDOW", False);
    changed = e->xproperty.atom == active;
  } else if (e->type == MapNotify) {
    changed = e->xmap.event != e->xmap.window;
  } else if (e->type == ConfigureNotify) {
    changed = e->xconfigure.event != e->xconfigure.window;
  }
  if (changed && stacking_callback()) stacking_callback()();
  return GDK_FILTER_CONTINUE;
}

template <class Fn>
auto with_errors_ignored(Display* d, Fn fn) {
  XSync(d, False);
  auto* previous = XSetErrorHandler(ignore_error);
  auto result = fn();
  XSync(d, False);
  XSetErrorHandler(previous);
  return result;
}

// The windows kept just above the managed ones, by display: GDK raises a
// window to the very top when it shows it (gtk_widget_show,
// gtk_window_present), before anything of ours runs.
struct Kept {
  Display* d;
  Window w;
  bool operator==(const Kept&) const = default;
};
std::mutex kept_mu;
std::vector<Kept>& kept_windows() {
  static std::vector<Kept> list;
  return list;
}
// Our managed windows that have the kept ones beneath them while active.
std::vector<Kept>& yielding_windows() {
  static std::vector<Kept> list;
  return list;
}

void forget_yielding(GtkWidget*, gpointer data) {
  const Kept* k = static_cast<const Kept*>(data);
  const std::lock_guard<std::mutex> lock(kept_mu);
  auto& list = yielding_windows();
  list.erase(std::remove(list.begin(), list.end(), *k), list.end());
}

// The window manager's active client (_NET_ACTIVE_WINDOW), or 0.
Window active_client(Display* d) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  Window w = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &n, &after, &data) == Success && data != nullptr) {
    if (n == 1 && format == 32) w = *reinterpret_cast<Window*>(data);
    XFree(data);
  }
  return w;
}

bool is_yielding(Display* d, Window w) {
  const std::lock_guard<std::mutex> lock(kept_mu);
  const auto& list = yielding_windows();
  return std::find(list.begin(), list.end(), Kept{d, w}) != list.end();
}

// The root child holding the active client when that client is one of our
// yielding windows or a dialog of one (transient for it, a few levels up:
// a file chooser's "replace?" question), or 0. Whether it lies above the
// other managed windows does not matter: docks and panels always do. Call
// with errors ignored.
Window active_own_frame(Display* d) {
  {
    const std::lock_guard<std::mutex> lock(kept_mu);
    if (yielding_windows().empty()) return 0;
  }
  const Window active = active_client(d);
  if (active == 0) return 0;
  Window w = active;
  bool ours = is_yielding(d, w);
  for (int depth = 0; depth < 3 && !ours; ++depth) {
    Window parent = 0;
    if (!XGetTransientForHint(d, w, &parent) || parent == 0 || parent == w) break;
    w = parent;
    ours = is_yielding(d, w);
  }
  if (!ours) return 0;
  const Window top = top_level_of(d, active);
  return top != 0 && is_managed(d, top, XInternAtom(d, "WM_STATE", False)) ? top : 0;
}

bool is_kept(Display* d, Window w) {
  const std::lock_guard<std::mutex> lock(kept_mu);
  const auto& list = kept_windows();
  return std::find(list.begin(), list.end(), Kept{d, w}) != list.end();
}

void forget_kept(GtkWidget*, gpointer data) {
  const Kept* k = static_cast<const Kept*>(data);
  const std::lock_guard<std::mutex> lock(kept_mu);
  auto& list = kept_windows();
  list.erase(std::remove(list.begin(), list.end(), *k), list.end());
}

// Just above the topmost managed window: of those above it, or with
// `anywhere` of all, so down too, past a locker or a menu. Not to the top:
// whatever unmanaged window lies above that one stays above us. Whether it
// moved.
bool place_just_above_managed(Display* d, Window self, bool anywhere) {
  return with_errors_ignored(d, [&] {
    Window over = topmost_managed(d, self, anywhere);
    int mode = Above;
    // Beneath our own window while the user works in it, wherever it lies.
    if (const Window own = active_own_frame(d); own != 0) {
      over = own;
      mode = Below;
    } else if (const Window prompt = prompt_beneath(d, self, over != 0 ? over : topmost_managed(d, self, true));
               prompt != 0) {
      // Only while the card lies over it: a restack that changes nothing
      // would come back as one more change to look at.
      over = prompt;
      mode = Below;
    }
    if (over == 0) return false;
    XWindowChanges c{};
    c.sibling = over;
    c.stack_mode = mode;
    XConfigureWindow(d, self, CWSibling | CWStackMode, &c);
    return true;
  });
}

}  // namespace

void set_unmanaged(GtkWidget* widget) {
  GdkWindow* gdk = x11_window(widget);
  if (gdk == nullptr) return;
  gdk_window_set_override_redirect(gdk, TRUE);
  auto* k = new Kept{display_of(gdk), gdk_x11_window_get_xid(gdk)};
  {
    const std::lock_guard<std::mutex> lock(kept_mu);
    kept_windows().push_back(*k);
  }
  g_signal_connect_data(widget, "unrealize", G_CALLBACK(forget_kept), k,
                        +[](gpointer data, GClosure*) { delete static_cast<Kept*>(data); }, static_cast<GConnectFlags>(0));
}

void keep_kept_beneath_while_active(GtkWidget* widget) {
  gtk_widget_realize(widget);
  GdkWindow* gdk = x11_window(widget);
  if (gdk == nullptr) return;
  auto* k = new Kept{display_of(gdk), gdk_x11_window_get_xid(gdk)};
  {
    const std::lock_guard<std::mutex> lock(kept_mu);
    yielding_windows().push_back(*k);
  }
  g_signal_connect_data(widget, "unrealize", G_CALLBACK(forget_yielding), k,
                        +[](gpointer data, GClosure*) { delete static_cast<Kept*>(data); }, static_cast<GConnectFlags>(0));
}

bool raise_over_managed(GtkWidget* widget) {
  GdkWindow* gdk = x11_window(widget);
  if (gdk == nullptr || !gdk_window_is_viewable(gdk)) return false;
  return place_just_above_managed(display_of(gdk), gdk_x11_window_get_xid(gdk), false);
}

void watch_root_stacking(std::function<void()> changed) {
  // Once per root window: a process that opens the display again watches
  // the new one's.
  static GdkWindow* watched = nullptr;
  stacking_callback() = std::move(changed);
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr || !GDK_IS_X11_WINDOW(root) || root == watched) return;
  watched = root;
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK |
                                                        GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(root, on_root_event, nullptr);
}

}  // namespace cv

// GDK raises with XRaiseWindow; resolved in the program first, this one
// turns a raise of a window kept above the managed ones into a restack just
// above them. Any other window is raised as asked.
extern "C" int XRaiseWindow(Display* d, Window w) {
  using Raise = int (*)(Display*, Window);
  static const Raise real = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "XRaiseWindow"));
  if (!cv::is_kept(d, w)) return real != nullptr ? real(d, w) : 0;
  cv::place_just_above_managed(d, w, true);
  return 1;
}
