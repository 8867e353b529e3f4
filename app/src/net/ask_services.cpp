#include "net/ask_services.h"

#include "capture/screen_capture.h"
#include "net/backend.h"
#include "net/llm.h"

namespace cv {

void install_ask_services(Shared& shared) {
  if (shared.settings && shared.backend && shared.http) {
    shared.llm = std::make_shared<ChatClient>(shared.settings, shared.backend, shared.http);
  }
  if (shared.backend) shared.server = std::make_shared<BackendServerClient>(shared.backend);
  shared.capture = std::make_shared<DesktopScreenCapture>();
}

}  // namespace cv
