// A JSON writer for records whose fields keep their declared order, with the
// number and string forms our files use: shortest round-trip doubles with
// ".0" after whole numbers and "1e21"-style exponents, raw UTF-8, and an
// optional two-blank indent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cv {

class JsonWriter {
 public:
  explicit JsonWriter(bool pretty = false) : pretty_(pretty) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(int v) { return value(static_cast<int64_t>(v)); }
  JsonWriter& value(int64_t v);
  JsonWriter& value(uint64_t v);
  JsonWriter& value(double v);
  JsonWriter& null();
  // A whole value tree, keys in its own (sorted) order.
  JsonWriter& value(const nlohmann::json& v);
  // Text that already is one JSON value.
  JsonWriter& raw(std::string_view json_text);

  // key + value in one call.
  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool array;
    bool empty = true;
  };
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> stack_;
  std::string out_;
};

// Shortest text that reads back as the same double: "1.0", "0.9", "1e21",
// "1e-7". Not-finite values have no JSON form and are written as null.
std::string format_json_double(double v);
void append_json_string(std::string& out, std::string_view s);

// A value tree in our forms (compact or pretty with two blanks).
std::string dump_json(const nlohmann::json& v, bool pretty = false);

}  // namespace cv
