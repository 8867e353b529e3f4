/*
 * Renders a template in one left-to-right pass, then closes up line feeds and trims the ends.
 * Values go straight to the output, which is not searched for braces, so a value containing
 * "{{x}}" stays literal. The clean-up runs after filling and thus also alters inserted values.
 */
#include "packs/templates.h"

#include "base/text.h"

namespace cv {

namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_name_char(c)) return false;
  return true;
}

const std::string* lookup(const TemplateVars& vars, std::string_view name) {
  for (const auto& [n, v] : vars)
    if (n == name) return &v;
  return nullptr;
}

// At most two line feeds in a row, so empty placeholders leave no gaps.
std::string squeeze_line_feeds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int run = 0;
  for (char c : s) {
    if (c == '\n') {
      // Drops the third and later line feeds of a run; any other character between them, even a
      // space, restarts the count.
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string render_template(std::string_view tmpl, const TemplateVars& vars) {
  std::string out;
  size_t cursor = 0;
  while (true) {
    const size_t open = tmpl.find("{{", cursor);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(cursor));
      break;
    }
    out.append(tmpl.substr(cursor, open - cursor));
    const std::string_view tail = tmpl.substr(open + 2);
    const size_t close = tail.find("}}");
    if (close != std::string_view::npos && close > 0) {
      const std::string_view name = trim(tail.substr(0, close));
      if (is_name(name)) {
        if (const std::string* value = lookup(vars, name)) out += *value;
        cursor = open + 2 + close + 2;
        continue;
      }
    }
    // Not a placeholder: keep one brace and rescan from the second.
    out += '{';
    // Stepping one character, not two, lets "{{{hp}}" work: the first try reads the name "{hp" and
    // fails, the second starts at the next brace and fills hp.
    cursor = open + 1;
  }
  return std::string(trim(squeeze_line_feeds(out)));
}

}  // namespace cv
