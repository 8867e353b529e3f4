#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/dispatcher.h"
#include "engine/engine_fixture.h"

namespace cv {
namespace {

TEST(SettingsSetChannel, SavesAnswersTheViewAndTellsTheEngineOrPassesTheRefusal) {
  test::World w;
  auto r = dispatch_invoke(nullptr, w.shared, "settings:set", Json::parse(R"([{"muted":true}])"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["muted"], true);
  EXPECT_TRUE(Json::parse(slurp(w.shared->data_dir / "settings.json"))["muted"].get<bool>());
  auto m = w.next();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<engine_msg::SettingsChanged>(*m));

  auto bad = dispatch_invoke(nullptr, w.shared, "settings:set", Json::parse(R"([{"muted":"no"}])"));
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
  EXPECT_FALSE(w.next(std::chrono::milliseconds(200)).has_value());
  EXPECT_TRUE(w.shared->settings->store.data.muted);
}

}  // namespace
}  // namespace cv
