#include "base/json_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace cv {
namespace {

TEST(MergeJson, Table) {
  struct Case {
    const char* base;
    const char* patch;
    const char* want;
  };
  const Case cases[] = {
      // Nested objects merge; arrays are replaced whole.
      {R"({"a":{"x":1,"y":2},"b":[1,2]})", R"({"a":{"y":3,"z":4},"b":[9]})", R"({"a":{"x":1,"y":3,"z":4},"b":[9]})"},
      // Null and a change of kind replace the base value.
      {R"({"a":{"x":1}})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":{"x":1}})", R"({"a":"s"})", R"({"a":"s"})"},
      {R"({"a":"s"})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
      // Either side not an object: the patch wins whole.
      {R"({"a":1})", R"([1,2])", R"([1,2])"},
      {R"({"a":1})", R"(5)", R"(5)"},
      {R"({"a":1})", R"(null)", R"(null)"},
      {R"(5)", R"({"a":1})", R"({"a":1})"},
      // An empty patch is a copy; keys only one side has are kept.
      {R"({"a":1,"b":{"c":2}})", R"({})", R"({"a":1,"b":{"c":2}})"},
      {R"({"a":1})", R"({"b":2})", R"({"a":1,"b":2})"},
      {R"({"a":{"b":{"c":{"d":1,"e":2}}}})", R"({"a":{"b":{"c":{"e":3}}}})", R"({"a":{"b":{"c":{"d":1,"e":3}}}})"},
  };
  for (const auto& c : cases) {
    const auto base = Json::parse(c.base);
    const auto patch = Json::parse(c.patch);
    EXPECT_EQ(merge_json(base, patch), Json::parse(c.want)) << c.base << " + " << c.patch;
    EXPECT_EQ(base, Json::parse(c.base));  // inputs are left alone
  }
}

TEST(LenientJsonNumber, Table) {
  const struct {
    const char* json;
    double want;  // NaN: unreadable
  } cases[] = {
      {"null", 0},          {"true", 1},          {"false", 0},          {"2", 2},
      {"-3", -3},           {"18446744073709551615", 18446744073709551615.0},
      {"0.25", 0.25},       {"\"0.5\"", 0.5},     {"\"  +1.5e1\\n\"", 15}, {"\"\"", 0},
      {"\"   \"", 0},       {"\".5\"", 0.5},      {"\"5.\"", 5},         {"\"abc\"", NAN},
      {"\"1e\"", NAN},      {"\"0x10\"", NAN},    {"\"+-1\"", NAN},      {"\"1 2\"", NAN},
      {"\"nan(1)\"", NAN},  {"\"NaN\"", NAN},     {"[0.5]", NAN},        {"{}", NAN},
      {"\"-inf\"", -INFINITY}, {"\"Infinity\"", INFINITY}, {"\"1e999\"", INFINITY},
  };
  for (const auto& c : cases) {
    const double got = lenient_json_number(nlohmann::json::parse(c.json));
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.json;
    } else {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
}


std::string nested(size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJsonBounded, RefusesDeepNestingBeforeParsing) {
  // At the bound the document reads and survives a copy; one level more is
  // refused. A very deep one would overflow the stack when copied.
  const Json at_bound = parse_json_bounded(nested(kMaxJsonDepth));
  ASSERT_FALSE(at_bound.is_discarded());
  const Json copy = at_bound;
  EXPECT_EQ(copy, at_bound);
  EXPECT_TRUE(parse_json_bounded(nested(kMaxJsonDepth + 1)).is_discarded());
  EXPECT_TRUE(parse_json_bounded(std::string(200000, '{')).is_discarded());
  EXPECT_TRUE(parse_json_bounded(nested(100000)).is_discarded());
}

TEST(ParseJsonBounded, CountsOnlyBracketsOutsideStrings) {
  // Brackets inside strings, escaped quotes included, do not nest.
  const std::string deep_text = "\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"";
  const Json v = parse_json_bounded("{\"a\":" + deep_text + "}");
  ASSERT_FALSE(v.is_discarded());
  EXPECT_EQ(v["a"].get<std::string>().size(), 2001u);
  EXPECT_TRUE(json_depth_within("]]]]" + nested(3), 3));
  EXPECT_FALSE(json_depth_within("]]]]" + nested(4), 3));
}

TEST(ParseJsonBounded, StrictAboutTheWholeText) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {" {\"a\": [1, 2]} \n", true}, {"{\"a\": 1} x", false}, {"", false},      {"{\"a\":", false},
      {"1e999", false},                {"-1e999", false},        {"1e-999", true}, {"123456789012345678901234567890", true},
  };
  for (const auto& c : cases) EXPECT_EQ(!parse_json_bounded(c.text).is_discarded(), c.ok) << c.text;
}

}  // namespace
}  // namespace cv
