// cv: events from the engine and the services to the pages of the shell.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/emitter.h"

namespace cv {

class App;

class ShellEmitter : public Emitter {
 public:
  explicit ShellEmitter(std::weak_ptr<App> app) : app_(std::move(app)) {}
  // True when a page listens for the event (it is delivered then).
  bool emit(const std::string& event, const std::string& json) override;
  bool emit_to(const std::string& window, const std::string& event, const std::string& json) override;
  void open_settings(const std::optional<std::string>& page) override;

 private:
  std::weak_ptr<App> app_;
};

}  // namespace cv
