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

// Asks a compositor to cast no shadow of a realised GTK window: picom and
// compton read _COMPTON_SHADOW = 0 (others ignore it). A window whose page
// draws its own shadow around what it shows.
void refuse_compositor_shadow(GtkWidget* window);

// Asks a compositor to draw a realised GTK window at its own opacity: picom's
// inactive-opacity dims every window without the keyboard, and a window
// that takes it only while a question is typed would be dim for good. A
// full _NET_WM_WINDOW_OPACITY takes precedence there.
void refuse_compositor_dimming(GtkWidget* window);

// Drops a shadow xcompmgr made up for a mapped GTK window: it works one out
// at every move or resize, and for one still unmapped takes the window for
// opaque; that shadow stays until the window changes size or unmaps, so a
// clear window (ours move before their first map) would show a dark box
// over what lies below. A resize by one pixel and back, out of GDK's sight.
void drop_stale_compositor_shadow(GtkWidget* window);

// The X window id of a realised GTK window; 0 off X11 or when unrealised.
unsigned long x11_window_id(GtkWidget* window);

}  // namespace cv
