/*
 * Turns the settings' shortcut texts into global key grabs and each press into a call of the
 * matching handler. Registering parses each text, hashes its canonical spelling to an id, grabs it
 * through the service and builds a map from id to action. A press comes back from keybinder
 * carrying only that id, and the map turns it into an action name and then a handler. The map is
 * shared between registering and pressing, so both touch it under the caller's mutex.
 */
#include "shell/hotkeys.h"

#include <keybinder.h>

#include <array>
#include <utility>

#include "base/text.h"

namespace cv {
namespace {

std::optional<unsigned> modifier(const std::string& lower) {
  if (lower == "alt" || lower == "option") return Accelerator::Alt;
  if (lower == "ctrl" || lower == "control") return Accelerator::Ctrl;
  if (lower == "shift") return Accelerator::Shift;
  if (lower == "super" || lower == "win" || lower == "meta" || lower == "cmd" || lower == "command")
    return Accelerator::Super;
  return std::nullopt;
}

// Gives the X key name for one token, or none. Letters come out in lower case, so "Q" and "q" end
// up as the same combination.
std::optional<std::string> key_name(const std::string& token) {
  const std::string lower = to_lower_ascii(token);
  if (token.size() == 1) {
    const char c = lower[0];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
  }
  // A lone "f" has already returned as a letter. Any other two or three character token starting
  // with f is settled here and never reaches the table: "f12" builds n = 1, then 12, and gives
  // "F12", while "f0", "f25" and "fn" give none.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < lower.size(); ++i) {
      if (lower[i] < '0' || lower[i] > '9') return std::nullopt;
      n = n * 10 + (lower[i] - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  static const std::pair<const char*, const char*> named[] = {
      {"space", "space"},        {"tab", "Tab"},           {"enter", "Return"},    {"return", "Return"},
      {"escape", "Escape"},      {"esc", "Escape"},        {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"insert", "Insert"},      {"home", "Home"},         {"end", "End"},         {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"}, {"up", "Up"},             {"down", "Down"},       {"left", "Left"},
      {"right", "Right"},        {"plus", "plus"},         {"minus", "minus"},
  };
  for (auto& [name, x] : named)
    if (lower == name) return std::string(x);
  return std::nullopt;
}

}  // namespace

// Splits at every "+" first, then reads all tokens but the last as modifiers and the last as the
// key. The plus key itself must therefore be written "plus".
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::vector<std::string> tokens;
  size_t start = 0;
  for (;;) {
    const size_t plus = text.find('+', start);
    // An empty text or a trailing "+" still adds an empty token, which the loop below rejects.
    tokens.emplace_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].empty()) return std::nullopt;  // "Alt+" or "++"
    if (i + 1 < tokens.size()) {
      auto m = modifier(to_lower_ascii(tokens[i]));
      if (!m) return std::nullopt;
      // Or-ing makes order and repeats irrelevant: "Ctrl+Control+A" equals "Ctrl+A".
      a.mods |= *m;
    } else {
      auto k = key_name(tokens[i]);
      if (!k) return std::nullopt;  // a lone modifier is no shortcut either
      a.key = *k;
    }
  }
  return a;
}

// The fixed modifier order makes this a canonical form: "shift+control+f5" and "Ctrl+Shift+F5"
// both give "<Ctrl><Shift>F5". The ids are hashed from it, so they depend on that order.
std::string grab_form(const Accelerator& a) {
  std::string s;
  if (a.mods & Accelerator::Ctrl) s += "<Ctrl>";
  if (a.mods & Accelerator::Shift) s += "<Shift>";
  if (a.mods & Accelerator::Alt) s += "<Alt>";
  if (a.mods & Accelerator::Super) s += "<Super>";
  return s + a.key;
}

uint32_t accelerator_id(const Accelerator& a) {
  // FNV-1a over the canonical form: stable across runs and registrations.
  uint32_t h = 2166136261u;
  for (unsigned char c : grab_form(a)) h = (h ^ c) * 16777619u;
  return h;
}

std::string hotkey_action_label(std::string_view action) {
  if (action == "ask") return "截图提问";
  if (action == "type") return "打字提问";
  if (action == "repeat") return "重播";
  if (action == "mute") return "静音";
  if (action == "toggle") return "显示/隐藏浮窗";
  return std::string(action);
}

std::vector<std::string> register_hotkeys(const HotkeyTexts& texts, ShortcutService& service,
                                          std::mutex& actions_mu, std::map<uint32_t, std::string>& actions,
                                          const std::function<void(std::string)>& log) {
  // The old grabs go first, or a combination kept from the last settings would still be held when
  // it is asked for again.
  service.unregister_all();
  // The order decides clashes: an action further down takes the combination from one above it.
  const std::array<std::pair<const char*, const std::string*>, 5> order = {{
      {"ask", &texts.ask}, {"type", &texts.type}, {"repeat", &texts.repeat}, {"mute", &texts.mute},
      {"toggle", &texts.toggle},
  }};
  std::map<uint32_t, std::string> fresh;
  std::map<uint32_t, std::string> text_of;  // as the settings wrote it, for the clash line
  std::vector<std::string> failed;
  std::vector<std::string> clashes;
  for (auto& [action, text] : order) {
    const std::string t(trim(*text));
    // An empty text leaves the action without a shortcut and is not reported as failed.
    if (t.empty()) continue;
    auto acc = parse_accelerator(t);
    if (!acc) {
      failed.push_back(t);
      continue;
    }
    const uint32_t id = accelerator_id(*acc);
    if (auto held = fresh.find(id); held != fresh.end()) {
      // Grabbed once already: a second grab would run both actions on one
      // press. The later action takes the combination.
      clashes.push_back(text_of[id] + "（" + hotkey_action_label(held->second) + "）和 " + t + "（" +
                        hotkey_action_label(action) + "）");
      // Only the map entry changes, as the grab already delivers this id. With ask "Alt+Q" and
      // mute "option+q", one grab of "<Alt>q" ends up running mute.
      held->second = action;
      text_of[id] = t;
      continue;
    }
    if (!service.register_shortcut(*acc, id)) {
      failed.push_back(t);
      continue;
    }
    fresh[id] = action;
    text_of[id] = t;
  }
  {
    // The new map is built outside the lock and swapped in whole, so a press never sees it half
    // filled.
    std::lock_guard lock(actions_mu);
    actions = std::move(fresh);
  }
  if (log) {
    for (const std::string& c : clashes) log("快捷键重复：" + c + "是同一组合，只留给后者");
  }
  if (!failed.empty() && log) {
    std::string line = "快捷键被占用：";
    for (size_t i = 0; i < failed.size(); ++i) line += (i ? "、" : "") + failed[i];
    log(line);
  }
  return failed;
}

void on_hotkey(uint32_t id, bool pressed, std::mutex& actions_mu, const std::map<uint32_t, std::string>& actions,
               const HotkeyHandlers& h) {
  if (!pressed) return;
  std::string action;
  {
    std::lock_guard lock(actions_mu);
    auto it = actions.find(id);
    if (it == actions.end()) return;
    // The name is copied so that the handler runs after the lock is released; one that registers
    // the hotkeys again would otherwise deadlock on this mutex.
    action = it->second;
  }
  const std::function<void()>* run = nullptr;
  if (action == "ask") run = &h.ask;
  else if (action == "type") run = &h.type;
  else if (action == "repeat") run = &h.repeat;
  else if (action == "mute") run = &h.mute;
  else if (action == "toggle") run = &h.toggle;
  if (run && *run) (*run)();
}

namespace {

class KeybinderService final : public ShortcutService {
 public:
  explicit KeybinderService(std::function<void(uint32_t)> on_press) : on_press_(std::move(on_press)) {
    // Static, so keybinder is set up once per process even if several services are made.
    static bool initialised = false;
    if (!initialised) {
      keybinder_init();
      initialised = true;
    }
  }
  ~KeybinderService() override { unregister_all(); }

  void unregister_all() override {
    for (auto& b : bound_) keybinder_unbind_all(b->keystring.c_str());
    bound_.clear();
  }

  bool register_shortcut(const Accelerator& a, uint32_t id) override {
    // Keybinder keeps the raw pointer as its callback data, so each binding has its own heap
    // allocation whose address survives growth of the vector. A refused one is freed on return.
    auto b = std::make_unique<Binding>(Binding{grab_form(a), id, this});
    if (!keybinder_bind(b->keystring.c_str(), &KeybinderService::pressed, b.get())) return false;
    bound_.push_back(std::move(b));
    return true;
  }

 private:
  struct Binding {
    std::string keystring;
    uint32_t id;
    KeybinderService* owner;
  };
  static void pressed(const char*, void* data) {
    auto* b = static_cast<Binding*>(data);
    if (b->owner->on_press_) b->owner->on_press_(b->id);
  }

  std::function<void(uint32_t)> on_press_;
  std::vector<std::unique_ptr<Binding>> bound_;
};

}  // namespace

std::unique_ptr<ShortcutService> make_keybinder_service(std::function<void(uint32_t id)> on_press) {
  return std::make_unique<KeybinderService>(std::move(on_press));
}

}  // namespace cv
