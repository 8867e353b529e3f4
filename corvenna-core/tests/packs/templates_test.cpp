#include "packs/templates.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(RenderTemplate, Table) {
  const TemplateVars vars = {{"game", "X"}, {"q_1", "问"}, {"game", "second"}, {"loop", "{{game}}"}};
  struct Case {
    const char* tmpl;
    const char* want;
  };
  const Case cases[] = {
      // Present values, with white space inside the braces.
      {"{{game}}", "X"},
      {"玩《{{game}}》{{q_1}}", "玩《X》问"},
      {"{{ game }}|{{\tgame\t}}|{{\ngame\n}}|{{\u3000game\u3000}}", "X|X|X|X"},
      // The first of two equal names wins; names are case-sensitive.
      {"{{Game}}{{game}}", "X"},
      // Missing names give nothing.
      {"{{pct}}", ""},
      {"a{{pct}}b", "ab"},
      {" \n{{pct}}\u3000{{none}}\n ", ""},
      // Not placeholders: copied as they stand.
      {"{{}}", "{{}}"},
      {"a{{  }}b", "a{{  }}b"},
      {"{{ga me}}", "{{ga me}}"},
      {"{{ga-me}}", "{{ga-me}}"},
      {"{{game}", "{{game}"},
      {"{{游戏}}", "{{游戏}}"},
      {"{{", "{{"},
      {"}}{{", "}}{{"},
      // Extra braces around a placeholder.
      {"{{{game}}", "{X"},
      {"{{game}}}", "X}"},
      {"{{{{game}}}}", "{{X}}"},
      // A placeholder inside a broken one: the scan restarts at the next brace.
      {"{{a {{game}}", "{{a X"},
      // Values are not expanded again.
      {"{{loop}}", "{{game}}"},
      // Line-feed runs: at most two in a row; any other character ends a run.
      {"a\n\n\nb", "a\n\nb"},
      {"a\n\n\n\n\n\nb", "a\n\nb"},
      {"a\n \n\nb", "a\n \n\nb"},
      {"a\r\n\r\n\r\nb", "a\r\n\r\n\r\nb"},
      {"a\n{{none}}\n{{none}}\nb", "a\n\nb"},
      // Ends trimmed of Unicode white space; inner white space stays.
      {"\n\n \u3000 a  b\t\u3000\n", "a  b"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(render_template(c.tmpl, vars), c.want) << c.tmpl;
}

TEST(RenderTemplate, NoVariables) {
  EXPECT_EQ(render_template("x{{game}}y", {}), "xy");
}

}  // namespace
}  // namespace cv
