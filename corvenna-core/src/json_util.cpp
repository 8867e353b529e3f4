/*
 * Merges two JSON trees by copying base and recursing wherever both sides hold an object:
 * {"a":{"x":1}} with {"a":{"y":2}} gives {"a":{"x":1,"y":2}}.
 */
#include "json_util.h"

#include <nlohmann/json.hpp>

namespace cv {

Json merge_json(const Json& base, const Json& patch) {
  if (!base.is_object() || !patch.is_object()) return patch;
  Json out = base;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    auto found = out.find(it.key());
    if (found != out.end() && found->is_object() && it->is_object()) {
      *found = merge_json(*found, *it);
    } else {
      out[it.key()] = *it;
    }
  }
  return out;
}

}  // namespace cv
