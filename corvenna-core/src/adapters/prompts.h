// Every text sent to the language model: the system prompt that sets the
// voice of the answers and the user prompt with the situation. A pack prompt
// replaces the built-in one of the same name; an empty one counts as missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packs/packs.h"
#include "advisor/bg_advisor.h"
#include "packs/templates.h"
#include "session/tips.h"

namespace cv {

// The built-in system prompts: for any game, and for Hearthstone.
const std::string& general_system_prompt();
const std::string& hearthstone_system_prompt();
// The built-in template of that name (ask, scene, layout, stuck, hp_low,
// hero, plan, review); empty for any other name.
std::string default_prompt(std::string_view name);
// The pack's prompt of that name when it is not empty, else the default.
std::string pack_prompt(const Pack* pack, std::string_view name, std::string_view fallback);

// The pack's knowledge notes, at most max_chars code points and "…".
std::string knowledge_section(const Pack* pack, size_t max_chars);
std::string render_pack_prompt(const Pack* pack, std::string_view name, const TemplateVars& vars);

ChatPrompt build_ask_prompt(const Pack* pack, std::string_view game, std::string_view question,
                            std::string_view timeline);
ChatPrompt build_scene_prompt(const Pack* pack, std::string_view game);
ChatPrompt build_layout_prompt(const Pack* pack, std::string_view game);

ChatPrompt build_hs_ask_prompt(std::string_view question, const BgSnapshot* snapshot, std::string_view label,
                               const Pack* pack);
ChatPrompt build_hero_prompt(const std::vector<BgHeroOffer>& offers, const Pack* pack);
ChatPrompt build_plan_prompt(const BgSnapshot& snapshot, const Pack* pack);
ChatPrompt build_review_prompt(const BgSnapshot* snapshot, int64_t placement, const std::vector<TurnRecord>& turns,
                               const Pack* pack);
std::string bg_state_block(const BgSnapshot& s);

}  // namespace cv
