/*
 * Turns a question, a game snapshot or a list of offers into a ChatPrompt, which the caller then
 * sends to the model. The ask, scene and layout builders fill a template with named variables,
 * while the Hearthstone builders write the situation out in code and, except for free questions,
 * append the instruction text unrendered. Both ways look prompts up through pack_prompt, so a pack
 * can override one text and inherit the others. The only shared state is the table of built-in
 * texts, filled once on first use, so the builders can be called in any order.
 */
#include "adapters/prompts.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "hearthstone/card_labels.h"

namespace cv {

namespace {

// The built-in texts are the prompts of the compiled-in documents, so the
// two can never drift apart.
struct Defaults {
  std::string general_system;
  std::string hearthstone_system;
  std::map<std::string, std::string, std::less<>> templates;
};

// Built on the first call and kept in a function-local static, so the documents are walked once
// and initialization is thread-safe. Each name is taken from one document only: "ask" in the
// hearthstone pack, for example, would not be picked up here. A name absent from its document is
// stored as an empty string.
const Defaults& defaults() {
  static const Defaults d = [] {
    Defaults out;
    for (const Pack& p : builtin_packs()) {
      const auto get = [&](const char* name) {
        const auto it = p.prompts.find(name);
        return it == p.prompts.end() ? std::string() : it->second;
      };
      if (p.id == "generic") {
        out.general_system = get("system");
        for (const char* n : {"ask", "scene", "layout", "stuck", "hp_low"}) out.templates[n] = get(n);
      } else if (p.id == "hearthstone") {
        out.hearthstone_system = get("system");
        for (const char* n : {"hero", "plan", "review"}) out.templates[n] = get(n);
      }
    }
    return out;
  }();
  return d;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string question_piece(std::string_view question) {
  const std::string_view q = trim(question);
  return q.empty() ? std::string("我现在该怎么做？") : "我的问题是：" + std::string(q);
}

// The heading is left out together with the notes, so a pack without knowledge leaves nothing
// behind in the rendered template.
std::string knowledge_block(const Pack* pack) {
  const std::string section = knowledge_section(pack, 3000);
  return section.empty() ? std::string() : "关于这款游戏的资料（可能有用）：\n" + section;
}

// Both system prompts are looked up under the same pack key, "system"; they differ only in the
// built-in text used when the pack has none.
std::string general_system(const Pack* pack) { return pack_prompt(pack, "system", general_system_prompt()); }
std::string hearthstone_system(const Pack* pack) {
  return pack_prompt(pack, "system", hearthstone_system_prompt());
}

}  // namespace

// The references point into the static table, so they stay valid after the call.
const std::string& general_system_prompt() { return defaults().general_system; }
const std::string& hearthstone_system_prompt() { return defaults().hearthstone_system; }

// System prompts are not in this table: "system" gives an empty string here, which is why the two
// helpers above pass their fallback explicitly.
std::string default_prompt(std::string_view name) {
  const auto& t = defaults().templates;
  const auto it = t.find(name);
  return it == t.end() ? std::string() : it->second;
}

std::string pack_prompt(const Pack* pack, std::string_view name, std::string_view fallback) {
  if (pack != nullptr) {
    const auto it = pack->prompts.find(std::string(name));
    if (it != pack->prompts.end() && !it->second.empty()) return it->second;
  }
  return std::string(fallback);
}

std::string knowledge_section(const Pack* pack, size_t max_chars) {
  if (pack == nullptr) return {};
  std::string joined;
  for (size_t i = 0; i < pack->knowledge.size(); ++i) {
    if (i) joined += "\n\n";
    joined += pack->knowledge[i].text;
  }
  // Trimmed before counting, so outer whitespace does not use up the limit. The ellipsis comes on
  // top of it: with max_chars 5, a text of seven characters becomes five plus "…".
  const std::string_view text = trim(joined);
  if (char_count(text) > max_chars) return take_chars(text, max_chars) + "…";
  return std::string(text);
}

std::string render_pack_prompt(const Pack* pack, std::string_view name, const TemplateVars& vars) {
  return render_template(pack_prompt(pack, name, default_prompt(name)), vars);
}

ChatPrompt build_ask_prompt(const Pack* pack, std::string_view game, std::string_view question,
                            std::string_view timeline) {
  ChatPrompt p;
  p.system = general_system(pack);
  // The lead-in is part of the variable, not of the template, so an empty timeline leaves no
  // dangling label.
  const std::string timeline_piece = timeline.empty() ? std::string() : "最近的情况：" + std::string(timeline);
  p.user = render_pack_prompt(pack, "ask",
                              {{"game", std::string(game)},
                               {"question", question_piece(question)},
                               {"timeline", timeline_piece},
                               {"knowledge", knowledge_block(pack)}});
  return p;
}

ChatPrompt build_scene_prompt(const Pack* pack, std::string_view game) {
  ChatPrompt p;
  p.system = general_system(pack);
  p.user = render_pack_prompt(pack, "scene", {{"game", std::string(game)}, {"knowledge", knowledge_block(pack)}});
  p.max_tokens = 120;
  return p;
}

ChatPrompt build_layout_prompt(const Pack* pack, std::string_view game) {
  ChatPrompt p;
  p.temperature = 0.0;
  // Fixed, unlike in the other builders: a pack's own system prompt could set a conversational
  // voice, and this answer has to be bare JSON. Temperature 0 likewise keeps the output as steady
  // as possible.
  p.system = "你是游戏界面分析助手，只输出要求的 JSON。";
  p.user = render_pack_prompt(pack, "layout", {{"game", std::string(game)}});
  p.max_tokens = 120;
  return p;
}

// One fact per line, in a fixed order. An empty list drops its line, except for the board, where
// "空" tells the model that there really are no minions. The health figure already includes armor,
// as BgAdvisor::snapshot adds the two.
std::string bg_state_block(const BgSnapshot& s) {
  std::vector<std::string> lines;
  lines.push_back("模式：" + s.mode + "，第 " + std::to_string(s.turn) + " 回合，" + s.phase + "阶段");
  // Without a known cost below the top tier there is nothing to say: the
  // button is only out of sight.
  std::string upgrade;
  // Tier 6 is checked first, so a cost still present there is ignored. At tier 3 with a cost of 7
  // the text reads "，升到 4 本需 7 金币".
  if (s.tavern_tier >= 6)
    upgrade = "，已经不能再升本";
  else if (s.upgrade_cost)
    upgrade = "，升到 " + std::to_string(s.tavern_tier + 1) + " 本需 " + std::to_string(*s.upgrade_cost) + " 金币";
  lines.push_back("我的英雄：" + s.hero + "，" + std::to_string(s.hp) + " 血，酒馆 " + std::to_string(s.tavern_tier) +
                  " 本（最高 6 本），" + std::to_string(s.gold) + " 金币" + upgrade);
  lines.push_back("我的场上：" + (s.board.empty() ? std::string("空") : join(s.board, "、")));
  if (!s.hand.empty()) lines.push_back("我的手牌：" + join(s.hand, "、"));
  if (!s.shop.empty()) lines.push_back("酒馆在售：" + join(s.shop, "、"));
  if (!s.board_races.empty()) lines.push_back("主要种族：" + join(s.board_races, "、"));
  if (s.suggested_comp && !s.suggested_comp->empty()) lines.push_back("路线：" + *s.suggested_comp);
  if (s.next_opponent && !s.next_opponent->empty()) lines.push_back("下个对手：" + *s.next_opponent);
  if (!s.lobby.empty()) lines.push_back("其他玩家：" + join(s.lobby, "；"));
  return join(lines, "\n");
}

ChatPrompt build_hs_ask_prompt(std::string_view question, const BgSnapshot* snapshot, std::string_view label,
                               const Pack* pack) {
  const std::string label_piece = label.empty() ? std::string() : "（" + std::string(label) + "）";
  const std::string first = "我正在玩游戏" + label_piece + "，截图是我当前的游戏画面。" + question_piece(question);
  // With a snapshot the log's data is declared to outrank the screenshot; without one the model
  // has to work out the game and its phase from the picture alone.
  const std::string second =
      snapshot ? "下面是从游戏日志读到的准确数据，和画面冲突时以它为准：\n" + bg_state_block(*snapshot)
               : std::string("先从画面判断是什么游戏、处在什么阶段，再告诉我此刻最该做的一步操作。");
  ChatPrompt p;
  p.system = hearthstone_system(pack);
  p.user = first + "\n\n" + second;
  return p;
}

ChatPrompt build_hero_prompt(const std::vector<BgHeroOffer>& offers, const Pack* pack) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < offers.size(); ++i) {
    const auto& o = offers[i];
    // Numbered from 1 in the order of the offers. Zero armor and an empty hero power are left
    // unsaid.
    std::string line = std::to_string(i + 1) + ". " + hero_label(o.name, o.card_id);
    if (o.armor != 0) line += "（护甲 " + std::to_string(o.armor) + "）";
    if (!o.hero_power.empty()) line += "，技能 " + o.hero_power;
    lines.push_back(std::move(line));
  }
  ChatPrompt p;
  p.system = hearthstone_system(pack);
  // The pack's text goes in as it stands: these templates take no variables.
  p.user = "酒馆战棋选英雄阶段，我可以选这些英雄：\n" + join(lines, "\n") + "\n" +
           pack_prompt(pack, "hero", default_prompt("hero"));
  return p;
}

// The state comes first and the instruction last, with a blank line between them.
ChatPrompt build_plan_prompt(const BgSnapshot& snapshot, const Pack* pack) {
  ChatPrompt p;
  p.system = hearthstone_system(pack);
  p.user = bg_state_block(snapshot) + "\n\n" + pack_prompt(pack, "plan", default_prompt("plan"));
  return p;
}

ChatPrompt build_review_prompt(const BgSnapshot* snapshot, int64_t placement, const std::vector<TurnRecord>& turns,
                               const Pack* pack) {
  std::vector<std::string> lines;
  for (const auto& t : turns) {
    // Turn 5 at tier 3 with 28 health gives "T5 3本 28血". The opponent is added only when the
    // record has one; the advisor fills it in at the first attack it sees in that turn's combat.
    std::string line = "T" + std::to_string(t.turn) + " " + std::to_string(t.tier) + "本 " + std::to_string(t.hp) + "血";
    if (t.opponent) line += " 对手" + *t.opponent;
    lines.push_back(std::move(line));
  }
  // A missing snapshot and an empty board both read "无".
  const std::string board =
      snapshot && !snapshot->board.empty() ? join(snapshot->board, "、") : std::string("无");
  const std::string hero = snapshot ? snapshot->hero : std::string();
  ChatPrompt p;
  p.system = hearthstone_system(pack);
  p.user = "一局酒馆战棋刚结束，我用 " + hero + " 拿了第 " + std::to_string(placement) + " 名。\n" +
           "每回合开始时的状态：" + join(lines, "；") + "\n" + "最终阵容：" + board + "\n" +
           pack_prompt(pack, "review", default_prompt("review"));
  p.max_tokens = 260;
  return p;
}

}  // namespace cv
