// Recursive JSON merge and small helpers over value trees.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace cv {

using Json = nlohmann::json;

// Outside documents nest far less than this; deeper ones are refused before
// parsing, since copying, comparing or writing a value tree recurses per level.
inline constexpr size_t kMaxJsonDepth = 128;

// Whether no array or object in the text nests deeper than max_depth. Strings
// are skipped; the text need not be valid JSON.
bool json_depth_within(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The strict parse of outside input: the whole text one JSON value (white
// space around it allowed), nested at most kMaxJsonDepth deep. A discarded
// value when it is not.
Json parse_json_bounded(std::string_view text);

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

// A JSON value held by pointer, so that records can carry one while their
// headers include only json_fwd.hpp. Copies are deep; a moved-from box may
// only be assigned to or destroyed.
class JsonBox {
 public:
  JsonBox();  // null
  JsonBox(const Json& v);  // NOLINT: implicit by design
  JsonBox(Json&& v);       // NOLINT
  JsonBox(const JsonBox& o);
  JsonBox(JsonBox&& o) noexcept;
  JsonBox& operator=(const JsonBox& o);
  JsonBox& operator=(JsonBox&& o) noexcept;
  ~JsonBox();
  static JsonBox object();  // an empty JSON object

  const Json& get() const { return *v_; }
  Json& get() { return *v_; }
  const Json& operator*() const { return *v_; }
  Json& operator*() { return *v_; }
  const Json* operator->() const { return v_.get(); }
  Json* operator->() { return v_.get(); }
  bool operator==(const JsonBox& o) const;

 private:
  std::unique_ptr<Json> v_;
};

}  // namespace cv
