// The overlay window: the small floating card above the game. Created once at
// start, only ever shown and hidden; it floats on top, takes no focus when
// shown, stays off the taskbar and lets clicks through (the watcher switches
// that over the card).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "shell/shell.h"

namespace cv {

struct Shared;

inline constexpr const char* kOverlayLabel = "overlay";
inline constexpr int kOverlayWidth = 380;   // logical pixels
inline constexpr int kOverlayHeight = 640;
// Where a window waits out of sight until it is placed and shown.
inline constexpr double kOutOfSight = -32000;

struct PhysicalPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};

// A logical length times the scale, cut toward zero and held in 32 bits (a
// value that is not a number is 0).
int32_t scaled_px(double logical, double scale);

// The overlay's top-left corner in physical pixels: the saved corner while a
// monitor holds the point 100 px right of and 20 px below it; else 392 × s
// left of the primary work area's right edge and 72 × s below its top; none
// without a work area.
std::optional<PhysicalPoint> place_overlay(std::optional<int32_t> saved_x, std::optional<int32_t> saved_y,
                                           const std::vector<MonitorInfo>& monitors,
                                           const std::optional<PixelRect>& primary_work_area, double scale);

// Builds the window from the saved settings; the error is the shell's.
Status create_overlay_window(App& app, Shared& shared);
// Places it again by the start-up rule, its present corner standing for the
// saved one: a corner that lies on no monitor now goes to the default one.
// The overlay re-places itself so on every change of the screen.
void place_overlay_again(App& app);
// Shown on top without taking the focus (with focus: given the keyboard).
void show_overlay(App& app, bool focus);
// Hides a visible overlay, shows a hidden one.
void toggle_overlay(App& app);
// Stores overlay.hidden and announces the settings when it changed.
void save_overlay_hidden(App& app, bool hidden);
// The card's rectangle as the page reports it (CSS pixels): without
// transparency the overlay shows only that much. Main thread.
void overlay_card_changed(App& app, double x, double y, double width, double height);

// Logged once a run when the overlay cannot be transparent.
inline constexpr const char* kOpaqueOverlayNote = "没有窗口合成器，浮窗不透明：只显示卡片本身";

}  // namespace cv
