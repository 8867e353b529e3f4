// Xlib ends the process on any protocol error by default, and a window can
// vanish between two requests. Every X connection of ours goes through here.
#pragma once

#include <X11/Xlib.h>

namespace cv {

// Opens a connection of this thread's own, with the process-wide handler that
// records errors instead of exiting installed first. Null without a display.
Display* open_own_display();

// Counts the X errors this thread saw; compare before and after a request
// (after XSync) to know whether it failed.
unsigned long x11_error_count();

// Xlib made safe for threads; first thing in main, before any X call.
void init_x11_threads();

}  // namespace cv
