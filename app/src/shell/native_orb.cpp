#include "shell/native_orb.h"

#include "shell/overlay_desktop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

namespace cv {

namespace {

constexpr double kBox = 36;     // the orb's box
constexpr double kMargin = 7;   // the glow and the ripple reach past the box
constexpr double kPi = 3.14159265358979323846;

struct Rgba {
  double r, g, b, a;
};

constexpr Rgba hex(uint32_t rgb, double a = 1) {
  return Rgba{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, a};
}

void source(cairo_t* cr, const Rgba& c, double opacity = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * opacity); }

// The look of each state: the core's colour and glow, the ring's coloured
// arcs, whether the wave bars show.
struct Look {
  Rgba core;
  Rgba glow;
  double blur;  // 0: no glow
  Rgba arc;
  bool top_arc;
  bool bottom_arc;
  bool wave;
  bool ripple;
};

Look look_of(std::string_view state) {
  const Rgba none{0, 0, 0, 0};
  if (state == "watching") return {hex(0x1aa8cc), hex(0x1aa8cc, .7), 12, hex(0x38d5f5), true, false, false, false};
  if (state == "thinking") return {hex(0x6f5cff), hex(0x6f5cff, .75), 12, hex(0x8b7bff), true, true, false, false};
  if (state == "speaking") return {hex(0x1fbf7a), hex(0x1fbf7a, .75), 12, none, false, false, true, false};
  if (state == "alert") return {hex(0xf0284f), hex(0xf0284f, .8), 14, none, false, false, true, true};
  return {hex(0x4a5366), none, 0, none, false, false, false, false};
}

// The bars rise and fall in three steps each way; each starts one step after
// the one before it.
constexpr double kWave[6] = {0, 1.0 / 3, 2.0 / 3, 1, 2.0 / 3, 1.0 / 3};

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// A blurred disc: the box-shadow's Gaussian (sigma half the blur) across the
// edge, reaching the blur's length past it as a browser draws it.
void glow(cairo_t* cr, double cx, double cy, double radius, double blur, const Rgba& c) {
  if (blur <= 0 || c.a <= 0) return;
  const double sigma = blur / 2;
  const double outer = radius + blur;
  cairo_pattern_t* p = cairo_pattern_create_radial(cx, cy, 0, cx, cy, outer);
  for (int i = 0; i <= 16; ++i) {
    const double rho = outer * i / 16;
    const double a = 0.5 * std::erfc((rho - radius) / (sigma * std::sqrt(2.0)));
    cairo_pattern_add_color_stop_rgba(p, rho / outer, c.r, c.g, c.b, c.a * (i == 16 ? 0 : a));
  }
  cairo_set_source(cr, p);
  cairo_arc(cr, cx, cy, outer, 0, 2 * kPi);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
}

}  // namespace

int64_t orb_phase(std::string_view state, int64_t step) {
  // The bars start one step apart: the first three steps are their own.
  const int64_t period = state == "watching" ? 20 : state == "alert" ? 30 : orb_clock(state) ? 6 : 1;
  return step < 3 ? step : 3 + (step - 3) % period;
}

unsigned orb_wait_ms(const OrbClock& clock, int64_t step, double at_ms) {
  const double next = std::ceil(static_cast<double>(step + 1) * clock.ms / clock.steps);
  return static_cast<unsigned>(std::ceil(std::max(0.0, next - at_ms)));
}

std::optional<OrbClock> orb_clock(std::string_view state) {
  if (state == "watching") return OrbClock{2400, 20};
  if (state == "thinking" || state == "speaking" || state == "alert") return OrbClock{800, 6};
  return std::nullopt;
}

void paint_orb(cairo_t* cr, std::string_view state, int64_t step) {
  const Look l = look_of(state);
  const double c = kBox / 2;
  cairo_save(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_width(cr, 2);

  // The ring: a 2-pixel border on the round box. A coloured side of it is a
  // quarter arc whose ends meet the others on the diagonals.
  cairo_save(cr);
  cairo_translate(cr, c, c);
  if (l.ripple) {
    const double at = std::round(std::fmod(step * 800.0 / 6, 1000.0)) / 1000;
    cairo_scale(cr, .85 + .5 * at, .85 + .5 * at);
    source(cr, Rgba{1, 77 / 255.0, 109 / 255.0, .8}, 1 - at);
    cairo_arc(cr, 0, 0, c - 1, 0, 2 * kPi);
    cairo_stroke(cr);
  } else {
    const int turn = state == "watching"   ? static_cast<int>(step % 20) * 18
                     : state == "thinking" ? static_cast<int>(step % 6) * 60
                                           : 0;
    cairo_rotate(cr, turn * kPi / 180);
    // Each side in its own colour: top, right, bottom, left.
    const bool coloured[4] = {l.top_arc, false, l.bottom_arc, false};
    for (int side = 0; side < 4; ++side) {
      const double from = (225 + 90 * side) * kPi / 180;
      cairo_new_path(cr);
      cairo_arc(cr, 0, 0, c - 1, from, from + kPi / 2);
      source(cr, coloured[side] ? l.arc : Rgba{1, 1, 1, .12});
      cairo_stroke(cr);
    }
  }
  cairo_restore(cr);

  // The core, 18 pixels, over its glow.
  glow(cr, c, c, 9, l.blur, l.glow);
  source(cr, l.core);
  cairo_arc(cr, c, c, 9, 0, 2 * kPi);
  cairo_fill(cr);

  if (l.wave) {
    source(cr, Rgba{1, 1, 1, 1});
    for (int bar = 0; bar < 4; ++bar) {
      const int64_t i = step - bar;
      const double h = 5 + 10 * (i < 0 ? 0 : kWave[i % 6]);
      rounded_rect(cr, 9 + bar * 5, c - h / 2, 3, h, 2);
      cairo_fill(cr);
    }
  }
  cairo_restore(cr);
}

namespace {

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  static_cast<NativeOrb*>(self)->draw(cr);
  return FALSE;
}

void on_mapped_changed(GtkWidget*, gpointer self) { static_cast<NativeOrb*>(self)->mapped_changed(); }

void on_zoom(GObject*, GParamSpec*, gpointer overlay) { gtk_widget_queue_draw(GTK_WIDGET(overlay)); }

}  // namespace

NativeOrb::NativeOrb(WebKitWebView* view, bool clear) : view_(view), clear_(clear) {
  // Drawn by the overlay after its child, into the window's own surface:
  // a child window of its own would be a native one above the web view's,
  // and its clear pixels would replace the card's under a compositor
  // instead of blending over them.
  overlay_ = gtk_overlay_new();
  g_object_ref_sink(overlay_);
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view));
  g_signal_connect_after(overlay_, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(overlay_, "map", G_CALLBACK(on_mapped_changed), this);
  g_signal_connect(overlay_, "unmap", G_CALLBACK(on_mapped_changed), this);
  g_signal_connect_object(view, "notify::zoom-level", G_CALLBACK(on_zoom), overlay_, static_cast<GConnectFlags>(0));
}

NativeOrb::~NativeOrb() {
  if (timer_ != 0) g_source_remove(timer_);
  drop_frames();
  g_signal_handlers_disconnect_by_data(overlay_, this);
  g_object_unref(overlay_);
}

// The disc the orb may draw in (past its glow and its ripple), as rows of
// pixels of the view: what a step redraws, and under a clear page what the
// orb lays the page's colour in. The caller destroys it.
cairo_region_t* NativeOrb::disc() const {
  if (now_.state.empty() || !(now_.width > 0)) return cairo_region_create();
  const double zoom = webkit_web_view_get_zoom_level(view_);
  const double r = (now_.width / 2 + kMargin) * zoom;
  const double cx = (now_.x + now_.width / 2) * zoom;
  const double cy = (now_.y + now_.height / 2) * zoom;
  return rounded_region(DrawnArea{cx - r, cy - r, 2 * r, 2 * r, r});
}

void NativeOrb::redraw() {
  cairo_region_t* region = disc();
  gtk_widget_queue_draw_region(overlay_, region);
  cairo_region_destroy(region);
}

namespace {

// The box the orb's pictures cover, in the view's pixels.
struct Square {
  double x, y;
  int side;
};

Square square_of(const OrbReport& r, double zoom) {
  return Square{std::floor((r.x - kMargin) * zoom), std::floor((r.y - kMargin) * zoom),
                static_cast<int>(std::ceil((r.width + 2 * kMargin) * zoom)) + 2};
}

enum class Cover { kNone, kPart, kWhole };

// How much of `region` the paint's clip holds.
Cover clip_covers(cairo_t* cr, const cairo_region_t* region) {
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  Cover covers = Cover::kPart;
  if (list->status == CAIRO_STATUS_SUCCESS) {
    cairo_region_t* clip = cairo_region_create();
    for (int i = 0; i < list->num_rectangles; ++i) {
      const cairo_rectangle_t& r = list->rectangles[i];
      const cairo_rectangle_int_t ri{static_cast<int>(std::ceil(r.x)), static_cast<int>(std::ceil(r.y)),
                                     static_cast<int>(std::floor(r.x + r.width) - std::ceil(r.x)),
                                     static_cast<int>(std::floor(r.y + r.height) - std::ceil(r.y))};
      if (ri.width > 0 && ri.height > 0) cairo_region_union_rectangle(clip, &ri);
    }
    cairo_region_t* left = cairo_region_copy(region);
    cairo_region_subtract(left, clip);
    covers = cairo_region_is_empty(left) ? Cover::kWhole : cairo_region_equal(left, region) ? Cover::kNone : Cover::kPart;
    cairo_region_destroy(left);
    cairo_region_destroy(clip);
  }
  cairo_rectangle_list_destroy(list);
  return covers;
}

}  // namespace

cairo_surface_t* NativeOrb::frame(cairo_surface_t* like, int64_t phase) {
  cairo_surface_t*& f = frames_[phase];
  if (f == nullptr) {
    const double zoom = frames_zoom_;
    const Square sq = square_of(now_, zoom);
    f = cairo_surface_create_similar(like, CAIRO_CONTENT_COLOR_ALPHA, sq.side, sq.side);
    cairo_t* fc = cairo_create(f);
    cairo_translate(fc, now_.x * zoom - sq.x, now_.y * zoom - sq.y);
    const double s = zoom * now_.width / kBox;
    cairo_scale(fc, s, s);
    paint_orb(fc, now_.state, step_);
    cairo_destroy(fc);
  }
  return f;
}

void NativeOrb::draw(cairo_t* cr) {
  if (now_.state.empty() || !(now_.width > 0)) return;
  cairo_region_t* region = disc();
  GdkRGBA under;
  if (clear_ && gdk_rgba_parse(&under, now_.under.c_str())) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, under.red, under.green, under.blue, under.alpha);
    gdk_cairo_region(cr, region);
    cairo_fill(cr);
    cairo_restore(cr);
  }
  // Each picture is drawn once, beside the window (a pixmap of the X
  // server's own), and then only copied: a turn of the ring is 20 of them.
  const double zoom = webkit_web_view_get_zoom_level(view_);
  if (zoom != frames_zoom_) drop_frames();
  frames_zoom_ = zoom;
  const Square sq = square_of(now_, zoom);
  // Keep what lies under the disc for the steps GTK will not paint; a
  // paint of part of it leaves the rest unknown, one elsewhere keeps it.
  const Cover cover = clip_covers(cr, region);
  if (cover != Cover::kNone) drop_under();
  if (cover == Cover::kWhole) {
    cairo_surface_t* target = cairo_get_group_target(cr);
    double dx = sq.x, dy = sq.y;
    cairo_user_to_device(cr, &dx, &dy);
    under_ = cairo_surface_create_similar(target, CAIRO_CONTENT_COLOR_ALPHA, sq.side, sq.side);
    cairo_t* uc = cairo_create(under_);
    cairo_set_operator(uc, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(uc, target, -dx, -dy);
    cairo_paint(uc);
    cairo_destroy(uc);
  }
  cairo_region_destroy(region);
  cairo_set_source_surface(cr, frame(cairo_get_target(cr), orb_phase(now_.state, step_)), sq.x, sq.y);
  cairo_paint(cr);
}

// A step straight onto the window, outside GTK's paint: one copy of the
// picture kept for it. False where it cannot: GTK paints that step.
bool NativeOrb::copy_step() {
  if (under_ == nullptr || !gtk_widget_is_drawable(overlay_)) return false;
  GdkWindow* window = gtk_widget_get_window(overlay_);
  if (window == nullptr || !gdk_window_is_viewable(window)) return false;
  if (webkit_web_view_get_zoom_level(view_) != frames_zoom_) return false;
  const int64_t phase = orb_phase(now_.state, step_);
  cairo_surface_t*& picture = composed_[phase];
  if (picture == nullptr) {
    const Square sq = square_of(now_, frames_zoom_);
    picture = cairo_surface_create_similar(under_, CAIRO_CONTENT_COLOR_ALPHA, sq.side, sq.side);
    cairo_t* pc = cairo_create(picture);
    cairo_set_operator(pc, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(pc, under_, 0, 0);
    cairo_paint(pc);
    cairo_set_operator(pc, CAIRO_OPERATOR_OVER);
    cairo_set_source_surface(pc, frame(under_, phase), 0, 0);
    cairo_paint(pc);
    cairo_destroy(pc);
  }
  GtkAllocation at;
  gtk_widget_get_allocation(overlay_, &at);
  const Square sq = square_of(now_, frames_zoom_);
  // Drawn to the window itself, as GTK draws outside a paint: its own
  // clip keeps it off what covers the window.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  cairo_t* cr = gdk_cairo_create(window);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!gtk_widget_get_has_window(overlay_)) cairo_translate(cr, at.x, at.y);
  cairo_region_t* region = disc();
  gdk_cairo_region(cr, region);
  cairo_region_destroy(region);
  cairo_clip(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, picture, sq.x, sq.y);
  cairo_paint(cr);
  cairo_destroy(cr);
  gdk_display_flush(gdk_window_get_display(window));
  return true;
}

void NativeOrb::drop_under() {
  for (auto& [phase, picture] : composed_) cairo_surface_destroy(picture);
  composed_.clear();
  if (under_ != nullptr) cairo_surface_destroy(under_);
  under_ = nullptr;
}

void NativeOrb::drop_frames() {
  drop_under();
  for (auto& [phase, frame] : frames_) cairo_surface_destroy(frame);
  frames_.clear();
}

void NativeOrb::report(const OrbReport& r) {
  if (r == now_) return;
  drop_frames();
  const bool changed = r.state != now_.state;
  if (clear_) {
    // Where it was (the page shows its card there now) and where it is.
    redraw();
    now_ = r;
    redraw();
  } else {
    // Drawn by the CPU, a view that still waits for its page's first
    // pictures takes them in during the next paint, and what they hold
    // outside that paint is never drawn: a paint of the disc alone left
    // the card black but for the orb. A report is rare; paint all.
    now_ = r;
    gtk_widget_queue_draw(overlay_);
  }
  // The same state again goes on where it was, as an animation would.
  if (changed) restart();
}

void NativeOrb::restart() {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
  clock_ = orb_clock(now_.state);
  since_us_ = g_get_monotonic_time();
  step_ = 0;
  schedule();
}

// The next step's moment; none while the orb rests or is not on the screen.
void NativeOrb::schedule() {
  if (timer_ != 0 || !clock_ || !gtk_widget_get_mapped(overlay_)) return;
  const double t = (g_get_monotonic_time() - since_us_) / 1000.0;
  timer_ = g_timeout_add(orb_wait_ms(*clock_, step_, t), &NativeOrb::tick, this);
}

int NativeOrb::tick(void* data) {
  auto* self = static_cast<NativeOrb*>(data);
  self->timer_ = 0;
  if (!self->clock_) return G_SOURCE_REMOVE;
  const double t = (g_get_monotonic_time() - self->since_us_) / 1000.0;
  const auto k = static_cast<int64_t>(std::floor(t * self->clock_->steps / self->clock_->ms + 1e-9));
  if (k != self->step_) {
    self->step_ = k;
    if (!self->copy_step()) self->redraw();
  }
  self->schedule();
  return G_SOURCE_REMOVE;
}

void NativeOrb::mapped_changed() {
  if (!gtk_widget_get_mapped(overlay_)) {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
    drop_frames();
    return;
  }
  // Back on the screen: at the step of now.
  if (clock_) {
    const double t = (g_get_monotonic_time() - since_us_) / 1000.0;
    step_ = static_cast<int64_t>(std::floor(t * clock_->steps / clock_->ms + 1e-9));
    redraw();
  }
  schedule();
}

}  // namespace cv
