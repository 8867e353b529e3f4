// Pack documents and the pack index come from the server: whatever parses as
// JSON must read as a pack or not at all, and every registry step and prompt
// template on top of it must hold.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "packs/packs.h"
#include "packs/templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const cv::Json doc = cv::parse_json_bounded(text);
  if (doc.is_discarded()) return 0;

  static const std::vector<cv::Pack> builtin = cv::builtin_packs();
  cv::PackRegistry registry;
  registry.builtin = builtin;

  if (auto pack = cv::parse_pack(doc, "server")) {
    if (pack->source != "server") __builtin_trap();
    if (pack->fallback != (pack->match.process.empty() && pack->match.window_title.empty())) __builtin_trap();
    registry.upsert(*pack, "00");
    registry.upsert(*pack, "11");
    if (registry.stored.size() != 1 || registry.stored[0].sha256 != "11") __builtin_trap();
    const auto effective = registry.effective_packs();
    if (registry.summaries().size() != effective.size()) __builtin_trap();
    const cv::TemplateVars vars = {{"game", "g"}, {"question", "{{game}}"}, {"state", "s"}};
    for (const auto& p : effective)
      for (const auto& [name, tmpl] : p.prompts) (void)cv::render_template(tmpl, vars);
    for (const auto& k : pack->knowledge) (void)cv::render_template(k.text, vars);
  }

  const cv::PackIndex index = cv::parse_pack_index(doc);
  for (const auto& e : index.packs) registry.upsert(cv::Pack{.id = e.id}, e.sha256);
  const cv::PackSyncPlan plan = cv::plan_pack_sync(registry, index.packs);
  // Every stored pack the index lists under a valid id with its own hash is
  // current; so nothing listed is both downloaded and removed.
  for (const auto& d : plan.to_download) {
    if (!cv::is_valid_pack_id(d.id)) __builtin_trap();
    for (const auto& r : plan.to_remove)
      if (r == d.id) __builtin_trap();
  }
  return 0;
}
