// The generic adapter's thresholds, read leniently from a pack's triggers and
// clamped into fixed ranges.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace cv {

struct Pack;

struct GenericConfig {
  double sample_interval_ms = 2000;
  struct SceneChange {
    double threshold = 0.35;
    double confirm_frames = 2;
    double cooldown_s = 90;
    double max_per_hour = 20;
    bool enabled = false;
  } scene_change;
  struct HpBar {
    double low_pct = 30;
    double rearm_pct = 50;
    double cooldown_s = 45;
    bool enabled = true;
  } hp_bar;
  struct Stuck {
    double minutes = 6;
    double cooldown_min = 20;
    double max_hamming = 10;
    bool enabled = true;
  } stuck;

  // From a pack's "triggers" value; anything that is not an object gives
  // the defaults. Never fails.
  static GenericConfig from_triggers(const nlohmann::json& triggers);
  // From the pack's triggers; no pack gives the defaults.
  static GenericConfig from_pack(const Pack* pack);

  // The nesting of the triggers object, numbers as floating point.
  nlohmann::json to_json() const;
};

// A missing object or key gives the default as it is; an unreadable or
// infinite value the default too; anything else is clamped to [min, max].
double read_clamped_number(const nlohmann::json* object, std::string_view key, double def, double min,
                           double max);

}  // namespace cv
