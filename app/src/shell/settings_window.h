// The settings window: opened on demand (tray, second launch, a page's
// button, the companion asking for a model), at most one, destroyed on close.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace cv {

// The window as it is built: "settings", 900 x 760, at least 860 x 560,
// no frame (the page draws its own), centred. The page name goes into the
// address percent-encoded, so no name can change what the address means.
WindowSpec settings_window_spec(const std::optional<std::string>& page);

// Brings an open window back (restore, show, focus; a page becomes "cv:goto"),
// or builds it at the page. A failed build is logged "打开设置窗口失败：...".
void open_settings_window(App& app, const std::optional<std::string>& page,
                          const std::function<void(std::string)>& log);

}  // namespace cv
