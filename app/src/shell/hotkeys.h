// The five global shortcuts (ask, type, repeat, mute, show/hide) from the
// settings texts, and what a press of each does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// A key combination as the settings write it: modifiers and one key joined
// by "+", as in "Alt+Q" or "Ctrl+Shift+F5".
struct Accelerator {
  enum Mod : unsigned { Shift = 1, Ctrl = 2, Alt = 4, Super = 8 };
  unsigned mods = 0;
  std::string key;  // the X key name: "q", "F5", "space", "Page_Up", ...
  bool operator==(const Accelerator&) const = default;
};

// None when the text is not one key with optional modifiers (names are
// case-insensitive).
std::optional<Accelerator> parse_accelerator(std::string_view text);
// The form the shortcut grabber takes: "<Alt>q".
std::string grab_form(const Accelerator& a);
// Equal combinations give equal ids.
uint32_t accelerator_id(const Accelerator& a);

// System-wide shortcuts; presses arrive on the main thread by id.
class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  virtual void unregister_all() = 0;
  // False when the desktop refuses it (another program holds it).
  virtual bool register_shortcut(const Accelerator& a, uint32_t id) = 0;
};

// keybinder-3.0 over X11; needs GTK set up. on_press gets the id.
std::unique_ptr<ShortcutService> make_keybinder_service(std::function<void(uint32_t id)> on_press);

struct HotkeyTexts {
  std::string ask, type, repeat, mute, toggle;
};

// The registered shortcut ids and their action names ("ask", "type", ...).
struct HotkeyActions {
  std::mutex mu;
  std::map<uint32_t, std::string> map;
};

// The action as the log names it ("mute" -> "静音").
std::string hotkey_action_label(std::string_view action);

// Re-registers all five from scratch; returns the texts that failed (also
// logged in one line "快捷键被占用：a、b"). Two actions on one combination:
// the later one gets it, and the clash is logged.
std::vector<std::string> register_hotkeys(const HotkeyTexts& texts, ShortcutService& service,
                                          std::mutex& actions_mu, std::map<uint32_t, std::string>& actions,
                                          const std::function<void(std::string)>& log);

struct HotkeyHandlers {
  std::function<void()> ask;     // request_ask with an empty question
  std::function<void()> type;    // show the overlay with focus, then cv:hotkey "type" to it
  std::function<void()> repeat;  // cv:hotkey "repeat" to the overlay
  std::function<void()> mute;    // toggle_mute
  std::function<void()> toggle;  // toggle_overlay
};

// A press of shortcut id; releases and unknown ids do nothing.
void on_hotkey(uint32_t id, bool pressed, std::mutex& actions_mu, const std::map<uint32_t, std::string>& actions,
               const HotkeyHandlers& handlers);

}  // namespace cv
