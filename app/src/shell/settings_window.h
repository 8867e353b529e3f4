// The settings window: opened on demand (tray, second launch, a page's
// button, the companion asking for a model), at most one, destroyed on close.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace cv {

// The window as it is built: "settings", 900 x 760, at least 860 x 560,
// no frame (the page draws its own), centred. The page name goes into the
// address percent-encoded, so no name can change what the address means.
WindowSpec settings_window_spec(const std::optional<std::string>& page);

// The page's own title bar (its close button at the right end), logical px.
inline constexpr int kSettingsTitleBarHeight = 38;

// Where a new settings window of this size (physical px) opens clear of the
// overlay's card (physical px, none while hidden): none while the window
// centred in the work area is; else left of the card, else right of it,
// where the whole window fits; else inside the work area (its top edge there
// when it is taller) with its title bar clear of the card, where it covers
// the least of the card, nearest the centre among equals; else at the work
// area's left edge below the card. `title_bar` is the bar's height in
// physical px.
std::optional<std::pair<int32_t, int32_t>> place_settings_window(const PixelRect& work, int32_t width, int32_t height,
                                                                 int32_t title_bar,
                                                                 const std::optional<PixelRect>& card);

// Centres the spec on the primary monitor unless the card (physical px)
// would lie under it; then places it as place_settings_window says, in the
// spec's logical px.
void place_clear_of_card(WindowSpec& spec, const std::vector<MonitorInfo>& monitors,
                         const std::optional<PixelRect>& card);

// Brings an open window back (restore, show, focus; a page becomes "cv:goto"),
// or builds it at the page. A failed build is logged "打开设置窗口失败：...".
void open_settings_window(App& app, const std::optional<std::string>& page,
                          const std::function<void(std::string)>& log);

}  // namespace cv
