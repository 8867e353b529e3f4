// The overlay's status orb, drawn by the shell over the web view. A moving
// part drawn by the page has the web process render the page and the shell
// take each frame; drawn here, a step repaints the orb's own few pixels from
// a main-loop timer and the page renders nothing. The page says where its orb
// lies and in which state, and leaves its own orb undrawn.
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_region cairo_region_t;

namespace cv {

// One state's motion: `steps` steps in every `ms`.
struct OrbClock {
  int ms;
  int steps;
};

// The motion of an animated state; none for "idle" and unknown states.
std::optional<OrbClock> orb_clock(std::string_view state);

// Milliseconds from `at_ms` (since the state began) until the step after
// `step` begins, rounded up: a timer due earlier would find no new step.
unsigned orb_wait_ms(const OrbClock& clock, int64_t step, double at_ms);

// Which picture step `step` shows: steps of the same phase look alike.
int64_t orb_phase(std::string_view state, int64_t step);

// The orb as the page's stylesheet draws it at step `step` of its state, in
// the page's pixels with the orb's 36-pixel box at the origin. An unknown
// state draws the orb at rest.
void paint_orb(cairo_t* cr, std::string_view state, int64_t step);

// Where the page's orb lies (its CSS pixels) and its state; an empty state:
// nothing to draw (the page hidden). `under`: the page's colour around the
// orb (a CSS colour).
struct OrbReport {
  double x = 0, y = 0, width = 0, height = 0;
  std::string state;
  std::string under;
  bool operator==(const OrbReport&) const = default;
};

class NativeOrb {
 public:
  // Puts the view in an overlay that draws the orb over it; clicks reach
  // the page as before. `clear`: the page is drawn on a clear background
  // with the GPU, and leaves what GTK clears for a redraw unpainted until
  // its next frame: the orb then lays the page's colour under itself.
  NativeOrb(WebKitWebView* view, bool clear);
  ~NativeOrb();
  NativeOrb(const NativeOrb&) = delete;
  NativeOrb& operator=(const NativeOrb&) = delete;

  // What goes into the window in place of the view.
  GtkWidget* top() const { return overlay_; }

  void report(const OrbReport& r);
  // A new document: it reports its own orb again.
  void clear() { report(OrbReport{}); }

  // Signal handlers' entry points.
  void draw(cairo_t* cr);
  void mapped_changed();

 private:
  cairo_region_t* disc() const;
  void redraw();
  void restart();
  void drop_frames();
  void drop_under();
  cairo_surface_t* frame(cairo_surface_t* like, int64_t phase);
  bool copy_step();
  void schedule();
  static int tick(void* self);

  GtkWidget* overlay_;
  WebKitWebView* view_;
  bool clear_;
  OrbReport now_;
  std::optional<OrbClock> clock_;
  int64_t since_us_ = 0;
  int64_t step_ = 0;
  unsigned timer_ = 0;
  std::map<int64_t, cairo_surface_t*> frames_;  // by phase
  double frames_zoom_ = 0;
  // What the last whole paint of the disc left under the orb, and each
  // step's picture laid over it: a step that GTK does not paint is one copy
  // of it onto the window.
  cairo_surface_t* under_ = nullptr;
  std::map<int64_t, cairo_surface_t*> composed_;  // by phase
};

}  // namespace cv
