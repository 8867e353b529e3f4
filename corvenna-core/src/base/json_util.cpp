/*
 * Merges JSON values, parses JSON text under a nesting limit, and reads numbers leniently from
 * JSON values of other types. Parsing runs a cheap bracket scan before the real parser, so overly
 * deep text never reaches it. The lenient reader hands strings to the strict decimal parser and
 * turns its refusals into NaN. JsonBox owns a JSON value through a pointer and copies it deeply.
 */
#include "base/json_util.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace cv {

// Objects merge key by key; anything else in the patch replaces the old value, arrays whole and
// null included. {"a":{"x":1,"y":2}} patched with {"a":{"y":3}} gives {"a":{"x":1,"y":3}}.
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

// Counts open brackets outside strings without checking that they match; bad syntax is left to the
// parser. "[[1]]" with a limit of 1 fails at the second bracket.
bool json_depth_within(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Json parse_json_bounded(std::string_view text) {
  // Too deep looks the same as a syntax error: both give a discarded value and no exception.
  if (!json_depth_within(text)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

std::optional<double> parse_decimal_double(std::string_view s) {
  // The sign is taken off by hand because from_chars does not accept a leading '+'.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::string lower = to_lower_ascii(s);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // from_chars alone would also take "nan(...)".
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  // A second sign, as in "+-5", would otherwise get through, since from_chars accepts a minus.
  if (s.front() == '+' || s.front() == '-') return std::nullopt;
  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be used up: "1.5e" stops before the 'e' and is refused.
  if (res.ptr != s.data() + s.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as strtod would.
    const std::string text(s);
    v = std::strtod(text.c_str(), nullptr);
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Null, false and blank strings count as 0 and true as 1; arrays, objects and unreadable strings
// give NaN, so callers must be ready for it.
double lenient_json_number(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return 0;
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: {
      const std::string_view t = trim(v.get_ref<const std::string&>());
      if (t.empty()) return 0;
      return parse_decimal_double(t).value_or(std::numeric_limits<double>::quiet_NaN());
    }
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

JsonBox::JsonBox() : v_(std::make_unique<Json>()) {}
JsonBox::JsonBox(const Json& v) : v_(std::make_unique<Json>(v)) {}
JsonBox::JsonBox(Json&& v) : v_(std::make_unique<Json>(std::move(v))) {}
JsonBox::JsonBox(const JsonBox& o) : v_(std::make_unique<Json>(*o.v_)) {}
// The source is left without a value: it may be destroyed or assigned to, but copying or comparing
// it would dereference null.
JsonBox::JsonBox(JsonBox&& o) noexcept : v_(std::move(o.v_)) {}
JsonBox& JsonBox::operator=(const JsonBox& o) {
  if (this != &o) v_ = std::make_unique<Json>(*o.v_);
  return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& o) noexcept {
  v_ = std::move(o.v_);
  return *this;
}
JsonBox::~JsonBox() = default;
JsonBox JsonBox::object() { return JsonBox(Json::object()); }
bool JsonBox::operator==(const JsonBox& o) const { return *v_ == *o.v_; }

}  // namespace cv
