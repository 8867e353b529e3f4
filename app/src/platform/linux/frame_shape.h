// Click-through for a window a window manager has put into a frame of its
// own: the frame covers the window, so an empty input shape on the window
// alone hands clicks to the frame instead of to what lies below.
#pragma once

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo_region cairo_region_t;

namespace cv {

// Gives a realised GTK window's frame (its top-level X ancestor, when that is
// not the window itself) an empty input shape, or its default one back. Does
// nothing off X11; errors (a frame gone meanwhile) are ignored. Main thread.
void set_frame_click_through(GtkWidget* window, bool through);

// Cuts a realised GTK window's own X window to a region (logical pixels),
// or gives it its whole area back with null. Set on the X window alone, out
// of GDK's sight: GDK's own shapes also clip what the web view paints.
void set_window_outline(GtkWidget* window, const cairo_region_t* region);

// The X window id of a realised GTK window; 0 off X11 or when unrealised.
unsigned long x11_window_id(GtkWidget* window);

}  // namespace cv
