#include "shell/overlay.h"

#include <gdk/gdk.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/emitter.h"
#include "engine/shared.h"
#include "platform/screen_source.h"
#include "shell/overlay_watcher.h"

namespace cv {

int32_t scaled_px(double logical, double scale) {
  const double v = std::trunc(logical * scale);
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

namespace {

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The closed card lies in the window's top 80 px; below it is room for the
// opened panel, which may run off a card the user put low on the screen.
constexpr int kCardBand = 80;

// The window's width and the card's band inside the work area; one wider or
// taller than the area keeps its top and left edge in it, where the card is.
PhysicalPoint keep_inside(int64_t x, int64_t y, const PixelRect& wa, double scale) {
  const int64_t w = scaled_px(kOverlayWidth, scale);
  const int64_t h = scaled_px(kCardBand, scale);
  const int64_t left = wa.x, top = wa.y;
  const int64_t right = left + wa.w, bottom = top + wa.h;
  x = std::max(left, std::min(x, right - w));
  y = std::max(top, std::min(y, bottom - h));
  return PhysicalPoint{clamp32(x), clamp32(y)};
}

}  // namespace

std::optional<PhysicalPoint> place_overlay(std::optional<int32_t> saved_x, std::optional<int32_t> saved_y,
                                           const std::vector<MonitorInfo>& monitors,
                                           const std::optional<PixelRect>& primary_work_area, double scale) {
  if (saved_x && saved_y) {
    // The probe lies inside the card, so a corner just off a monitor's edge
    // still counts while the card itself is on it; the card is then pulled
    // into that monitor's work area (a screen that got smaller).
    const int64_t px = int64_t{*saved_x} + 100;
    const int64_t py = int64_t{*saved_y} + 20;
    for (const MonitorInfo& m : monitors) {
      if (m.geometry.contains(px, py)) {
        const bool has_work = m.work_area.w > 0 && m.work_area.h > 0;
        return keep_inside(*saved_x, *saved_y, has_work ? m.work_area : m.geometry, m.scale > 0 ? m.scale : scale);
      }
    }
  }
  if (!primary_work_area) return std::nullopt;
  const PixelRect& wa = *primary_work_area;
  const int64_t right = int64_t{wa.x} + wa.w;
  return keep_inside(right - scaled_px(392, scale), int64_t{wa.y} + scaled_px(72, scale), wa, scale);
}

namespace {

struct Placement {
  std::optional<PhysicalPoint> point;
  double scale = 1.0;  // the primary monitor's
};

// The start-up rule on the monitors there are now.
Placement place_on_screen(App& app, std::optional<int32_t> x, std::optional<int32_t> y) {
  const std::vector<MonitorInfo> monitors = app.monitors();
  std::optional<PixelRect> work;
  double scale = 1.0;
  for (const MonitorInfo& m : monitors) {
    if (!m.primary) continue;
    work = m.work_area;
    if (m.scale > 0) scale = m.scale;
  }
  return Placement{place_overlay(x, y, monitors, work, scale), scale};
}

}  // namespace

void place_overlay_again(App& app) {
  const std::optional<std::pair<int32_t, int32_t>> at = app.outer_position(kOverlayLabel);
  if (!at) return;
  const Placement p = place_on_screen(app, at->first, at->second);
  if (p.point && (p.point->x != at->first || p.point->y != at->second)) {
    (void)app.set_position(kOverlayLabel, p.point->x, p.point->y);
  }
}

Status create_overlay_window(App& app, Shared& shared) {
  std::optional<int32_t> sx;
  std::optional<int32_t> sy;
  bool hidden = false;
  {
    std::lock_guard<std::mutex> lock(shared.settings->mu);
    const OverlaySettings& o = shared.settings->store.data.overlay;
    sx = o.x;
    sy = o.y;
    hidden = o.hidden;
  }
  const Placement placed = place_on_screen(app, sx, sy);
  const std::optional<PhysicalPoint>& place = placed.point;
  const double scale = placed.scale;

  WindowSpec window;
  window.label = kOverlayLabel;
  window.page = "overlay.html";
  window.title = "Corvenna";
  window.width = kOverlayWidth;
  window.height = kOverlayHeight;
  window.resizable = false;
  window.decorations = false;
  window.transparent = true;
  window.always_on_top = true;
  window.focus = false;
  window.skip_taskbar = true;
  // Keep-above ranks below a focused full-screen window, where the game is.
  window.above_all = true;
  window.native_orb = true;
  window.visible = !hidden;
  if (place && !hidden) {
    window.position = std::make_pair(place->x / scale, place->y / scale);
  } else {
    window.position = std::make_pair(kOutOfSight, kOutOfSight);
  }
  if (Status made = app.create_window(window); !made.ok()) return made;

  (void)app.set_ignore_cursor_events(kOverlayLabel, true);
  // X11 cannot keep a window out of other programs' pictures; ours leave it out.
  if (const std::optional<uint64_t> native = app.native_window(kOverlayLabel)) set_excluded_from_capture(*native, true);
  if (hidden) (void)app.hide(kOverlayLabel);
  if (place) (void)app.set_position(kOverlayLabel, place->x, place->y);

  // Said once a run, however often a compositor comes and goes.
  std::weak_ptr<Shared> log_to = app.state<Shared>();
  app.on_transparency(kOverlayLabel, [log_to](bool transparent) {
    static std::atomic<bool> said{false};
    if (transparent || said.exchange(true)) return;
    if (auto s = log_to.lock()) s->log_line(kOpaqueOverlayNote);
  });

  // A screen that shrank (a game switching the display mode) or lost the
  // monitor the overlay stood on: shown or hidden, it comes back on one.
  // The shell lives for the whole process, so the handler never outlives it.
  app.call([&app] {
    GdkScreen* screen = gdk_screen_get_default();
    if (screen == nullptr) return;
    auto changed = +[](GdkScreen*, gpointer a) { place_overlay_again(*static_cast<App*>(a)); };
    for (const char* signal : {"size-changed", "monitors-changed"}) {
      g_signal_connect(screen, signal, G_CALLBACK(changed), &app);
    }
  });

  // Moves are recorded for the watcher, which saves them once they rest.
  std::weak_ptr<Shared> weak = app.state<Shared>();
  app.on_moved(kOverlayLabel, [weak](int32_t x, int32_t y) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->overlay_move.mu);
    s->overlay_move.value = std::make_shared<OverlayMove>(OverlayMove{x, y, std::chrono::steady_clock::now()});
  });
  return Status::success();
}

void show_overlay(App& app, bool focus) {
  if (!app.has_window(kOverlayLabel)) return;
  (void)app.show_no_activate(kOverlayLabel);
  (void)app.raise_above(kOverlayLabel);
  if (focus) (void)app.focus(kOverlayLabel);
  save_overlay_hidden(app, false);
  app.refresh_tray();
}

void toggle_overlay(App& app) {
  if (!app.has_window(kOverlayLabel)) return;
  const std::optional<bool> visible = app.is_visible(kOverlayLabel);
  if (!visible.value_or(false)) {
    show_overlay(app, false);
    return;
  }
  (void)app.hide(kOverlayLabel);
  save_overlay_hidden(app, true);
  app.refresh_tray();
}

void overlay_card_changed(App& app, double x, double y, double width, double height) {
  // The card's corners are rounded by 16 px.
  (void)app.set_drawn_area(kOverlayLabel, DrawnArea{x, y, width, height, 16});
}

void save_overlay_hidden(App& app, bool hidden) {
  // Not a settings patch: the engine is not told and the tray not rebuilt.
  std::shared_ptr<Shared> shared = app.state<Shared>();
  if (!shared || !shared->settings) return;
  std::optional<Json> view;
  {
    std::lock_guard<std::mutex> lock(shared->settings->mu);
    SettingsStore& store = shared->settings->store;
    if (store.data.overlay.hidden == hidden) return;
    Result<Json> r = store.update(Json{{"overlay", {{"hidden", hidden}}}});
    if (r.ok()) view = std::move(r.value());
  }
  if (view) shared->emit("cv:settings", view->dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace cv
