/*
 * Checks how GenericConfig is built from the JSON triggers of a pack: what stands when a key is
 * absent or of the wrong shape, how numbers and switches are converted, and where numbers are
 * clamped. expect_defaults holds the whole default set and is used again after from_triggers and
 * from_pack to show that nothing else moved. The tables splice one JSON literal into a small
 * document, parse it and compare the field it lands in. The last case pins the written form.
 */
#include "generic/generic_config.h"

#include "packs/packs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cv {
namespace {

using nlohmann::json;

// `what` names the input in a failure, since many inputs pass through these same lines. A changed
// default has to be changed here and in the string of WritesItsNesting.
void expect_defaults(const GenericConfig& c, const std::string& what) {
  EXPECT_EQ(c.sample_interval_ms, 2000) << what;
  EXPECT_EQ(c.scene_change.threshold, 0.35) << what;
  EXPECT_EQ(c.scene_change.confirm_frames, 2) << what;
  EXPECT_EQ(c.scene_change.cooldown_s, 90) << what;
  EXPECT_EQ(c.scene_change.max_per_hour, 20) << what;
  EXPECT_FALSE(c.scene_change.enabled) << what;
  EXPECT_EQ(c.hp_bar.low_pct, 30) << what;
  EXPECT_EQ(c.hp_bar.rearm_pct, 50) << what;
  EXPECT_EQ(c.hp_bar.cooldown_s, 45) << what;
  EXPECT_TRUE(c.hp_bar.enabled) << what;
  EXPECT_EQ(c.stuck.minutes, 6) << what;
  EXPECT_EQ(c.stuck.cooldown_min, 20) << what;
  EXPECT_EQ(c.stuck.max_hamming, 10) << what;
  EXPECT_TRUE(c.stuck.enabled) << what;
}

TEST(GenericConfig, DefaultsWhenTriggersAreMissingOrMalformed) {
  for (const char* t : {"null", "{}", "[]", "7", "\"x\"",
                        R"({"scene_change":true,"hp_bar":[1],"stuck":"on"})"}) {
    expect_defaults(GenericConfig::from_triggers(json::parse(t)), t);
  }
  // Only the keys given change.
  GenericConfig c = GenericConfig::from_triggers(json::parse(R"({"scene_change":{"enabled":true},"other":1})"));
  EXPECT_TRUE(c.scene_change.enabled);
  // Put back to its default so that the one wanted difference does not trip the full comparison;
  // the unknown key "other" must leave no trace in it.
  c.scene_change.enabled = false;
  expect_defaults(c, "scene on");
}

TEST(GenericConfig, FromPack) {
  expect_defaults(GenericConfig::from_pack(nullptr), "no pack");
  const auto packs = builtin_packs();
  ASSERT_FALSE(packs.empty());
  expect_defaults(GenericConfig::from_pack(&packs[0]), "built-in generic pack");

  Pack custom = packs[0];
  *custom.triggers = json::parse(R"({"stuck":{"minutes":"3"},"scene_change":{"enabled":1}})");
  const auto c = GenericConfig::from_pack(&custom);
  EXPECT_EQ(c.stuck.minutes, 3);
  EXPECT_TRUE(c.scene_change.enabled);
  *custom.triggers = json::parse("[1]");
  // The array replaces the whole object set before, so the 3 minutes must be gone too.
  expect_defaults(GenericConfig::from_pack(&custom), "triggers not an object");
}

TEST(GenericConfig, NumbersAreReadLenientlyAndClamped) {
  // The range is 0.05 to 0.9. null, "" and false read as 0 and are lifted to 0.05, true reads as 1
  // and drops to 0.9; what gives no finite number falls back to the default 0.35.
  const struct {
    const char* value;
    double want;
  } thresholds[] = {
      {"\"0.5\"", 0.5}, {"\"\"", 0.05},    {"null", 0.05},    {"true", 0.9},  {"\"abc\"", 0.35},
      {"[0.5]", 0.35},  {"\"NaN\"", 0.35}, {"2", 0.9},        {"0.01", 0.05}, {"\" 0.2 \"", 0.2},
      {"\"inf\"", 0.35}, {"{}", 0.35},     {"false", 0.05},
  };
  for (const auto& t : thresholds) {
    const auto j = json::parse(std::string(R"({"scene_change":{"threshold":)") + t.value + "}}");
    EXPECT_EQ(GenericConfig::from_triggers(j).scene_change.threshold, t.want) << t.value;
  }
  const struct {
    const char* value;
    double want;
  } intervals[] = {{"500", 1000}, {"1e9", 10000}, {"null", 1000}, {"3000", 3000}, {"-5", 1000}};
  // The range is 1000 to 10000. null reads as 0 and so ends at 1000, not at the default 2000.
  for (const auto& t : intervals) {
    const auto j = json::parse(std::string(R"({"sample_interval_ms":)") + t.value + "}");
    EXPECT_EQ(GenericConfig::from_triggers(j).sample_interval_ms, t.want) << t.value;
  }

  const auto c = GenericConfig::from_triggers(json::parse(R"({
      "scene_change": {"confirm_frames": 2.5, "max_per_hour": 0, "cooldown_s": 99999},
      "hp_bar": {"low_pct": 60, "rearm_pct": 40, "cooldown_s": 1},
      "stuck": {"minutes": 0.5, "max_hamming": 0, "cooldown_min": 5000}})"));
  EXPECT_EQ(c.scene_change.confirm_frames, 2.5);  // not rounded
  // Zero lies inside the range here and for max_hamming, so it is kept, while 0.5 minutes is
  // lifted to 1.
  EXPECT_EQ(c.scene_change.max_per_hour, 0);
  EXPECT_EQ(c.scene_change.cooldown_s, 3600);
  EXPECT_EQ(c.hp_bar.low_pct, 60);  // each clamped on its own, rearm may lie below
  EXPECT_EQ(c.hp_bar.rearm_pct, 40);
  EXPECT_EQ(c.hp_bar.cooldown_s, 5);
  EXPECT_EQ(c.stuck.minutes, 1);
  EXPECT_EQ(c.stuck.max_hamming, 0);
  EXPECT_EQ(c.stuck.cooldown_min, 1440);
}

TEST(GenericConfig, SwitchesFollowTruthiness) {
  const struct {
    const char* value;
    bool want;
  } cases[] = {
      {"true", true},  {"false", false}, {"null", false},   {"\"false\"", true}, {"\"0\"", true},
      {"\"\"", false}, {"0", false},     {"0.0", false},    {"-1", true},        {"{}", true},
      {"[]", true},
  };
  for (const auto& c : cases) {
    // The same value goes into two groups with opposite defaults, scene_change off and stuck on,
    // so a value that was ignored would show in one of them.
    const auto j = json::parse(std::string(R"({"scene_change":{"enabled":)") + c.value + R"(},"stuck":{"enabled":)" +
                               c.value + "}}");
    const auto cfg = GenericConfig::from_triggers(j);
    EXPECT_EQ(cfg.scene_change.enabled, c.want) << c.value;
    EXPECT_EQ(cfg.stuck.enabled, c.want) << c.value;
    EXPECT_TRUE(cfg.hp_bar.enabled) << c.value;  // missing keeps the default
  }
}

TEST(GenericConfig, WritesItsNesting) {
  // nlohmann sorts object keys, hence the alphabetical order; the ".0" shows that the numbers are
  // stored as floating point.
  EXPECT_EQ(GenericConfig{}.to_json().dump(),
            R"({"hp_bar":{"cooldown_s":45.0,"enabled":true,"low_pct":30.0,"rearm_pct":50.0},)"
            R"("sample_interval_ms":2000.0,)"
            R"("scene_change":{"confirm_frames":2.0,"cooldown_s":90.0,"enabled":false,"max_per_hour":20.0,"threshold":0.35},)"
            R"("stuck":{"cooldown_min":20.0,"enabled":true,"max_hamming":10.0,"minutes":6.0}})");
}

}  // namespace
}  // namespace cv
