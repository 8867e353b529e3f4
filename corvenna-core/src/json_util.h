// Recursive JSON merge and small helpers over value trees.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace cv {

using Json = nlohmann::json;

// Lays patch over base, object by object; anything that is not an object on
// both sides is replaced whole by the patch (null included).
Json merge_json(const Json& base, const Json& patch);

// A loosely typed number: null 0, booleans 1/0, numbers as they are, strings
// trimmed and read as decimals (empty 0); anything unreadable is NaN.
double lenient_json_number(const Json& v);
// Reads a decimal floating-point text the way a strict number parser does:
// optional sign, digits with an optional point, optional exponent, or the
// words inf, infinity and nan. Nothing else is allowed around it.
std::optional<double> parse_decimal_double(std::string_view s);

}  // namespace cv
