/*
 * Feeds Hearthstone power log lines, made up or read from recorded logs, to a parser and checks
 * the timestamps, clock, game model and events that come out. Most tests build lines with gs,
 * gs_game and ptl, pass them through feed, compare the returned events and then look at the model
 * behind game(). State builds up from one feed to the next, so line order matters: CREATE_GAME has
 * to come before anything that needs a game, and an open block receives the tag lines that follow
 * it. The recorded logs go through parse_line one line at a time, and the tests compare the final
 * models and event lists.
 */
#include "hearthstone/power_parser.h"

#include <gtest/gtest.h>

#include <set>

#include "log_lines.h"
#include "test_util.h"

namespace cv {
namespace {

using namespace power_event;

// An accepted line is "D", one blank, HH:MM:SS, a dot, at least three fraction digits and one more
// blank; the rest is the body. The time becomes milliseconds since midnight: 15:43:52.326 is ((15
// * 60 + 43) * 60 + 52) * 1000 + 326 = 56632326.
TEST(LogTimestamp, SplitsOnlyTheExactForm) {
  struct Case {
    std::string_view line;
    // No value means the line must be refused as a whole; body is then not looked at.
    std::optional<int64_t> ms;
    std::string_view body;
  };
  const Case cases[] = {
      {"D 15:43:52.3262200 GameState.X", 56632326, "GameState.X"},
      {"D 12:00:00.1239999 x", 43200123, "x"},  // extra digits cut, not rounded
      {"D 00:00:00.000 body", 0, "body"},
      {"D 99:99:99.999 x", ((99 * 60 + 99) * 60 + 99) * 1000 + 999, "x"},  // no range checks
      {"D 10:00:00.000 ", 36000000, ""},  // 15 bytes, empty body
      {"D 10:00:00.000", std::nullopt, ""},   // 14 bytes: too short for the blank
      {"D 10:00:00.00 x", std::nullopt, ""},  // two fraction digits
      {"D 10:00:00.0001x y", std::nullopt, ""},  // another byte before the blank
      {"D 10:00:00.00012345", std::nullopt, ""},  // no blank at all
      {"W 10:00:00.000 GameState.DebugPrintPower() - CREATE_GAME", std::nullopt, ""},
      {"D 1a:00:00.000 x", std::nullopt, ""},
      {"D 10-00:00.000 x", std::nullopt, ""},
      {"D 10:00:00,000 x", std::nullopt, ""},
      {"D  10:00:00.000 x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    const auto ts = split_log_timestamp(c.line);
    // ASSERT ends the test on a mismatch, so the code below never dereferences an optional that is
    // empty on one side.
    ASSERT_EQ(ts.has_value(), c.ms.has_value());
    if (!ts) continue;
    EXPECT_EQ(ts->ms, *c.ms);
    EXPECT_EQ(ts->body, c.body);
  }
}

// The time alone ends at byte 14, after the third fraction digit, and whatever follows is not
// checked. 09:05:03.123 gives ((9 * 60 + 5) * 60 + 3) * 1000 + 123 = 32703123, while a letter in
// place of the third digit fails.
TEST(LogTimestamp, TimeOfDayNeedsOnlyFourteenBytes) {
  EXPECT_EQ(log_time_of_day("D 09:05:03.123"), 32703123);
  EXPECT_EQ(log_time_of_day("D 09:05:03.1234567 tail"), 32703123);
  EXPECT_EQ(log_time_of_day("D 09:05:03.12"), std::nullopt);
  EXPECT_EQ(log_time_of_day("D 09:05:03.12x"), std::nullopt);
  EXPECT_EQ(log_time_of_day(""), std::nullopt);
}

// The log carries no date, so a new day has to be inferred from a large step back. From 86399999
// to 1000 is 86398999 ms back, more than half a day, so one day is added to the offset and to
// every later time. Smaller steps back are taken as lines out of order and keep the offset.
TEST(LogClock, RollsOverOnlyOnMoreThanHalfADayBack) {
  LogClock c;
  EXPECT_EQ(c.advance(86399999), 86399999);
  EXPECT_EQ(c.advance(1000), 86401000);  // midnight passed
  EXPECT_EQ(c.day_offset_ms, kLogDayMs);
  // Going forward within the second day: the offset stays at one day and is added to the raw
  // 22:00.
  EXPECT_EQ(c.advance(79200000), 86400000 + 79200000);
  // exactly half a day back is a plain step back
  EXPECT_EQ(c.advance(79200000 - kLogRolloverMs), 86400000 + 79200000 - kLogRolloverMs);
  // The step from 22:00 back to 10:00 must not have added a second day, which is why the limit is
  // "more than" and not "at least".
  EXPECT_EQ(c.day_offset_ms, kLogDayMs);

  // Before the first time, last_raw_ms is -1. Midnight itself is the raw value 0, so 0 could not
  // serve as the mark for "no time yet".
  LogClock first;  // nothing applied yet: no rollover on the first time
  EXPECT_EQ(first.advance(0), 0);
  EXPECT_EQ(first.last_raw_ms, 0);
}

TEST(PowerParserClock, FollowsLinesAcrossMidnight) {
  PowerParser p;
  feed(p, gs("CREATE_GAME", "23:59:59.9990000"));
  EXPECT_EQ(p.log_ms(), 86399999);
  // A body the parser does not know still moves the clock. Were such lines skipped, a midnight
  // that passes during them could go unnoticed.
  feed(p, gs("SOMETHING UNKNOWN", "00:00:01.0000000"));
  EXPECT_EQ(p.log_ms(), 86401000);

  // 22:00 to 11:00 is less than half a day, so the clock really goes back, from 79200000 to
  // 39600000, and log_ms() is not monotonic.
  PowerParser q;  // 11 hours back is not a new day
  feed(q, gs("CREATE_GAME", "22:00:00.000"));
  feed(q, gs("CREATE_GAME", "11:00:00.000"));
  EXPECT_EQ(q.log_ms(), 39600000);
  EXPECT_EQ(q.clock().day_offset_ms, 0);
}

// Decides which lines may move the clock. GameState power and game lines do so whatever their
// body, even an empty one; task-list lines do so just for STEP or TURN of GameEntity with a value
// that is not empty. Other lines leave the time where it was.
TEST(PowerParserClock, StepsOnlyOnGameStateAndGameEntityTaskLines) {
  struct Case {
    std::string line;
    bool steps;
  };
  // One hour after the CREATE_GAME fed to each parser below, so a line that steps the clock gives
  // 39600000 and one that does not leaves 36000000.
  const std::string t = "11:00:00.000";
  const Case cases[] = {
      {gs("WHATEVER", t), true},
      {gs_game("Build Number: 1", t), true},
      {gs("", t), true},
      {ptl("TAG_CHANGE Entity=GameEntity tag=STEP value=MAIN_ACTION", t), true},
      {ptl("TAG_CHANGE Entity=GameEntity tag=TURN value=3", t), true},
      {ptl("TAG_CHANGE Entity=GameEntity tag=NUM_TURNS_IN_PLAY value=3", t), false},
      {ptl("TAG_CHANGE Entity=GameEntity tag=STEP value=", t), false},
      {ptl("TAG_CHANGE Entity=Bob tag=STEP value=MAIN_ACTION", t), false},
      {ptl("BLOCK_END", t), false},
      {"D 11:00:00.000 GameState.DebugPrintPowerList() - Count=3\n", false},
      // any mention of the task list makes it a task-list line
      {"D 11:00:00.000 GameState.DebugPrintPower() - PowerTaskList\n", false},
      {"D 11:00:00.000 GameState.DebugPrintPower()-x\n", false},
      {"X 11:00:00.000 GameState.DebugPrintPower() - CREATE_GAME\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    PowerParser p;
    // The game has to exist first, because a task-list line without a game is ignored and the
    // task-list cases would then never step.
    feed(p, gs("CREATE_GAME", "10:00:00.000"));
    feed(p, c.line);
    EXPECT_EQ(p.log_ms(), c.steps ? 39600000 : 36000000);
  }
}

// With a game this same line would step the clock. Without one it leaves no trace: no event, and
// last_raw_ms stays at its starting value, so the next line still counts as the first.
TEST(PowerParserClock, TaskListLineBeforeAnyGameIsIgnored) {
  PowerParser p;
  const auto events = feed(p, ptl("TAG_CHANGE Entity=GameEntity tag=STEP value=MAIN_ACTION", "11:00:00.000"));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(p.clock().last_raw_ms, -1);
  EXPECT_EQ(p.log_ms(), 0);
}

// The log tells the same changes twice, once on the GameState side and once in the task list.
// Taking model changes from one side alone keeps the model from being changed twice, or at the
// wrong moment.
TEST(PowerParser, TaskListGameEntityTagsAreEventsOnly) {
  PowerParser p;
  feed(p, gs("CREATE_GAME") + gs("GameEntity EntityID=1"));
  // The first value has a blank after it, which must not become part of the reported "2".
  const auto events = feed(p, ptl("TAG_CHANGE Entity=GameEntity tag=BOARD_VISUAL_STATE value=2 ") +
                                  ptl("TAG_CHANGE Entity=GameEntity tag=TURN value=4") +
                                  ptl("TAG_CHANGE Entity=GameEntity tag=STATE value=COMPLETE"));
  EXPECT_EQ(events, (std::vector<PowerEvent>{GameEntityTag{"BOARD_VISUAL_STATE", "2"}, GameEntityTag{"TURN", "4"},
                                             GameEntityTag{"STATE", "COMPLETE"}}));
  // the model follows only the GameState side
  EXPECT_FALSE(p.game()->complete);
  // TURN=4 was reported above as an event, yet entity 1 has no tags at all.
  EXPECT_TRUE(p.game()->entity(1)->tags.empty());
}

// Follows one parser through several games. The checks depend on each other: every CREATE_GAME
// behaves according to whether the game before it was complete.
TEST(PowerParser, GameCreationAbandonAndCompletion) {
  PowerParser p;
  EXPECT_EQ(feed(p, gs("CREATE_GAME")), (std::vector<PowerEvent>{GameCreated{}}));
  EXPECT_EQ(p.game()->number, 1u);
  // The running game was not complete, so it is reported as abandoned before the new one is
  // announced. A listener can thus close the old game before it opens the next.
  EXPECT_EQ(feed(p, gs("CREATE_GAME")), (std::vector<PowerEvent>{GameAbandoned{}, GameCreated{}}));
  EXPECT_EQ(p.game()->number, 2u);

  feed(p, gs("GameEntity EntityID=1") + gs("    tag=STATE value=COMPLETE"));
  EXPECT_FALSE(p.game()->complete);  // a dump inside the block only stores the tag
  EXPECT_EQ(entity_tag(*p.game()->entity(1), "STATE"), "COMPLETE");

  // As a change, and not as part of a dump, the same tag and value end the game, even though the
  // stored value was already COMPLETE.
  EXPECT_EQ(feed(p, gs("TAG_CHANGE Entity=GameEntity tag=STATE value=COMPLETE")),
            (std::vector<PowerEvent>{GameComplete{}}));
  // The event comes once per game. Neither naming the game entity by its number nor using the
  // other line form brings it a second time.
  EXPECT_TRUE(feed(p, gs("TAG_CHANGE Entity=1 tag=STATE value=COMPLETE")).empty());
  EXPECT_TRUE(feed(p, gs("HIDE_ENTITY - Entity=1 tag=STATE value=COMPLETE")).empty());
  EXPECT_TRUE(p.game()->complete);

  // The last game was complete, so no GameAbandoned precedes this GameCreated. The new game starts
  // with an empty model but goes on with the numbering.
  EXPECT_EQ(feed(p, gs("CREATE_GAME")), (std::vector<PowerEvent>{GameCreated{}}));
  EXPECT_EQ(p.game()->number, 3u);
  EXPECT_EQ(p.game_count(), 3u);
  EXPECT_TRUE(p.game()->entities.empty());

  // Unlike CREATE_GAME, reset() also forgets the clock and the count, so the next game is number 1
  // again.
  p.reset();
  EXPECT_EQ(p.game(), nullptr);
  EXPECT_EQ(p.clock().last_raw_ms, -1);
  feed(p, gs("CREATE_GAME"));
  EXPECT_EQ(p.game()->number, 1u);
}

// HIDE_ENTITY carries a tag and value just as TAG_CHANGE does and has the same effect on the game.
// The id 7 shows that the game entity is known from its own line and not by a fixed number.
TEST(PowerParser, HideEntityCompletesTheGame) {
  PowerParser p;
  feed(p, gs("CREATE_GAME") + gs("GameEntity EntityID=7"));
  EXPECT_EQ(feed(p, gs("HIDE_ENTITY - Entity=GameEntity tag=STATE value=COMPLETE")),
            (std::vector<PowerEvent>{GameComplete{}}));
}

TEST(PowerParser, StateCompleteOfAnotherEntityOrUnknownGameEntity) {
  PowerParser p;
  feed(p, gs("CREATE_GAME"));
  // No game entity is known at this point, so an entity number cannot match it. Once it is known
  // as 1, entity 5 still does not match.
  EXPECT_TRUE(feed(p, gs("TAG_CHANGE Entity=5 tag=STATE value=COMPLETE")).empty());
  feed(p, gs("GameEntity EntityID=1"));
  EXPECT_TRUE(feed(p, gs("TAG_CHANGE Entity=5 tag=STATE value=COMPLETE")).empty());
  EXPECT_FALSE(p.game()->complete);
}

// A change to an entity not seen before creates it, so that no tag is lost when the line that
// would introduce it is absent. Tag names are compared with case.
TEST(PowerParser, TagChangeCreatesUnknownEntity) {
  PowerParser p;
  feed(p, gs("CREATE_GAME") + gs("TAG_CHANGE Entity=42 tag=ATK value=3 "));
  const Entity* e = p.game()->entity(42);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, 42);
  EXPECT_EQ(e->tags.size(), 1u);
  EXPECT_EQ(entity_tag(*e, "ATK"), "3");
  EXPECT_EQ(entity_tag(*e, "atk"), std::nullopt);
}

TEST(PowerParser, TagChangeNeedsAGame) {
  PowerParser p;
  EXPECT_TRUE(feed(p, gs("TAG_CHANGE Entity=42 tag=ATK value=3")).empty());
  EXPECT_EQ(p.game(), nullptr);
}

// A block is the entity that the following tag lines belong to. Lines that open one replace the
// previous block, other GameState power bodies close it, and lines from other sources must leave
// it open, since the log mixes them in between.
TEST(PowerParser, BlocksOpenAndClose) {
  PowerParser p;
  feed(p, gs("CREATE_GAME"));
  // Everything between ATK and HEALTH comes from elsewhere: a game body, a task-list line and text
  // without a timestamp. If one of them closed the block, HEALTH would not reach entity 10.
  feed(p, gs("FULL_ENTITY - Creating ID=10 CardID=BG_A") + gs("    tag=ATK value=2") +
              gs_game("PlayerID=1, PlayerName=x")  // game bodies leave the block alone
              + ptl("TAG_CHANGE Entity=GameEntity tag=STEP value=MAIN_ACTION") + "no timestamp here\n" +
              gs("    tag=HEALTH value=")  // empty values are stored
  );
  // Points into the live model, so the check on COST further down sees what the next feed did.
  const Entity* e = p.game()->entity(10);
  EXPECT_EQ(e->card_id, "BG_A");
  EXPECT_EQ(entity_tag(*e, "ATK"), "2");
  EXPECT_EQ(entity_tag(*e, "HEALTH"), "");
  EXPECT_TRUE(p.in_block());

  // The unknown body ends the block, so the tag line after it has no owner and is dropped rather
  // than put on entity 10.
  feed(p, gs("UNKNOWN BODY") + gs("tag=COST value=9"));
  EXPECT_FALSE(p.in_block());
  EXPECT_EQ(entity_tag(*e, "COST"), std::nullopt);

  // An Updating line whose entity does not resolve opens no block.
  feed(p, gs("FULL_ENTITY - Creating ID=11 CardID=") + gs("SHOW_ENTITY - Updating Entity=[nope] CardID=BG_B") +
              gs("tag=COST value=9"));
  // The block of entity 11 is closed although the failed line opens none. Otherwise COST, meant
  // for an unknown entity, would land on 11.
  EXPECT_EQ(entity_tag(*p.game()->entity(11), "COST"), std::nullopt);
  EXPECT_EQ(p.game()->entity(11)->card_id, "");
}

// The ways in which a line can name an entity and its card. An id that is already known updates
// the entity in place, and the line opens a block on it.
TEST(PowerParser, EntityForms) {
  PowerParser p;
  feed(p, gs("CREATE_GAME"));
  // The card id ends at the first blank, so "extra" is not part of it. The tag line after it shows
  // that the updating line has opened a block on entity 10.
  feed(p, gs("FULL_ENTITY - Creating ID=10 CardID=OLD") + gs("SHOW_ENTITY - Updating Entity=10 CardID=NEW extra") +
              gs("tag=ZONE value=HAND"));
  EXPECT_EQ(p.game()->entity(10)->card_id, "NEW");
  EXPECT_EQ(entity_tag(*p.game()->entity(10), "ZONE"), "HAND");

  // Updating without "Entity=", with a bracketed reference, an empty card id keeps the old one;
  // a reference showing another card does not name it, one showing its own card does
  feed(p, gs("FULL_ENTITY - Updating [entityName=Bar id=10 zone=PLAY zonePos=1 cardId=X player=1] CardID="));
  EXPECT_EQ(p.game()->entity(10)->card_id, "NEW");
  EXPECT_EQ(p.game()->entity(10)->name, "");
  // Here the reference shows NEW, the card the entity already has, so its name is taken. The empty
  // CardID at the end still does not erase the card.
  feed(p, gs("FULL_ENTITY - Updating [entityName=Foo id=10 zone=PLAY zonePos=1 cardId=NEW player=1] CardID="));
  EXPECT_EQ(p.game()->entity(10)->card_id, "NEW");
  EXPECT_EQ(p.game()->entity(10)->name, "Foo");
  EXPECT_EQ(p.block_entity(), 10);
  feed(p, gs("CHANGE_ENTITY - Updating Entity=10 CardID=THIRD"));
  EXPECT_EQ(p.game()->entity(10)->card_id, "THIRD");

  // Names may hold the separators; the last one counts.
  feed(p, gs("SHOW_ENTITY - Updating Entity=[entityName=A CardID=B id=21 zone=HAND zonePos=1 cardId=Z player=1] "
             "CardID=Z") +
              gs("HIDE_ENTITY - Entity=[entityName=x tag=y id=22 zone=PLAY zonePos=0 cardId=C player=1] "
                 "tag=ZONE value=GRAVEYARD"));
  // Neither entity was known before; the bracketed references created them. Splitting at the first
  // "CardID=" or "tag=" would cut inside the name and break the reference, hence the last one
  // counts.
  ASSERT_NE(p.game()->entity(21), nullptr);
  ASSERT_NE(p.game()->entity(22), nullptr);
  EXPECT_EQ(p.game()->entity(21)->card_id, "Z");
  EXPECT_EQ(p.game()->entity(21)->name, "A CardID=B");
  EXPECT_EQ(entity_tag(*p.game()->entity(22), "ZONE"), "GRAVEYARD");

  struct Case {
    std::string_view body;
    std::optional<int64_t> created;
  };
  // Here an id may have a sign and must fit in 64 bits: 9223372036854775807 is accepted and one
  // more is refused, not wrapped. The id has to be a single number and the CardID part has to be
  // present.
  const Case creating[] = {
      {"FULL_ENTITY - Creating ID=-3 CardID=A", -3},
      {"FULL_ENTITY - Creating ID=+4 CardID=A", 4},
      {"FULL_ENTITY - Creating ID=9223372036854775807 CardID=A", INT64_MAX},
      {"FULL_ENTITY - Creating ID=9223372036854775808 CardID=A", std::nullopt},
      {"FULL_ENTITY - Creating ID=- CardID=A", std::nullopt},
      {"FULL_ENTITY - Creating ID=1 2 CardID=A", std::nullopt},
      {"FULL_ENTITY - Creating ID= CardID=A", std::nullopt},
      {"FULL_ENTITY - Creating ID=12", std::nullopt},
  };
  for (const auto& c : creating) {
    SCOPED_TRACE(std::string(c.body));
    PowerParser q;
    feed(q, gs("CREATE_GAME") + gs(c.body));
    // A refused line must leave nothing behind, neither an open block nor an entity.
    EXPECT_EQ(q.in_block(), c.created.has_value());
    if (c.created) {
      EXPECT_EQ(q.block_entity(), *c.created);
      EXPECT_EQ(q.game()->entity(*c.created)->card_id, "A");
    } else {
      EXPECT_TRUE(q.game()->entities.empty());
    }
  }
}

// The value ends at the first white space and may be empty, which is how an emptied tag looks; an
// empty tag name is refused.
TEST(PowerParser, ParseTagValue) {
  using TV = std::optional<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(parse_tag_value("tag=ZONE value=PLAY"), TV({"ZONE", "PLAY"}));
  EXPECT_EQ(parse_tag_value("tag=ZONE value=PLAY trailing"), TV({"ZONE", "PLAY"}));
  EXPECT_EQ(parse_tag_value("tag=ZONE value="), TV({"ZONE", ""}));
  // U+3000 is the ideographic space. It ends the value just as a plain blank does, so white space
  // is not limited to ASCII here.
  EXPECT_EQ(parse_tag_value("tag=ZONE value=A\u3000B"), TV({"ZONE", "A"}));
  EXPECT_EQ(parse_tag_value("tag= value=1"), std::nullopt);
  EXPECT_EQ(parse_tag_value("tag=ZONE"), std::nullopt);
  EXPECT_EQ(parse_tag_value("tag=ZONE val=1"), std::nullopt);
  EXPECT_EQ(parse_tag_value("ZONE value=1"), std::nullopt);
}

// Builds a player record. The entity id and the player id are separate numbers: references use the
// first, PlayerName lines the second.
std::string player_line(int entity, int player, std::string_view hi = "1") {
  return gs("Player EntityID=" + std::to_string(entity) + " PlayerID=" + std::to_string(player) +
            " GameAccountId=[hi=" + std::string(hi) + " lo=2]");
}

TEST(PowerParser, PlayerLines) {
  PowerParser p;
  // The second record is written out by hand because it needs text after the closing bracket,
  // which the parser must tolerate.
  feed(p, gs("CREATE_GAME") + player_line(2, 1, "0") + "D 10:00:00.000 GameState.DebugPrintPower() - "
          "Player EntityID=3 PlayerID=5 GameAccountId=[hi=144115198130930503 lo=79121057] more\n");
  ASSERT_EQ(p.game()->players.size(), 2u);
  // The account number is kept as the text from the log.
  EXPECT_EQ(p.game()->players[1].account_hi, "144115198130930503");
  EXPECT_EQ(p.game()->players[1].player_id, 5);
  EXPECT_EQ(p.block_entity(), 3);

  // PlayerID=5 finds the record of entity 3. The name is the rest of the body, so commas, blanks
  // and "#" stay in it.
  feed(p, gs_game("PlayerID=5, PlayerName=Bob#1234 the, Great"));
  EXPECT_EQ(p.game()->players[1].name, "Bob#1234 the, Great");

  // A second record for entity 2 replaces the first and forgets any learned name.
  feed(p, gs_game("PlayerID=1, PlayerName=Al") + player_line(2, 7));
  ASSERT_EQ(p.game()->players.size(), 2u);
  EXPECT_EQ(p.game()->players[0].entity_id, 3);
  EXPECT_EQ(p.game()->players[1].entity_id, 2);
  EXPECT_EQ(p.game()->players[1].player_id, 7);
  EXPECT_EQ(p.game()->players[1].name, std::nullopt);

  // One flaw per line: an id that is no number, an empty hi, a letter in lo, no closing bracket,
  // no PlayerID. Any of them refuses the whole record.
  const std::string_view bad[] = {
      "Player EntityID=x PlayerID=1 GameAccountId=[hi=1 lo=2]",
      "Player EntityID=4 PlayerID=1 GameAccountId=[hi= lo=2]",
      "Player EntityID=4 PlayerID=1 GameAccountId=[hi=1 lo=2a]",
      "Player EntityID=4 PlayerID=1 GameAccountId=[hi=1 lo=2",
      "Player EntityID=4 GameAccountId=[hi=1 lo=2]",
  };
  for (auto body : bad) {
    SCOPED_TRACE(std::string(body));
    PowerParser q;
    feed(q, gs("CREATE_GAME") + gs(body));
    EXPECT_TRUE(q.game()->players.empty());
    EXPECT_FALSE(q.in_block());
  }
}

TEST(PowerParser, GameBodies) {
  PowerParser p;
  EXPECT_TRUE(feed(p, gs_game("GameType=GT_BATTLEGROUNDS")).empty());  // no game yet
  feed(p, gs("CREATE_GAME"));
  // The type ends at the comma. When nothing stands before the comma, as in the case further down,
  // the line is ignored and the type already known is kept.
  EXPECT_EQ(feed(p, gs_game("GameType=GT_BATTLEGROUNDS, more")),
            (std::vector<PowerEvent>{power_event::GameType{"GT_BATTLEGROUNDS"}}));
  EXPECT_EQ(feed(p, gs_game("GameType=GT_BATTLEGROUNDS")).size(), 1u);  // repeated, still reported
  EXPECT_TRUE(feed(p, gs_game("GameType=,")).empty());
  EXPECT_EQ(p.game()->game_type, "GT_BATTLEGROUNDS");
  // A different type simply replaces the old one; nothing ties a game to the first type it
  // reports.
  feed(p, gs_game("GameType=GT_RANKED"));
  EXPECT_EQ(p.game()->game_type, "GT_RANKED");
}

// A start line needs a block type made of word characters, a non-empty Entity part and the
// EffectCardId key, whose value may be empty. An entity that cannot be resolved does not suppress
// the event; it is sent with no entity, so that starts and ends still pair up.
TEST(PowerParser, BlockStartForms) {
  struct Case {
    std::string_view body;
    std::optional<PowerEvent> event;
  };
  const Case cases[] = {
      {"BLOCK_START BlockType=ATTACK Entity=[entityName=Foo id=20 zone=PLAY zonePos=1 cardId=BG_X player=1] "
       "EffectCardId=System.Collections.Generic.List`1[System.String] EffectIndex=0 Target=0",
       BlockStart{20, "ATTACK"}},
      {"BLOCK_START BlockType=TRIGGER Entity=GameEntity EffectCardId= EffectIndex=0", BlockStart{1, "TRIGGER"}},
      {"BLOCK_START BlockType=POWER Entity=[nobody] EffectCardId=", BlockStart{std::nullopt, "POWER"}},
      {"BLOCK_START BlockType=ATTACK Entity=20 EffectIndex=0", std::nullopt},
      {"BLOCK_START BlockType=ATT-ACK Entity=20 EffectCardId=", std::nullopt},
      {"BLOCK_START BlockType= Entity=20 EffectCardId=", std::nullopt},
      {"BLOCK_START BlockType=ATTACK Target=20 EffectCardId=", std::nullopt},
      {"BLOCK_START BlockType=ATTACK Entity= EffectCardId=", std::nullopt},
      {"BLOCK_END", BlockEnd{}},
      {"BLOCK_END extra", BlockEnd{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    PowerParser p;
    // GameEntity must be known for its case to resolve to 1. The last player line also leaves a
    // block open on entity 3, which the line under test then has to close.
    feed(p, gs("CREATE_GAME") + gs("GameEntity EntityID=1") + player_line(2, 1) + player_line(3, 2));
    const auto events = feed(p, gs(c.body));
    if (c.event) {
      EXPECT_EQ(events, std::vector<PowerEvent>{*c.event});
    } else {
      EXPECT_TRUE(events.empty());
    }
    // Holds for refused bodies too: a start line that yields no event still ends the open block.
    EXPECT_FALSE(p.in_block());
  }
  PowerParser none;
  EXPECT_TRUE(feed(none, gs("BLOCK_END")).empty());
}

// A bracketed reference is accepted whole or not at all. Its fields are found from the end, as the
// name may hold brackets or even "id=5"; in that case the last id, 20, counts. Numbers must be
// plain digits, while the name and the card id may be empty.
TEST(PowerParserResolve, BracketedReferences) {
  struct Case {
    std::string_view ref;
    std::optional<int64_t> id;
    std::string_view name;
    std::string_view card_id;
  };
  const Case cases[] = {
      {"[entityName=Foo Bar id=20 zone=PLAY zonePos=1 cardId=BG_X player=1]", 20, "Foo Bar", "BG_X"},
      {"  [entityName=Foo id=20 zone=PLAY zonePos=1 cardId=BG_X player=1]\t", 20, "Foo", "BG_X"},
      {"[entityName=A id=5 [x] id=20 zone=PLAY zonePos=0 cardId=Y player=14]", 20, "A id=5 [x]", "Y"},
      {"[entityName= id=20 zone=SETASIDE zonePos=0 cardId= player=1]", 20, "", ""},
      // a hidden card: the placeholder is no name
      {"[entityName=UNKNOWN ENTITY [cardType=INVALID] id=20 zone=DECK zonePos=0 cardId= player=2]", 20, "", ""},
      {"[entityName=Foo id=20 zone=PLAY zonePos=1 cardId=BG_X player=x]", std::nullopt, "", ""},
      {"[entityName=Foo id=20 zone=PLAY zonePos=1 cardId=BG_X player=]", std::nullopt, "", ""},
      {"[entityName=Foo id=20 zone=PLAY zonePos=1 cardId=BG\u00a0X player=1]", std::nullopt, "", ""},
      {"[entityName=Foo id=20 zone=PLAY zonePos= cardId=BG_X player=1]", std::nullopt, "", ""},
      {"[entityName=Foo id=20 zone=PL-AY zonePos=1 cardId=BG_X player=1]", std::nullopt, "", ""},
      {"[entityName=Foo id=-20 zone=PLAY zonePos=1 cardId=BG_X player=1]", std::nullopt, "", ""},
      {"[entityName=Foo id=99999999999999999999 zone=PLAY zonePos=1 cardId=BG_X player=1]", std::nullopt, "", ""},
      {"[entityName=Foo zone=PLAY zonePos=1 cardId=BG_X player=1]", std::nullopt, "", ""},
      {"[entityName=Foo id=20 zone=PLAY zonePos=1 cardId=BG_X player=1", std::nullopt, "", ""},
      {"[entityName=]", std::nullopt, "", ""},
      {"[cardType=INVALID]", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ref));
    PowerParser p;
    feed(p, gs("CREATE_GAME") + player_line(2, 1));  // one unnamed player would catch stray names
    // resolve_entity is more than a lookup: a valid bracketed reference creates the entity and
    // fills in its card and name, which the checks below rely on.
    EXPECT_EQ(p.resolve_entity(c.ref), c.id);
    if (c.id) {
      const Entity* e = p.game()->entity(*c.id);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->name, c.name);
      EXPECT_EQ(e->card_id, c.card_id);
    } else {
      // The one entity is the player's own, made by the player line. A malformed reference must
      // neither add another nor be learned as that player's name.
      EXPECT_EQ(p.game()->entities.size(), 1u);
      EXPECT_EQ(p.game()->players[0].name, std::nullopt);
    }
  }
}

// A reference names only the card it shows: one that shows another card id
// (a stale or transformed one) leaves the entity's card and name alone.
TEST(PowerParserResolve, OnlyAReferenceToTheSameCardNamesIt) {
  PowerParser p;
  feed(p, gs("CREATE_GAME") + gs("FULL_ENTITY - Creating ID=20 CardID=REAL"));
  // The id still resolves even though the card does not match; just the name and card it shows are
  // ignored.
  EXPECT_EQ(p.resolve_entity("[entityName=Other id=20 zone=PLAY zonePos=1 cardId=OTHER player=1]"), 20);
  EXPECT_EQ(p.game()->entity(20)->name, "");
  EXPECT_EQ(p.game()->entity(20)->card_id, "REAL");
  EXPECT_EQ(p.resolve_entity("[entityName=First id=20 zone=PLAY zonePos=1 cardId=REAL player=1]"), 20);
  // Once an entity has a name for its card, a second name for the same card does not replace it.
  EXPECT_EQ(p.resolve_entity("[entityName=Second id=20 zone=PLAY zonePos=1 cardId=REAL player=1]"), 20);
  EXPECT_EQ(p.resolve_entity("[entityName=Other id=20 zone=PLAY zonePos=1 cardId=OTHER player=1]"), 20);
  EXPECT_EQ(p.game()->entity(20)->name, "First");
  EXPECT_EQ(p.game()->entity(20)->card_id, "REAL");
}

// The names the log gives its cards, where the card library has none. Choice
// and option lines name the offered heroes and the shop before any power line
// does; they teach names only.
TEST(PowerParserNames, ChoiceAndOptionLinesNameKnownCards) {
  // Builds a GameState line for a chosen method, since these names come from methods other than
  // the one that prints power lines.
  const auto line = [](std::string_view method, std::string_view body) {
    return "D 10:00:01.0000000 GameState." + std::string(method) + "() - " + std::string(body) + "\n";
  };
  struct Case {
    std::string text;
    int64_t id;
    std::string_view name;
  };
  // A name is taken when the reference is complete, its card id equals the one the entity already
  // has, and the name is not the placeholder. An empty expected name means that one of these
  // fails. A malformed reference does not stop the search: the next one on the same line is still
  // read.
  const Case cases[] = {
      {line("DebugPrintEntityChoices",
            "  Entities[0]=[entityName=The Jailer id=86 zone=HAND zonePos=2 cardId=TB_BaconShop_HERO_702 player=6]"),
       86, "The Jailer"},
      {line("DebugPrintEntitiesChosen", "  Entities[0]=[entityName=凌霜格雷布 id=86 zone=HAND zonePos=1 "
                                        "cardId=TB_BaconShop_HERO_702 player=6]"),
       86, "凌霜格雷布"},
      {line("DebugPrintOptions", "  option 3 type=POWER mainEntity=[entityName=Deck Swabbie id=61 zone=PLAY "
                                 "zonePos=1 cardId=BGS_055 player=14] error=NONE errorParam="),
       61, "Deck Swabbie"},
      {line("DebugPrintOptions", "    target 0 entity=[entityName=A [b] c id=61 zone=PLAY zonePos=1 cardId=BGS_055 "
                                 "player=14] error=NONE errorParam="),
       61, "A [b] c"},
      // two references on one line, the first cut short
      {line("SendChoices", "m=[entityName=x id=61 zone=PLAY zonePos=1 cardId=BGS_055 player=] "
                           "n=[entityName=The Jailer id=86 zone=HAND zonePos=1 cardId=TB_BaconShop_HERO_702 player=6]"),
       86, "The Jailer"},
      {line("DebugPrintOptions", "  option 1 mainEntity=[entityName=Other id=61 zone=PLAY zonePos=1 cardId=BGS_999 "
                                 "player=14]"),
       61, ""},  // the name of another card
      {line("DebugPrintOptions", "  option 1 mainEntity=[entityName=UNKNOWN ENTITY [cardType=INVALID] id=61 "
                                 "zone=PLAY zonePos=1 cardId= player=14]"),
       61, ""},
      // the task list names a card the game state lines only numbered
      {ptl("FULL_ENTITY - Updating [entityName=Deck Swabbie id=61 zone=PLAY zonePos=1 cardId=BGS_055 player=14] "
           "CardID=BGS_055"),
       61, "Deck Swabbie"},
      {ptl("BLOCK_START BlockType=TRIGGER Entity=[entityName=Deck Swabbie id=61 zone=PLAY zonePos=1 cardId=BGS_055 "
           "player=14] EffectCardId=System.Collections.Generic.List`1[System.String] EffectIndex=0"),
       61, "Deck Swabbie"},
      {ptl("SHOW_ENTITY - Updating Entity=[entityName=UNKNOWN ENTITY [cardType=INVALID] id=61 zone=PLAY zonePos=1 "
           "cardId= player=14] CardID=BGS_055"),
       61, ""},
      {ptl("FULL_ENTITY - Updating [entityName=Other id=61 zone=PLAY zonePos=1 cardId=BGS_999 player=14] "
           "CardID=BGS_999"),
       61, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PowerParser p;
    // Both entities have a card but no name. The one made last, 86, leaves its block open, which a
    // choice or option line must not disturb.
    feed(p, gs("CREATE_GAME") + gs("FULL_ENTITY - Creating ID=61 CardID=BGS_055") +
                gs("FULL_ENTITY - Creating ID=86 CardID=TB_BaconShop_HERO_702"));
    const int64_t clock = p.log_ms();
    EXPECT_TRUE(feed(p, c.text).empty());
    EXPECT_EQ(p.game()->entity(c.id)->name, c.name);
    // No entity is added and, as checked below, BGS_999 does not replace the card of entity 61.
    EXPECT_EQ(p.game()->entities.size(), 2u);
    EXPECT_EQ(p.log_ms(), clock);  // these lines do not move the clock
    EXPECT_TRUE(p.in_block());     // nor close the open block
    EXPECT_EQ(p.game()->entity(61)->card_id, "BGS_055");
  }
  // An entity the game has not made yet is not made by a choice line.
  PowerParser p;
  // Entity 7 is unknown, so the reference is dropped. In a power line the same reference would
  // create the entity.
  feed(p, gs("CREATE_GAME") +
              line("DebugPrintEntityChoices", "  Entities[0]=[entityName=X id=7 zone=HAND zonePos=1 cardId=C player=6]"));
  EXPECT_TRUE(p.game()->entities.empty());
}

// Follows one entity as its card is hidden, shown, changed and made anew. A name belongs to a card
// and not to the entity, so it has to go when the card changes.
TEST(PowerParserNames, HiddenCardsAndTransformsLeaveNoStaleName) {
  PowerParser p;
  const auto ref = [](std::string_view name, std::string_view card) {
    return "[entityName=" + std::string(name) + " id=460 zone=PLAY zonePos=1 cardId=" + std::string(card) +
           " player=14]";
  };
  const std::string hidden = "UNKNOWN ENTITY [cardType=INVALID]";
  // The reference and the entity both have an empty card id here, so comparing cards would not
  // keep the placeholder out; it has to be recognised by itself.
  feed(p, gs("CREATE_GAME") + gs("FULL_ENTITY - Creating ID=460 CardID=") +
              gs("TAG_CHANGE Entity=" + ref(hidden, "") + " tag=ZONE value=PLAY"));
  // A reference into the live model, read again after each feed. The lines below all concern
  // entity 460, so they change this object and add no others.
  const Entity& e = *p.game()->entity(460);
  EXPECT_EQ(e.name, "");
  feed(p, gs("SHOW_ENTITY - Updating Entity=" + ref(hidden, "") + " CardID=BG_REAL"));
  EXPECT_EQ(e.card_id, "BG_REAL");
  EXPECT_EQ(e.name, "");
  feed(p, gs("TAG_CHANGE Entity=" + ref("Real", "BG_REAL") + " tag=ATK value=2"));
  EXPECT_EQ(e.name, "Real");
  feed(p, gs("FULL_ENTITY - Updating " + ref("Real", "BG_REAL") + " CardID=BG_REAL"));
  EXPECT_EQ(e.name, "Real");  // the same card keeps its name
  // The reference still describes the old card and CardID gives the new one. The name must
  // therefore be cleared after the reference is read, or "Real" would stay on BG_NEW.
  feed(p, gs("CHANGE_ENTITY - Updating Entity=" + ref("Real", "BG_REAL") + " CardID=BG_NEW"));
  EXPECT_EQ(e.card_id, "BG_NEW");
  EXPECT_EQ(e.name, "");  // the old name was the old card's
  feed(p, gs("TAG_CHANGE Entity=" + ref("New", "BG_NEW") + " tag=ATK value=3"));
  EXPECT_EQ(e.name, "New");
  // Creating an id that exists reuses the entity, and the new card drops its name just as a change
  // does.
  feed(p, gs("FULL_ENTITY - Creating ID=460 CardID=BG_THIRD"));
  EXPECT_EQ(e.name, "");
}

TEST(PowerParserResolve, PlainForms) {
  PowerParser p;
  EXPECT_EQ(p.resolve_entity("5"), std::nullopt);  // no game
  feed(p, gs("CREATE_GAME"));
  EXPECT_EQ(p.resolve_entity("GameEntity"), std::nullopt);  // not yet known
  feed(p, gs("GameEntity EntityID=16"));
  EXPECT_EQ(p.resolve_entity(" GameEntity "), 16);
  // A bare number is returned as it is, without asking whether such an entity exists, so a caller
  // must be ready for an id with nothing behind it.
  EXPECT_EQ(p.resolve_entity("123"), 123);
  EXPECT_EQ(p.game()->entity(123), nullptr);  // a bare id does not create
  EXPECT_EQ(p.resolve_entity("9223372036854775808"), std::nullopt);
  EXPECT_EQ(p.resolve_entity("-5"), std::nullopt);  // a name, and there are no players
}

// A plain name is matched against the known players first. If none fits, it goes to the player
// marked as the dummy, else to the one player without a name, and with several unnamed players it
// stays unresolved.
TEST(PowerParserResolve, PlayerNames) {
  struct Case {
    std::string name;
    std::string setup;
    std::optional<int64_t> id;
  };
  // Ends with the record of entity 3 and leaves its block open, so a tag line that follows lands
  // on that player.
  const std::string two = player_line(2, 1) + player_line(3, 2);
  // "UNKNOWN HUMAN PLAYER" counts as no name, so that player can still be given one. The dummy
  // mark is compared as text, so "01" is not "1". "-5" is treated as a name, but text that starts
  // with a bracket never is.
  const Case cases[] = {
      {"Bob", "", std::nullopt},  // no players
      {"Bob", two + gs_game("PlayerID=2, PlayerName=Bob"), 3},
      // an unknown name goes to the tavern's dummy player
      {"Zed", two + gs("    tag=BACON_DUMMY_PLAYER value=1"), 3},
      {"Zed", two + gs("    tag=BACON_DUMMY_PLAYER value=01"), std::nullopt},
      {"Zed", two, std::nullopt},  // two unnamed players: ambiguous
      {"Zed", two + gs_game("PlayerID=1, PlayerName=Al"), 3},
      {"Zed", two + gs_game("PlayerID=1, PlayerName=Al") + gs_game("PlayerID=2, PlayerName=UNKNOWN HUMAN PLAYER"), 3},
      {"-5", two + gs_game("PlayerID=1, PlayerName=Al"), 3},
      {"[entityName", two + gs_game("PlayerID=1, PlayerName=Al"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.setup);
    PowerParser p;
    feed(p, gs("CREATE_GAME") + c.setup);
    EXPECT_EQ(p.resolve_entity(c.name), c.id);
  }

  // The learned name sticks: the next unknown name no longer resolves.
  PowerParser p;
  feed(p, gs("CREATE_GAME") + two + gs_game("PlayerID=1, PlayerName=Al"));
  // Zed matches nobody, and entity 3 is the last player without a name, so the line gives it both
  // the tag and the name.
  feed(p, gs("TAG_CHANGE Entity=Zed tag=RESOURCES value=3"));
  EXPECT_EQ(p.game()->players[1].name, "Zed");
  EXPECT_EQ(entity_tag(*p.game()->entity(3), "RESOURCES"), "3");
  EXPECT_EQ(p.resolve_entity("Other"), std::nullopt);
}

// Lines that come without a game are ignored, but asking for a changeable entity without one is a
// caller's mistake and ends the process. The call runs in a child process, whose error output must
// contain "ensure".
TEST(PowerParserDeath, EntityMutNeedsAGame) {
  PowerParser p;
  EXPECT_DEATH(p.entity_mut(1), "ensure");
}

// The real log of a Battlegrounds game, cut off after two combats.
class RealLog : public ::testing::Test {
 protected:
  // What a run saw on the way, since the parser itself holds just the final state.
  struct Seen {
    std::vector<std::string> turns;  // distinct game-entity TURN values, in order
    std::vector<PowerEvent> events;
    size_t game_state_steps = 0;
  };
  // The parser comes from the caller, who can look at the final model after the run. keep_cr goes
  // on to the line splitter.
  static Seen run(PowerParser& p, std::string_view text, bool keep_cr) {
    Seen s;
    std::vector<PowerEvent> line_events;
    for_each_log_line(
        text,
        [&](std::string_view line) {
          // One buffer serves all lines; it is emptied before each line and its events are then
          // copied to the full list.
          line_events.clear();
          p.parse_line(line, line_events);
          for (auto& e : line_events) s.events.push_back(e);
          // The game is fetched anew after each line, because a line may create or replace it, and
          // the game entity becomes known later than the game.
          if (const Game* g = p.game(); g && g->game_entity_id) {
            if (const Entity* ge = g->entity(*g->game_entity_id)) {
              // The turn is read from the model, not from the task-list events. Comparing with the
              // last entry drops repeats in a row, but a value that came back later would be
              // listed again.
              if (auto t = entity_tag(*ge, "TURN"); t && (s.turns.empty() || s.turns.back() != *t))
                s.turns.emplace_back(*t);
            }
          }
        },
        keep_cr);
    return s;
  }
};

TEST_F(RealLog, PartialGameModel) {
  CV_REQUIRE_SHARED_DATA(path, "bg-partial-enus.Power.log");
  const std::string lf = slurp(path);
  PowerParser p;
  const auto seen = run(p, lf, false);
  const Game* g = p.game();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(p.game_count(), 1u);
  EXPECT_EQ(g->game_type, "GT_BATTLEGROUNDS");
  EXPECT_EQ(g->game_entity_id, 16);
  // The log stops in the middle of the game, so the model must stay open and no GameComplete may
  // appear.
  EXPECT_FALSE(g->complete);
  EXPECT_EQ(seen.turns, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(seen.events.front(), PowerEvent(GameCreated{}));
  EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), PowerEvent(GameComplete{})), 0);
  // the last line is at 15:46:14; the clock never wrapped
  EXPECT_EQ(p.log_ms() / 1000, (15 * 60 + 46) * 60 + 14);
  EXPECT_EQ(p.clock().day_offset_ms, 0);

  // ASSERT, because the lines below index into the list.
  ASSERT_GE(g->players.size(), 2u);
  EXPECT_EQ(g->players[0].entity_id, 17);
  EXPECT_EQ(g->players[0].player_id, 6);
  EXPECT_EQ(g->players[0].name, "dymitrq#2316");

  // the task list reports the recruit step, combat boards and attacks
  const auto main_action = PowerEvent(GameEntityTag{"STEP", "MAIN_ACTION"});
  // Lower bounds, as the log may report the same step more than once.
  EXPECT_GE(std::count(seen.events.begin(), seen.events.end(), main_action), 2);
  EXPECT_GE(std::count(seen.events.begin(), seen.events.end(), PowerEvent(GameEntityTag{"BOARD_VISUAL_STATE", "2"})),
            1);
  // An attack counts when its attacker was resolved too, so this also checks the bracketed
  // references in real lines.
  const bool attack = std::any_of(seen.events.begin(), seen.events.end(), [](const PowerEvent& e) {
    const auto* b = std::get_if<BlockStart>(&e);
    return b && b->block_type == "ATTACK" && b->entity;
  });
  EXPECT_TRUE(attack);
}

// Both parsers must already have a game. Of a player, the name and entity id are compared; the
// clock is part of the comparison as well.
bool same_model(const PowerParser& a, const PowerParser& b) {
  const Game& x = *a.game();
  const Game& y = *b.game();
  if (x.entities.size() != y.entities.size() || x.players.size() != y.players.size()) return false;
  for (size_t i = 0; i < x.players.size(); ++i) {
    if (x.players[i].name != y.players[i].name || x.players[i].entity_id != y.players[i].entity_id) return false;
  }
  // Looking up one way is enough: the sizes are equal, so if every id of x is found in y, then y
  // has no others.
  for (const auto& [id, e] : x.entities) {
    const Entity* f = y.entity(id);
    if (!f || f->card_id != e.card_id || f->name != e.name || f->tags != e.tags) return false;
  }
  return a.log_ms() == b.log_ms() && x.game_type == y.game_type && x.complete == y.complete;
}

TEST_F(RealLog, CrlfGivesTheSameModel) {
  CV_REQUIRE_SHARED_DATA(path, "bg-partial-enus.Power.log");
  const std::string lf = slurp(path);
  const std::string crlf = to_crlf(lf);
  // Three runs over the same game: plain line ends, CRLF with keep_cr off, and CRLF with it on.
  // Player names run to the end of the line, so a carriage return that is kept must not end up in
  // them.
  PowerParser a, b, c;
  const auto sa = run(a, lf, false);
  const auto sb = run(b, crlf, false);
  const auto sc = run(c, crlf, true);  // a stray carriage return is white space to the parser
  EXPECT_TRUE(same_model(a, b));
  EXPECT_TRUE(same_model(a, c));
  // The models could agree at the end although events differed on the way, so the event lists are
  // compared separately.
  EXPECT_EQ(sa.events, sb.events);
  EXPECT_EQ(sa.events, sc.events);
}

TEST_F(RealLog, WholeGameEndsComplete) {
  CV_REQUIRE_SHARED_DATA(path, "bg-whole-game-converted.Power.log");
  const std::string crlf = slurp(path);
  PowerParser p;
  const auto seen = run(p, crlf, false);
  ASSERT_NE(p.game(), nullptr);
  EXPECT_TRUE(p.game()->complete);
  // Exactly one, although a log may state the end of the game several times.
  EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), PowerEvent(GameComplete{})), 1);
  EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), PowerEvent(GameAbandoned{})), 0);
  // The set counts different turn values, so the result does not depend on whether a value came
  // back later.
  EXPECT_EQ(std::set<std::string>(seen.turns.begin(), seen.turns.end()).size(), 15u);
}

}  // namespace
}  // namespace cv
