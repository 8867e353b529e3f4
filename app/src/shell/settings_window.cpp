#include "shell/settings_window.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace cv {

WindowSpec settings_window_spec(const std::optional<std::string>& page) {
  WindowSpec s;
  s.label = "settings";
  s.page = page ? "settings.html#" + encode_path_segment(*page) : "settings.html";
  s.title = "Corvenna";
  s.width = 900;
  s.height = 760;
  s.min_size = std::make_pair(860, 560);
  s.center = true;
  s.decorations = false;
  s.visible = true;
  s.focus = true;
  return s;
}

namespace {

void open_on_main(App& app, const std::optional<std::string>& page, const std::function<void(std::string)>& log) {
  if (app.has_window("settings")) {
    (void)app.unminimize("settings");
    (void)app.show("settings");
    (void)app.focus("settings");
    if (page) app.emit_to("settings", "cv:goto", nlohmann::json(*page));
    return;
  }
  Status built = app.create_window(settings_window_spec(page));
  if (!built.ok() && log) log("打开设置窗口失败：" + built.error());
}

}  // namespace

void open_settings_window(App& app, const std::optional<std::string>& page,
                          const std::function<void(std::string)>& log) {
  // On the main thread as one step, so two requests at once make one window.
  app.call([&] { open_on_main(app, page, log); });
}

}  // namespace cv
