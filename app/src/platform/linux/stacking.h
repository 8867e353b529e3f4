// Keeping a window above every other one, full-screen windows included, on
// any X window manager: the window is left unmanaged (override-redirect), so
// no manager's stacking layers rank it, and it is raised again whenever a
// managed window is mapped or restacked above it.
#pragma once

#include <cstdint>
#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace cv {

// Leaves a realised, not yet mapped GTK window to itself: no frame, no
// manager's focus, no taskbar entry. Main thread.
void set_unmanaged(GtkWidget* window);

// Whether a mapped window managed by the window manager lies above this
// mapped window. Errors (a window gone meanwhile) count as no. Main thread.
bool covered_by_managed(GtkWidget* window);

// Calls `changed` on the main thread whenever a managed top-level window is
// mapped or restacked (a full-screen game coming to the front). Once per
// process; later calls replace the callback.
void watch_root_stacking(std::function<void()> changed);

}  // namespace cv
