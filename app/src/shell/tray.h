// The tray icon and its menu. The menu is a pure model built from the
// settings and the overlay's visibility, then shown by the indicator; it is
// rebuilt, never edited, whenever that state changes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv {

struct TrayItem {
  enum Kind { Item, Check, Separator, Submenu } kind = Item;
  std::string id;
  std::string text;
  bool checked = false;
  std::vector<TrayItem> children;  // a submenu's rows
};

struct TrayState {
  bool overlay_visible = false;
  bool muted = false;
  std::string verbosity = "standard";
  std::string ask_hotkey = "Alt+Q";
};

std::vector<TrayItem> build_tray_menu(const TrayState& s);

struct TrayActions {
  std::function<void()> toggle_overlay;
  std::function<void()> request_ask;     // with an empty question
  std::function<void()> toggle_mute;
  std::function<void()> open_settings;   // without a page
  std::function<void()> quit;            // exit code 0
  std::function<void(const std::string& verbosity)> set_verbosity;  // {"verbosity": v}
};

// A click on the menu item id; unknown ids are ignored.
void on_tray_menu_event(const std::string& id, const TrayActions& actions);

// The icon in the desktop's notification area (StatusNotifierItem through
// ayatana-appindicator, or an XEmbed tray icon where no notification host
// runs). Main thread only.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_menu(const std::vector<TrayItem>& menu) = 0;
  // Whether the icon is shown: a notification host took it, or an XEmbed
  // tray holds it (false: no tray on this desktop).
  virtual bool shown() const = 0;
};

// icon_dir: a folder to write the icon picture into; when it cannot be
// written the indicator shows a stock icon instead. Null when the menu
// cannot be built.
std::unique_ptr<TrayIcon> create_tray_icon(const std::vector<TrayItem>& menu, TrayActions actions,
                                           const std::string& icon_dir);

// The program's 32 x 32 RGBA logo, fully opaque (4,096 bytes).
std::vector<unsigned char> tray_icon_pixels();

}  // namespace cv
