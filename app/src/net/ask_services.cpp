#include "net/ask_services.h"

#include <nlohmann/json.hpp>

#include "capture/screen_capture.h"
#include "engine/emitter.h"
#include "net/backend.h"
#include "net/llm.h"

namespace cv {

void install_ask_services(Shared& shared) {
  if (shared.settings && shared.backend && shared.http) {
    shared.llm = std::make_shared<ChatClient>(shared.settings, shared.backend, shared.http);
  }
  if (shared.backend) {
    shared.server = std::make_shared<BackendServerClient>(shared.backend);
    // A login the server ended is gone from the account row at once.
    shared.backend->on_login_lost = [emitter = shared.emitter](const Json& view) {
      if (emitter) (void)emitter->emit("cv:settings", view.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
  }
  shared.capture = std::make_shared<DesktopScreenCapture>();
}

}  // namespace cv
