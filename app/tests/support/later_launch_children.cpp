// The later copies' halves, built into every test binary: a later launch
// runs in a fresh copy of the binary that started it (support/later_launch.h),
// whichever group of tests that binary holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/single_instance.h"
#include "support/later_launch.h"

namespace cv {
namespace {

// The later copy's half; runs only when started by test::launch_later_copy.
TEST(SingleInstance, DISABLED_LaterLaunchChild) {
  const char* run_dir = std::getenv(test::kLaterLaunchEnv);
  if (run_dir == nullptr) GTEST_SKIP();
  auto number = [](const char* name) { return std::stol(std::getenv(name)); };
  std::vector<std::string> args;
  for (long i = 0, n = number("CV_TEST_LAUNCH_ARGC"); i < n; ++i) {
    args.emplace_back(std::getenv(("CV_TEST_LAUNCH_ARG" + std::to_string(i)).c_str()));
  }
  InstanceTimeouts t;
  t.connect = std::chrono::milliseconds(number("CV_TEST_LAUNCH_CONNECT_MS"));
  t.io = std::chrono::milliseconds(number("CV_TEST_LAUNCH_IO_MS"));
  LaunchInfo mine{std::move(args), std::filesystem::current_path().string()};
  const auto start = std::chrono::steady_clock::now();
  auto claim = claim_single_instance(run_dir, std::getenv("CV_TEST_LAUNCH_APP"), mine, t);
  if (const char* report = std::getenv(test::kLaterLaunchReportEnv)) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::ofstream(report) << took.count();
  }
  if (!claim) _exit(5);
  if (claim->is_primary()) _exit(3);
  _exit(claim->forward_error.empty() ? 0 : 4);
}

// The later copy's half; runs only when started by test::launch_later_copy_on.
TEST(DataFolderLock, DISABLED_LaterLaunchChild) {
  const char* data = std::getenv(test::kLaterLaunchDataEnv);
  if (data == nullptr) GTEST_SKIP();
  auto number = [](const char* name) { return std::stol(std::getenv(name)); };
  std::vector<std::string> args;
  for (long i = 0, n = number("CV_TEST_LAUNCH_ARGC"); i < n; ++i)
    args.emplace_back(std::getenv(("CV_TEST_LAUNCH_ARG" + std::to_string(i)).c_str()));
  InstanceTimeouts t;
  t.connect = std::chrono::milliseconds(number("CV_TEST_LAUNCH_CONNECT_MS"));
  t.io = std::chrono::milliseconds(number("CV_TEST_LAUNCH_IO_MS"));
  auto claim = claim_single_instance(instance_places(data, std::getenv("CV_TEST_LAUNCH_APP")), {args, "/"}, t);
  if (!claim) _exit(5);
  if (claim->is_primary()) _exit(3);
  std::ofstream(std::getenv("CV_TEST_LAUNCH_SAID")) << claim->forward_error;
  _exit(claim->forward_error.empty() ? 0 : 4);
}

}  // namespace
}  // namespace cv
