#include "shell/settings_window.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(SettingsWindowSpec, SizeFrameAndPageAddress) {
  auto s = settings_window_spec(std::nullopt);
  EXPECT_EQ(s.label, "settings");
  EXPECT_EQ(s.page, "settings.html");
  EXPECT_EQ(s.title, "Corvenna");
  EXPECT_EQ(std::make_pair(s.width, s.height), std::make_pair(900, 760));
  EXPECT_EQ(s.min_size, std::make_optional(std::make_pair(860, 560)));
  EXPECT_TRUE(s.center);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.focus);
  EXPECT_FALSE(s.always_on_top);
  EXPECT_FALSE(s.skip_taskbar);

  const std::pair<const char*, const char*> pages[] = {
      {"llm", "settings.html#llm"},
      {"game", "settings.html#game"},
      // A name can never leave the fragment or add a query.
      {"x/../../etc?a=1#b", "settings.html#x%2F..%2F..%2Fetc%3Fa%3D1%23b"},
      {"模型", "settings.html#%E6%A8%A1%E5%9E%8B"},
  };
  for (auto& [page, address] : pages) EXPECT_EQ(settings_window_spec(std::string(page)).page, address) << page;
}

}  // namespace
}  // namespace cv
