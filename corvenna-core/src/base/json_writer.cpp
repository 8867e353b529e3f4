/*
 * Writes JSON straight into one string, placing commas, line breaks and indents as the values
 * arrive. Every call that starts a key, a value or a container goes through before_value, which
 * looks at the stack of open containers to choose the separator. Begin and end calls must pair up,
 * and a value inside an object must follow its key, since the nesting is not checked here.
 * dump_json drives the same writer over a whole value tree, and doubles and strings get their
 * final form in two free functions.
 */
#include "base/json_writer.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace cv {

std::string format_json_double(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, e.g. "1.2345e+03".
  char buf[64];
  // The longest shortest form of a double, such as -1.2345678901234567e-308, takes 24 characters,
  // so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  // The exponent text carries a sign and leading zeros, as in "+03"; atoi accepts both but needs
  // the terminated copy.
  const int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int len = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point
  // A whole number is padded up to its point: 100 gives digits "1" and kk 3, so two zeros and ".0"
  // follow. 1e15 has kk 16 and is still written out; 1e16 has 17 and takes the exponent form.
  if (kk >= len && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - len), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 1234.5 has digits "12345" and kk 4.
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions get -kk zeros after the point: 0.00001 has kk -4 and four zeros, while
    // 0.000001 has kk -5 and becomes "1e-6".
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // An empty clean means that s was already valid: repairing invalid text leaves at least one
  // U+FFFD in it.
  const std::string clean = is_valid_utf8(s) ? std::string() : sanitize_utf8(s);
  const std::string_view text = clean.empty() ? s : std::string_view(clean);
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void JsonWriter::newline_indent() {
  // The depth is read from the stack, so an end call pops first and its bracket lines up with the
  // line that opened the container.
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  // The key has already written the comma and indent for this member, so its value adds none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (pretty_) newline_indent();
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  before_value();
  out_ += format_json_double(v);
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json_text) {
  // The text goes in unchecked and unindented, but still counts as one element for the commas.
  before_value();
  out_ += json_text;
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(*it);
      }
      return end_object();
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      return end_array();
    case nlohmann::json::value_t::string:
      return value(std::string_view(v.get_ref<const std::string&>()));
    case nlohmann::json::value_t::boolean:
      return value(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return value(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return value(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return value(v.get<double>());
    default:
      // Besides null this catches binary and discarded values, which have no JSON text.
      return null();
  }
}

std::string dump_json(const nlohmann::json& v, bool pretty) {
  JsonWriter w(pretty);
  w.value(v);
  return w.take();
}

}  // namespace cv
