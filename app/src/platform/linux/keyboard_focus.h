// The keyboard for a window no manager focuses (override-redirect): it takes
// the X input focus itself.
#pragma once

#include <cstdint>

typedef struct _GtkWidget GtkWidget;

namespace cv {

// Gives a realised, viewable GTK window the keyboard focus itself, as no
// manager will. Main thread.
void take_keyboard_focus(GtkWidget* window, uint32_t time);

}  // namespace cv
