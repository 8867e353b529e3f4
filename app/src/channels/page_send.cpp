/*
 * Maps a page's one-way channel name to an operation of the SendTarget, turning the first argument
 * into a rectangle for overlay:mouse.
 */
#include "channels/page_send.h"

#include <nlohmann/json.hpp>

#include "channels/channel_args.h"

namespace cv {

HitRect hit_rect_from_json(const nlohmann::json& arg) {
  auto num = [&](const char* k) { return member_number(arg, k, 0.0); };
  return HitRect{num("x"), num("y"), num("width"), num("height")};
}

void route_send(SendTarget& to, const std::string& window, std::string_view channel, const nlohmann::json& args) {
  if (channel == "overlay:mouse") {
    to.store_hit_rect(hit_rect_from_json(arg_value(args, 0)));
  } else if (channel == "win:min") {
    to.minimize(window);
  } else if (channel == "win:close") {
    to.close(window);
  } else if (channel == "overlay:hide") {
    // A toggle: the call carries no wanted state, so repeated calls are not equivalent to one.
    to.toggle_overlay();
  }
}

}  // namespace cv
