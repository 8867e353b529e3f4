/*
 * Feeds game log text through PowerParser and checks what bg_state derives from the game it
 * builds: phase, own player and hero, lobby, warbands, shop, button costs and hero offers. Most
 * cases take recruit_game(), append lines with LogBuilder and derive the state from the whole
 * text, so a later tag overrides an earlier one. The replays at the end run log files through
 * follow(), which samples the state by the log's own clock and collects a Timeline, so the rules
 * are checked along a game and not only at its end.
 */
#include "hearthstone/bg_state.h"

#include <gtest/gtest.h>

#include "log_lines.h"
#include "test_util.h"

namespace cv {
namespace {

}  // namespace

// Readable failures for the records compared whole.
void PrintTo(const BgHeroOffer& o, std::ostream* os) {
  *os << "{" << o.card_id << ", " << o.name << ", " << o.hero_power << ", " << o.entity_id << ", " << o.armor << "}";
}
// gtest finds PrintTo through the namespace of the argument, and that lookup skips the unnamed
// namespace, so it is closed before these two and opened again after them. The flags print as four
// digits: 1100 is golden and taunt, without divine shield or reborn. Races and card type are not
// printed; two records that differ only there look alike in a failure.
void PrintTo(const BgMinion& m, std::ostream* os) {
  *os << "{" << m.card_id << ", " << m.name << ", id " << m.entity_id << ", " << m.attack << "/" << m.health
      << ", tier " << m.tech_level << ", pos " << m.zone_position << ", flags " << m.golden << m.taunt
      << m.divine_shield << m.reborn << "}";
}

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// Composes a game in the log's own line forms.
struct LogBuilder {
  // Finished log lines in the order they are replayed. Tests also append to it directly, for lines
  // that the methods below do not compose.
  std::string text;

  // Turns one payload into one log line through gs. The payload must hold a single line, because
  // the text put around it is added once per call.
  LogBuilder& body(const std::string& b) {
    text += gs(b);
    return *this;
  }
  // The tag lines carry no entity id. They belong to the header by standing right below it, with
  // their indent, so nothing may be put between them.
  LogBuilder& full(int64_t id, const std::string& card, const Tags& tags) {
    body("FULL_ENTITY - Creating ID=" + std::to_string(id) + " CardID=" + card);
    for (const auto& [k, v] : tags) body("    tag=" + k + " value=" + v);
    return *this;
  }
  // `entity` goes into the line as it is: an id, a name such as GameEntity, or a whole bracketed
  // reference.
  LogBuilder& tag(const std::string& entity, const std::string& k, const std::string& v) {
    return body("TAG_CHANGE Entity=" + entity + " tag=" + k + " value=" + v);
  }
  LogBuilder& tag(int64_t id, const std::string& k, const std::string& v) { return tag(std::to_string(id), k, v); }
  // `hi` decides how the player is seen later: an account with "0" is passed over as the local
  // player when another one without the dummy tag has a value there.
  LogBuilder& player(int64_t entity, int64_t player_id, const std::string& hi, const Tags& tags = {}) {
    body("Player EntityID=" + std::to_string(entity) + " PlayerID=" + std::to_string(player_id) +
         " GameAccountId=[hi=" + hi + " lo=1]");
    for (const auto& [k, v] : tags) body("    tag=" + k + " value=" + v);
    return *this;
  }
};

// The local player is entity 2 (player 1) with hero 10; the tavern's dummy
// is entity 3 (player 9). Recruit phase unless a test changes it.
LogBuilder recruit_game() {
  LogBuilder b;
  b.body("CREATE_GAME").body("GameEntity EntityID=1").body("    tag=BOARD_VISUAL_STATE value=1");
  b.body("    tag=STEP value=MAIN_ACTION");
  // HERO_ENTITY names 10 before that entity is created. This works because the link is followed
  // when the state is derived, after all lines are read.
  b.player(2, 1, "144115198130930503", {{"HERO_ENTITY", "10"}, {"MULLIGAN_STATE", "DONE"}, {"TURN", "3"}});
  b.player(3, 9, "0", {{"BACON_DUMMY_PLAYER", "1"}});
  b.text += gs_game("GameType=GT_BATTLEGROUNDS") + gs_game("PlayerID=1, PlayerName=me#1");
  // The place has to be above 0, otherwise the phase stays at the hero pick. Health 30, place 3
  // and tier 2 are the figures that later cases count from.
  b.full(10, "TB_BaconShop_HERO_702", {{"CARDTYPE", "HERO"}, {"CONTROLLER", "1"}, {"ZONE", "PLAY"},
                                       {"HEALTH", "30"}, {"PLAYER_LEADERBOARD_PLACE", "3"}, {"PLAYER_TECH_LEVEL", "2"}});
  return b;
}

// The Chinese names and the library figures expected below, such as 鱼人甲 with 2 attack, come from
// this fixture, so a change to it shows up in several cases.
CardDb fixture_db() {
  auto list = parse_card_list(slurp(std::filesystem::path(CV_FIXTURES_DIR) / "cards-bg-small.json"), 1);
  EXPECT_TRUE(list.ok());
  return CardDb::build(std::move(list).value());
}

// Each call replays the text from its first line in a new parser, so a test can append to its
// builder and derive again. The state is read after the parser is gone and therefore has to own
// its data. Without a second argument the card library is empty.
std::optional<BgState> derive(const std::string& text, const CardDb& db = CardDb()) {
  PowerParser p;
  feed(p, text);
  return bg_state(p.game(), db);
}

// Reduces a list to its entity ids, so one comparison checks both the members and their order.
std::vector<int64_t> ids(const std::vector<BgMinion>& v) {
  std::vector<int64_t> out;
  for (const auto& m : v) out.push_back(m.entity_id);
  return out;
}

TEST(BgState, NoneOutsideBattlegroundsOrWithoutPlayers) {
  EXPECT_EQ(bg_state(nullptr, CardDb()), std::nullopt);
  std::string base = gs("CREATE_GAME") + gs("GameEntity EntityID=1");
  EXPECT_FALSE(derive(base + gs("Player EntityID=2 PlayerID=1 GameAccountId=[hi=1 lo=1]")));  // no type yet
  EXPECT_FALSE(derive(base + gs_game("GameType=GT_BATTLEGROUNDS")));                         // no players
  EXPECT_FALSE(derive(base + gs_game("GameType=GT_RANKED") + gs("Player EntityID=2 PlayerID=1 GameAccountId=[hi=1 lo=1]")));
  // The same player line as in the two refused games above, now with the right type: type and
  // player are both needed, and the type may come first.
  EXPECT_TRUE(derive(base + gs_game("GameType=GT_BATTLEGROUNDS") + gs("Player EntityID=2 PlayerID=1 GameAccountId=[hi=1 lo=1]")));

  // The names are matched whole and by case: neither the added "_X" nor the lower case form
  // passes.
  const std::pair<std::string_view, bool> types[] = {
      {"GT_BATTLEGROUNDS", true},          {"GT_BATTLEGROUNDS_DUO", true},
      {"GT_BATTLEGROUNDS_FRIENDLY", true}, {"GT_BATTLEGROUNDS_AI_VS_AI", true},
      {"GT_BATTLEGROUNDS_DUO_FRIENDLY", true}, {"GT_BATTLEGROUNDS_PLAYER_VS_AI", true},
      {"GT_BATTLEGROUNDS_X", false},       {"gt_battlegrounds", false}, {"GT_RANKED", false},
  };
  for (const auto& [type, bg] : types) {
    Game g;
    g.game_type = std::string(type);
    EXPECT_EQ(is_battlegrounds_game(&g), bg) << type;
  }
  Game untyped;
  EXPECT_FALSE(is_battlegrounds_game(&untyped));
}

TEST(BgState, LocalPlayer) {
  struct Case {
    std::string players;
    std::optional<int64_t> local, dummy;  // entity ids
  };
  // The local player is the first one that is not the dummy and has a nonzero account; failing
  // that, the first that is not the dummy. So 4 wins with account 77 over 3 with 0, 3 wins where
  // just the dummy and a zero account are there, and 2, the first, wins between two zeros.
  LogBuilder dummy_zero_human, dummy_zero, no_dummy_zero, no_dummy_human;
  dummy_zero_human.player(2, 1, "0", {{"BACON_DUMMY_PLAYER", "1"}}).player(3, 2, "0").player(4, 3, "77");
  dummy_zero.player(2, 1, "0", {{"BACON_DUMMY_PLAYER", "1"}}).player(3, 2, "0");
  no_dummy_zero.player(2, 1, "0").player(3, 2, "0");
  no_dummy_human.player(2, 1, "0").player(3, 2, "5").player(4, 3, "6");
  LogBuilder only_dummy;
  // A nonzero account does not make the dummy a candidate: there is no local player here.
  only_dummy.player(2, 1, "5", {{"BACON_DUMMY_PLAYER", "1"}});
  const Case cases[] = {
      {dummy_zero_human.text, 4, 2}, {dummy_zero.text, 3, 2},    {no_dummy_zero.text, 2, std::nullopt},
      {no_dummy_human.text, 3, std::nullopt}, {only_dummy.text, std::nullopt, 2}, {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.players);
    PowerParser p;
    // CREATE_GAME makes the parser hold a game, so it can be dereferenced even in the row without
    // players. No game type is given; the search does not ask for one.
    feed(p, gs("CREATE_GAME") + c.players);
    const auto lp = find_local_player(*p.game());
    EXPECT_EQ(lp.local ? std::optional<int64_t>(lp.local->entity_id) : std::nullopt, c.local);
    EXPECT_EQ(lp.dummy ? std::optional<int64_t>(lp.dummy->entity_id) : std::nullopt, c.dummy);
  }
}

TEST(BgState, PhaseRules) {
  struct Case {
    std::string name;
    std::string extra;
    BgPhase phase;
  };
  // The rules are ranked. COMPLETE on the game entity beats a waiting mulligan and a combat. Next
  // comes the hero pick: no place, no hero entity under the named id, or one of the mulligan
  // states WAITING, INPUT and DEALING, while another value such as SOMETHING does not hold it. The
  // board then decides between combat and recruiting.
  const Case cases[] = {
      {"recruit", "", BgPhase::Recruit},
      {"combat", LogBuilder().tag(1, "BOARD_VISUAL_STATE", "2").text, BgPhase::Combat},
      {"no place yet", LogBuilder().tag(10, "PLAYER_LEADERBOARD_PLACE", "0").text, BgPhase::HeroPick},
      {"no hero", LogBuilder().tag(2, "HERO_ENTITY", "99").text, BgPhase::HeroPick},
      {"waiting", LogBuilder().tag(2, "MULLIGAN_STATE", "WAITING").text, BgPhase::HeroPick},
      {"input", LogBuilder().tag(2, "MULLIGAN_STATE", "INPUT").text, BgPhase::HeroPick},
      {"dealing", LogBuilder().tag(2, "MULLIGAN_STATE", "DEALING").text, BgPhase::HeroPick},
      {"other mulligan", LogBuilder().tag(2, "MULLIGAN_STATE", "SOMETHING").text, BgPhase::Recruit},
      {"complete while waiting",
       LogBuilder().tag(2, "MULLIGAN_STATE", "WAITING").tag("GameEntity", "STATE", "COMPLETE").text, BgPhase::Over},
      {"complete in combat", LogBuilder().tag(1, "BOARD_VISUAL_STATE", "2").tag(1, "STATE", "COMPLETE").text,
       BgPhase::Over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = derive(recruit_game().text + c.extra);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->phase, c.phase);
  }
  EXPECT_EQ(bg_phase_name(BgPhase::HeroPick), "选英雄");
  EXPECT_EQ(bg_phase_name(BgPhase::Recruit), "招募");
  EXPECT_EQ(bg_phase_name(BgPhase::Combat), "战斗");
  EXPECT_EQ(bg_phase_name(BgPhase::Over), "结束");
}

// Some clients never write BOARD_VISUAL_STATE 2: the game entity's TURN, even
// in a combat, tells it instead; a game that has shown 2 goes by the tag alone.
TEST(BgState, TurnTellsTheCombatWhereTheGameHasNoBoardVisualState) {
  struct Case {
    std::string name;
    std::string game_tags;  // of the game entity, as it was created
    std::string changes;
    BgPhase phase;
  };
  // An even TURN is a combat and an odd one a shop, while "4x" is not a number and counts as no
  // turn. In the row where the tag goes from 2 back to 1, TURN 4 alone would say combat. The
  // expected answer is recruit, so the game has to remember the 2 that its tags no longer show.
  const Case cases[] = {
      {"even turn", "    tag=TURN value=4", "", BgPhase::Combat},
      {"odd turn", "    tag=TURN value=5", "", BgPhase::Recruit},
      {"no turn yet", "", "", BgPhase::Recruit},
      {"turn not a number", "    tag=TURN value=4x", "", BgPhase::Recruit},
      {"turn changed to even", "    tag=TURN value=3", LogBuilder().tag(1, "TURN", "4").text, BgPhase::Combat},
      // Some clients write only 1, at every shop: that tells no combat.
      {"the tag only as 1", "    tag=TURN value=4\n    tag=BOARD_VISUAL_STATE value=1", "", BgPhase::Combat},
      {"the tag decides once it was 2: recruit", "    tag=TURN value=4\n    tag=BOARD_VISUAL_STATE value=2",
       LogBuilder().tag(1, "BOARD_VISUAL_STATE", "1").text, BgPhase::Recruit},
      {"the tag decides: combat", "    tag=TURN value=5", LogBuilder().tag(1, "BOARD_VISUAL_STATE", "2").text,
       BgPhase::Combat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogBuilder b;
    b.body("CREATE_GAME").body("GameEntity EntityID=1");
    if (!c.game_tags.empty()) {
      size_t from = 0;
      // Every tag needs a log line of its own, so the block is cut at its line breaks. The last
      // piece has no break behind it and is added after the loop.
      for (size_t nl; (nl = c.game_tags.find('\n', from)) != std::string::npos; from = nl + 1)
        b.body(c.game_tags.substr(from, nl - from));
      b.body(c.game_tags.substr(from));
    }
    b.player(2, 1, "144115198130930503", {{"HERO_ENTITY", "10"}, {"MULLIGAN_STATE", "DONE"}});
    // The opponent id 5 stands in every row, shop phases included, so the 0 expected there shows
    // that it is held back outside a combat.
    b.player(3, 9, "0", {{"BACON_DUMMY_PLAYER", "1"}, {"BACON_CURRENT_COMBAT_PLAYER_ID", "5"}});
    b.text += gs_game("GameType=GT_BATTLEGROUNDS");
    b.full(10, "TB_BaconShop_HERO_702", {{"CARDTYPE", "HERO"}, {"CONTROLLER", "1"}, {"ZONE", "PLAY"},
                                         {"HEALTH", "30"}, {"PLAYER_LEADERBOARD_PLACE", "3"}});
    // One minion on the tavern's side in all rows. It has to turn up in exactly one of the two
    // lists, depending on the phase.
    b.full(66, "BG_MIN_001", {{"CARDTYPE", "MINION"}, {"CONTROLLER", "9"}, {"ZONE", "PLAY"}});
    const auto s = derive(b.text + c.changes);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->phase, c.phase);
    // In a combat the tavern's side is the opponent's warband, never the shop.
    const bool combat = c.phase == BgPhase::Combat;
    EXPECT_EQ(s->combat_opponent_id, combat ? 5 : 0);
    EXPECT_EQ(s->opponent_board.size(), combat ? 1u : 0u);
    EXPECT_EQ(s->shop.size(), combat ? 0u : 1u);
  }
}

TEST(BgState, HeroOffersDuringThePickOnly) {
  const CardDb db = fixture_db();
  LogBuilder b;
  b.body("CREATE_GAME").body("GameEntity EntityID=1");
  b.player(2, 1, "5", {{"HERO_ENTITY", "10"}, {"MULLIGAN_STATE", "INPUT"}});
  b.text += gs_game("GameType=GT_BATTLEGROUNDS");
  b.full(10, "TB_BaconShop_HERO_PH", {{"CARDTYPE", "HERO"}, {"CONTROLLER", "1"}, {"ZONE", "PLAY"}, {"HEALTH", "30"}});
  // The tags of a plain offer. The variants below each differ in one point: a locked hero, another
  // controller, and a card that the library does not know and that has armor.
  const Tags hand = {{"CARDTYPE", "HERO"}, {"CONTROLLER", "1"}, {"ZONE", "HAND"}};
  b.full(40, "BG23_HERO_305_SKIN_B", hand).full(30, "TB_BaconShop_HERO_702", hand);
  b.full(35, "TB_BaconShop_HERO_90", {{"CARDTYPE", "HERO"}, {"CONTROLLER", "1"}, {"ZONE", "HAND"},
                                      {"BACON_LOCKED_MULLIGAN_HERO", "1"}});
  b.full(36, "TB_BaconShop_HERO_90", {{"CARDTYPE", "HERO"}, {"CONTROLLER", "2"}, {"ZONE", "HAND"}});
  b.full(37, "MISSING_HERO", {{"CARDTYPE", "HERO"}, {"CONTROLLER", "1"}, {"ZONE", "HAND"}, {"ARMOR", "7"}});

  auto s = derive(b.text, db);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, BgPhase::HeroPick);
  // Of the five heroes in hand, 35 is locked and 36 belongs to player 2. The other three come by
  // entity id, 30, 37 and 40, although 40 was logged first.
  ASSERT_EQ(s->hero_offers.size(), 3u);
  EXPECT_EQ(s->hero_offers[0], (BgHeroOffer{"TB_BaconShop_HERO_702", "英雄甲", "甲之力：战吼：获得2枚铸币。", 30, 0}));
  // A card the library does not know is still offered, with its id as the name and no hero power
  // text.
  EXPECT_EQ(s->hero_offers[1], (BgHeroOffer{"MISSING_HERO", "MISSING_HERO", "", 37, 7}));
  EXPECT_EQ(s->hero_offers[2], (BgHeroOffer{"BG23_HERO_305_SKIN_B", "英雄乙", "乙之力：发现一张随从牌。", 40, 0}));
  EXPECT_EQ(s->lobby.size(), 1u);  // no tavern dummy: only the own entry

  // Picked: the hero is placed and the mulligan is done; offers go away.
  b.tag(2, "HERO_ENTITY", "40").tag(40, "ZONE", "PLAY").tag(40, "PLAYER_LEADERBOARD_PLACE", "4");
  // A placed hero is not enough: with INPUT left standing the phase would still be the hero pick.
  b.tag(2, "MULLIGAN_STATE", "DONE");
  s = derive(b.text, db);
  EXPECT_EQ(s->phase, BgPhase::Recruit);
  EXPECT_TRUE(s->hero_offers.empty());
  EXPECT_EQ(s->me.hero_card_id, "BG23_HERO_305_SKIN_B");
  EXPECT_EQ(s->me.hero_name, "英雄乙");
}

// Every name the state reports: the library's, else the log's own, else the
// card id. A first start offline has no library, and the log names its cards.
TEST(BgState, NamesFallBackToTheLogsOwnNames) {
  // An options line, whose bracketed reference tells the name of an entity. A name may hold
  // blanks, as "Log Murloc" does, so it runs up to " id=". The line is written out in full because
  // gs composes lines of another kind, and it brings its own line break.
  const auto choice = [](int64_t id, const std::string& name, const std::string& card, const std::string& zone) {
    return "D 10:00:00.0000000 GameState.DebugPrintOptions() -   option 1 type=POWER mainEntity=[entityName=" + name +
           " id=" + std::to_string(id) + " zone=" + zone + " zonePos=1 cardId=" + card + " player=1] error=NONE\n";
  };
  // Hero pick: two named offers, one the log never names.
  LogBuilder pick;
  pick.body("CREATE_GAME").body("GameEntity EntityID=1");
  pick.player(2, 1, "5", {{"HERO_ENTITY", "10"}, {"MULLIGAN_STATE", "INPUT"}});
  pick.text += gs_game("GameType=GT_BATTLEGROUNDS");
  pick.full(10, "TB_BaconShop_HERO_PH", {{"CARDTYPE", "HERO"}, {"CONTROLLER", "1"}, {"ZONE", "PLAY"}});
  const Tags hand = {{"CARDTYPE", "HERO"}, {"CONTROLLER", "1"}, {"ZONE", "HAND"}};
  // 32 gets no options line below, so its card id is all there is to show.
  pick.full(30, "TB_BaconShop_HERO_702", hand).full(31, "BG26_HERO_102", hand).full(32, "BG_NO_NAME", hand);
  pick.text += choice(30, "凌霜格雷布", "TB_BaconShop_HERO_702", "HAND") + choice(31, "巫妖王", "BG26_HERO_102", "HAND");

  // Recruit: board, hand, shop and lobby, named by options and by references.
  LogBuilder recruit = recruit_game();
  // All get position 1, so the checks by index below rest on ties keeping the order in which the
  // minions were added.
  const auto minion = [&](int64_t id, const std::string& card, const std::string& zone, const std::string& ctrl) {
    recruit.full(id, card, {{"CARDTYPE", "MINION"}, {"CONTROLLER", ctrl}, {"ZONE", zone}, {"ZONE_POSITION", "1"}});
  };
  minion(60, "BG_MIN_001", "PLAY", "1");  // the library knows it
  minion(61, "BG_LOG_BOARD", "PLAY", "1");
  minion(62, "BG_LOG_HAND", "HAND", "1");
  minion(63, "BG_LOG_SHOP", "PLAY", "9");
  minion(64, "BG_NO_NAME", "PLAY", "9");
  // Place, tier and PLAYER_ID are there to get this hero into the lobby, where place 1 puts it
  // before the own hero at 3.
  recruit.full(20, "BG_LOG_HERO", {{"CARDTYPE", "HERO"}, {"CONTROLLER", "9"}, {"ZONE", "SETASIDE"},
                                   {"PLAYER_ID", "5"}, {"PLAYER_LEADERBOARD_PLACE", "1"}, {"PLAYER_TECH_LEVEL", "1"}});
  recruit.text += choice(60, "Log Murloc", "BG_MIN_001", "PLAY") + choice(61, "场上的", "BG_LOG_BOARD", "PLAY") +
                  choice(62, "手里的", "BG_LOG_HAND", "HAND") + choice(63, "酒馆的", "BG_LOG_SHOP", "PLAY");
  // A reference inside a tag change names an entity as well. The changed values do not matter to
  // the checks; the lines are here for their brackets.
  recruit.tag("[entityName=对手英雄 id=20 zone=SETASIDE zonePos=0 cardId=BG_LOG_HERO player=5]", "HEALTH", "30");
  recruit.tag("[entityName=我的英雄 id=10 zone=PLAY zonePos=0 cardId=TB_BaconShop_HERO_702 player=1]", "ARMOR", "0");

  // The same logs are read twice. With the library its name wins over the log's for the cards it
  // knows, and what it does not know has to come out the same in both runs.
  for (const bool library : {false, true}) {
    SCOPED_TRACE(library ? "with the card library" : "without it");
    const CardDb db = library ? fixture_db() : CardDb();
    const auto p = derive(pick.text, db);
    ASSERT_TRUE(p);
    std::vector<std::string> offers;
    for (const auto& o : p->hero_offers) offers.push_back(o.name);
    // 巫妖王 is expected in both runs because the fixture library does not hold that card.
    EXPECT_EQ(offers, (std::vector<std::string>{library ? "英雄甲" : "凌霜格雷布", "巫妖王", "BG_NO_NAME"}));

    const auto r = derive(recruit.text, db);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->board.size(), 2u);
    EXPECT_EQ(r->board[0].name, library ? "鱼人甲" : "Log Murloc");
    EXPECT_EQ(r->board[1].name, "场上的");
    ASSERT_EQ(r->hand.size(), 1u);
    EXPECT_EQ(r->hand[0].name, "手里的");
    ASSERT_EQ(r->shop.size(), 2u);
    EXPECT_EQ(r->shop[0].name, "酒馆的");
    EXPECT_EQ(r->shop[1].name, "BG_NO_NAME");
    EXPECT_EQ(r->me.hero_name, library ? "英雄甲" : "我的英雄");
    ASSERT_EQ(r->lobby.size(), 2u);
    EXPECT_EQ(r->lobby[0].hero_name, "对手英雄");
  }
}

TEST(BgState, CostsOfTheTavernButtons) {
  const CardDb db = fixture_db();
  struct Case {
    std::string name;
    std::string extra;
    const CardDb* db;
    std::optional<int64_t> upgrade, refresh;
  };
  // The rows keep pointers to this library and to db, so both have to live until the loop is done.
  const CardDb empty;
  // A button in play on the own side. `more` adds tags, mostly a COST.
  auto button = [](int64_t id, const std::string& card, const Tags& more = {}) {
    Tags t = {{"CARDTYPE", "SPELL"}, {"CONTROLLER", "1"}, {"ZONE", "PLAY"}};
    t.insert(t.end(), more.begin(), more.end());
    return LogBuilder().full(id, card, t).text;
  };
  // The COST tag comes first, then the cost in the library (5 and 1 in the row without tags), then
  // 0. No value means that no button was found, while 0 means one without a known cost or with an
  // empty COST. Of two upgrade buttons the higher entity id counts: 60 with cost 1 beats 55 with
  // 9, though 55 is logged later. At tier 6 the upgrade cost is dropped even with a button there.
  const Case cases[] = {
      {"none", "", &db, std::nullopt, std::nullopt},
      {"costs from tags", button(50, "TB_BaconShopTechUp03_Button", {{"COST", "6"}}) +
                              button(51, "TB_BaconShop_8p_Reroll_Button", {{"COST", "2"}}), &db, 6, 2},
      {"defaults", button(50, "TB_BaconShopTechUp02_Button") + button(51, "TB_BaconShop_8p_Reroll_Button"), &db, 5, 1},
      {"unknown card", button(50, "TB_BaconShopTechUp09_Button"), &db, 0, std::nullopt},
      {"empty library", button(50, "TB_BaconShopTechUp02_Button"), &empty, 0, std::nullopt},
      {"empty cost", button(51, "TB_BaconShop_8p_Reroll_Button", {{"COST", ""}}), &db, std::nullopt, 0},
      {"highest id wins", button(60, "TB_BaconShopTechUp02_Button", {{"COST", "1"}}) +
                              button(55, "TB_BaconShopTechUp02_Button", {{"COST", "9"}}), &db, 1, std::nullopt},
      {"not mine", LogBuilder().full(50, "TB_BaconShopTechUp02_Button", {{"CONTROLLER", "9"}, {"ZONE", "PLAY"}}).text,
       &db, std::nullopt, std::nullopt},
      {"not in play", LogBuilder().full(50, "TB_BaconShopTechUp02_Button", {{"CONTROLLER", "1"}, {"ZONE", "HAND"}}).text,
       &db, std::nullopt, std::nullopt},
      {"tier 6", button(50, "TB_BaconShopTechUp02_Button", {{"COST", "3"}}) + LogBuilder().tag(10, "PLAYER_TECH_LEVEL", "6").text,
       &db, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = derive(recruit_game().text + c.extra, *c.db);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->upgrade_cost, c.upgrade);
    EXPECT_EQ(s->refresh_cost, c.refresh);
  }
}

TEST(BgState, Lobby) {
  LogBuilder b = recruit_game();
  // A tavern hero that would pass all the rules as it stands. `more` is written behind the preset
  // tags, so repeating a key such as CONTROLLER or PLAYER_TECH_LEVEL overrides it, as the later
  // line wins.
  auto hero = [&](int64_t id, const std::string& card, const std::string& pid, const std::string& place,
                  const Tags& more = {}) {
    Tags t = {{"CARDTYPE", "HERO"}, {"CONTROLLER", "9"}, {"ZONE", "SETASIDE"}, {"PLAYER_ID", pid},
              {"PLAYER_LEADERBOARD_PLACE", place}, {"PLAYER_TECH_LEVEL", "1"}, {"HEALTH", "30"}};
    t.insert(t.end(), more.begin(), more.end());
    b.full(id, card, t);
  };
  hero(20, "H_A", "5", "1", {{"ARMOR", "5"}, {"DAMAGE", "30"}});  // dead; armor does not count
  hero(21, "H_B", "4", "6", {{"PLAYER_TRIPLES", "2"}});
  hero(19, "H_B_OLD", "4", "6");                                   // lower id, same player: kept
  hero(22, "H_C", "1", "2");                                       // the local player's id: skipped
  hero(23, "H_D", "7", "0");                                       // no place yet
  hero(24, "H_E", "8", "2", {{"PLAYER_TECH_LEVEL", "0"}});         // no tier yet
  hero(25, "H_F", "3", "3", {{"CONTROLLER", "1"}});                // not the tavern's
  hero(26, "H_G", "2", "2");
  b.full(27, "H_H", {{"CARDTYPE", "HERO"}, {"CONTROLLER", "9"}, {"ZONE", "SETASIDE"},
                     {"PLAYER_LEADERBOARD_PLACE", "2"}, {"PLAYER_TECH_LEVEL", "1"}});  // no PLAYER_ID
  b.tag(2, "NEXT_OPPONENT_PLAYER_ID", "2");

  const auto s = derive(b.text);
  ASSERT_TRUE(s);
  struct Row {
    std::string card;
    int64_t pid, place;
    bool me, dead, next;
  };
  // Ordered by place: 1, 2, 3, 6. Of the nine heroes added above three remain, and the own hero is
  // sorted in among them by its place instead of standing first.
  const std::vector<Row> want = {
      {"H_A", 5, 1, false, true, false},
      {"H_G", 2, 2, false, false, true},
      {"TB_BaconShop_HERO_702", 1, 3, true, false, false},
      {"H_B_OLD", 4, 6, false, false, false},
  };
  ASSERT_EQ(s->lobby.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& l = s->lobby[i];
    EXPECT_EQ(l.hero_card_id, want[i].card);
    EXPECT_EQ(l.player_id, want[i].pid);
    EXPECT_EQ(l.place, want[i].place);
    EXPECT_EQ(l.is_me, want[i].me);
    EXPECT_EQ(l.dead, want[i].dead);
    EXPECT_EQ(l.next_opponent, want[i].next);
    // Holds for the own row too: the name me#1 is reported in the `me` record, not in the lobby.
    EXPECT_EQ(l.player_name, std::nullopt);
    EXPECT_EQ(l.gold, 0);
  }
  EXPECT_EQ(s->lobby[0].armor, 5);
  // Health is 30 minus DAMAGE 30. That alone makes the player dead, while the 5 armor is still
  // reported.
  EXPECT_EQ(s->lobby[0].health, 0);
  EXPECT_EQ(s->next_opponent_id, 2);
}

TEST(BgState, MeAndGold) {
  struct Case {
    std::string name;
    Tags player;
    int64_t gold;
  };
  // Gold is RESOURCES plus TEMP_RESOURCES minus RESOURCES_USED: 10 + 2 - 3 = 9. It may go below
  // zero, 1 - 3 = -2, and a sum past the 64-bit range stops at the largest value instead of
  // wrapping round to a negative one.
  const Case cases[] = {
      {"spent", {{"RESOURCES", "10"}, {"TEMP_RESOURCES", "2"}, {"RESOURCES_USED", "3"}}, 9},
      {"overspent", {{"RESOURCES", "1"}, {"RESOURCES_USED", "3"}}, -2},
      {"nothing", {}, 0},
      {"absurd", {{"RESOURCES", "9223372036854775807"}, {"TEMP_RESOURCES", "9"}}, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogBuilder b = recruit_game();
    for (const auto& [k, v] : c.player) b.tag(2, k, v);
    const auto s = derive(b.text);
    EXPECT_EQ(s->me.gold, c.gold);
  }

  LogBuilder b = recruit_game();
  b.tag(10, "DAMAGE", "4").tag(10, "ARMOR", "3").tag(10, "PLAYER_TRIPLES", "1").tag(2, "TIMEOUT", "75");
  auto s = derive(b.text);
  EXPECT_EQ(s->me.player_name, "me#1");
  EXPECT_EQ(s->me.player_id, 1);
  EXPECT_EQ(s->me.entity_id, 10);
  // 30 minus DAMAGE 4. Armor is reported next to it and not added.
  EXPECT_EQ(s->me.health, 26);
  EXPECT_EQ(s->me.armor, 3);
  EXPECT_EQ(s->me.tech_level, 2);
  EXPECT_EQ(s->me.place, 3);
  EXPECT_EQ(s->me.triples, 1);
  // The flag is there to mark the own row among the lobby entries; the `me` record leaves it
  // unset.
  EXPECT_FALSE(s->me.is_me);
  EXPECT_EQ(s->turn, 3);
  EXPECT_EQ(s->timeout, 75);
  EXPECT_EQ(s->step, "MAIN_ACTION");
  EXPECT_EQ(s->game_type, "GT_BATTLEGROUNDS");

  // Without a hero entity: only the player's own facts.
  b.tag(2, "HERO_ENTITY", "77").tag(2, "RESOURCES", "4");
  // 77 is not an entity, so everything read from the hero falls back to empty or 0, while id, name
  // and gold come from the player and stay. The lobby loses the own row as well, since it is built
  // from the hero.
  s = derive(b.text);
  EXPECT_EQ(s->me.hero_card_id, "");
  EXPECT_EQ(s->me.player_id, 1);
  EXPECT_EQ(s->me.health, 0);
  EXPECT_EQ(s->me.gold, 4);
  EXPECT_EQ(s->me.player_name, "me#1");
  EXPECT_TRUE(s->lobby.empty());
}

TEST(BgState, MinionsAreFiledByZoneAndSide) {
  const CardDb db = fixture_db();
  LogBuilder b = recruit_game();
  // Position and type are given per minion because the filing rests on them; `more` comes last and
  // can add flags or stats.
  auto minion = [&](int64_t id, const std::string& card, const std::string& zone, const std::string& ctrl,
                    const std::string& pos, const std::string& type = "MINION", const Tags& more = {}) {
    Tags t = {{"CARDTYPE", type}, {"CONTROLLER", ctrl}, {"ZONE", zone}, {"ZONE_POSITION", pos}};
    t.insert(t.end(), more.begin(), more.end());
    b.full(id, card, t);
  };
  minion(60, "BG_MIN_001", "PLAY", "1", "2", "MINION", {{"PREMIUM", "1"}, {"TAUNT", "1"}, {"DAMAGE", "1"}});
  // REBORN 2 must read as not reborn, since only the value 1 sets a flag. The 7 attack comes from
  // the log, as the library does not know the card.
  minion(61, "UNKNOWN_MINION", "PLAY", "1", "1", "MINION", {{"ATK", "7"}, {"DIVINE_SHIELD", "1"}, {"REBORN", "2"}});
  minion(62, "BG_MIN_002", "PLAY", "1", "2");  // same position as 60: stays after it
  minion(63, "BG_SPELL_001", "PLAY", "1", "3", "BATTLEGROUND_SPELL");  // a spell in play is dropped
  minion(64, "BG_MIN_003", "HAND", "1", "2");
  minion(65, "BG_SPELL_001", "HAND", "1", "1", "BATTLEGROUND_SPELL");
  minion(66, "BG_MIN_001", "PLAY", "9", "2");
  minion(67, "BG_MIN_003", "PLAY", "9", "1");
  minion(68, "BG_SPELL_001", "PLAY", "9", "1", "BATTLEGROUND_SPELL");
  minion(69, "BG_MIN_001", "SETASIDE", "1", "0");
  minion(70, "BG_MIN_001", "PLAY", "1", "4", "ENCHANTMENT");
  b.full(71, "BG_MIN_001", {{"CONTROLLER", "1"}, {"ZONE", "PLAY"}});  // no CARDTYPE

  auto s = derive(b.text, db);
  ASSERT_TRUE(s);
  // By position: 61 at 1, then 60 and 62 at 2 in the order they had. Left out are 63, a spell, 69,
  // set aside, 70, an enchantment, and 71, which has no card type.
  EXPECT_EQ(ids(s->board), (std::vector<int64_t>{61, 60, 62}));
  // A spell in the hand is kept among the minions, unlike one in play on the own board, and sorted
  // with them by position.
  EXPECT_EQ(ids(s->hand), (std::vector<int64_t>{65, 64}));
  EXPECT_EQ(ids(s->shop), (std::vector<int64_t>{67, 66}));
  // On the tavern's side a spell gets a list of its own, so the minions in the shop are not mixed
  // with it.
  EXPECT_EQ(ids(s->shop_spells), (std::vector<int64_t>{68}));
  EXPECT_TRUE(s->opponent_board.empty());

  const BgMinion& golden = s->board[1];
  EXPECT_EQ(golden.name, "鱼人甲");
  EXPECT_EQ(golden.races, (std::vector<std::string>{"鱼人"}));
  EXPECT_EQ(golden.card_type, "MINION");
  EXPECT_EQ(golden.attack, 2);  // from the library
  // A minion at 0 health is still listed, and its health is not raised to 1.
  EXPECT_EQ(golden.health, 0);  // library 1, minus DAMAGE 1
  EXPECT_EQ(golden.tech_level, 1);
  EXPECT_TRUE(golden.golden && golden.taunt);
  EXPECT_FALSE(golden.divine_shield || golden.reborn);

  const BgMinion& unknown = s->board[0];
  // Compared whole to show what an unknown card leaves: its id as the name, no races, and 0 for
  // health and tier, which neither the log nor the library gives.
  EXPECT_EQ(unknown, (BgMinion{"UNKNOWN_MINION", "UNKNOWN_MINION", {}, "MINION", 61, 7, 0, 0, 1, false, false, true,
                               false}));
  EXPECT_EQ(s->hand[1].attack, 0);  // the library has no attack for it
  EXPECT_EQ(s->hand[1].health, 5);

  // Combat: the tavern's side is the opponent's warband, the shop is closed.
  b.tag(1, "BOARD_VISUAL_STATE", "2").tag(3, "BACON_CURRENT_COMBAT_PLAYER_ID", "5");
  s = derive(b.text, db);
  EXPECT_EQ(s->phase, BgPhase::Combat);
  EXPECT_TRUE(s->shop.empty());
  EXPECT_TRUE(s->shop_spells.empty());
  // The two minions that were the shop before, in the same order. The spell 68 is in no list now.
  EXPECT_EQ(ids(s->opponent_board), (std::vector<int64_t>{67, 66}));
  EXPECT_EQ(s->combat_opponent_id, 5);
  EXPECT_EQ(ids(s->board), (std::vector<int64_t>{61, 60, 62}));

  // The warband is shown whatever the phase, but the shop only while recruiting.
  b.tag(2, "MULLIGAN_STATE", "WAITING");
  s = derive(b.text, db);
  // The hero pick wins although the board still shows a combat.
  EXPECT_EQ(s->phase, BgPhase::HeroPick);
  EXPECT_EQ(ids(s->opponent_board), (std::vector<int64_t>{67, 66}));
  EXPECT_TRUE(s->shop.empty());
}

TEST(BgState, OpponentsAndDamageCap) {
  LogBuilder b = recruit_game();
  b.tag(10, "NEXT_OPPONENT_PLAYER_ID", "4");
  auto s = derive(b.text);
  // The tag stands on hero 10 here. Further down the player gets one of its own with 6, which then
  // wins over the hero's 4.
  EXPECT_EQ(s->next_opponent_id, 4);  // from the hero when the player has none
  EXPECT_EQ(s->combat_opponent_id, 0);
  EXPECT_EQ(s->damage_cap, std::nullopt);

  b.tag(2, "NEXT_OPPONENT_PLAYER_ID", "6").tag(3, "BACON_CURRENT_COMBAT_PLAYER_ID", "6");
  b.tag(1, "BACON_COMBAT_DAMAGE_CAP", "15");
  s = derive(b.text);
  EXPECT_EQ(s->next_opponent_id, 6);
  EXPECT_EQ(s->combat_opponent_id, 0);  // not in combat
  // The cap needs both tags. The 15 alone gives no value, so it cannot be mistaken for a cap in
  // force.
  EXPECT_EQ(s->damage_cap, std::nullopt);  // not enabled

  b.tag(1, "BACON_COMBAT_DAMAGE_CAP_ENABLED", "1");
  s = derive(b.text);
  EXPECT_EQ(s->damage_cap, 15);
}

TEST(BgState, TagIntegers) {
  Entity e;
  e.tags = {{"A", "12"}, {"B", ""}, {"C", "+"}, {"D", "-"}, {"E", "-7"}, {"F", "+8"}, {"G", "1 2"},
            {"H", "9223372036854775808"}, {"I", "-9223372036854775808"}, {"J", "x1"}, {"K", " 1"}};
  const std::pair<std::string_view, int64_t> cases[] = {
      {"A", 12}, {"B", 0}, {"C", 42}, {"D", 42}, {"E", -7}, {"F", 8}, {"G", 42},
      {"H", 42}, {"I", INT64_MIN}, {"J", 42}, {"K", 42}, {"missing", 42},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(entity_tag_int(&e, tag, 42), want) << tag;
  EXPECT_EQ(entity_tag_int(nullptr, "A", 42), 42);
  e.tags = {{"ONE", "1"}, {"TWO", "2"}, {"PADDED", "01"}};
  EXPECT_TRUE(entity_flag(&e, "ONE"));
  EXPECT_FALSE(entity_flag(&e, "TWO"));
  // "01" is the number 1 but not the text "1", and a flag is compared as text.
  EXPECT_FALSE(entity_flag(&e, "PADDED"));
  EXPECT_FALSE(entity_flag(nullptr, "ONE"));
}

// Samples the state the way the advisor does, every 200 ms of log time.
struct Timeline {
  std::vector<std::vector<std::string>> offers;  // distinct non-empty offer lists
  std::vector<std::string> heroes;               // distinct local heroes, placeholders included
  std::map<int64_t, int64_t> gold_at_recruit;    // turn -> highest gold seen while recruiting
  // The tier from the last sample taken while recruiting in that turn.
  std::map<int64_t, int64_t> tier_at_turn;
  // 0 stands for no combat seen so far.
  int64_t first_combat_opponent = 0;
  std::string first_combat_opponent_hero;
  std::vector<int64_t> turns;  // each turn value as it changes, in log order
  // The state from the latest sample that gave one, in the end that of the whole log.
  std::optional<BgState> last;
};

// Replays a log line by line and samples the state as it goes. Time comes from the stamps in the
// log, so the result does not depend on how fast the test runs. With `keep_cr` a carriage return
// stays at the end of each line for the parser to deal with.
Timeline follow(std::string_view text, bool keep_cr = false) {
  PowerParser p;
  const CardDb db;
  Timeline t;
  std::optional<int64_t> last_ms;
  std::vector<PowerEvent> events;
  // Adds one look at the state to the timeline. Lines before the game has a Battlegrounds type and
  // a player give no state, and nothing is recorded for them.
  auto sample = [&] {
    auto s = bg_state(p.game(), db);
    if (!s) return;
    if (!s->hero_offers.empty()) {
      std::vector<std::string> ids;
      for (const auto& o : s->hero_offers) ids.push_back(o.card_id);
      // Compared with the latest list only: a repeat in a row is dropped, but a list that comes
      // back after another one would be added again.
      if (t.offers.empty() || t.offers.back() != ids) t.offers.push_back(ids);
    }
    if (t.heroes.empty() || t.heroes.back() != s->me.hero_card_id) t.heroes.push_back(s->me.hero_card_id);
    if (t.turns.empty() || t.turns.back() != s->turn) t.turns.push_back(s->turn);
    // Turn 0 is the time before the first round and would add an entry that belongs to no round.
    if (s->phase == BgPhase::Recruit && s->turn > 0) {
      auto& g = t.gold_at_recruit[s->turn];
      // Gold falls as it is spent, so the highest value of the turn stands for what the player had
      // to spend.
      g = std::max(g, s->me.gold);
      t.tier_at_turn[s->turn] = s->me.tech_level;
    }
    // Taken once, at the first combat. The hero is looked up in the lobby of the same sample and
    // stays empty if that has no such player.
    if (!t.first_combat_opponent && s->combat_opponent_id) {
      t.first_combat_opponent = s->combat_opponent_id;
      for (const auto& l : s->lobby) {
        if (l.player_id == s->combat_opponent_id) t.first_combat_opponent_hero = l.hero_card_id;
      }
    }
    // Has to come last, since the move empties the state that all the lines above read.
    t.last = std::move(s);
  };
  for_each_log_line(
      text,
      [&](std::string_view line) {
        // The buffer is reused for every line and cleared first, so it does not grow with the log.
        events.clear();
        p.parse_line(line, events);
        // The first line is sampled at once, and after that a line at least 200 ms later than the
        // last sampled one. Changes that come and go in between are not seen.
        if (!last_ms || p.log_ms() - *last_ms >= 200) {
          last_ms = p.log_ms();
          sample();
        }
      },
      keep_cr);
  // One more look after the last line, since the log may end within 200 ms of the previous sample.
  sample();
  return t;
}

// The expectations shared by the partial game in its different line endings. An ASSERT leaves only
// this function, but the calling tests have nothing after it that relies on its success.
void check_partial_game(const Timeline& t) {
  ASSERT_FALSE(t.offers.empty());
  EXPECT_EQ(t.offers.front(), (std::vector<std::string>{"BG23_HERO_305_SKIN_B", "TB_BaconShop_HERO_702"}));
  EXPECT_EQ(t.heroes.back(), "BG23_HERO_305_SKIN_B");
  // at() throws if the turn was not sampled, which gtest reports as a failure, where [] on a map
  // would add a 0 to compare.
  EXPECT_EQ(t.gold_at_recruit.at(1), 3);
  EXPECT_EQ(t.gold_at_recruit.at(2), 4);
  EXPECT_EQ(t.tier_at_turn.at(1), 1);
  EXPECT_EQ(t.first_combat_opponent, 5);
  EXPECT_EQ(t.first_combat_opponent_hero, "TB_BaconShop_HERO_90");
  ASSERT_TRUE(t.last);
  EXPECT_NE(t.last->phase, BgPhase::Over);
  EXPECT_EQ(t.last->me.player_name, "dymitrq#2316");
  // The eighth seat (dead at once, place 8) never gets a tavern tier, so it is no candidate.
  EXPECT_EQ(t.last->lobby.size(), 7u);
  // The own hero must be listed exactly once, not a second time as one of the tavern's heroes.
  EXPECT_EQ(std::count_if(t.last->lobby.begin(), t.last->lobby.end(), [](const auto& l) { return l.is_me; }), 1);
}

TEST(BgStateRealLog, PartialGameLf) {
  CV_REQUIRE_SHARED_DATA(path, "bg-partial-enus.Power.log");
  check_partial_game(follow(slurp(path)));
}

TEST(BgStateRealLog, PartialGameCrlf) {
  CV_REQUIRE_SHARED_DATA(path, "bg-partial-enus.Power.log");
  const std::string crlf = to_crlf(slurp(path));
  // The first pass has the line splitter drop the carriage returns, the second leaves them on, so
  // the parser has to cope with them by itself. Both must give the same game as plain line feeds.
  check_partial_game(follow(crlf));
  check_partial_game(follow(crlf, /*keep_cr=*/true));
}

// The log without any player's TURN line, as an older client writes it.
std::string without_player_turns(std::string_view text) {
  std::string out;
  for_each_log_line(
      text,
      [&](std::string_view line) {
        // The blank after TURN keeps tags with a longer name out of the match. A TURN line inside
        // a creation block names no entity and is dropped as well.
        if (line.find("tag=TURN ") != std::string_view::npos && line.find("Entity=GameEntity") == std::string_view::npos)
          return;
        // The carriage return, if there is one, is still part of the line, so the kept lines
        // differ from the input in nothing but a break added behind a last line that had none.
        out.append(line);
        out += '\n';
      },
      /*keep_cr=*/true);
  return out;
}

TEST(BgStateRealLog, PartialGameTurnsAlikeWithOrWithoutThePlayersTurn) {
  CV_REQUIRE_SHARED_DATA(path, "bg-partial-enus.Power.log");
  const std::string text = slurp(path);
  const Timeline newer = follow(text);
  EXPECT_EQ(newer.turns, (std::vector<int64_t>{0, 1, 2}));
  const std::string older_text = without_player_turns(text);
  // Makes sure that the lines are really gone; otherwise the comparison below would hold a log
  // against itself.
  ASSERT_EQ(older_text.find("Entity=dymitrq#2316 tag=TURN"), std::string::npos);
  const Timeline older = follow(older_text);
  // With the player's TURN gone the rounds have to be worked out from the game entity's count, and
  // must come to the same numbers at the same gold.
  EXPECT_EQ(older.turns, newer.turns);
  EXPECT_EQ(older.gold_at_recruit, newer.gold_at_recruit);
}

// A small log of an older client: TURN on the game entity only, its even
// turns the combats.
TEST(BgStateTurns, GameEntityOnlyCountsTwoARound) {
  const std::string text = slurp(std::filesystem::path(CV_FIXTURES_DIR) / "bg-game-entity-turns.Power.log");
  ASSERT_EQ(text.find("Entity=Older#1234 tag=TURN"), std::string::npos);
  PowerParser p;
  const CardDb db;
  std::vector<std::pair<int64_t, BgPhase>> seen;  // after each game turn
  std::vector<PowerEvent> events;
  // The state is taken right after each BOARD_VISUAL_STATE line has been parsed, so the new value
  // is already in it. The ASSERT inside leaves just this one call, not the test.
  for_each_log_line(text, [&](std::string_view line) {
    events.clear();
    p.parse_line(line, events);
    if (line.find("tag=BOARD_VISUAL_STATE") == std::string_view::npos) return;
    auto s = bg_state(p.game(), db);
    ASSERT_TRUE(s);
    seen.emplace_back(s->turn, s->phase);
  });
  const auto R = BgPhase::Recruit, C = BgPhase::Combat;
  // Two game turns make one round, the odd one its shop and the even one its combat: turns 1 and 2
  // are round 1, turns 3 and 4 round 2, and turn 7 opens round 4 with (7 + 1) / 2.
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, BgPhase>>{{1, R}, {1, C}, {2, R}, {2, C}, {3, R}, {3, C}, {4, R}}));
}

TEST(BgStateRealLog, WholeGameEnds) {
  CV_REQUIRE_SHARED_DATA(path, "bg-whole-game-converted.Power.log");
  const Timeline t = follow(slurp(path));
  ASSERT_FALSE(t.offers.empty());
  EXPECT_EQ(t.offers.front(), (std::vector<std::string>{"TB_BaconShop_HERO_40", "TB_BaconShop_HERO_23"}));
  EXPECT_EQ(t.heroes.back(), "TB_BaconShop_HERO_23");
  ASSERT_TRUE(t.last);
  EXPECT_EQ(t.last->phase, BgPhase::Over);
  EXPECT_EQ(t.last->me.place, 7);
  EXPECT_EQ(t.last->me.tech_level, 4);
  // Its game entity's TURN runs 1 to 15: eight rounds, the eighth cut short.
  EXPECT_EQ(t.turns, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(t.last->turn, 8);
  // Game turn 15 is odd and so a shop, which is why the eighth round has its gold although no
  // combat follows.
  EXPECT_EQ(t.gold_at_recruit.size(), 8u);
  // Once the game is over, offers and shop have to be empty, whatever entities the log left in
  // hand or in play.
  EXPECT_TRUE(t.last->hero_offers.empty());
  EXPECT_TRUE(t.last->shop.empty());
}

}  // namespace
}  // namespace cv
