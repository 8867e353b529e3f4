#include "channels/command_entry.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "channels/dispatcher.h"
#include "channels/page_send.h"
#include "engine/runtime.h"
#include "engine/shared.h"
#include "shell/overlay.h"
#include "shell/shell.h"

namespace cv {

namespace {

// The program's windows behind cv_send; without a shell (tests) only the
// card's rectangle is kept.
class AppSendTarget final : public SendTarget {
 public:
  AppSendTarget(App* app, Shared& shared) : app_(app), shared_(shared) {}
  void minimize(const std::string& window) override {
    if (app_) (void)app_->minimize(window);
  }
  void close(const std::string& window) override {
    if (!app_) return;
    // Not from inside the page's own message callback: the close destroys
    // the web view that is still answering it.
    app_->post([app = app_, window] { (void)app->close(window); });
  }
  void toggle_overlay() override {
    if (app_) cv::toggle_overlay(*app_);
  }
  void store_hit_rect(const HitRect& rect) override {
    {
      std::lock_guard<std::mutex> lock(shared_.hit_rect.mu);
      shared_.hit_rect.value = std::make_shared<HitRect>(rect);
    }
    if (app_) overlay_card_changed(*app_, rect.x, rect.y, rect.width, rect.height);
  }

 private:
  App* app_;
  Shared& shared_;
};

}  // namespace

void cv_send(App* app, const std::string& window, const std::string& channel, const Json& args, Shared& shared) {
  AppSendTarget target(app, shared);
  route_send(target, window, channel, args);
}

void route_invoke(App* app, std::shared_ptr<Shared> shared, const std::string& channel, const Json& args,
                  ChannelReply reply) {
  const ChannelEntry* entry = find_channel(channel);
  std::shared_ptr<Runtime> rt = shared->runtime;
  // A call is a task on a worker: one that waits (the engine, speech) only
  // starts its work there and is answered by a continuation, so no thread
  // is held while it waits. Only work that blocks goes to the blocking pool.
  if (entry != nullptr && entry->later != nullptr && rt) {
    rt->spawn([app, shared = std::move(shared), channel, args, reply = std::move(reply)] {
      dispatch_invoke_later(app, shared, channel, args, reply);
    });
    return;
  }
  auto task = [app, shared, channel, args, reply = std::move(reply)] {
    reply(dispatch_invoke(app, shared, channel, args));
  };
  if (!rt) {
    std::thread(std::move(task)).detach();
  } else if (entry != nullptr && entry->runs == ArmRuns::Network) {
    rt->spawn_network(std::move(task));
  } else if (entry != nullptr && entry->runs == ArmRuns::Blocking) {
    rt->spawn_blocking(std::move(task));
  } else {
    // Short work, and the unknown channel's refusal.
    rt->spawn(std::move(task));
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
  route_invoke(&app, std::move(shared), decoded->channel, *decoded->args, call.reply);
}

}  // namespace cv
