/*
 * Pins down how the card library behaves from raw JSON to displayed text: strict parsing of the
 * card list, building the lookup index from it, and cleaning card text and race codes. Index tests
 * go through build_from, which parses and then builds, so a parser change can fail them too.
 * Parsing accepts or refuses a list as a whole, while lookups answer unknown ids with null or a
 * fallback.
 */
#include "hearthstone/card_db.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace cv {
namespace {

std::string fixture_cards() { return slurp(std::filesystem::path(CV_FIXTURES_DIR) / "cards-bg-small.json"); }

// A parse failure is recorded but does not stop the test: the index is then built from an empty
// list, because value() is taken only when the result is ok.
CardDb build_from(std::string_view json) {
  auto list = parse_card_list(json, 1);
  EXPECT_TRUE(list.ok()) << json;
  return CardDb::build(list.ok() ? std::move(list).value() : std::vector<RawCard>{});
}

TEST(CardList, RejectsWhatIsNotAStrictCardList) {
  // The minimum count passed below is 1, so "[]" fails only for being too short. 1.0 and 1e2 are
  // refused for cost although they are whole numbers, and 9223372036854775808 is one past the
  // largest int64_t.
  const std::string_view bad[] = {
      "",
      "   ",
      "{}",
      "[]",  // fewer than one element
      "[{\"id\": \"A\"}] x",
      "[{\"id\": \"A\"}],",
      "\xEF\xBB\xBF[{\"id\": \"A\"}]",
      "[{\"id\": \"A\"}",
      "[null]",
      "[1]",
      "[[]]",
      "[{\"id\": 5}]",
      "[{\"id\": \"A\", \"id\": \"B\"}]",
      "[{\"id\": \"A\", \"zzz\": 1, \"zzz\": 2}]",       // a duplicate of an unknown key too
      "[{\"id\": \"A\", \"cost\": null, \"cost\": 1}]",  // null counts as given
      "[{\"cost\": \"1\"}]",
      "[{\"cost\": 1.0}]",
      "[{\"cost\": 1e2}]",
      "[{\"attack\": true}]",
      "[{\"dbfId\": 9223372036854775808}]",
      "[{\"id\": \"A\"}, {\"dbfId\": 9223372036854775808}]",  // anywhere in the list
      "[{\"races\": [\"BEAST\", 1]}]",
      "[{\"races\": [null]}]",
      "[{\"races\": \"BEAST\"}]",
      "[{\"race\": [\"BEAST\"]}]",
      "[{\"isBattlegroundsPoolMinion\": \"true\"}]",
      "[{\"isBattlegroundsPoolMinion\": 1}]",
      "[{\"name\": \"\xff\"}]",  // not UTF-8
  };
  for (auto text : bad) {
    SCOPED_TRACE(std::string(text));
    const auto r = parse_card_list(text, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "返回的内容不像卡牌库");
  }
}

TEST(CardList, AcceptsNullsUnknownKeysAndWhiteSpace) {
  // Unknown keys are skipped whatever they hold: 1.5 and 1e9 pass there, and so does the repeated
  // "k", since uniqueness is asked only of a card's own keys. The dbfId is the smallest int64_t,
  // the lower edge of the range.
  const auto r = parse_card_list(
      " \t\r\n[{\"id\": \"A\", \"cost\": null, \"attack\": null, \"isBattlegroundsPoolMinion\": null,"
      " \"races\": null, \"race\": \"BEAST\", \"dbfId\": -9223372036854775808,"
      " \"extra\": {\"nested\": [1.5, {\"k\": true, \"k\": false}], \"id\": 3}, \"more\": [[], {}, null, 1e9]},"
      " {\"name\": \"no id\"}]\n",
      2);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  const RawCard& a = (*r)[0];
  EXPECT_EQ(a.id, "A");
  EXPECT_EQ(a.cost, std::nullopt);
  EXPECT_EQ(a.attack, std::nullopt);
  EXPECT_EQ(a.races, std::nullopt);
  EXPECT_EQ(a.race, "BEAST");
  EXPECT_EQ(a.dbf_id, INT64_MIN);
  EXPECT_EQ((*r)[1].id, std::nullopt);
}

TEST(CardList, MinimumCountCountsEveryElement) {
  auto list_of = [](size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
    return s + "]";
  };
  EXPECT_FALSE(parse_card_list(list_of(999), 1000).ok());
  EXPECT_TRUE(parse_card_list(list_of(1000), 1000).ok());
  // An element without an id satisfies the parser's minimum, yet build leaves it out, so a list
  // that parsed can still give an index that is not loaded.
  const auto only_no_id = parse_card_list("[{\"name\": \"x\"}]", 1);
  ASSERT_TRUE(only_no_id.ok());
  const CardDb db = CardDb::build(std::move(only_no_id).value());
  EXPECT_EQ(db.len(), 0u);
  EXPECT_FALSE(db.loaded());
}

TEST(CardDb, FieldDerivation) {
  // These elements cover the fallbacks: an empty name becomes the id while an empty type stays
  // empty; a given races list, even an empty one, beats race; a null cost becomes 0 but a null
  // attack stays unknown.
  const CardDb db = build_from(
      "[{\"id\": \"E\", \"name\": \"\", \"type\": \"\"},"
      " {\"id\": \"R1\", \"races\": [], \"race\": \"BEAST\"},"
      " {\"id\": \"R2\", \"race\": \"BEAST\"},"
      " {\"id\": \"R3\", \"races\": [\"MURLOC\", \"MURLOC\", \"murloc\", \"\"]},"
      " {\"id\": \"N\", \"cost\": null, \"attack\": null, \"health\": 0, \"isBattlegroundsPoolMinion\": null},"
      " {\"id\": \"D\", \"dbfId\": 1, \"name\": \"first\"},"
      " {\"id\": \"D\", \"dbfId\": 2, \"name\": \"second\"},"
      " {\"id\": \"X\", \"dbfId\": 2}]");
  EXPECT_TRUE(db.loaded());
  EXPECT_EQ(db.len(), 7u);  // "D" counted once
  EXPECT_EQ(db.get("E")->name, "E");
  EXPECT_EQ(db.get("E")->card_type, "");
  EXPECT_TRUE(db.get("R1")->races.empty());
  EXPECT_EQ(db.get("R2")->races, (std::vector<std::string>{"野兽"}));
  // Codes are translated one by one: duplicates stay, and codes with no entry, here the lower-case
  // and the empty one, pass through.
  EXPECT_EQ(db.get("R3")->races, (std::vector<std::string>{"鱼人", "鱼人", "murloc", ""}));
  const CardInfo* n = db.get("N");
  EXPECT_EQ(n->cost, 0);
  EXPECT_EQ(n->tech_level, 0);
  EXPECT_EQ(n->attack, std::nullopt);
  EXPECT_EQ(n->health, 0);
  EXPECT_FALSE(n->pool_minion);
  // the later element wins in both maps
  EXPECT_EQ(db.get("D")->name, "second");
  EXPECT_EQ(db.by_dbf(1)->id, "D");  // the stale dbfId still points at the id
  // The second D registered dbfId 2 first; X comes later in the list and takes it over.
  EXPECT_EQ(db.by_dbf(2)->id, "X");
  EXPECT_EQ(db.get("d"), nullptr);  // exact, case-sensitive
  EXPECT_EQ(db.get(" D"), nullptr);
}

TEST(CardDb, LookupsOnTheFixtureLibrary) {
  const CardDb db = build_from(fixture_cards());
  EXPECT_EQ(db.len(), 11u);  // the element without an id is dropped
  const CardInfo* hp = db.hero_power_of("TB_BaconShop_HERO_702");
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->id, "TB_BaconShop_HP_702");
  EXPECT_EQ(hp->text, "战吼：获得2枚铸币。");
  EXPECT_EQ(db.hero_power_of("TB_BaconShop_HERO_90"), nullptr);  // no hero power listed
  EXPECT_EQ(db.hero_power_of("BG_MIN_001"), nullptr);
  EXPECT_EQ(db.hero_power_of("MISSING"), nullptr);

  // A golden id maps to its normal card; an id that is already normal, or unknown, comes back
  // unchanged, so callers need no check first.
  EXPECT_EQ(db.normal_id("BG_MIN_001_G"), "BG_MIN_001");
  EXPECT_EQ(db.normal_id("BG_MIN_001"), "BG_MIN_001");
  EXPECT_EQ(db.normal_id("MISSING"), "MISSING");

  // The order is the library's name, then a non-empty fallback, then the id itself.
  EXPECT_EQ(db.name_or("BG_MIN_001", "entity name"), "鱼人甲");
  EXPECT_EQ(db.name_or("MISSING", "entity name"), "entity name");
  EXPECT_EQ(db.name_or("MISSING", ""), "MISSING");
  EXPECT_EQ(db.name_or("MISSING"), "MISSING");

  EXPECT_EQ(db.get("BG_MIN_002")->races, (std::vector<std::string>{"全部"}));
  EXPECT_FALSE(db.get("BG_MIN_002")->pool_minion);
  EXPECT_TRUE(db.get("BG_MIN_001")->pool_minion);
  EXPECT_EQ(db.get("BG_MIN_003")->attack, std::nullopt);
  EXPECT_EQ(db.get("BG_MIN_003")->races, (std::vector<std::string>{"野兽"}));
}

TEST(CardDb, GoldenWhoseNormalIsMissing) {
  const CardDb db = build_from("[{\"id\": \"G\", \"battlegroundsNormalDbfId\": 77}]");
  EXPECT_EQ(db.normal_id("G"), "G");
}

TEST(CardDb, EmptyIndexFindsNothing) {
  const CardDb db;
  EXPECT_FALSE(db.loaded());
  EXPECT_EQ(db.len(), 0u);
  EXPECT_EQ(db.get("A"), nullptr);
  EXPECT_EQ(db.by_dbf(1), nullptr);
  EXPECT_EQ(db.name_or("A", "n"), "n");
  EXPECT_EQ(db.normal_id("A"), "A");
}

TEST(CardText, Clean) {
  struct Case {
    std::string_view in, out;
  };
  // In "a<<b>c" the tag runs from the first < to the next >, leaving "ac"; a < that is never
  // closed drops the rest of the text. In "[[x]x]" the inner marker goes, and the "[x]" formed by
  // what remains is not looked at again. Newlines vanish without a space in their place.
  const Case cases[] = {
      {"<b>战吼：</b>\n造成$3点伤害。[x]", "战吼：造成3点伤害。"},
      {"a > b", "a > b"},
      {"keep<lost forever", "keep"},
      {"\u3000[x]text\r", "text"},
      {"[<b>x</b>]双倍", "双倍"},  // the marker is found after the tags are gone
      {"#4 and $5", "4 and 5"},
      {"a<<b>c", "ac"},
      {"[[x]x]", "[x]"},  // one pass, no overlap
      {"[X]", "[X]"},
      {"line\r\nnext", "line\rnext"},  // a carriage return inside stays
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(clean_card_text(c.in), c.out);
  }
}

TEST(CardText, RaceNames) {
  // Matching is exact: a different case, a trailing space or a code with no entry gives the input
  // back unchanged.
  const std::pair<std::string_view, std::string_view> table[] = {
      {"ALL", "全部"},        {"NAGA", "纳迦"},       {"BEAST", "野兽"},     {"DEMON", "恶魔"},
      {"MURLOC", "鱼人"},     {"DRAGON", "龙"},       {"PIRATE", "海盗"},    {"UNDEAD", "亡灵"},
      {"QUILBOAR", "野猪人"}, {"ELEMENTAL", "元素"},  {"MECHANICAL", "机械"}, {"ABERRATION", "畸变"},
      {"Beast", "Beast"},     {"BEAST ", "BEAST "},   {"", ""},              {"TOTEM", "TOTEM"},
  };
  for (const auto& [code, name] : table) EXPECT_EQ(race_display_name(code), name) << code;
}

}  // namespace
}  // namespace cv
