// A page call routed as the program routes cv_invoke (no window shell), with
// its answer to wait for.
#pragma once

#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "channels/command_entry.h"
#include "engine/shared.h"

namespace cv::test {

struct RoutedCall {
  std::shared_ptr<std::promise<Result<nlohmann::json>>> done =
      std::make_shared<std::promise<Result<nlohmann::json>>>();
  std::future<Result<nlohmann::json>> answer = done->get_future();
};

inline RoutedCall route(const SharedRef& shared, const std::string& channel, const nlohmann::json& args) {
  RoutedCall c;
  route_invoke(nullptr, shared, channel, args,
               [done = c.done](Result<nlohmann::json> r) { done->set_value(std::move(r)); });
  return c;
}

}  // namespace cv::test
