// cv_send: the page's one-way reports, answered at once on the main thread.
// The windows are reached through a small seam so that the routing and the
// reading of the overlay card's rectangle need no window shell.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/hit_rect.h"

namespace cv {

// The page's {"x","y","width","height"}; a missing or non-number member is 0.
HitRect hit_rect_from_json(const nlohmann::json& arg);

// What the four channels act on. Failures of the window operations are the
// target's to drop: the page is answered with null whatever happens.
class SendTarget {
 public:
  virtual ~SendTarget() = default;
  virtual void minimize(const std::string& window) = 0;
  virtual void close(const std::string& window) = 0;
  virtual void toggle_overlay() = 0;
  virtual void store_hit_rect(const HitRect& rect) = 0;
};

// win:min and win:close on the calling window, overlay:hide, overlay:mouse
// with its first argument; any other channel (compared whole and
// case-sensitively) does nothing.
void route_send(SendTarget& to, const std::string& window, std::string_view channel, const nlohmann::json& args);

}  // namespace cv
