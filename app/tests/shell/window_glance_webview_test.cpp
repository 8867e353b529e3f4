// A window's glance, read by a thread that must not wait on the main loop:
// it follows show, hide, moves and destroy as the main thread sees them.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "shell/app_fixture.h"

namespace cv {
namespace {

constexpr const char* kLabel = "glance";

class WindowGlanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static test::TestAssets assets;
    std::string why;
    app_ = test::test_app(&assets, &why);
    if (app_ == nullptr) GTEST_SKIP() << "no display: " << why;
  }
  void TearDown() override {
    if (app_ != nullptr && app_->has_window(kLabel)) (void)app_->close(kLabel);
  }

  // Read on another thread while the main loop does not run: a read that
  // needed the main thread would not come back.
  App::Glance glance_off_main() {
    auto f = std::async(std::launch::async, [this] { return app_->glance(kLabel); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "glance waited on the main thread";
    return f.get();
  }

  App* app_ = nullptr;
};

TEST_F(WindowGlanceTest, FollowsShowHideMovesAndDestroyWithoutTheMainThread) {
  EXPECT_FALSE(glance_off_main().exists);

  WindowSpec spec;
  spec.label = kLabel;
  spec.page = "no-such-page.html";
  spec.visible = false;
  spec.decorations = false;
  spec.width = 200;
  spec.height = 100;
  spec.position = std::make_pair(40.0, 30.0);
  ASSERT_TRUE(app_->create_window(spec).ok());
  App::Glance g = glance_off_main();
  EXPECT_TRUE(g.exists);
  EXPECT_FALSE(g.visible);

  ASSERT_TRUE(app_->show_no_activate(kLabel).ok());
  ASSERT_TRUE(test::pump_until([&] { return app_->outer_position(kLabel) == std::make_pair(40, 30); }));
  test::pump_for(std::chrono::milliseconds(100));
  g = glance_off_main();
  EXPECT_TRUE(g.visible);
  EXPECT_EQ(std::make_pair(g.x, g.y), std::make_pair(40, 30));
  EXPECT_EQ(g.scale, 1.0);

  ASSERT_TRUE(app_->set_position(kLabel, 300, 200).ok());
  ASSERT_TRUE(test::pump_until([&] {
    const App::Glance now = app_->glance(kLabel);
    return now.x == 300 && now.y == 200;
  })) << "the glance did not follow the move";
  EXPECT_EQ(app_->outer_position(kLabel), std::make_pair(300, 200));

  ASSERT_TRUE(app_->hide(kLabel).ok());
  EXPECT_FALSE(glance_off_main().visible);
  ASSERT_TRUE(app_->show_no_activate(kLabel).ok());
  EXPECT_TRUE(glance_off_main().visible);

  ASSERT_TRUE(app_->close(kLabel).ok());
  test::pump_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(glance_off_main().exists);
}

}  // namespace
}  // namespace cv
