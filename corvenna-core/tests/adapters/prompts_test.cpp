/*
 * Checks the wording of the prompts sent to the model, character for character. The expected text
 * is written out here instead of being taken from the code under test, so a changed word in a
 * builtin document or a builder fails a test. Tests pass a null pack to get the defaults, or a
 * small pack parsed from JSON to see which of its texts win, then compare system text, user text
 * and often the temperature and token limit. Game state comes from one full and one bare snapshot,
 * and the only state shared between tests is constant, so they can run in any order.
 */
#include "adapters/prompts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cv {
namespace {

// Expected whenever the pack is null or its system prompt is empty. Adjacent literals join with
// nothing between them, so the line breaks are just the written \n, and the last rule ends without
// one.
const char* const kGeneralSystem =
    "你是 Corvenna，一个在玩家打游戏时用语音给建议的 AI 伙伴。\n"
    "你的回答会被直接朗读给正在操作的玩家，所以必须：\n"
    "1. 只用口语化的简体中文，最多两句话、不超过 60 个字；\n"
    "2. 直接说现在该做什么，不寒暄、不复述问题；\n"
    "3. 不用 markdown、列表、括号注释或表情；\n"
    "4. 只根据画面里看得到的信息回答，看不清或不确定时用\"可能\"的语气，不要编造。";

// The Hearthstone builders fall back to this text, not the general one, when given a null pack.
// Rules 2 and 4 differ from the general text and rule 5 is extra; rule 5 is split over two
// literals but is a single line.
const char* const kHsSystem =
    "你是 Corvenna，一个在玩家打游戏时用语音给建议的 AI 伙伴。\n"
    "你的回答会被直接朗读给正在操作的玩家，所以必须：\n"
    "1. 只用口语化的简体中文，最多两句话、不超过 60 个字；\n"
    "2. 直接说现在该做什么，不寒暄、不复述问题、不解释原理；\n"
    "3. 不用 markdown、列表、括号注释或表情；\n"
    "4. 数据不足时给最稳妥的做法，不要编造画面里看不到的信息。\n"
    "5. 酒馆战棋的酒馆等级最高只有 6 本。可以建议升到 6 本，禁止建议升到 7 本或更高。7 星随从只能靠三连发现拿到，不是把酒馆升到 "
    "7 本。";

const char* const kHero = "推荐一个最容易打进前四的，用一句话说理由。格式：推荐选某某，因为……";
const char* const kReview = "用两句话复盘：先说一个做得好的地方，再说一个最该改进的地方，尽量具体到回合。";
// Points the model at the 「路线」 line, which bg_state_block writes from suggested_comp. Renaming
// that label in the state block would leave this text referring to nothing.
const char* const kPlan =
    "现在正在播放战斗动画，马上进入下一个招募阶段。上面的「路线」是按当前卡池效果、对照场上和手牌认出来的。"
    "下回合就按这条路线说：升本还是搜牌，重点找哪张。不要改去另一套；只有「另一条」明显更贴时才换。";

// EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value. A document
// that fails to parse is printed, and the test goes on with an empty Pack.
Pack pack_from(const char* doc) {
  auto p = parse_pack(Json::parse(doc), "server");
  EXPECT_TRUE(p) << doc;
  return p.value_or(Pack{});
}

// The packs are built on the first call and kept, so the returned reference stays valid. The index
// follows the order of builtin_packs(): the tests rely on 1 being the Hearthstone pack. An index
// out of range throws.
const Pack& builtin(size_t i) {
  static const std::vector<Pack> packs = builtin_packs();
  return packs.at(i);
}

// Fills enough fields for bg_state_block to write all nine of its lines.
BgSnapshot full_snapshot() {
  BgSnapshot s;
  s.mode = "酒馆战棋";
  s.turn = 7;
  s.phase = "招募";
  s.hero = "巫妖王";
  s.hp = 28;
  s.tavern_tier = 3;
  s.gold = 8;
  s.upgrade_cost = 7;
  s.board = {"金色鱼人(1星 4/4)", "甲虫(2星 3/3 嘲讽)"};
  s.hand = {"手牌A"};
  s.shop = {"商店A", "商店B"};
  s.board_races = {"鱼人", "野兽"};
  s.suggested_comp = "野兽·甲虫。已有甲虫。还要找X。";
  s.next_opponent = "阿莱克丝塔萨（4本，20血）";
  s.lobby = {"2.Y 12血 4本", "3.X 已出局"};
  return s;
}

// Leaves the lists and the upgrade cost unset and the suggested composition empty, which reduces
// the state block to three lines. An empty board is still reported, as 空, while an empty hand or
// shop drops its line.
BgSnapshot bare_snapshot() {
  BgSnapshot s;
  s.mode = "酒馆战棋";
  s.turn = 12;
  s.phase = "战斗";
  s.hero = "H";
  s.hp = 5;
  s.tavern_tier = 6;
  s.gold = 0;
  s.suggested_comp = "";
  return s;
}

TEST(Prompts, DefaultsComeFromTheBuiltinDocuments) {
  EXPECT_EQ(general_system_prompt(), kGeneralSystem);
  EXPECT_EQ(hearthstone_system_prompt(), kHsSystem);
  EXPECT_EQ(default_prompt("ask"),
            "我正在玩《{{game}}》，截图是我当前的游戏画面。{{question}}\n{{timeline}}\n{{knowledge}}\n"
            "先从画面判断处在什么阶段，再告诉我此刻最该做的一步操作。");
  EXPECT_EQ(default_prompt("stuck"), "你在这里停了 {{minutes}} 分钟了，需要提示的话按 Alt+Q 问我。");
  EXPECT_EQ(default_prompt("hero"), kHero);
  EXPECT_EQ(default_prompt("plan"), kPlan);
  EXPECT_EQ(default_prompt("review"), kReview);
  // Names without a default give an empty string, and the lookup is case-sensitive: "ask" has a
  // text, "Ask" has none.
  for (const char* other : {"system", "game_hint", "", "Ask"}) EXPECT_EQ(default_prompt(other), "") << other;
}

// The order of choice is the pack's own text if not empty, then the builtin default, then an empty
// string. Here "stuck" takes the first path, the empty "hp_low" the second and "nothing" the
// third.
TEST(Prompts, RenderPackPromptFallsBackOnMissingOrEmpty) {
  const Pack own = pack_from(R"({"format":1,"manifest":{"runtime":"generic"},
      "prompts":{"stuck":"停了{{minutes}}分","hp_low":""}})");
  const TemplateVars mins = {{"minutes", "6"}};
  EXPECT_EQ(render_pack_prompt(&own, "stuck", mins), "停了6分");
  EXPECT_EQ(render_pack_prompt(nullptr, "stuck", mins), "你在这里停了 6 分钟了，需要提示的话按 Alt+Q 问我。");
  EXPECT_EQ(render_pack_prompt(&own, "hp_low", {{"pct", "25"}}), "血量只剩大约百分之25，先稳住，找机会回血。");
  EXPECT_EQ(render_pack_prompt(&own, "nothing", {}), "");
}

TEST(Prompts, KnowledgeSectionJoinsTrimsAndCutsByCodePoints) {
  EXPECT_EQ(knowledge_section(nullptr, 3000), "");
  const Pack two = pack_from(R"({"format":1,"manifest":{"runtime":"generic"},
      "knowledge":[{"text":"  \n第一条"},{"text":""},{"text":"第三条\n\n"}]})");
  // Four newlines remain in the middle because the empty second entry still gets a separator of
  // two on each side. Only the outer white space goes.
  EXPECT_EQ(knowledge_section(&two, 3000), "第一条\n\n\n\n第三条");

  struct Case {
    size_t chars;
    std::string want;
  };
  // The limit is inclusive: 3000 characters pass unchanged, while 3001 are cut to 3000 plus the
  // ellipsis, so a cut result is one character longer than the limit.
  for (const auto& c : {Case{3000, std::string(3000, 'x')}, Case{3001, std::string(3000, 'x') + "…"}}) {
    Pack p;
    p.knowledge = {{"n", std::string(c.chars, 'x')}};
    EXPECT_EQ(knowledge_section(&p, 3000), c.want) << c.chars;
  }
  // Chinese characters count one each, whatever their byte length.
  Pack cn;
  std::string text;
  for (int i = 0; i < 3001; ++i) text += "字";
  cn.knowledge = {{"", text}};
  const std::string got = knowledge_section(&cn, 3000);
  // The character takes three bytes in UTF-8, so the first 3000 of them are 9000 bytes. A limit
  // counted in bytes would keep only 1000.
  EXPECT_EQ(got, text.substr(0, 3000 * 3) + "…");
  // Dropping three bytes removes exactly one character, which brings the text to the limit, so no
  // ellipsis is added.
  cn.knowledge = {{"", text.substr(3)}};
  EXPECT_EQ(knowledge_section(&cn, 3000), text.substr(3));
}

TEST(Prompts, AskPrompt) {
  // No pack, empty question and timeline: the gaps collapse into one empty line.
  auto p = build_ask_prompt(nullptr, "这款游戏", "", "");
  EXPECT_EQ(p.system, kGeneralSystem);
  EXPECT_EQ(p.user,
            "我正在玩《这款游戏》，截图是我当前的游戏画面。我现在该怎么做？\n\n"
            "先从画面判断处在什么阶段，再告诉我此刻最该做的一步操作。");
  EXPECT_FALSE(p.temperature);
  EXPECT_FALSE(p.max_tokens);

  // A question of white space only counts as empty.
  EXPECT_EQ(build_ask_prompt(nullptr, "G", " \u3000 ", "").user,
            "我正在玩《G》，截图是我当前的游戏画面。我现在该怎么做？\n\n"
            "先从画面判断处在什么阶段，再告诉我此刻最该做的一步操作。");

  // Question stripped, timeline and knowledge present.
  const Pack hs = builtin(1);
  // Each filled part brings its own lead-in, such as 最近的情况：, so an absent part leaves no orphaned
  // label behind.
  p = build_ask_prompt(&hs, "炉石", "  该升本吗？ ", "刚输了一局");
  EXPECT_EQ(p.system, kHsSystem);
  EXPECT_EQ(p.user,
            "我正在玩《炉石》，截图是我当前的游戏画面。我的问题是：该升本吗？\n"
            "最近的情况：刚输了一局\n"
            "关于这款游戏的资料（可能有用）：\n"
            "# 酒馆战棋基础\n\n"
            "- 酒馆等级最高 6 本。\n"
            "- 三张同名随从合成一张金色随从，并且能从高一级的酒馆里发现一张随从。\n"
            "- 战斗失败掉的血 = 对手的酒馆等级 + 对手存活随从的星级之和；部分回合有伤害上限。\n"
            "- 每局只有部分种族进入酒馆，队伍方向要按本局种族来定。\n"
            "先从画面判断处在什么阶段，再告诉我此刻最该做的一步操作。");

  // An empty system prompt counts as missing; an ask without {{question}} drops it.
  const Pack own = pack_from(R"({"format":1,"manifest":{"runtime":"generic"},
      "prompts":{"system":"","ask":"玩{{ game }}。{{timeline}}"}})");
  // Spaces inside the braces are accepted, and the empty timeline leaves nothing after the full
  // stop.
  p = build_ask_prompt(&own, "G", "问题", "");
  EXPECT_EQ(p.system, kGeneralSystem);
  EXPECT_EQ(p.user, "玩G。");
}

TEST(Prompts, ScenePrompt) {
  auto p = build_scene_prompt(nullptr, "空洞骑士");
  EXPECT_EQ(p.system, kGeneralSystem);
  EXPECT_EQ(p.user,
            "我正在玩《空洞骑士》，画面刚刚发生了明显变化，截图是变化后的画面。\n\n"
            "如果是角色死亡、关卡结算、新 Boss 出现或进入新区域，用一句话给出此刻最有用的提示；"
            "如果没什么值得说的，只回答\"无\"。");
  EXPECT_FALSE(p.temperature);
  // Unlike an ask, which leaves the limit unset, a scene comment is capped.
  EXPECT_EQ(p.max_tokens, 120u);

  const Pack own = pack_from(R"({"format":1,"manifest":{"runtime":"generic"},
      "knowledge":[{"name":"n","text":"要点"}],"prompts":{"system":"S","scene":"{{game}}|{{knowledge}}"}})");
  p = build_scene_prompt(&own, "G");
  EXPECT_EQ(p.system, "S");
  EXPECT_EQ(p.user, "G|关于这款游戏的资料（可能有用）：\n要点");
}

TEST(Prompts, LayoutPromptIgnoresPackSystem) {
  const Pack own = pack_from(R"({"format":1,"manifest":{"runtime":"generic"},"prompts":{"system":"S"}})");
  // The cast gives both list elements the same type; a plain nullptr beside &own would not let the
  // compiler deduce one. Both passes expect the same text, so the pack's "S" must have no effect
  // on a reply that has to be bare JSON.
  for (const Pack* pack : {static_cast<const Pack*>(nullptr), &own}) {
    const auto p = build_layout_prompt(pack, "G");
    EXPECT_EQ(p.temperature, 0.0);
    EXPECT_EQ(p.max_tokens, 120u);
    EXPECT_EQ(p.system, "你是游戏界面分析助手，只输出要求的 JSON。");
    EXPECT_EQ(p.user,
              "这是游戏《G》的一张截图。找出表示玩家自己角色生命值的血条（不是敌人或 Boss 的）。\n"
              "只输出一行 JSON，不要别的文字：{\"hp_bar\":{\"x\":0.1,\"y\":0.9,\"w\":0.2,\"h\":0.02,\"color\":\"red\"}}\n"
              "x、y 是血条左上角，w、h 是宽高，都是相对整张截图的 0 到 1 的小数；框住整条血条，包括已经空掉的部分。\n"
              "color 是血条填充部分的颜色，只能是 red、green、yellow、blue、white 之一。\n"
              "画面里没有玩家血条（菜单、过场、加载等）就输出 {\"hp_bar\":null}。");
  }
}

// The tier offered is the current one plus one: tier 3 with a cost of 7 reads 升到 4 本需 7 金币. List
// items are joined by 、 but lobby players by ；.
TEST(Prompts, StateBlock) {
  EXPECT_EQ(bg_state_block(full_snapshot()),
            "模式：酒馆战棋，第 7 回合，招募阶段\n"
            "我的英雄：巫妖王，28 血，酒馆 3 本（最高 6 本），8 金币，升到 4 本需 7 金币\n"
            "我的场上：金色鱼人(1星 4/4)、甲虫(2星 3/3 嘲讽)\n"
            "我的手牌：手牌A\n"
            "酒馆在售：商店A、商店B\n"
            "主要种族：鱼人、野兽\n"
            "路线：野兽·甲虫。已有甲虫。还要找X。\n"
            "下个对手：阿莱克丝塔萨（4本，20血）\n"
            "其他玩家：2.Y 12血 4本；3.X 已出局");
  EXPECT_EQ(bg_state_block(bare_snapshot()),
            "模式：酒馆战棋，第 12 回合，战斗阶段\n"
            "我的英雄：H，5 血，酒馆 6 本（最高 6 本），0 金币，已经不能再升本\n"
            "我的场上：空");
  // Tier 6 is the top whatever cost is given; below it, an unknown cost (the
  // button out of sight during a combat) says nothing about tiering up.
  struct Case {
    int64_t tier;
    std::optional<int64_t> cost;
    const char* says;
  };
  const Case cases[] = {
      {6, 1, "，0 金币，已经不能再升本\n"},
      {5, 1, "，0 金币，升到 6 本需 1 金币\n"},
      {2, std::nullopt, "，0 金币\n"},
  };
  // Each expected piece ends in \n, so a match also proves that nothing follows it on the hero
  // line. With tier 2 and no cost, the line must stop right after the gold.
  for (const auto& c : cases) {
    auto s = bare_snapshot();
    s.tavern_tier = c.tier;
    s.upgrade_cost = c.cost;
    EXPECT_NE(bg_state_block(s).find(c.says), std::string::npos) << bg_state_block(s);
  }
}

// With a snapshot, the log data takes the place of the closing instruction to judge the stage from
// the picture; without one, that instruction returns.
TEST(Prompts, HearthstoneAskPrompt) {
  const auto snap = bare_snapshot();
  auto p = build_hs_ask_prompt(" 怎么办 ", &snap, "炉石传说", nullptr);
  EXPECT_EQ(p.system, kHsSystem);
  EXPECT_EQ(p.user,
            "我正在玩游戏（炉石传说），截图是我当前的游戏画面。我的问题是：怎么办\n\n"
            "下面是从游戏日志读到的准确数据，和画面冲突时以它为准：\n"
            "模式：酒馆战棋，第 12 回合，战斗阶段\n"
            "我的英雄：H，5 血，酒馆 6 本（最高 6 本），0 金币，已经不能再升本\n"
            "我的场上：空");
  EXPECT_FALSE(p.temperature);
  EXPECT_FALSE(p.max_tokens);

  // No label, no snapshot; the pack's ask prompt plays no part, its system does.
  const Pack own = pack_from(R"({"format":1,"manifest":{"runtime":"hearthstone"},
      "prompts":{"system":"S","ask":"never"}})");
  p = build_hs_ask_prompt("", nullptr, "", &own);
  EXPECT_EQ(p.system, "S");
  EXPECT_EQ(p.user,
            "我正在玩游戏，截图是我当前的游戏画面。我现在该怎么做？\n\n"
            "先从画面判断是什么游戏、处在什么阶段，再告诉我此刻最该做的一步操作。");
}

// Armor and hero power are added only where set, so the first offer is just its number and name.
TEST(Prompts, HeroPrompt) {
  std::vector<BgHeroOffer> offers(3);
  offers[0].name = "甲";
  offers[1].name = "乙";
  offers[1].armor = 5;
  offers[1].hero_power = "技能乙";
  offers[2].name = "丙";
  offers[2].hero_power = "技能丙";
  auto p = build_hero_prompt(offers, &builtin(1));
  EXPECT_EQ(p.system, kHsSystem);
  EXPECT_EQ(p.user, std::string("酒馆战棋选英雄阶段，我可以选这些英雄：\n"
                                "1. 甲\n"
                                "2. 乙（护甲 5），技能 技能乙\n"
                                "3. 丙，技能 技能丙\n") +
                        kHero);
  EXPECT_FALSE(p.temperature);
  EXPECT_FALSE(p.max_tokens);

  // A pack's hero text is inserted as it stands, placeholders included.
  const Pack own = pack_from(R"({"format":1,"manifest":{"runtime":"hearthstone"},
      "prompts":{"hero":"选{{game}}  "}})");
  p = build_hero_prompt({offers[0]}, &own);
  EXPECT_EQ(p.user, "酒馆战棋选英雄阶段，我可以选这些英雄：\n1. 甲\n选{{game}}  ");
}

// Neither the card library nor the log named these cards (a client that
// reconnected writes its state without names): the model hears what is
// known of them, never their card ids.
TEST(Prompts, UnnamedCardsAreDescribedNotNamedById) {
  std::vector<BgHeroOffer> offers(2);
  // A name equal to the card id is what marks a card as unnamed. The second offer's name differs
  // from its id and is therefore kept.
  offers[0].card_id = offers[0].name = "BG20_HERO_283";
  offers[1].card_id = "TB_BaconShop_HERO_49";
  offers[1].name = "Lord Jaraxxus";
  offers[1].armor = 3;
  EXPECT_TRUE(build_hero_prompt(offers, nullptr).user.starts_with(
      "酒馆战棋选英雄阶段，我可以选这些英雄：\n1. 一个英雄\n2. Lord Jaraxxus（护甲 3）\n"));

  BgState s;
  s.phase = BgPhase::Recruit;
  s.turn = 5;
  s.me.hero_card_id = s.me.hero_name = "TB_BaconShop_HERO_56";
  s.me.tech_level = 3;
  s.me.health = 30;
  // Copies the id into the name to mark the card as unnamed. The card type then picks the word, 随从
  // for MINION and 法术 for BATTLEGROUND_SPELL, and a tier of 0 is still printed as 0星.
  const auto unnamed = [](std::string id, std::string type, int64_t tier) {
    BgMinion m;
    m.card_id = m.name = std::move(id);
    m.card_type = std::move(type);
    m.tech_level = tier;
    m.attack = 3;
    m.health = 1;
    return m;
  };
  s.board = {unnamed("BGS_061", "MINION", 1)};
  s.hand = {unnamed("BG28_500", "BATTLEGROUND_SPELL", 2)};
  s.shop = {unnamed("BOT_537t", "MINION", 0)};
  BgLobbyPlayer opp;
  opp.hero_card_id = opp.hero_name = "TB_BaconShop_HERO_49";
  opp.player_id = 4;
  opp.place = 2;
  opp.tech_level = 4;
  opp.health = 12;
  opp.next_opponent = true;
  s.lobby = {opp};
  // Going through BgAdvisor covers the conversion from game state as well as the text. The
  // opponent's id could surface twice, in the next-opponent line and in the lobby list.
  const auto snap = BgAdvisor().snapshot(&s);
  ASSERT_TRUE(snap);
  EXPECT_EQ(bg_state_block(*snap),
            "模式：酒馆战棋，第 5 回合，招募阶段\n"
            "我的英雄：一个英雄，30 血，酒馆 3 本（最高 6 本），0 金币\n"
            "我的场上：随从(1星 3/1)\n"
            "我的手牌：法术(2星 3/1)\n"
            "酒馆在售：随从(0星 3/1)\n"
            "下个对手：一个英雄（4本，12血）\n"
            "其他玩家：2.一个英雄 12血 4本");
  // Before a hero is picked there is no hero to describe.
  s.me.hero_card_id = s.me.hero_name = "";
  EXPECT_EQ(BgAdvisor().snapshot(&s)->hero, "");
}

TEST(Prompts, PlanPrompt) {
  const auto p = build_plan_prompt(bare_snapshot(), nullptr);
  EXPECT_EQ(p.system, kHsSystem);
  EXPECT_EQ(p.user, std::string("模式：酒馆战棋，第 12 回合，战斗阶段\n"
                                "我的英雄：H，5 血，酒馆 6 本（最高 6 本），0 金币，已经不能再升本\n"
                                "我的场上：空\n\n") +
                        kPlan);
  EXPECT_FALSE(p.temperature);
  EXPECT_FALSE(p.max_tokens);
}

// An unset opponent leaves the part out, as in T5, but one set to an empty string still prints 对手
// with nothing after it, as in T7. Negative health is shown as it is.
TEST(Prompts, ReviewPrompt) {
  std::vector<TurnRecord> turns(3);
  turns[0].turn = 5;
  turns[0].tier = 3;
  turns[0].hp = 30;
  turns[1].turn = 6;
  turns[1].tier = 4;
  turns[1].hp = -2;
  turns[1].opponent = "X";
  turns[2].turn = 7;
  turns[2].tier = 4;
  turns[2].hp = 1;
  turns[2].opponent = "";
  auto snap = full_snapshot();
  auto p = build_review_prompt(&snap, 2, turns, nullptr);
  EXPECT_EQ(p.system, kHsSystem);
  EXPECT_EQ(p.user, std::string("一局酒馆战棋刚结束，我用 巫妖王 拿了第 2 名。\n"
                                "每回合开始时的状态：T5 3本 30血；T6 4本 -2血 对手X；T7 4本 1血 对手\n"
                                "最终阵容：金色鱼人(1星 4/4)、甲虫(2星 3/3 嘲讽)\n") +
                        kReview);
  EXPECT_FALSE(p.temperature);
  EXPECT_EQ(p.max_tokens, 260u);

  // Without a snapshot the hero's name is blank, which leaves two spaces in the sentence, and the
  // lineup reads 无, the same word an empty board gets.
  p = build_review_prompt(nullptr, 8, {}, nullptr);
  EXPECT_EQ(p.user, std::string("一局酒馆战棋刚结束，我用  拿了第 8 名。\n每回合开始时的状态：\n最终阵容：无\n") + kReview);
  snap.board.clear();
  EXPECT_NE(build_review_prompt(&snap, 1, {}, nullptr).user.find("最终阵容：无\n"), std::string::npos);
}

}  // namespace
}  // namespace cv
