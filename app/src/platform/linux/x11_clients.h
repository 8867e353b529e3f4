// Which of the root's children a window manager looks after, and where in
// them the application's own window (its client) lies.
#pragma once

#include <X11/Xlib.h>

namespace cv {

// The window carrying WM_STATE in a root child: the child itself or one up
// to three levels inside it (managers put the client one or two windows
// deep in their frame; icewm keeps a container between them). None when
// there is none. Call with errors ignored.
::Window client_window(Display* d, ::Window top, Atom wm_state);

// The root child holding `w` (its frame under a manager that reparents, or
// `w` itself); None when `w` is gone. Call with errors ignored.
::Window top_level_of(Display* d, ::Window w);

// Whether a root child is a window a manager looks after: viewable, and it
// carries WM_STATE inside (i3, fluxbox and icewm make their frames
// override-redirect too) or no manager framed it (not override-redirect).
// Call with errors ignored.
bool is_managed(Display* d, ::Window w, Atom wm_state);

// The client of the topmost viewable root child that a manager looks after
// (it carries WM_STATE inside), or that no manager framed (not
// override-redirect), skipping `self`; None when there is none. Call with
// errors ignored.
::Window topmost_client(Display* d, ::Window self);

}  // namespace cv
