// Recursive JSON merge and small helpers over value trees.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace cv {

using Json = nlohmann::json;

// Lays patch over base, object by object; anything that is not an object on
// both sides is replaced whole by the patch (null included).
Json merge_json(const Json& base, const Json& patch);

}  // namespace cv
