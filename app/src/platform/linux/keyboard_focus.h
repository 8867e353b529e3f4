// The keyboard for a window no manager focuses (override-redirect): it takes
// the X input focus itself, and hands it back to the window it came from as
// a manager would, so that the game gets its keys again.
#pragma once

#include <cstdint>
#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace cv {

// Gives a realised, viewable GTK window the keyboard focus. The X focus it
// took over (a window, or X's None or PointerRoot); none when the window
// already held it or cannot take it. Main thread.
std::optional<unsigned long> take_keyboard_focus(GtkWidget* window, uint32_t time);

// While the window holds the focus, hands it to `previous` when that is
// still a viewable window (or PointerRoot; an input-only child, as GTK
// focuses, stands for the client window holding it), else to the window manager's
// active window, else to the client of the topmost managed window, else to
// PointerRoot (the keys follow the pointer). Nothing
// when the focus has moved on meanwhile (the user clicked elsewhere). Asked
// at the time of the user's last press in the program, so a focus change
// a window manager made after it stands. Main thread.
void give_keyboard_focus_back(GtkWidget* window, std::optional<unsigned long> previous);

}  // namespace cv
