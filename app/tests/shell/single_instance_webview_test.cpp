// The instance listener hands a later launch to the window shell: the
// settings window is asked for on the main thread, in a real web view app.
// Its own header first: Xlib (through the fixture) defines Status as int.
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app_fixture.h"
#include "support/later_launch.h"
#include "test_util.h"

namespace cv {
namespace {

constexpr const char* kApp = "com.corvenna.app";

TEST(SingleInstance, ALaterLaunchBringsTheSettingsWindowForwardOnTheMainThread) {
  static test::TestAssets assets;
  std::string why;
  App* app = test::test_app(&assets, &why);
  if (app == nullptr) GTEST_SKIP() << "no display: " << why;
  std::vector<std::pair<std::optional<std::string>, bool>> opened;  // page, on the main thread
  app->set_settings_opener([&](const std::optional<std::string>& page) { opened.emplace_back(page, app->on_main_thread()); });
  TempDir run, work;
  auto claim = claim_single_instance(run.path(), kApp, {});
  ASSERT_TRUE(claim && claim->is_primary());
  // The fixture's App is kept for the process; hold it the same way here.
  std::shared_ptr<App> handle(app, [](App*) {});
  ASSERT_TRUE(serve_second_launches(*claim->primary, handle));
  const pid_t child = test::launch_later_copy(run.path(), kApp, work.path(), {"/some/Power.log"});
  ASSERT_TRUE(test::pump_until([&] { return !opened.empty(); }));
  EXPECT_EQ(test::wait_copy_exit(child), 0);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, std::nullopt) << "no page: the window keeps the one it shows";
  EXPECT_TRUE(opened[0].second);
}

}  // namespace
}  // namespace cv
