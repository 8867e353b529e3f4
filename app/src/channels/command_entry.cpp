#include "channels/command_entry.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "channels/dispatcher.h"
#include "engine/runtime.h"
#include "engine/shared.h"
#include "shell/overlay.h"
#include "shell/overlay_watcher.h"
#include "shell/shell.h"

namespace cv {

Result<CommandPayload> decode_command(const std::string& command, Json& payload) {
  if (!payload.is_object()) return Result<CommandPayload>::err("命令 " + command + " 的参数应为对象");
  auto ch = payload.find("channel");
  if (ch == payload.end()) return Result<CommandPayload>::err("命令 " + command + " 缺少参数 channel");
  if (!ch->is_string()) return Result<CommandPayload>::err("命令 " + command + " 的参数 channel 应为字符串");
  auto args = payload.find("args");
  if (args == payload.end()) return Result<CommandPayload>::err("命令 " + command + " 缺少参数 args");
  if (!args->is_array()) return Result<CommandPayload>::err("命令 " + command + " 的参数 args 应为数组");
  return CommandPayload{ch->get<std::string>(), &*args};
}

void cv_send(App* app, const std::string& window, const std::string& channel, const Json& args, Shared& shared) {
  if (channel == "overlay:mouse") {
    const HitRect r = hit_rect_from_json(arg_value(args, 0));
    std::lock_guard<std::mutex> lock(shared.hit_rect.mu);
    shared.hit_rect.value = std::make_shared<HitRect>(r);
    return;
  }
  if (app == nullptr) return;
  if (channel == "win:min") {
    (void)app->minimize(window);
  } else if (channel == "win:close") {
    // Not from inside the page's own message callback: the close destroys
    // the web view that is still answering it.
    app->post([app, window] { (void)app->close(window); });
  } else if (channel == "overlay:hide") {
    toggle_overlay(*app);
  }
}

void invoke_handler(App& app, PageCall& call) {
  if (call.command != "cv_send" && call.command != "cv_invoke") {
    call.reply(Result<Json>::err("未知命令 " + call.command));
    return;
  }
  Result<CommandPayload> decoded = decode_command(call.command, *call.payload);
  if (!decoded.ok()) {
    call.reply(Result<Json>::err(decoded.error()));
    return;
  }
  std::shared_ptr<Shared> shared = app.state<Shared>();
  if (!shared) {
    call.reply(Result<Json>::err("程序还没有准备好"));
    return;
  }
  if (call.command == "cv_send") {
    cv_send(&app, call.window, decoded->channel, *decoded->args, *shared);
    call.reply(Json(nullptr));
    return;
  }
  // Arms may wait on the engine, a dialog or the network: the call runs on
  // the blocking pool and answers from there.
  auto task = [app_ptr = &app, shared, channel = decoded->channel, args = *decoded->args, reply = call.reply] {
    reply(dispatch_invoke(app_ptr, shared, channel, args));
  };
  if (shared->runtime) {
    shared->runtime->spawn_blocking(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

}  // namespace cv
