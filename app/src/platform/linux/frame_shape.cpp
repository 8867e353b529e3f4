/*
 * Changes how the X server and compositors treat a GTK window, by requests sent past GDK. Each
 * function first goes from the widget to its GdkWindow and gives up when there is none or it is
 * not an X11 one. Those that shape or resize drop X errors between two XSync calls, then restore
 * the former handler; those that refuse a shadow or dimming replace one property. Nothing is
 * remembered between calls.
 */
#include "platform/linux/frame_shape.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <vector>

namespace cv {

namespace {
// Xlib's default handler ends the process on an error, such as a window already gone; returning
// from this one lets the program carry on.
int ignore_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

unsigned long x11_window_id(GtkWidget* widget) {
  GdkWindow* gdk = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return gdk_x11_window_get_xid(gdk);
}

void set_frame_click_through(GtkWidget* widget, bool through) {
  GdkWindow* gdk = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
  Display* d = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
  const Window window = gdk_x11_window_get_xid(gdk);
  // Lets errors of earlier requests reach the handler they belong to; without this ignore_error
  // would swallow them too.
  XSync(d, False);
  auto* previous = XSetErrorHandler(ignore_error);
  Window frame = window;
  // Climbs to the ancestor just below the root. For a window inside one frame, the first pass
  // moves to the frame and the second finds the root as parent and stops; eight passes bound the
  // climb.
  for (int depth = 0; depth < 8; ++depth) {
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, frame, &root, &parent, &kids, &n)) break;
    if (kids != nullptr) XFree(kids);
    if (parent == 0 || parent == root) break;
    frame = parent;
  }
  if (frame != window) {
    if (through) {
      // Setting no rectangles makes the input region empty; the None mask in the other branch
      // removes the shape, which restores the default region.
      XShapeCombineRectangles(d, frame, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    } else {
      XShapeCombineMask(d, frame, ShapeInput, 0, 0, None, ShapeSet);
    }
  }
  // X errors arrive late, so the server must have handled the requests above before the old
  // handler returns.
  XSync(d, False);
  XSetErrorHandler(previous);
}

void set_window_outline(GtkWidget* widget, const cairo_region_t* region) {
  GdkWindow* gdk = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
  Display* d = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
  const Window window = gdk_x11_window_get_xid(gdk);
  const int scale = std::max(1, gdk_window_get_scale_factor(gdk));
  XSync(d, False);
  auto* previous = XSetErrorHandler(ignore_error);
  if (region == nullptr) {
    XShapeCombineMask(d, window, ShapeBounding, 0, 0, None, ShapeSet);
  } else {
    std::vector<XRectangle> rects;
    const int n = cairo_region_num_rectangles(region);
    for (int i = 0; i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      // X counts device pixels: at scale 2 a rectangle at 10,5 of 100x40 becomes one at 20,10 of
      // 200x80.
      rects.push_back(XRectangle{static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                                 static_cast<unsigned short>(r.width * scale),
                                 static_cast<unsigned short>(r.height * scale)});
    }
    // A region without rectangles cuts the whole window away, unlike a null one.
    XShapeCombineRectangles(d, window, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                            Unsorted);
  }
  XSync(d, False);
  XSetErrorHandler(previous);
}

void refuse_compositor_shadow(GtkWidget* widget) {
  GdkWindow* gdk = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
  Display* d = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
  // Xlib reads format 32 data as an array of long, even where long has 64 bits, so a 32-bit
  // integer would not do.
  const long none = 0;
  XChangeProperty(d, gdk_x11_window_get_xid(gdk), XInternAtom(d, "_COMPTON_SHADOW", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&none), 1);
}

void refuse_compositor_dimming(GtkWidget* widget) {
  GdkWindow* gdk = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
  Display* d = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
  const long opaque = 0xffffffffL;
  XChangeProperty(d, gdk_x11_window_get_xid(gdk), XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&opaque), 1);
}

void drop_stale_compositor_shadow(GtkWidget* widget) {
  GdkWindow* gdk = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
  Display* d = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
  const Window window = gdk_x11_window_get_xid(gdk);
  XSync(d, False);
  auto* previous = XSetErrorHandler(ignore_error);
  XWindowAttributes a;
  if (XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable) {
    // Both in one go: GTK sees the size it asked for again before it lays
    // anything out anew.
    XResizeWindow(d, window, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height + 1));
    // Back to the height the server reported: 300 goes to 301, then to 300.
    XResizeWindow(d, window, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height));
  }
  XSync(d, False);
  XSetErrorHandler(previous);
}

}  // namespace cv
