#include "shell/overlay_desktop.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/linux/frame_shape.h"
#include "platform/linux/keyboard_focus.h"
#include "platform/linux/stacking.h"
#include "shell/restack_settle.h"

namespace cv {

namespace {

// The windows kept above all others, for the stacking watch.
std::vector<WindowDesktop*>& above_all_windows() {
  static std::vector<WindowDesktop*> list;
  return list;
}

// Stacking changes come in bursts (a window mapped, framed, moved): one look
// once they settle.
RestackSettle& restack_settle() {
  static RestackSettle settle;
  return settle;
}

gboolean look_once_settled(gpointer) {
  RestackSettle& settle = restack_settle();
  const auto now = RestackSettle::Clock::now();
  if (!settle.take(now)) {
    // More came meanwhile: wait for the rest of the quiet spell.
    const auto at = settle.due();
    const auto wait = at ? std::chrono::ceil<std::chrono::milliseconds>(*at - now).count() : 0;
    g_timeout_add(static_cast<guint>(std::max<long long>(wait, 1)), look_once_settled, nullptr);
    return G_SOURCE_REMOVE;
  }
  for (WindowDesktop* d : above_all_windows()) {
    if (gtk_widget_get_mapped(d->widget())) raise_over_managed(d->widget());
  }
  return G_SOURCE_REMOVE;
}

void keep_above_all() {
  RestackSettle& settle = restack_settle();
  const bool waiting = settle.due().has_value();
  settle.changed(RestackSettle::Clock::now());
  if (!waiting) {
    g_timeout_add(static_cast<guint>(RestackSettle::kQuiet.count()), look_once_settled, nullptr);
  }
}

// The window manager frames a window before mapping it: only now is there
// a frame to hand the click-through to.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowDesktop*>(data)->mapped();
  return FALSE;
}

gboolean on_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  if (ev->type == GDK_BUTTON_PRESS) static_cast<WindowDesktop*>(data)->pressed(ev->button, ev->x_root, ev->y_root, ev->time);
  return FALSE;
}

gboolean on_drag_motion(GtkWidget*, GdkEventMotion* ev, gpointer data) {
  auto* d = static_cast<WindowDesktop*>(data);
  if (!d->dragging()) return FALSE;
  const bool held = (ev->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
  return d->drag_motion(ev->x_root, ev->y_root, held) ? TRUE : FALSE;
}

gboolean on_drag_release(GtkWidget*, GdkEventButton*, gpointer data) {
  auto* d = static_cast<WindowDesktop*>(data);
  if (!d->dragging()) return FALSE;
  d->end_drag();
  return TRUE;
}

gboolean on_drag_broken(GtkWidget*, GdkEvent*, gpointer data) {
  auto* d = static_cast<WindowDesktop*>(data);
  if (d->dragging()) d->end_drag();
  return FALSE;
}

void on_composited_changed(GdkScreen*, gpointer data) { static_cast<WindowDesktop*>(data)->update_transparency(); }

// Whether a mouse button is down now, as the X server has it.
bool button_held(GdkSeat* seat, GdkWindow* window) {
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  if (pointer == nullptr) return false;
  GdkModifierType state{};
  gdk_window_get_device_position(window, pointer, nullptr, nullptr, &state);
  return (state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
}

}  // namespace

cairo_region_t* rounded_region(const DrawnArea& a) {
  const int x0 = static_cast<int>(std::floor(a.x));
  const int y0 = static_cast<int>(std::floor(a.y));
  const int x1 = static_cast<int>(std::ceil(a.x + a.width));
  const int y1 = static_cast<int>(std::ceil(a.y + a.height));
  cairo_region_t* region = cairo_region_create();
  const int w = x1 - x0;
  const int h = y1 - y0;
  if (w <= 0 || h <= 0) return region;
  const int r = std::clamp(static_cast<int>(a.radius), 0, std::min(w, h) / 2);
  for (int i = 0; i < r; ++i) {
    const double dy = r - i - 0.5;
    const int inset = static_cast<int>(std::lround(r - std::sqrt(static_cast<double>(r) * r - dy * dy)));
    const cairo_rectangle_int_t top{x0 + inset, y0 + i, w - 2 * inset, 1};
    const cairo_rectangle_int_t bottom{x0 + inset, y1 - 1 - i, w - 2 * inset, 1};
    cairo_region_union_rectangle(region, &top);
    cairo_region_union_rectangle(region, &bottom);
  }
  const cairo_rectangle_int_t middle{x0, y0 + r, w, h - 2 * r};
  if (middle.height > 0) cairo_region_union_rectangle(region, &middle);
  return region;
}

WindowDesktop::WindowDesktop(GtkWidget* window, bool transparent) : window_(window) {
  if (!transparent) return;
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
  // The alpha visual even without a compositor: a compositor started later
  // takes a window without one for a solid box and shades the whole of it
  // (xcompmgr -c), cut or not. The page is clear only when one ran at the
  // start (see page_clear); otherwise the window stays opaque and cut to
  // what its page draws, whatever compositor comes.
  if (visual != nullptr) {
    gtk_widget_set_visual(window, visual);
    alpha_visual_ = true;
    page_clear_ = gdk_screen_is_composited(screen) != FALSE;
  }
  gtk_widget_set_app_paintable(window, TRUE);
  wants_transparency_ = true;
}

WindowDesktop::~WindowDesktop() {
  if (composited_handler_ != 0) g_signal_handler_disconnect(screen_, composited_handler_);
  auto& list = above_all_windows();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void WindowDesktop::attach(GtkWidget* view, bool above_all) {
  if (above_all) {
    gtk_widget_realize(window_);
    set_unmanaged(window_);
    // Its clear parts would cast a compositor's shadow over the game (the
    // card draws its own); opaque and cut to the card, a compositor started
    // later would still shadow the whole window, so asked either way.
    refuse_compositor_shadow(window_);
    refuse_compositor_dimming(window_);
    above_all_ = true;
    gtk_widget_add_events(window_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(window_, "motion-notify-event", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(window_, "button-release-event", G_CALLBACK(on_drag_release), this);
    g_signal_connect(window_, "grab-broken-event", G_CALLBACK(on_drag_broken), this);
    above_all_windows().push_back(this);
    watch_root_stacking(keep_above_all);
  }
  if (wants_transparency_) {
    screen_ = gtk_widget_get_screen(window_);
    composited_handler_ = g_signal_connect(screen_, "composited-changed", G_CALLBACK(on_composited_changed), this);
  }
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), this);
  if (wants_transparency_) update_transparency();
}

void WindowDesktop::mapped() {
  if (click_through_) set_frame_click_through(window_, true);
  // Unmanaged, the window itself is what a compositor draws: the first map
  // is the one after its moves while unmapped (a later unmap drops any
  // shadow for good).
  if (above_all_ && alpha_visual_ && !mapped_before_) drop_stale_compositor_shadow(window_);
  mapped_before_ = true;
  if (focus_on_map_) {
    focus_on_map_ = false;
    take_focus();
  }
}

void WindowDesktop::take_focus() {
  if (!above_all_) return;
  if (!gtk_widget_get_mapped(window_)) {
    focus_on_map_ = true;
    return;
  }
  // Taken twice, the first owner is still the one to give it back to.
  if (const auto from = take_keyboard_focus(window_, GDK_CURRENT_TIME)) focus_from_ = from;
}

void WindowDesktop::give_focus_back() {
  focus_on_map_ = false;
  if (!above_all_) return;
  give_keyboard_focus_back(window_, focus_from_);
  focus_from_.reset();
}

void WindowDesktop::set_click_through(bool through) {
  click_through_ = through;
  set_frame_click_through(window_, through);
}

void WindowDesktop::pressed(unsigned button, double x_root, double y_root, uint32_t time) {
  // A click on the card's buttons or bar leaves the keyboard with the game;
  // the page asks for it when the question box is pressed.
  last_press_ = Press{button, x_root, y_root, time};
}

Status WindowDesktop::start_dragging() {
  if (!last_press_) return Status::err("没有按下的鼠标键，无法拖动窗口");
  const Press& p = *last_press_;
  if (!above_all_) {
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(p.button), static_cast<gint>(p.x_root),
                               static_cast<gint>(p.y_root), p.time);
    return Status::success();
  }
  // No window manager moves an unmanaged window: follow the pointer
  // ourselves until the button comes up.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  if (gdk == nullptr || seat == nullptr) return Status::err("无法拖动窗口");
  // A click that is over already: no drag, and no grab left for the next
  // motion to end.
  if (!button_held(seat, gdk)) return Status::success();
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  drag_ = Drag{p.x_root, p.y_root, x, y};
  const GdkGrabStatus grabbed =
      gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr, nullptr, nullptr);
  if (grabbed != GDK_GRAB_SUCCESS) {
    drag_.reset();
    return Status::err("无法拖动窗口");
  }
  // Released just before the grab began: its release went elsewhere. From
  // here on the release comes to us.
  if (!button_held(seat, gdk)) end_drag();
  return Status::success();
}

bool WindowDesktop::drag_motion(double x_root, double y_root, bool button_held) {
  if (!drag_) return false;
  // The button came up before the grab began: nothing to follow.
  if (!button_held) {
    end_drag();
    return true;
  }
  gtk_window_move(GTK_WINDOW(window_), drag_->x + static_cast<int>(std::lround(x_root - drag_->x_root)),
                  drag_->y + static_cast<int>(std::lround(y_root - drag_->y_root)));
  return true;
}

void WindowDesktop::end_drag() {
  drag_.reset();
  GdkDisplay* display = gtk_widget_get_display(window_);
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) gdk_seat_ungrab(seat);
}

void WindowDesktop::set_drawn_area(const DrawnArea& area) {
  if (drawn_ == area) return;
  drawn_ = area;
  if (transparent_ == false) update_transparency();
}

void WindowDesktop::on_transparency(std::function<void(bool)> listener) {
  if (!wants_transparency_) return;
  listener(transparent_.value_or(false));
  transparency_listeners_.push_back(std::move(listener));
}

void WindowDesktop::update_transparency() {
  const bool now = page_clear_ && gdk_screen_is_composited(gtk_widget_get_screen(window_));
  if (now) {
    set_window_outline(window_, nullptr);
  } else if (drawn_) {
    // Opaque, the page's transparent parts would show as black: only the
    // drawn part stays, and the desktop shows around it.
    cairo_region_t* region = rounded_region(*drawn_);
    set_window_outline(window_, region);
    cairo_region_destroy(region);
  }
  if (transparent_ == now) return;
  transparent_ = now;
  for (auto& l : transparency_listeners_) l(now);
}

}  // namespace cv
