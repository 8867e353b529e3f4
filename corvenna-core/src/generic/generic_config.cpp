/*
 * Reads thresholds out of loosely typed JSON and writes them back as JSON. from_pack hands a
 * pack's triggers, or an empty object, to from_triggers, which finds the nested sections first and
 * then reads each value separately, so one bad value costs only its own default. Missing sections
 * travel as null pointers, which both readers answer with the default.
 */
#include "generic/generic_config.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_util.h"
#include "packs/packs.h"

namespace cv {
namespace {

// The result points into triggers, so it must not outlive that object. A section of the wrong
// type, such as "stuck": true, counts as missing.
const Json* section(const Json& triggers, const char* name) {
  if (!triggers.is_object()) return nullptr;
  const auto it = triggers.find(name);
  return (it != triggers.end() && it->is_object()) ? &*it : nullptr;
}

// Truthiness: null is off, numbers are on unless zero, strings unless empty
// (their text is not read), arrays and objects always on.
bool read_switch(const Json* object, const char* key, bool def) {
  if (!object) return def;
  const auto it = object->find(key);
  if (it == object->end()) return def;
  switch (it->type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return it->get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return it->get<double>() != 0;
    case Json::value_t::string: return !it->get_ref<const std::string&>().empty();
    default: return true;
  }
}

}  // namespace

double read_clamped_number(const Json* object, std::string_view key, double def, double min, double max) {
  if (!object || !object->is_object()) return def;
  const auto it = object->find(key);
  if (it == object->end()) return def;
  const double v = lenient_json_number(*it);
  // This check has to come before the clamp: NaN compares false with both bounds and would pass
  // through std::clamp unchanged. The clamp itself needs min <= max. With the range 1 to 10 of
  // confirm_frames, 0 becomes 1 and 50 becomes 10.
  if (!std::isfinite(v)) return def;
  return std::clamp(v, min, max);
}

// Sets every field, so the defaults given here replace the member initialisers in the header. Both
// hold the same numbers and have to be changed together.
GenericConfig GenericConfig::from_triggers(const Json& triggers) {
  const Json* top = triggers.is_object() ? &triggers : nullptr;
  const Json* scene = section(triggers, "scene_change");
  const Json* hp = section(triggers, "hp_bar");
  const Json* stuck = section(triggers, "stuck");
  GenericConfig c;
  c.sample_interval_ms = read_clamped_number(top, "sample_interval_ms", 2000, 1000, 10000);
  c.scene_change.threshold = read_clamped_number(scene, "threshold", 0.35, 0.05, 0.9);
  c.scene_change.confirm_frames = read_clamped_number(scene, "confirm_frames", 2, 1, 10);
  c.scene_change.cooldown_s = read_clamped_number(scene, "cooldown_s", 90, 10, 3600);
  c.scene_change.max_per_hour = read_clamped_number(scene, "max_per_hour", 20, 0, 120);
  // Off unless the triggers switch it on, unlike the other two sections.
  c.scene_change.enabled = read_switch(scene, "enabled", false);
  c.hp_bar.low_pct = read_clamped_number(hp, "low_pct", 30, 1, 90);
  c.hp_bar.rearm_pct = read_clamped_number(hp, "rearm_pct", 50, 2, 100);
  c.hp_bar.cooldown_s = read_clamped_number(hp, "cooldown_s", 45, 5, 3600);
  c.hp_bar.enabled = read_switch(hp, "enabled", true);
  c.stuck.minutes = read_clamped_number(stuck, "minutes", 6, 1, 120);
  c.stuck.cooldown_min = read_clamped_number(stuck, "cooldown_min", 20, 1, 1440);
  c.stuck.max_hamming = read_clamped_number(stuck, "max_hamming", 10, 0, 64);
  c.stuck.enabled = read_switch(stuck, "enabled", true);
  return c;
}

// The pack's triggers are dereferenced unchecked, so a non-null pack must hold a value there.
GenericConfig GenericConfig::from_pack(const Pack* pack) {
  return pack ? from_triggers(*pack->triggers) : from_triggers(Json::object());
}

// Uses the keys that from_triggers reads; a key renamed here has to be renamed there too.
nlohmann::json GenericConfig::to_json() const {
  Json j = Json::object();
  j["sample_interval_ms"] = sample_interval_ms;
  j["scene_change"] = {{"enabled", scene_change.enabled},
                       {"threshold", scene_change.threshold},
                       {"confirm_frames", scene_change.confirm_frames},
                       {"cooldown_s", scene_change.cooldown_s},
                       {"max_per_hour", scene_change.max_per_hour}};
  j["hp_bar"] = {{"enabled", hp_bar.enabled},
                 {"low_pct", hp_bar.low_pct},
                 {"rearm_pct", hp_bar.rearm_pct},
                 {"cooldown_s", hp_bar.cooldown_s}};
  j["stuck"] = {{"enabled", stuck.enabled},
                {"minutes", stuck.minutes},
                {"cooldown_min", stuck.cooldown_min},
                {"max_hamming", stuck.max_hamming}};
  return j;
}

}  // namespace cv
