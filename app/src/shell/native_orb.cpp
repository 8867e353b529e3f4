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

void NativeOrb::draw(cairo_t* cr) {
  if (now_.state.empty() || !(now_.width > 0)) return;
  GdkRGBA under;
  if (clear_ && gdk_rgba_parse(&under, now_.under.c_str())) {
    cairo_region_t* region = disc();
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, under.red, under.green, under.blue, under.alpha);
    gdk_cairo_region(cr, region);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_region_destroy(region);
  }
  // Each picture is drawn once, beside the window (a pixmap of the X
  // server's own), and then only copied: a turn of the ring is 20 of them.
  const double zoom = webkit_web_view_get_zoom_level(view_);
  if (zoom != frames_zoom_) drop_frames();
  frames_zoom_ = zoom;
  const double ox = std::floor((now_.x - kMargin) * zoom);
  const double oy = std::floor((now_.y - kMargin) * zoom);
  cairo_surface_t*& frame = frames_[orb_phase(now_.state, step_)];
  if (frame == nullptr) {
    const int side = static_cast<int>(std::ceil((now_.width + 2 * kMargin) * zoom)) + 2;
    frame = cairo_surface_create_similar(cairo_get_target(cr), CAIRO_CONTENT_COLOR_ALPHA, side, side);
    cairo_t* fc = cairo_create(frame);
    cairo_translate(fc, now_.x * zoom - ox, now_.y * zoom - oy);
    const double s = zoom * now_.width / kBox;
    cairo_scale(fc, s, s);
    paint_orb(fc, now_.state, step_);
    cairo_destroy(fc);
  }
  cairo_set_source_surface(cr, frame, ox, oy);
  cairo_paint(cr);
}

void NativeOrb::drop_frames() {
  for (auto& [phase, frame] : frames_) cairo_surface_destroy(frame);
  frames_.clear();
}

void NativeOrb::report(const OrbReport& r) {
  if (r == now_) return;
  drop_frames();
  const bool changed = r.state != now_.state;
  // Where it was (the page shows its card there now) and where it is.
  redraw();
  now_ = r;
  redraw();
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
  const double next = std::ceil(static_cast<double>(step_ + 1) * clock_->ms / clock_->steps);
  timer_ = g_timeout_add(static_cast<guint>(std::max(0.0, next - t)), &NativeOrb::tick, this);
}

int NativeOrb::tick(void* data) {
  auto* self = static_cast<NativeOrb*>(data);
  self->timer_ = 0;
  if (!self->clock_) return G_SOURCE_REMOVE;
  const double t = (g_get_monotonic_time() - self->since_us_) / 1000.0;
  const auto k = static_cast<int64_t>(std::floor(t * self->clock_->steps / self->clock_->ms + 1e-9));
  if (k != self->step_) {
    self->step_ = k;
    self->redraw();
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
