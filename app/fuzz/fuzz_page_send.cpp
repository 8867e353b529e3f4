// A cv_send message as the shell receives it: the page's payload text, read
// as the shell reads it, decoded into channel and arguments, and routed to
// stand-in windows. At most one window operation happens, only for the four
// channels, always on the calling window; the card's rectangle holds the
// numbers the page gave and 0 for anything else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "channels/channel_args.h"
#include "channels/page_send.h"

namespace {

constexpr const char* kCaller = "overlay";

class FakeWindows final : public cv::SendTarget {
 public:
  void minimize(const std::string& window) override { op("win:min", window); }
  void close(const std::string& window) override { op("win:close", window); }
  void toggle_overlay() override { op("overlay:hide", kCaller); }
  void store_hit_rect(const cv::HitRect& rect) override {
    op("overlay:mouse", kCaller);
    stored = rect;
  }

  int ops = 0;
  std::string last;
  cv::HitRect stored{-1, -1, -1, -1};

 private:
  void op(const char* what, const std::string& window) {
    if (window != kCaller) __builtin_trap();
    ++ops;
    last = what;
  }
};

double member_or_zero(const cv::Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number()) return 0.0;
  return obj[key].get<double>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cv::Json payload = cv::parse_json_bounded(std::string_view(reinterpret_cast<const char*>(data), size));
  if (payload.is_discarded()) payload = nullptr;
  const cv::Result<cv::CommandPayload> decoded = cv::decode_command("cv_send", payload);
  if (!decoded.ok()) {
    if (decoded.error().find("cv_send") == std::string::npos) __builtin_trap();
    return 0;
  }
  const std::string& channel = decoded->channel;
  const cv::Json& args = *decoded->args;
  if (!args.is_array()) __builtin_trap();

  FakeWindows windows;
  cv::route_send(windows, kCaller, channel, args);
  const bool known = channel == "win:min" || channel == "win:close" || channel == "overlay:hide" ||
                     channel == "overlay:mouse";
  if (windows.ops != (known ? 1 : 0)) __builtin_trap();
  if (known && windows.last != channel) __builtin_trap();
  if (channel == "overlay:mouse") {
    const cv::Json first = args.empty() ? cv::Json() : args[0];
    const cv::HitRect want{member_or_zero(first, "x"), member_or_zero(first, "y"), member_or_zero(first, "width"),
                           member_or_zero(first, "height")};
    if (!(windows.stored == want)) __builtin_trap();
  }
  return 0;
}
