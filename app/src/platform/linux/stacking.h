// Keeping a window above every other one, full-screen windows included, on
// any X window manager: the window is left unmanaged (override-redirect), so
// no manager's stacking layers rank it, and it is restacked just above the
// topmost managed window whenever one is mapped or restacked above it.
// Unmanaged windows above it (lockers, menus, tooltips, input-method
// windows) stay above, and so do system prompts (a keyring's password
// question). Unmanaged, it gets no focus from the manager and no
// move-drag; these helpers stand in.
#pragma once

#include <cstdint>
#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace cv {

// Leaves a realised, not yet mapped GTK window to itself: no frame, no
// manager's focus, no taskbar entry. From then on every raise of it (GTK's
// own, on showing and presenting it) puts it just above the topmost managed
// window instead of at the very top. Main thread.
void set_unmanaged(GtkWidget* window);

// Restacks a mapped unmanaged window just above the topmost managed window
// that lies above it; returns whether it moved. A root child counts as
// managed when it carries WM_STATE, itself or on a window inside it (a
// frame holding its client: i3, fluxbox and icewm make their frames
// override-redirect too), or when it is not override-redirect at all (a
// top-level with no manager to frame it). Errors (a window gone meanwhile)
// leave it where it is. Main thread.
bool raise_over_managed(GtkWidget* window);

// A managed window of our own that, while it is the window manager's active
// window, has the windows kept above all just beneath it instead of over it,
// and so do its dialogs (windows transient for it) while they are active:
// the card never covers the controls of the window the user works in, even
// where a panel or dock lies above that window, and stays above every other
// window. Main thread.
void keep_kept_beneath_while_active(GtkWidget* window);

// Calls `changed` on the main thread whenever a top-level window is mapped
// or restacked (a full-screen game coming to the front), or another window
// becomes the active one. Later calls replace the callback.
void watch_root_stacking(std::function<void()> changed);

}  // namespace cv
