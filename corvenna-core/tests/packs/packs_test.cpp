/*
 * Feeds small JSON documents to the pack parser and checks what comes out, then follows parsed
 * packs into the registry and the synchronisation planner. The parser rejects on shape, format and
 * runtime alone and replaces other bad values with defaults, so much of the file pins those
 * defaults. The registry lays stored packs over the built-in ones and fills gaps in generic packs
 * from the fallback pack. The planner compares stored ids and hashes with a server index to decide
 * what to download and what to remove. Small helpers build documents by joining text, which keeps
 * each test to the members it is about.
 */
#include "packs/packs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace cv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Malformed text makes the parser throw, so a typing mistake in a test document fails the test
// instead of yielding an odd value.
Json J(const char* text) { return Json::parse(text); }

// A minimal valid document with extra members spliced into the manifest and
// the top level.
Json doc_with(const char* manifest_extra, const char* top_extra = "") {
  // The comma goes in only before a non-empty extra, because JSON allows no trailing comma.
  // Callers therefore pass members without a leading comma: "id":42 gives
  // {"format":1,"manifest":{"runtime":"generic","id":42}}.
  std::string text = std::string(R"({"format":1,"manifest":{"runtime":"generic")") +
                     (*manifest_extra ? "," : "") + manifest_extra + "}" + (*top_extra ? "," : "") + top_extra +
                     "}";
  return Json::parse(text);
}

Pack parse_ok(const Json& doc) {
  auto p = parse_pack(doc, "server");
  // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void. The
  // default Pack below then lets the caller go on without reading an empty optional.
  EXPECT_TRUE(p.has_value()) << doc.dump();
  return p.value_or(Pack{});
}

// ---- parse_pack: the three rejecting checks ----

TEST(ParsePack, RejectsOnlyShapeFormatAndRuntime) {
  struct Case {
    const char* doc;
    bool accepted;
  };
  // The format is compared as a number, so 1.0 and 1e0 pass while 1.5, the string "1" and true
  // fail. The runtime must equal one of two names exactly: a capital letter or a trailing blank is
  // enough to reject. The last row breaks every optional member at once and must still be
  // accepted.
  const Case cases[] = {
      {R"({"format":1,"manifest":{"runtime":"generic"}})", true},
      {R"({"format":1.0,"manifest":{"runtime":"hearthstone"}})", true},
      {R"({"format":1e0,"manifest":{"runtime":"generic"}})", true},
      {R"([{"format":1,"manifest":{"runtime":"generic"}}])", false},
      {R"("x")", false},
      {R"({"format":"1","manifest":{"runtime":"generic"}})", false},
      {R"({"format":true,"manifest":{"runtime":"generic"}})", false},
      {R"({"format":2,"manifest":{"runtime":"generic"}})", false},
      {R"({"format":1.5,"manifest":{"runtime":"generic"}})", false},
      {R"({"manifest":{"runtime":"generic"}})", false},
      {R"({"format":1})", false},
      {R"({"format":1,"manifest":{}})", false},
      {R"({"format":1,"manifest":[{"runtime":"generic"}]})", false},
      {R"({"format":1,"manifest":{"id":"x"}})", false},
      {R"({"format":1,"manifest":{"runtime":"Generic"}})", false},
      {R"({"format":1,"manifest":{"runtime":"generic "}})", false},
      {R"({"format":1,"manifest":{"runtime":"other"}})", false},
      {R"({"format":1,"manifest":{"runtime":1}})", false},
      // Everything else degrades instead of rejecting.
      {R"({"format":1,"manifest":{"runtime":"generic","match":5,"compliance":[],"voice":"x","id":{}},
           "knowledge":"x","prompts":7,"rules":null,"triggers":false,"extra":{"a":1}})",
       true},
  };
  for (const auto& c : cases) {
    const auto p = parse_pack(J(c.doc), "server");
    EXPECT_EQ(p.has_value(), c.accepted) << c.doc;
  }
}

TEST(ParsePack, RuntimeAndSourceAreCarried) {
  const auto g = parse_ok(J(R"({"format":1,"manifest":{"runtime":"generic"}})"));
  EXPECT_TRUE(g.runtime_generic);
  EXPECT_EQ(g.source, "server");
  // Calls parse_pack directly because parse_ok fixes the source to "server". The ASSERT that
  // follows must stop the test before the optional is dereferenced.
  const auto h = parse_pack(J(R"({"format":1,"manifest":{"runtime":"hearthstone"}})"), "builtin");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->runtime_generic);
  EXPECT_EQ(h->source, "builtin");
}

// ---- parse_pack: lenient reading ----

TEST(ParsePack, ManifestTextsReadStringsAndNumbersOnly) {
  // Numbers turn into their text, but true, null and arrays give an empty string. This is stricter
  // than value_to_text, which would give "true" and "null" for the same values.
  const auto p = parse_ok(doc_with(R"("id":42,"name":true,"version":1.5,"tier":null,"description":["a"])"));
  EXPECT_EQ(p.id, "42");
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.version, "1.5");
  EXPECT_EQ(p.tier, "");
  EXPECT_EQ(p.description, "");

  const auto q = parse_ok(doc_with(R"("id":"abc","name":"名字","version":"2.0","tier":"L1","description":"d")"));
  EXPECT_EQ(q.id, "abc");
  EXPECT_EQ(q.name, "名字");
  EXPECT_EQ(q.version, "2.0");
  EXPECT_EQ(q.tier, "L1");
  EXPECT_EQ(q.description, "d");

  // An absent id does not reject the pack; it is accepted with an empty one, so code that needs an
  // id has to check for it.
  const auto missing = parse_ok(doc_with(""));
  EXPECT_EQ(missing.id, "");
}

TEST(ParsePack, MatchListsAndFallback) {
  struct Case {
    const char* manifest_extra;
    std::vector<std::string> process, title, klass;
    bool fallback;
  };
  // A list that is not an array counts as empty, and elements that are not strings are dropped:
  // ["a.exe",1,null,"b.exe"] keeps two names. A pack is the fallback when it has neither process
  // nor title rules. A window class alone does not change that, as the UnityWndClass row shows.
  const Case cases[] = {
      {"", {}, {}, {}, true},
      {R"("match":"x.exe")", {}, {}, {}, true},
      {R"("match":{"process":"x.exe"})", {}, {}, {}, true},
      {R"("match":{"window_class":["UnityWndClass"]})", {}, {}, {"UnityWndClass"}, true},
      {R"("match":{"process":["a.exe",1,null,"b.exe"]})", {"a.exe", "b.exe"}, {}, {}, false},
      {R"("match":{"window_title":["T"],"window_class":"C"})", {}, {"T"}, {}, false},
  };
  for (const auto& c : cases) {
    const auto p = parse_ok(doc_with(c.manifest_extra));
    EXPECT_EQ(p.match.process, c.process) << c.manifest_extra;
    EXPECT_EQ(p.match.window_title, c.title) << c.manifest_extra;
    EXPECT_EQ(p.match.window_class, c.klass) << c.manifest_extra;
    EXPECT_EQ(p.fallback, c.fallback) << c.manifest_extra;
  }
}

TEST(ParsePack, ComplianceOverlaysDefaultAndVoiceIsCopied) {
  // The pack's members are laid over the default {"proactive_tips":true}: the given false wins and
  // allowed_modes is added beside it.
  const auto a = parse_ok(doc_with(R"("compliance":{"proactive_tips":false,"allowed_modes":["x"]})"));
  EXPECT_EQ(*a.compliance, J(R"({"allowed_modes":["x"],"proactive_tips":false})"));
  // An array, a string and no member at all leave the default untouched. The empty string makes
  // doc_with add nothing.
  for (const char* bad : {R"("compliance":[1])", R"("compliance":"no")", ""}) {
    const auto b = parse_ok(doc_with(bad));
    EXPECT_EQ(*b.compliance, J(R"({"proactive_tips":true})")) << bad;
  }
  const auto v = parse_ok(doc_with(R"("voice":{"max_tips_per_min":3,"persona":"p"})"));
  EXPECT_EQ(*v.voice, J(R"({"max_tips_per_min":3,"persona":"p"})"));
  // A voice that is not an object becomes an empty object. Unlike compliance it gets no default
  // here; missing voice members are filled in later from the fallback pack.
  EXPECT_EQ(*parse_ok(doc_with(R"("voice":[1,2])")).voice, Json::object());
}

TEST(ParsePack, PromptsFromStringsLinesAndOtherValues) {
  // A prompt written as an array is joined with line feeds, one element to a line, and a null
  // element leaves a blank line. An inner array is joined with commas instead, so
  // ["x",["y","z"],3] becomes the three lines x, "y,z" and 3.
  const auto p = parse_ok(doc_with("", R"("prompts":{
      "lines":["a",null,"b"],
      "nested":["x",["y","z"],3],
      "null":null,
      "object":{"k":1},
      "number":2.5,
      "text":"plain\nlines",
      "empty_array":[]})"));
  EXPECT_EQ(p.prompts.at("lines"), "a\n\nb");
  EXPECT_EQ(p.prompts.at("nested"), "x\ny,z\n3");
  // A null standing as the whole prompt gives the word "null", while a null inside an array of
  // lines gives nothing.
  EXPECT_EQ(p.prompts.at("null"), "null");
  EXPECT_EQ(p.prompts.at("object"), "[object Object]");
  EXPECT_EQ(p.prompts.at("number"), "2.5");
  EXPECT_EQ(p.prompts.at("text"), "plain\nlines");
  EXPECT_EQ(p.prompts.at("empty_array"), "");
  EXPECT_THAT(parse_ok(doc_with("", R"("prompts":["a"])")).prompts, IsEmpty());
}

TEST(ParsePack, KnowledgeEntries) {
  // Each array element yields an entry, even the bare string, which ends up with empty name and
  // text. A null name reads as "null" but a null text as empty, and a text array is joined with
  // commas, not with line feeds as prompts are.
  const auto p = parse_ok(doc_with("", R"("knowledge":[
      {"name":null,"text":null},
      "plain",
      {"text":"only text"},
      {"name":7,"text":["a","b"]}])"));
  EXPECT_THAT(p.knowledge, ElementsAre(KnowledgeEntry{"null", ""}, KnowledgeEntry{"", ""},
                                       KnowledgeEntry{"", "only text"}, KnowledgeEntry{"7", "a,b"}));
  EXPECT_THAT(parse_ok(doc_with("", R"("knowledge":{"name":"x"})")).knowledge, IsEmpty());
}

TEST(ParsePack, RulesAndTriggersUnsetBecomeEmptyObject) {
  struct Case {
    const char* value;
    const char* want;
  };
  // Zero, the empty string, false and null count as unset, following JavaScript truthiness. An
  // empty array is not unset in that sense and stays an array, so readers of rules and triggers
  // cannot assume an object.
  const Case cases[] = {
      {"0", "{}"},     {"0.0", "{}"},   {R"("")", "{}"}, {"false", "{}"},  {"null", "{}"},
      {"[]", "[]"},    {"{}", "{}"},    {"true", "true"}, {"3", "3"},      {R"("x")", R"("x")"},
      {R"({"routes":[1]})", R"({"routes":[1]})"},
  };
  for (const auto& c : cases) {
    // Both members get the same value, so one table covers the two. The string must be a named
    // variable because doc_with receives a pointer into it.
    const std::string top = std::string(R"("rules":)") + c.value + R"(,"triggers":)" + c.value;
    const auto p = parse_ok(doc_with("", top.c_str()));
    EXPECT_EQ(*p.rules, J(c.want)) << c.value;
    EXPECT_EQ(*p.triggers, J(c.want)) << c.value;
  }
  const auto missing = parse_ok(doc_with(""));
  EXPECT_EQ(*missing.rules, Json::object());
  EXPECT_EQ(*missing.triggers, Json::object());
}

TEST(ValueToText, Table) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The results are those of JavaScript's string conversion: an array is its elements joined with
  // commas and without brackets, and a null inside it is empty. Nesting therefore disappears:
  // [[1,2],{"a":1},true] reads as "1,2,[object Object],true".
  const Case cases[] = {
      {"null", "null"},           {R"("s")", "s"},     {"true", "true"},       {"false", "false"},
      {"42", "42"},               {"-3", "-3"},        {"1.5", "1.5"},         {R"({"a":1})", "[object Object]"},
      {"[]", ""},                 {"[null]", ""},      {R"([1,null,"x"])", "1,,x"},
      {R"([[1,2],{"a":1},true])", "1,2,[object Object],true"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_text(J(c.json)), c.want) << c.json;
}

// ---- built-in packs ----

TEST(BuiltinPacks, DocumentsAreCompactSortedUtf8OfTheStatedSize) {
  struct Case {
    const char* id;
    size_t bytes;
  };
  // The byte counts pin the embedded documents, so any edit to one, even to its wording, has to
  // change the number here as well.
  for (const auto& c : {Case{"generic", 2429}, Case{"hearthstone", 5025}}) {
    const std::string_view text = builtin_pack_document(c.id);
    const Json doc = Json::parse(text);
    // Re-serialised compact with sorted keys, the document reads back byte for byte.
    EXPECT_EQ(dump_json(doc), text) << c.id;
    // The JSON library's own writer must agree with dump_json, which shows that the text does not
    // depend on which of the two produced it.
    EXPECT_EQ(doc.dump(), text) << c.id;
    EXPECT_EQ(text.size(), c.bytes) << c.id;
    // The id is written twice, at the top level and in the manifest, and the two must stay equal.
    EXPECT_EQ(doc.at("id"), c.id);
    EXPECT_EQ(doc.at("manifest").at("id"), c.id);
  }
  // An unknown id gives an empty view rather than an error, so callers test for emptiness before
  // parsing.
  EXPECT_TRUE(builtin_pack_document("other").empty());
}

TEST(BuiltinPacks, ParseIntoGenericThenHearthstone) {
  const auto packs = builtin_packs();
  // The size is asserted first because the references below would otherwise index past the end.
  // The order matters too: later tests take the first built-in pack as the fallback.
  ASSERT_EQ(packs.size(), 2u);
  const Pack& g = packs[0];
  const Pack& h = packs[1];
  EXPECT_EQ(g.id, "generic");
  EXPECT_EQ(h.id, "hearthstone");
  for (const auto& p : packs) {
    EXPECT_EQ(p.source, "builtin");
    EXPECT_EQ(p.version, "1.0.0");
  }

  EXPECT_EQ(g.name, "通用模式");
  EXPECT_EQ(g.tier, "L0");
  EXPECT_TRUE(g.fallback);
  EXPECT_TRUE(g.runtime_generic);
  EXPECT_EQ(*g.compliance, J(R"({"proactive_tips":true})"));
  EXPECT_EQ(g.voice->at("max_tips_per_min"), 2);
  EXPECT_THAT(g.knowledge, IsEmpty());
  EXPECT_EQ(*g.rules, Json::object());
  EXPECT_EQ(*g.triggers, J(R"({"sample_interval_ms":2000,
      "scene_change":{"enabled":false,"threshold":0.35,"confirm_frames":2,"cooldown_s":90,"max_per_hour":20},
      "hp_bar":{"enabled":true,"low_pct":30,"rearm_pct":50,"cooldown_s":45},
      "stuck":{"enabled":true,"minutes":6,"cooldown_min":20,"max_hamming":10}})"));
  std::vector<std::string> names;
  for (const auto& [n, _] : g.prompts) names.push_back(n);
  EXPECT_THAT(names, ElementsAre("ask", "hp_low", "layout", "scene", "stuck", "system"));
  // Parsing keeps the placeholder {{pct}} as written; values are put in only when the template is
  // rendered.
  EXPECT_EQ(g.prompts.at("hp_low"), "血量只剩大约百分之{{pct}}，先稳住，找机会回血。");
  // Compares just the last line of a long prompt. If there were no line feed, rfind would return
  // npos, adding one would wrap to zero, and the whole prompt would be compared.
  EXPECT_EQ(g.prompts.at("layout").substr(g.prompts.at("layout").rfind('\n') + 1),
            R"(画面里没有玩家血条（菜单、过场、加载等）就输出 {"hp_bar":null}。)");

  EXPECT_EQ(h.name, "炉石传说");
  EXPECT_EQ(h.tier, "L2");
  EXPECT_FALSE(h.fallback);
  EXPECT_FALSE(h.runtime_generic);
  EXPECT_THAT(h.match.process, ElementsAre("Hearthstone.exe"));
  EXPECT_THAT(h.match.window_title, ElementsAre("炉石传说", "Hearthstone"));
  EXPECT_EQ(*h.compliance, J(R"({"allowed_modes":["battlegrounds"],"proactive_tips":true})"));
  EXPECT_EQ(h.voice->at("max_tips_per_min"), 4);
  // The triggers stay empty in the effective list as well, because a pack with this runtime is not
  // completed from the fallback.
  EXPECT_EQ(*h.triggers, Json::object());
  names.clear();
  for (const auto& [n, _] : h.prompts) names.push_back(n);
  EXPECT_THAT(names, ElementsAre("game_hint", "hero", "plan", "review", "system"));
  EXPECT_EQ(h.prompts.at("game_hint"), "炉石传说·酒馆战棋");
  ASSERT_EQ(h.knowledge.size(), 1u);
  EXPECT_EQ(h.knowledge[0].name, "basics");
  // Cuts the text at its first list item, so only the heading and the blank line after it are
  // compared.
  EXPECT_EQ(h.knowledge[0].text.substr(0, h.knowledge[0].text.find("- ")), "# 酒馆战棋基础\n\n");

  const Json& routes = h.rules->at("routes");
  // Asserted because index 9 and both ends are read next. The three samples check the start, the
  // inside and the end of the list without repeating all of it.
  ASSERT_EQ(routes.size(), 33u);
  EXPECT_EQ(routes.front(), J(R"({"id":"beast-beetle","marks":["甲虫"],"name":"甲虫","race":"野兽"})"));
  EXPECT_EQ(routes[9], J(R"({"id":"demon-hurt","marks":["受到伤害","伤害后"],"name":"受伤恶魔","race":"恶魔"})"));
  EXPECT_EQ(routes.back(), J(R"({"id":"aber-discard","marks":["弃"],"name":"弃牌","race":"畸变"})"));
  // Array order counts in a JSON comparison, so the steps must run from the highest tier down; the
  // order of keys inside an object does not.
  EXPECT_EQ(h.rules->at("tempo_curve"),
            J(R"([{"tier":5,"turn":9},{"tier":4,"turn":7},{"tier":3,"turn":5},{"tier":2,"turn":2}])"));
}

// ---- registry ----

Pack make_pack(const std::string& id, bool generic, const char* extra_manifest = "", const char* extra_top = "") {
  std::string text = R"({"format":1,"manifest":{"id":")" + id + R"(","runtime":")" +
                     (generic ? "generic" : "hearthstone") + "\"" + (*extra_manifest ? "," : "") + extra_manifest +
                     "}" + (*extra_top ? "," : "") + extra_top + "}";
  auto p = parse_pack(Json::parse(text), "server");
  EXPECT_TRUE(p) << text;
  return p.value_or(Pack{});
}

// Keeps the order of the packs, which lets the registry tests check positions and not just
// membership.
std::vector<std::string> ids(const std::vector<Pack>& packs) {
  std::vector<std::string> out;
  for (const auto& p : packs) out.push_back(p.id);
  return out;
}

PackRegistry builtin_registry() { return PackRegistry{builtin_packs(), {}}; }

TEST(PackRegistry, EffectivePacksReplaceInPlaceAndExtend) {
  auto reg = builtin_registry();
  const auto plain = reg.effective_packs();
  ASSERT_EQ(plain, reg.builtin);  // nothing completed: fallback and Hearthstone runtime

  reg.upsert(make_pack("newgame", true, R"("match":{"process":["new.exe"]})"), "aa");
  // Shares its id with a built-in pack, so it takes that pack's place at index 1, while the
  // unknown "newgame" goes to the end although it was stored first.
  reg.upsert(make_pack("hearthstone", false, R"("name":"新炉石","match":{"process":["Hearthstone.exe"]})"), "bb");
  auto eff = reg.effective_packs();
  EXPECT_THAT(ids(eff), ElementsAre("generic", "hearthstone", "newgame"));
  EXPECT_EQ(eff[1].name, "新炉石");
  EXPECT_EQ(eff[1].source, "server");

  // A stored generic without match rules takes the first place and is the fallback.
  reg.upsert(make_pack("generic", true, "", R"("prompts":{"system":"新系统","ask":"A"})"), "cc");
  eff = reg.effective_packs();
  EXPECT_THAT(ids(eff), ElementsAre("generic", "hearthstone", "newgame"));
  EXPECT_EQ(eff[0].source, "server");
  // "newgame" was stored before the new generic pack and still shows its system prompt, so
  // completion uses the fallback of the moment and is not frozen when a pack is stored.
  EXPECT_EQ(eff[2].prompts.at("system"), "新系统");
  EXPECT_EQ(eff[2].prompts.count("layout"), 0u);  // the new fallback has none

  const auto sums = reg.summaries();
  ASSERT_EQ(sums.size(), 3u);
  // Summaries follow the effective list, so this entry describes the server's replacement and not
  // the built-in pack it hides.
  EXPECT_EQ(sums[1], (PackSummary{"hearthstone", "新炉石", "", "", "server", "", false, false}));
  EXPECT_EQ(sums[0].fallback, true);
  EXPECT_EQ(sums[0].runtime_generic, true);
}

TEST(PackRegistry, UpsertRemoveClear) {
  auto reg = builtin_registry();
  reg.upsert(make_pack("aa", true), "1");
  reg.upsert(make_pack("bb", true), "2");
  // Storing an id again replaces both pack and hash but keeps the position: "aa" stays first, now
  // with version "2" and hash "3".
  reg.upsert(make_pack("aa", true, R"("version":"2")"), "3");
  ASSERT_EQ(reg.stored.size(), 2u);
  EXPECT_THAT(reg.stored_ids(), ElementsAre("aa", "bb"));
  EXPECT_EQ(reg.stored[0].pack.version, "2");
  EXPECT_EQ(reg.stored[0].sha256, "3");

  EXPECT_FALSE(reg.remove("zz"));
  EXPECT_FALSE(reg.remove("generic"));  // built-ins are not stored entries
  EXPECT_EQ(reg.stored.size(), 2u);
  EXPECT_TRUE(reg.remove("aa"));
  EXPECT_THAT(reg.stored_ids(), ElementsAre("bb"));

  // Clearing drops the stored packs only; the built-in ones remain, so there is still a fallback
  // afterwards.
  reg.clear();
  EXPECT_THAT(reg.stored, IsEmpty());
  EXPECT_EQ(reg.builtin.size(), 2u);
}

TEST(PackRegistry, GenericPacksAreCompletedFromFallback) {
  auto reg = builtin_registry();
  // A reference into the registry's own vector: it holds only as long as the built-in list is not
  // resized or replaced.
  const Pack& fb = reg.builtin[0];
  reg.upsert(make_pack("g1", true, R"("match":{"process":["g1.exe"]},"voice":{"persona":"x"})",
                       R"("prompts":{"ask":"问{{question}}"},"triggers":{"hp_bar":{"low_pct":20}})"),
             "1");
  reg.upsert(make_pack("g2", true, R"("match":{"window_title":["G2"]},"compliance":{"proactive_tips":false},
                       "voice":{"max_tips_per_min":1})",
                       R"("prompts":{"ask":""},"triggers":{"hp_bar":false,"extra":1})"),
             "2");
  const auto eff = reg.effective_packs();
  // Two built-in packs plus the two stored ones, which are appended in the order they were stored.
  ASSERT_EQ(eff.size(), 4u);
  const Pack& g1 = eff[2];
  const Pack& g2 = eff[3];

  // Own ask, the fallback's other prompts.
  auto want = fb.prompts;
  want["ask"] = "问{{question}}";
  EXPECT_EQ(g1.prompts, want);
  // An empty own prompt still wins here; the prompt builders treat it as missing.
  EXPECT_EQ(g2.prompts.at("ask"), "");
  EXPECT_EQ(g2.prompts.at("scene"), fb.prompts.at("scene"));

  // Triggers merge member by member at depth: g1 sets only low_pct to 20 and keeps the fallback's
  // rearm_pct 50 and cooldown_s 45. The expected value is built on a copy, so the fallback itself
  // stays unchanged.
  Json t1 = *fb.triggers;
  t1["hp_bar"]["low_pct"] = 20;
  EXPECT_EQ(*g1.triggers, t1);
  Json t2 = *fb.triggers;
  // A value that is not an object replaces the fallback's whole object, so false removes every
  // hp_bar setting. A key the fallback lacks, such as extra, is kept.
  t2["hp_bar"] = false;
  t2["extra"] = 1;
  EXPECT_EQ(*g2.triggers, t2);

  // Voice is filled by member as well: g1 brings the persona and takes the limit of 2 from the
  // fallback, while g2 does the reverse.
  EXPECT_EQ(*g1.voice, J(R"({"max_tips_per_min":2,"persona":"x"})"));
  EXPECT_EQ(*g2.voice, J(R"({"max_tips_per_min":1,"persona":"靠谱的游戏搭子"})"));
  EXPECT_EQ(*g2.compliance, J(R"({"proactive_tips":false})"));

  // Identity, match and source stay the pack's own.
  EXPECT_EQ(g1.id, "g1");
  EXPECT_THAT(g1.match.process, ElementsAre("g1.exe"));
  EXPECT_EQ(g1.source, "server");
  EXPECT_EQ(*g1.rules, Json::object());
}

TEST(CompleteFromFallback, LeavesOthersUnchanged) {
  const auto packs = builtin_packs();
  const Pack& fb = packs[0];
  const Pack generic_with_match = make_pack("g", true, R"("match":{"process":["g.exe"]})");
  const Pack hs_like = make_pack("h", false, R"("match":{"process":["h.exe"]})");
  const Pack other_fallback = make_pack("f", true);
  // Three cases return the pack as it was: no fallback to draw on, a runtime that is not generic,
  // and a pack that is itself a fallback.
  EXPECT_EQ(complete_from_fallback(generic_with_match, nullptr), generic_with_match);
  EXPECT_EQ(complete_from_fallback(hs_like, &fb), hs_like);
  EXPECT_EQ(complete_from_fallback(other_fallback, &fb), other_fallback);
  // The same pack does change once a fallback is given. Having no prompts of its own, it ends up
  // with exactly the fallback's.
  EXPECT_EQ(complete_from_fallback(generic_with_match, &fb).prompts, fb.prompts);
}

// ---- synchronisation plan ----

PackRegistry stored_registry(std::initializer_list<std::pair<const char*, const char*>> entries) {
  // The packs differ only in id and hash, the two values these plans turn on. An id given twice
  // would leave one entry with the later hash.
  auto reg = builtin_registry();
  for (const auto& [id, sha] : entries) reg.upsert(make_pack(id, true), sha);
  return reg;
}

std::vector<std::string> download_ids(const PackSyncPlan& plan) {
  std::vector<std::string> out;
  for (const auto& e : plan.to_download) out.push_back(e.id);
  return out;
}

TEST(PlanPackSync, AddedChangedUnchangedVanished) {
  // Covers each outcome: "same" has an equal hash and is skipped, "changed" differs, "gone" is not
  // in the index, and "case" differs only in letter case, which still counts as a change.
  const auto reg = stored_registry({{"same", "abc"}, {"changed", "old"}, {"gone", "x"}, {"case", "abc"}});
  const std::vector<PackIndexEntry> index = {
      {"new", "1", "n1"}, {"same", "1", "abc"}, {"changed", "2", "new"}, {"case", "1", "ABC"}};
  const auto plan = plan_pack_sync(reg, index);
  // Downloads are whole index entries in index order, with the unchanged index[1] left out.
  EXPECT_THAT(plan.to_download, ElementsAre(index[0], index[2], index[3]));
  EXPECT_THAT(plan.to_remove, ElementsAre("gone"));

  // An empty index plans the removal of every stored pack. That makes it important to tell a real
  // empty list from a missing one, which the index parser reports through its listed flag.
  EXPECT_THAT(plan_pack_sync(reg, {}).to_remove, ElementsAre("same", "changed", "gone", "case"));
  EXPECT_THAT(plan_pack_sync(builtin_registry(), {}).to_remove, IsEmpty());
}

TEST(PlanPackSync, InvalidIdsAreIgnoredEntirely) {
  const std::string forty(40, 'a');
  struct Case {
    std::string id;
    bool valid;
  };
  // A valid id has 2 to 40 characters, all lower-case letters, digits or hyphens, and does not
  // begin with a hyphen. It may begin with a digit or end with a hyphen.
  const Case cases[] = {
      {"a", false},       {std::string(41, 'a'), false}, {"-ab", false}, {"aB", false},
      {"a_b", false},     {"", false},                    {"a.b", false}, {"ab", true},
      {"1-a", true},      {forty, true},                  {"a-", true},   {"99", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_pack_id(c.id), c.valid) << c.id;
    // A stored pack listed only under an invalid id counts as not offered.
    const auto reg = stored_registry({{"ab", "s"}});
    // The hash differs from the stored "s", so any valid id is downloaded. Thus "99" gives one
    // download and one removal, "ab" one download and no removal, and "a" no download and one
    // removal.
    const auto plan = plan_pack_sync(reg, {{c.id, "1", "s2"}});
    EXPECT_EQ(plan.to_download.size(), c.valid ? 1u : 0u) << c.id;
    EXPECT_EQ(plan.to_remove.size(), c.id == "ab" ? 0u : 1u) << c.id;
  }
}

TEST(PlanPackSync, IndexIdDifferentFromDocumentIdIsFetchedEveryTime) {
  // The server lists "listed" while the stored document says "inner".
  const auto reg = stored_registry({{"inner", "d"}});
  // The hashes are equal, but entries are looked up by id, so the match goes unseen. After the
  // download the pack is stored as "inner" again and the next plan is the same.
  const auto plan = plan_pack_sync(reg, {{"listed", "1", "d"}});
  EXPECT_THAT(download_ids(plan), ElementsAre("listed"));
  EXPECT_THAT(plan.to_remove, ElementsAre("inner"));
}

TEST(ParsePackIndex, LenientEntries) {
  // An entry needs a string id and a string sha256, or it is skipped; five of the nine survive.
  // The version is converted leniently instead: absent gives "", null gives "null" and [1,2] gives
  // "1,2". One-letter ids pass here because the planner, not this parser, checks their form.
  const auto idx = parse_pack_index(J(R"({"keyId":"k1","packs":[
      {"id":"a","version":"1.0","sha256":"s1"},
      {"id":"b","sha256":"s2"},
      {"id":"c","version":null,"sha256":"s3"},
      {"id":"d","version":3,"sha256":"s4"},
      {"id":"e","version":"1","sha256":5},
      {"version":"1","sha256":"s"},
      {"id":7,"sha256":"s"},
      "x",
      {"id":"f","version":[1,2],"sha256":"s6","extra":true}]})"));
  EXPECT_EQ(idx.key_id, "k1");
  EXPECT_THAT(idx.packs, ElementsAre(PackIndexEntry{"a", "1.0", "s1"}, PackIndexEntry{"b", "", "s2"},
                                     PackIndexEntry{"c", "null", "s3"}, PackIndexEntry{"d", "3", "s4"},
                                     PackIndexEntry{"f", "1,2", "s6"}));

  struct Case {
    const char* json;
    std::optional<std::string> key;
    size_t entries;
    bool listed;  // only an explicit array may plan removals
  };
  // The key id is set only from a non-empty string under exactly "keyId". An empty packs array
  // still counts as listed, whereas an object, null or absent member does not, even when the key
  // id could be read.
  const Case cases[] = {
      {R"({"keyId":"","packs":[]})", std::nullopt, 0, true},
      {R"({"keyId":5,"packs":{"id":"a","sha256":"s"}})", std::nullopt, 0, false},
      {R"({"key":"k","packs":[{"id":"a","sha256":"s"}]})", std::nullopt, 1, true},
      {R"({"keyId":"k"})", "k", 0, false},
      {R"({"packs":null})", std::nullopt, 0, false},
      {R"([{"keyId":"k"}])", std::nullopt, 0, false},
      {"null", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    const auto i = parse_pack_index(J(c.json));
    EXPECT_EQ(i.key_id, c.key) << c.json;
    EXPECT_EQ(i.packs.size(), c.entries) << c.json;
    EXPECT_EQ(i.listed, c.listed) << c.json;
  }
}

}  // namespace
}  // namespace cv
