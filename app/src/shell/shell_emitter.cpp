/*
 * Forwards events and settings requests to an App held only weakly, so once it is gone emits
 * return false and open_settings does nothing.
 */
#include "shell/shell_emitter.h"

#include "shell/shell.h"

namespace cv {

bool ShellEmitter::emit(const std::string& event, const std::string& json) {
  // The locked pointer keeps the App alive through both the check and the send.
  auto app = app_.lock();
  if (!app || !app->listening(event)) return false;
  app->emit_text(event, json);
  return true;
}

bool ShellEmitter::emit_to(const std::string& window, const std::string& event, const std::string& json) {
  auto app = app_.lock();
  if (!app || !app->listening_in(window, event)) return false;
  app->emit_text_to(window, event, json);
  return true;
}

void ShellEmitter::open_settings(const std::optional<std::string>& page) {
  if (auto app = app_.lock()) app->open_settings(page);
}

}  // namespace cv
