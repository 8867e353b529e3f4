// What a single-instance listener thread received, waited for from the test
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "shell/single_instance.h"

namespace cv::test {

struct LaunchInbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LaunchInfo> got;

  SingleInstance::OnLaunch sink() {
    return [this](LaunchInfo l) {
      std::lock_guard lock(mu);
      got.push_back(std::move(l));
      cv.notify_all();
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

}  // namespace cv::test
