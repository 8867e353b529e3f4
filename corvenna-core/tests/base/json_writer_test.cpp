/*
 * Pins the exact text produced for doubles, for records written step by step and for whole value
 * trees. The writer is driven by chained calls in which each begin is matched by its end and a key
 * comes before its value. The comparisons are byte for byte, so a change in spacing, escaping or
 * number form fails here.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

namespace cv {
namespace {

// Whole values keep a .0 so they still read as doubles. 1e15 is written out in full while 1e16
// takes an exponent; on the small side 1e-5 is plain and 1e-7 is not.
TEST(JsonDouble, ShortestFormsWithPointAndExponent) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},         {0.9, "0.9"},       {1.25, "1.25"},     {-2.0, "-2.0"},
      {0.0, "0.0"},         {100.0, "100.0"},   {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},             {1e16, "1e16"},     {1e21, "1e21"},
      {1.5e300, "1.5e300"}, {0.0001, "0.0001"}, {1e-5, "0.00001"},  {1e-7, "1e-7"},
      {1.234e-8, "1.234e-8"}, {123456.789, "123456.789"},           {-0.5, "-0.5"},
  };
  for (auto [v, want] : cases) {
    EXPECT_EQ(format_json_double(v), want) << want;
    // Parsing the text must give back exactly the same double, so 0.1 + 0.2 needs all 17 digits.
    EXPECT_EQ(std::strtod(format_json_double(v).c_str(), nullptr), v) << want;
  }
  // JSON has no NaN.
  EXPECT_EQ(format_json_double(NAN), "null");
}

TEST(JsonWriter, PrettyRecordKeepsDeclaredOrder) {
  JsonWriter w(true);
  w.begin_object();
  // Quote, backslash, newline and control byte are escaped, while the Chinese character stays as
  // raw UTF-8.
  w.field("zeta", "雀\"\\\n\x01");
  w.field("alpha", 1.0);
  w.key("nested").begin_object().field("x", int64_t{-3}).key("y").null().end_object();
  w.key("empty").begin_object().end_object();
  w.key("list").begin_array().value(true).value(uint64_t{7}).end_array();
  w.end_object();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"zeta\": \"雀\\\"\\\\\\n\\u0001\",\n"
            "  \"alpha\": 1.0,\n"
            "  \"nested\": {\n"
            "    \"x\": -3,\n"
            "    \"y\": null\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    true,\n"
            "    7\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, CompactValueTreeSortedKeys) {
  const auto v = nlohmann::json::parse(R"({"b":[1,2.5,"x"],"a":{"d":null,"c":false},"e":1e21})");
  // nlohmann::json keeps object keys sorted, so b, a, e comes out as a, b, e. The integer 1 gets
  // no .0.
  EXPECT_EQ(dump_json(v), R"({"a":{"c":false,"d":null},"b":[1,2.5,"x"],"e":1e21})");
}

TEST(JsonWriter, InvalidUtf8IsReplaced) {
  // The literal is split because the hex escape would otherwise take the b as another digit.
  EXPECT_EQ(dump_json(nlohmann::json(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace cv
