// Pack templates: "{{ name }}" placeholders filled from a short list of
// variables, then blank-line runs closed up and the ends trimmed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {

// Name and value; when a name occurs twice the first entry wins.
using TemplateVars = std::vector<std::pair<std::string, std::string>>;

// Names are ASCII letters, digits and '_', with optional white space inside
// the braces. Unknown names give nothing; anything that is not a placeholder
// is copied as it stands. Inserted values are never expanded again.
std::string render_template(std::string_view tmpl, const TemplateVars& vars);

}  // namespace cv
