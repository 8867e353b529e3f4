/*
 * Drives a Companion entirely by hand: the tests feed it foreground records, process lists, frames
 * and model replies, give it a made-up time with each step, and check what it puts in its outbox.
 * An input call may queue outputs; take_outputs drains them, and the helpers below sort them by
 * type or turn their order into a string. Because outputs pile up, a test drains the outbox before
 * the step it wants to judge. The other thread through the tests is the adapter generation:
 * actions and frames belong to the adapter that was installed when they were asked for, and a
 * later one must not receive them. Replays put a Hearthstone adapter in place for a while and then
 * give way to the live game again.
 */
#include "companion/companion.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "hearthstone/card_db.h"
#include "adapters/generic.h"
#include "adapters/hs_adapter.h"
#include "hearthstone/log_scan.h"
#include "test_util.h"
#include "base/text.h"

namespace cv {
namespace {

namespace co = companion_out;

// One Battlegrounds game of three lines spanning one second of log time, starting at 10:00:00. The
// GameType line is what lets a replay announce itself as 酒馆战棋, and the short span keeps a replay's
// natural end within reach of a simple tick loop.
std::string tiny_game() {
  return "D 10:00:00.000 GameState.DebugPrintPower() - CREATE_GAME\n"
         "D 10:00:00.500 GameState.DebugPrintGame() - GameType=GT_BATTLEGROUNDS\n"
         "D 10:00:01.000 GameState.DebugPrintPower() - TAG_CHANGE Entity=GameEntity tag=STEP value=BEGIN_MULLIGAN\n";
}

// Games made here differ in the executable name alone: window handle, class and rectangle are the
// same, so a test that swaps two of them shows that the name by itself separates the sessions. The
// window fills its monitor, which is where the expected 1920x1080 comes from.
ForegroundInfo generic_game(std::string exe = "mygame") {
  ForegroundInfo f;
  f.exe = std::move(exe);
  f.class_name = "UnityWndClass";
  f.hwnd = 1;
  f.window_rect = ScreenRect{0, 0, 1920, 1080};
  f.monitor_rect = ScreenRect{0, 0, 1920, 1080};
  return f;
}

// A flat picture, 4 bytes a pixel: 64 * 36 * 4 = 9216 bytes, all 40. The pixel buffer has to match
// width and height, so change the three together.
Frame test_frame() {
  Frame f;
  f.width = 64;
  f.height = 36;
  f.pixels.assign(64 * 36 * 4, 40);
  return f;
}

// Picks the outputs of one type and keeps their order. They are copied, so the result may be used
// after the list it came from is gone, as in all<co::AskLlm>(c.take_outputs())[0].
template <class T>
std::vector<T> all(const std::vector<CompanionOut>& outs) {
  std::vector<T> v;
  for (const auto& o : outs)
    if (const auto* t = std::get_if<T>(&o)) v.push_back(*t);
  return v;
}

// The variant index of each output, to check order.
std::string kinds(const std::vector<CompanionOut>& outs) {
  // Indexed by the variant's position, so the names must stand in the order of CompanionOut's
  // alternatives, with one entry for each. An alternative added or moved there needs the same
  // change here, or the order checks compare wrong names.
  static const char* names[] = {"Speak", "Status", "Busy", "Session", "AskLlm",
                                "FetchLayout", "UploadLayout", "Capture", "Log", "OpenSettings",
                                "ReplayEnded"};
  std::string s;
  // The comma goes before every name but the first, so no outputs give an empty string, which
  // tests compare with "" to say that nothing was sent.
  for (const auto& o : outs) s += std::string(s.empty() ? "" : ",") + names[o.index()];
  return s;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own companion:
// model ready, built-in packs, an empty card database and no known layouts. The companion is
// declared after the folder and is therefore destroyed before it.
class CompanionTest : public ::testing::Test {
 protected:
  CompanionTest() : c(ready_flags(), builtin_packs(), std::make_shared<const CardDb>(), LayoutCache()) {}
  static RuntimeFlags ready_flags() {
    RuntimeFlags f;
    f.llm_ready = true;
    return f;
  }
  // Moves wall time and time of day together. 36,000,000 ms is 10:00:00, the time of tiny_game's
  // first line, so at(500) is 10:00:00.500 on the day clock.
  NowMs at(int64_t ms) const { return NowMs{1'000'000 + ms, 36'000'000 + ms}; }
  std::filesystem::path tiny_log() const { return dir.write("Power.log", tiny_game()); }
  // Takes the first game found in the log. The at(0) throws if the scan finds none, so a broken
  // test log fails here and not later in the replay.
  LogGame game_of(const std::filesystem::path& p) const { return scan_game_starts(p, kLogChunk)->at(0); }

  TempDir dir;
  Companion c;
};

// The status line depends on detection while no game is known: starting up before it is on,
// waiting for a game after.
TEST_F(CompanionTest, IdleStatusLinesAndStateReport) {
  EXPECT_EQ(c.status_line(), StatusLine::make("Corvenna", "启动中", "正在识别游戏…", false));
  c.detection = DetectionState::On;
  EXPECT_EQ(c.status_line(), StatusLine::make("Corvenna", "待命", "打开游戏后自动开始 · Alt+Q 截图提问", false));
  c.tick(at(0));
  // Nothing changed in these 50 ms, so the second tick must not send the same status line again;
  // the two ticks together give one Status.
  c.tick(at(50));
  EXPECT_EQ(kinds(c.take_outputs()), "Status");
  EXPECT_EQ(c.state_json(at(0)).dump(), R"({"detection":"已开启","game":null})");
}

TEST_F(CompanionTest, HearthstoneInFrontInstallsItsAdapter) {
  ForegroundInfo hs = generic_game("Hearthstone.exe");
  hs.title = "炉石传说";
  c.on_foreground(hs, at(0));
  const auto outs = c.take_outputs();
  const auto sessions = all<co::Session>(outs);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].info->kind, "pack");
  EXPECT_EQ(sessions[0].info->pack->id, "hearthstone");
  const auto logs = all<co::Log>(outs);
  ASSERT_EQ(logs.size(), 1u);
  // The game's name once: the pack is named only where the game goes by another.
  EXPECT_EQ(logs[0].text, "识别到：炉石传说（L2）");
  ASSERT_NE(c.hs_adapter(), nullptr);
  EXPECT_EQ(c.adapter_generation(), 1u);
  // The report names the game by tier alone here because the window title and the pack's name are
  // both 炉石传说. AGameKnownByAnotherNameShowsItsPacksName covers the other case.
  const Json state = c.state_json(at(0));
  EXPECT_EQ(state["game"]["kind"], "L2");
  EXPECT_EQ(state["game"]["pack"], (Json{{"id", "hearthstone"}, {"name", "炉石传说"}, {"tier", "L2"}}));
  EXPECT_EQ(state["game"]["window"], "1920x1080");
  EXPECT_TRUE(state.contains("state"));

  // A changed pack reaches the running adapter without a new generation.
  auto packs = c.packs();
  // Relies on the order of the built-in packs: index 1 is Hearthstone's. The list is a copy, so
  // the edit takes effect through set_packs and not before.
  packs[1].prompts["game_hint"] = "酒馆";
  c.set_packs(packs, at(100));
  EXPECT_EQ(c.adapter_generation(), 1u);
  EXPECT_EQ(c.hs_adapter()->pack()->prompts.at("game_hint"), "酒馆");
}

TEST_F(CompanionTest, StaleActionListsAreDroppedWhole) {
  c.on_foreground(generic_game(), at(0));
  const uint64_t old = c.adapter_generation();
  c.on_foreground(generic_game("other"), at(5000));  // old process unknown: hold passed? no list yet
  c.on_foreground(generic_game("other"), at(7000));
  // The rest of the test means nothing unless the second game really replaced the first adapter,
  // so this stops it if the generation did not move.
  ASSERT_GT(c.adapter_generation(), old);
  c.take_outputs();
  Tip t;
  t.text = "过时";
  // A log line and a tip sent under the old generation: neither may come through, not even the
  // harmless log line. The same kind of action under the current generation passes just below, so
  // it is the generation that decides.
  c.apply_actions({action::Log{"x"}, action::Tip{t}}, old, at(7100));
  EXPECT_TRUE(c.outbox().empty());
  c.apply_actions({action::Log{"y"}}, c.adapter_generation(), at(7100));
  EXPECT_EQ(kinds(c.take_outputs()), "Log");
}

TEST_F(CompanionTest, GenericSamplingOneCaptureAtATime) {
  c.on_foreground(generic_game(), at(0));
  GenericAdapter* g = c.generic_adapter();
  ASSERT_NE(g, nullptr);
  // The interval is set on the running adapter before its first tick, so the times below follow
  // from it: the first capture at 10 makes the next one due at 10 + 2000 = 2010.
  g->config.sample_interval_ms = 2000;
  c.take_outputs();
  c.tick(at(10));
  auto caps = all<co::Capture>(c.take_outputs());
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].rect, (ScreenRect{0, 0, 1920, 1080}));
  EXPECT_EQ(caps[0].max_width, 640u);
  c.tick(at(3000));  // the frame has not come back yet
  EXPECT_TRUE(all<co::Capture>(c.take_outputs()).empty());
  // Without this the companion would wait forever for a frame that is not coming, since a pending
  // capture holds back the next one.
  c.on_frame(std::nullopt, at(3100));  // a failed grab also ends the capture
  EXPECT_FALSE(c.capture_pending());
  // The clock steps back from 3100 on purpose. The interval counts from when the last capture was
  // asked for, at 10, and not from when it came back, so 2009 is one millisecond early and 2010 is
  // due.
  c.tick(at(2009));
  EXPECT_TRUE(all<co::Capture>(c.take_outputs()).empty());
  c.tick(at(2010));
  EXPECT_EQ(all<co::Capture>(c.take_outputs()).size(), 1u);

  // The game behind the desktop: the session stays, sampling stops.
  c.tracker.running = std::set<std::string>{"mygame"};
  ForegroundInfo desk;
  desk.exe = "explorer";
  // Ends the capture asked for at 2010. Otherwise the empty result at 9000 could come from a
  // capture still pending and would not show that sampling stops behind the desktop.
  c.on_frame(std::nullopt, at(2020));
  c.on_foreground(desk, at(2030));
  ASSERT_NE(c.generic_adapter(), nullptr);
  c.tick(at(9000));
  EXPECT_TRUE(all<co::Capture>(c.take_outputs()).empty());
}

TEST_F(CompanionTest, FrameForAReplacedAdapterIsDropped) {
  c.on_foreground(generic_game(), at(0));
  c.tick(at(10));
  ASSERT_TRUE(c.capture_pending());
  c.force_hearthstone(at(20));  // nothing changes: a generic adapter runs, so Hearthstone is installed
  // An empty box leaves no adapter at all, so the frame that follows has nobody to go to. It must
  // still clear the pending capture, and it must leave no output behind.
  c.install_adapter(AdapterBox{}, at(30));
  c.take_outputs();
  Frame f;
  f.width = 2;
  f.height = 2;
  f.pixels.assign(16, 0);
  c.on_frame(f, at(40));
  EXPECT_FALSE(c.capture_pending());
  EXPECT_TRUE(c.outbox().empty());
}

TEST_F(CompanionTest, FrameOfAReplacedGenericAdapterIsDroppedForItsGeneration) {
  c.on_foreground(generic_game(), at(0));
  c.tick(at(10));
  ASSERT_TRUE(c.capture_pending());
  const uint64_t old = c.adapter_generation();
  // Another generic adapter takes over while the frame is on its way: it
  // would observe the frame if the generation were not checked.
  Session s = *c.session();
  // Same session and same kind of adapter as before; the generation is the one thing that tells
  // the late frame is not meant for it.
  c.install_adapter(std::make_unique<GenericAdapter>(s, std::nullopt, GenericConfig{}, 20), at(20));
  ASSERT_NE(c.generic_adapter(), nullptr);
  ASSERT_GT(c.adapter_generation(), old);
  c.take_outputs();
  c.on_frame(test_frame(), at(40));
  // Dropping the frame and ending the capture are separate: the adapter must not see the picture,
  // but the pending mark has to go, or the capture at 3000 below could not start.
  EXPECT_FALSE(c.capture_pending());
  EXPECT_FALSE(c.generic_adapter()->last_frame.has_value());
  EXPECT_FALSE(c.generic_adapter()->reference_grid.has_value());
  // The next capture is its own and is observed.
  c.tick(at(3000));
  ASSERT_EQ(all<co::Capture>(c.take_outputs()).size(), 1u);
  c.on_frame(test_frame(), at(3010));
  EXPECT_TRUE(c.generic_adapter()->last_frame.has_value());
}

TEST_F(CompanionTest, TitleOnlyOrWindowOnlyChangesStillUpdateTheSession) {
  struct Case {
    const char* what;
    std::function<void(ForegroundInfo&)> change;
  };
  const Case cases[] = {
      {"title", [](ForegroundInfo& f) { f.title = "第二关"; }},
      {"window", [](ForegroundInfo& f) { f.hwnd = 2; }},
      {"rectangle", [](ForegroundInfo& f) { f.window_rect = ScreenRect{10, 10, 1920, 1080}; }},
  };
  for (const Case& k : cases) {
    // A companion of its own for each case, so that one change alone has to cause the session
    // output and nothing carries over from the case before.
    Companion comp(ready_flags(), builtin_packs(), std::make_shared<const CardDb>(), LayoutCache());
    ForegroundInfo f = generic_game();
    f.title = "第一关";
    comp.on_foreground(f, at(0));
    const uint64_t gen = comp.adapter_generation();
    comp.take_outputs();
    k.change(f);
    comp.on_foreground(f, at(100));
    const auto outs = comp.take_outputs();
    EXPECT_EQ(all<co::Session>(outs).size(), 1u) << k.what;
    EXPECT_EQ(comp.adapter_generation(), gen) << k.what;  // updated, not replaced
    EXPECT_EQ(comp.generic_adapter()->session.title, f.title) << k.what;
    EXPECT_EQ(comp.generic_adapter()->session.window, f.hwnd) << k.what;
    // The same record again changes nothing and sends nothing.
    comp.on_foreground(f, at(200));
    EXPECT_TRUE(all<co::Session>(comp.take_outputs()).empty()) << k.what;
  }
}

// Uses the replay's read position as the witness: an adapter that was replaced or restarted would
// lose it, while session and pack changes must leave it alone.
TEST_F(CompanionTest, HearthstoneSessionChangeKeepsLogReadingAndAdvisor) {
  // Hearthstone runs in the background, then its window comes to the front
  // with another title: one adapter throughout, its replay not reset.
  c.on_processes({normalize_exe_name("Hearthstone.exe")}, at(0));
  ASSERT_NE(c.hs_adapter(), nullptr);
  const auto p = tiny_log();
  ASSERT_TRUE(c.start_replay(p, game_of(p), 8, at(10)).ok());
  // 90 ms after the start at speed 8 is 720 ms of game time, enough for some of the log to be
  // read. The check for more than zero below matters, because a reset to the beginning could not
  // be seen from a position of zero.
  c.tick(at(100));
  const HsAdapter* hs = c.hs_adapter();
  const uint64_t gen = c.adapter_generation();
  const size_t read = hs->replay()->next;
  ASSERT_GT(read, 0u);
  ForegroundInfo f = generic_game("Hearthstone.exe");
  f.title = "炉石传说";
  c.on_foreground(f, at(200));
  f.title = "Hearthstone";
  c.on_foreground(f, at(300));
  auto packs = c.packs();
  packs[1].prompts["game_hint"] = "新提示";
  c.set_packs(packs, at(400));
  // The pointer and the generation are checked together, since a new adapter could happen to be
  // built at the address of the old one.
  EXPECT_EQ(c.hs_adapter(), hs);
  EXPECT_EQ(c.adapter_generation(), gen);
  ASSERT_NE(hs->replay(), nullptr);
  EXPECT_EQ(hs->replay()->next, read);
  EXPECT_EQ(hs->pack()->prompts.at("game_hint"), "新提示");
}

TEST_F(CompanionTest, LayoutAnswerOfAnEarlierGameIsNotTakenForTheNext) {
  // Both flags are needed for the layout search to go to the server as a FetchLayout in this test.
  c.flags.llm_via_server = true;
  c.flags.server_ok = true;
  c.on_foreground(generic_game("gamea"), at(0));
  // Game A in front long enough, with a frame: it asks the server.
  c.tick(at(20000));
  c.on_frame(test_frame(), at(20010));
  const auto fetches = all<co::FetchLayout>(c.take_outputs());
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].game, "gamea");
  // Game B of the same window size replaces it, and asks in its turn.
  c.tracker.running = std::set<std::string>{"gameb"};
  c.on_foreground(generic_game("gameb"), at(21000));
  ASSERT_EQ(c.generic_adapter()->session.exe, "gameb");
  // 20 s after game B came to the front, the same wait as game A had, so B has a request of its
  // own open when A's answer arrives.
  c.tick(at(41000));
  c.on_frame(test_frame(), at(41010));
  const auto b_fetches = all<co::FetchLayout>(c.take_outputs());
  ASSERT_EQ(b_fetches.size(), 1u);
  // A's late answer: dropped, B's search goes on waiting for its own.
  c.on_layout_reply(fetches[0].request_id, HpBarRegion{0.1, 0.8, 0.5, 0.04, HpColor::Red}, at(41100));
  EXPECT_FALSE(c.generic_adapter()->layout.has_value());
  EXPECT_TRUE(c.generic_adapter()->layout_search_pending);
  // The answer must not reach the layout cache under B's name either; from there it would be used
  // for B later although the adapter had refused it.
  EXPECT_TRUE(c.layouts.lookup("gameb", "1920x1080") == std::nullopt);
}

// A blank question still asks something: it is replaced by 我现在该怎么做？, both in the prompt and in the
// question shown on the answer. With no game known, the picture comes from the monitor the cursor
// is on.
TEST_F(CompanionTest, QuestionBusyBracketAndAnswerOrder) {
  c.ask("  ", at(0));  // a second one meanwhile waits: AQuestionTypedWhileOneIsAnsweredWaitsItsTurn
  auto outs = c.take_outputs();
  EXPECT_EQ(kinds(outs), "Busy,AskLlm");
  const LlmAsk ask = all<co::AskLlm>(outs)[0].ask;
  EXPECT_EQ(ask.purpose, "ask");
  EXPECT_EQ(ask.game, "unknown");
  EXPECT_EQ(ask.prompt.max_tokens, 240u);
  EXPECT_EQ(ask.timeout_ms, 30'000u);
  ASSERT_TRUE(ask.capture);
  EXPECT_TRUE(std::holds_alternative<CaptureCursorMonitor>(*ask.capture));
  EXPECT_NE(ask.prompt.user.find("我现在该怎么做？"), std::string::npos);

  LlmReply reply;
  reply.speech = "先升本。";
  reply.model = "m1";
  reply.ms = 1200;
  reply.image_bytes = 153'600;
  c.on_llm_reply(ask.request_id, reply, at(2000));
  outs = c.take_outputs();
  // Busy ends before the answer is logged and spoken, so the pages do not show a question still
  // being worked on beside its answer.
  EXPECT_EQ(kinds(outs), "Busy,Log,Speak");
  EXPECT_FALSE(all<co::Busy>(outs)[0].value);
  // 153,600 bytes / 1024 = 150 KB, the size written in the log line.
  EXPECT_EQ(all<co::Log>(outs)[0].text, "提问 m1 1200ms，截图 150KB");
  const TipItem item = all<co::Speak>(outs)[0].item;
  EXPECT_EQ(item.tip.p, TipPriority::ANSWER);
  EXPECT_EQ(item.tip.source, "ai");
  EXPECT_EQ(item.tip.q, "我现在该怎么做？");
  EXPECT_TRUE(item.speak);
  EXPECT_FALSE(c.ask_pending());
  // A second reply for the same id changes nothing.
  c.on_llm_reply(ask.request_id, reply, at(2100));
  EXPECT_TRUE(c.outbox().empty());
}

// A question typed while another is answered is not lost without a word: one
// waits its turn and is asked when the answer comes; a further one is told.
TEST_F(CompanionTest, AQuestionTypedWhileOneIsAnsweredWaitsItsTurn) {
  c.ask("第一问", at(0));
  const auto first = all<co::AskLlm>(c.take_outputs())[0].ask.request_id;
  // The spaces around the question are trimmed before it is kept, as the log line and the later
  // request show.
  c.ask(" 第二问 ", at(100));
  auto outs = c.take_outputs();
  EXPECT_EQ(kinds(outs), "Log");
  EXPECT_EQ(all<co::Log>(outs)[0].text, "上一个问题还在回答，这个问题答完就问：第二问");
  // There is room for one waiting question. This one is refused aloud, with its own text on the
  // card, and does not push out the second.
  c.ask("第三问", at(200));
  outs = c.take_outputs();
  ASSERT_EQ(kinds(outs), "Speak");
  EXPECT_EQ(all<co::Speak>(outs)[0].item.tip.q, "第三问");
  EXPECT_NE(all<co::Speak>(outs)[0].item.tip.text.find("还在回答"), std::string::npos);

  LlmReply reply;
  reply.speech = "先升本。";
  c.on_llm_reply(first, reply, at(1000));
  outs = c.take_outputs();
  // One reply closes the first question and opens the waiting one in the same call: Busy off, log,
  // answer, then Busy on and the new request. No tick is needed in between.
  EXPECT_EQ(kinds(outs), "Busy,Log,Speak,Busy,AskLlm");
  const auto asks = all<co::AskLlm>(outs);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(std::get<LlmTaskQuestion>(asks[0].ask.task).question, "第二问");
  EXPECT_TRUE(c.ask_pending());

  // Its answer asks nothing more.
  c.on_llm_reply(asks[0].ask.request_id, reply, at(2000));
  EXPECT_EQ(kinds(c.take_outputs()), "Busy,Log,Speak");
  EXPECT_FALSE(c.ask_pending());
}

// Covers the two ways a question gets no answer from the model: the request fails, or there is no
// usable model to ask. Both must tell the user something and keep the question on the card.
TEST_F(CompanionTest, FailedQuestionAndNoModel) {
  c.ask("怎么办", at(0));
  const auto id = all<co::AskLlm>(c.take_outputs())[0].ask.request_id;
  c.on_llm_reply(id, Result<LlmReply>::err(std::string(200, 'x')), at(10));
  auto outs = c.take_outputs();
  EXPECT_EQ(kinds(outs), "Busy,Speak");
  const std::string text = all<co::Speak>(outs)[0].item.tip.text;
  // Counted in characters, not bytes, since the Chinese prefix takes several bytes a character. A
  // 200-character error still gives a text of 90, prefix included.
  EXPECT_EQ(char_count(text), 90u);
  EXPECT_TRUE(starts_with(text, "没问成：xx"));
  EXPECT_EQ(all<co::Speak>(outs)[0].item.tip.q, "怎么办");

  c.flags.llm_ready = false;
  // Twenty presses while the answer shows: one answer, one settings window.
  // Once it has had its time, a press is answered again.
  for (const int64_t first : {int64_t{20}, 20 + Companion::kNoModelRepeatMs}) {
    c.ask("", at(first));
    outs = c.take_outputs();
    EXPECT_EQ(kinds(outs), "Speak,OpenSettings");
    const TipItem item = all<co::Speak>(outs)[0].item;
    EXPECT_EQ(item.tip.text, "还没配置大模型。打开设置连上服务器或者填好 API Key，就能截图问我了。");
    EXPECT_EQ(item.tip.q, "我现在该怎么做？");
    EXPECT_TRUE(item.speak);
    // The last press comes 19 * 400 = 7600 ms after the first, so the repeat time has to be longer
    // than that for all nineteen to stay silent.
    for (int i = 1; i < 20; ++i) {
      c.ask("", at(first + i * 400));
      EXPECT_EQ(kinds(c.take_outputs()), "") << "press " << i + 1 << " after " << first;
    }
  }
  // A key saved but unreadable now is not "no model": the card says what to do.
  c.flags.llm_key_unreadable = true;
  c.ask("", at(20 + 3 * Companion::kNoModelRepeatMs));
  outs = c.take_outputs();
  EXPECT_EQ(kinds(outs), "Speak,OpenSettings");
  EXPECT_EQ(all<co::Speak>(outs)[0].item.tip.text, kUnreadableKeyText);
}

// Busy means the user's question is being looked at: the adapters' own
// requests (layout search, turn plan, review) never show it, also not when
// they overlap a question.
TEST_F(CompanionTest, OnlyTheUsersQuestionIsBusy) {
  c.on_foreground(generic_game(), at(0));
  c.take_outputs();
  // Stands for a request an adapter makes by itself. It goes in through apply_actions under the
  // current generation, the way an adapter's actions do.
  LlmAsk scene;
  scene.task = LlmTaskGenericScene{};
  c.apply_actions({action::Llm{scene}}, c.adapter_generation(), at(10));
  auto outs = c.take_outputs();
  EXPECT_EQ(kinds(outs), "AskLlm");
  const uint64_t scene_id = all<co::AskLlm>(outs)[0].ask.request_id;
  c.ask("这关怎么过", at(20));
  outs = c.take_outputs();
  EXPECT_EQ(kinds(outs), "Busy,AskLlm");
  EXPECT_TRUE(all<co::Busy>(outs)[0].value);
  const uint64_t q_id = all<co::AskLlm>(outs)[0].ask.request_id;
  LlmReply r;
  r.speech = "往左走。";
  c.on_llm_reply(q_id, r, at(30));
  outs = c.take_outputs();
  ASSERT_EQ(all<co::Busy>(outs).size(), 1u);  // answered while the scene request still runs
  EXPECT_FALSE(all<co::Busy>(outs)[0].value);
  // Even a failed adapter request leaves Busy alone. It does count as in flight, so the counter is
  // back at zero only after both replies.
  c.on_llm_reply(scene_id, Result<LlmReply>::err("超时"), at(40));
  EXPECT_TRUE(all<co::Busy>(c.take_outputs()).empty());
  EXPECT_EQ(c.in_flight(), 0u);
}

TEST_F(CompanionTest, QuestionOutlivesItsAdapterButAdapterRequestsDoNot) {
  c.on_foreground(generic_game(), at(0));
  c.take_outputs();
  c.ask("这关怎么过", at(10));
  LlmAsk q;
  auto outs = c.take_outputs();
  q = all<co::AskLlm>(outs)[0].ask;
  ASSERT_TRUE(std::holds_alternative<CaptureWindow>(*q.capture));
  EXPECT_EQ(std::get<CaptureWindow>(*q.capture).rect, (ScreenRect{0, 0, 1920, 1080}));
  EXPECT_EQ(std::get<CaptureWindow>(*q.capture).max_width, 1280u);
  EXPECT_EQ(q.game, "generic");

  // An adapter request overlaps the question: it announces nothing.
  LlmAsk scene;
  scene.task = LlmTaskGenericScene{};
  c.apply_actions({action::Llm{scene}}, c.adapter_generation(), at(20));
  outs = c.take_outputs();
  EXPECT_EQ(kinds(outs), "AskLlm");
  const uint64_t scene_id = all<co::AskLlm>(outs)[0].ask.request_id;
  // Questions and adapter requests draw their ids from one sequence, so a reply's id is enough to
  // tell which request it belongs to.
  EXPECT_EQ(scene_id, q.request_id + 1);

  // The user switches to Hearthstone before either answer arrives.
  ForegroundInfo hs = generic_game("Hearthstone.exe");
  // Hearthstone is the one process listed as running, so the generic game counts as closed and the
  // switch happens at once.
  c.tracker.running = std::set<std::string>{"hearthstone"};
  c.on_foreground(hs, at(30));
  ASSERT_NE(c.hs_adapter(), nullptr);
  c.take_outputs();
  LlmReply r;
  r.speech = "场景变了。";
  c.on_llm_reply(scene_id, r, at(40));
  EXPECT_EQ(kinds(c.take_outputs()), "");  // stale: only the counters move
  EXPECT_EQ(c.in_flight(), 1u);
  r.speech = "往左走。";
  // The question belongs to the user and not to the adapter that was running, so its answer is
  // spoken although that adapter has been replaced.
  c.on_llm_reply(q.request_id, r, at(50));
  outs = c.take_outputs();
  EXPECT_EQ(kinds(outs), "Busy,Log,Speak");
  EXPECT_EQ(all<co::Speak>(outs)[0].item.tip.text, "往左走。");
}

// A game recognised under a name of its own (not its pack's) names the pack
// beside the tier, in the log and on the pages.
TEST_F(CompanionTest, AGameKnownByAnotherNameShowsItsPacksName) {
  const Pack* pack = nullptr;
  for (const auto& p : c.packs())
    if (p.id == "hearthstone") pack = &p;
  ASSERT_NE(pack, nullptr);
  Session s = make_session(false, generic_game("Hearthstone.exe"), pack, 0);
  // The session is made from Hearthstone's pack and then renamed, so that the shown name and the
  // pack's differ. It is handed over as a session event, which leaves the foreground tracker out
  // of the matter.
  s.display_name = "Hearthstone";
  c.on_session_events({session_event::Changed{s}}, at(0));
  const auto logs = all<co::Log>(c.take_outputs());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text, "识别到：Hearthstone（" + pack->name + " " + pack->tier + "）");
  EXPECT_EQ(c.state_json(at(0))["game"]["kind"], pack->name + " " + pack->tier);
}

TEST_F(CompanionTest, ReplayLifeCycleOverAGenericGame) {
  c.detection = DetectionState::On;
  c.on_foreground(generic_game(), at(0));
  ASSERT_NE(c.generic_adapter(), nullptr);
  const auto p = tiny_log();
  // Speed 1 keeps the log's own pace, so the times of the natural end below can be reckoned
  // directly.
  ASSERT_TRUE(c.start_replay(p, game_of(p), 1, at(100)).ok());
  EXPECT_TRUE(c.replaying());
  ASSERT_NE(c.hs_adapter(), nullptr);
  auto outs = c.take_outputs();
  ASSERT_EQ(all<co::Speak>(outs).size(), 1u);
  EXPECT_EQ(all<co::Speak>(outs)[0].item.tip.text, "开始回放酒馆战棋的对局，1 倍速。");
  EXPECT_EQ(all<co::Status>(outs).back().line.title, "酒馆战棋 · 回放");

  // Another game in front is reported but does not replace the replay.
  c.tracker.running = std::set<std::string>{"other"};
  c.on_foreground(generic_game("other"), at(200));
  outs = c.take_outputs();
  EXPECT_EQ(all<co::Session>(outs).size(), 1u);
  EXPECT_EQ(all<co::Log>(outs)[0].text, "识别到：other（通用模式）");
  EXPECT_NE(c.hs_adapter(), nullptr);

  // The natural end: the game's last line plus 50 s, then 1.5 s more.
  for (int64_t t = 300; c.replaying() && t < 60'000; t += 50) c.tick(at(t));
  // Started at 100, the one second of log plus 50 s plus 1.5 s ends at about 52,600 ms, below the
  // loop's limit of 60,000. A replay that does not end shows up here instead of looping on.
  EXPECT_FALSE(c.replaying());
  ASSERT_NE(c.generic_adapter(), nullptr);
  // The adapter put back is for the game in front now, not for the one that was there when the
  // replay began.
  EXPECT_EQ(c.generic_adapter()->session.exe, "other");
  outs = c.take_outputs();
  EXPECT_EQ(all<co::Speak>(outs).back().item.tip.text, "回放结束，已切回实时监听。");
  const auto ends = all<co::ReplayEnded>(outs);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0].stopped) << "the log ran out: its last tips may still be said";

  // stop_replay with no replay: nothing at all.
  c.stop_replay(at(70'000));
  EXPECT_TRUE(c.outbox().empty());
}

TEST_F(CompanionTest, StopReplayTwice) {
  c.on_foreground(generic_game(), at(0));
  const auto p = tiny_log();
  ASSERT_TRUE(c.start_replay(p, game_of(p), 8, at(10)).ok());
  const uint64_t gen = c.adapter_generation();
  c.take_outputs();
  c.stop_replay(at(20));
  EXPECT_FALSE(c.replaying());
  ASSERT_NE(c.generic_adapter(), nullptr);
  // Stopping installs an adapter under a new generation, which makes whatever the replay's adapter
  // still sends stale.
  EXPECT_GT(c.adapter_generation(), gen);
  EXPECT_FALSE(all<co::Status>(c.take_outputs()).empty());
  c.stop_replay(at(30));
  EXPECT_TRUE(c.outbox().empty());
}

TEST_F(CompanionTest, ReplayTipsAreMarkedAndAStopOrANewReplaySaysTheOldOneStopped) {
  c.force_hearthstone(at(0));
  const auto p = tiny_log();
  Tip t;
  t.p = TipPriority::P1;
  t.text = "升本";
  // Sends the same tip under whichever adapter is current and returns what came out. It drains the
  // outbox first and gives nothing unless exactly one item was said, so a lost or doubled tip
  // fails the check that follows.
  auto tip_now = [&](int64_t ms) {
    c.take_outputs();
    c.apply_actions({action::Tip{t}}, c.adapter_generation(), at(ms));
    const auto items = all<co::Speak>(c.take_outputs());
    return items.size() == 1 ? std::optional<TipItem>(items[0].item) : std::nullopt;
  };
  auto live = tip_now(5);
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->from_replay);
  // For a live tip the key is left out of the JSON altogether, not written as false.
  EXPECT_EQ(tip_item_json(*live).find("fromReplay"), std::string::npos);

  ASSERT_TRUE(c.start_replay(p, game_of(p), 8, at(10)).ok());
  auto replayed = tip_now(20);
  ASSERT_TRUE(replayed);
  EXPECT_TRUE(replayed->from_replay);
  EXPECT_NE(tip_item_json(*replayed).find(R"("fromReplay":true)"), std::string::npos) << tip_item_json(*replayed);

  // A second replay over the first: the first one's speech stops first.
  ASSERT_TRUE(c.start_replay(p, game_of(p), 8, at(30)).ok());
  auto outs = c.take_outputs();
  ASSERT_FALSE(outs.empty());
  // It has to be the very first output: if the new replay's announcement came before it, stopping
  // the old speech could cut that off too.
  ASSERT_TRUE(std::holds_alternative<co::ReplayEnded>(outs[0])) << kinds(outs);
  EXPECT_TRUE(std::get<co::ReplayEnded>(outs[0]).stopped);

  c.stop_replay(at(40));
  const auto ends = all<co::ReplayEnded>(c.take_outputs());
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].stopped);
  live = tip_now(50);
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->from_replay);
  c.stop_replay(at(60));
  EXPECT_TRUE(all<co::ReplayEnded>(c.take_outputs()).empty()) << "no replay, nothing to stop";
}

// A review asked for during a replay is about that replay: its answer is
// said while that replay runs, and dropped once it stopped, ran out or
// another one took its place.
TEST_F(CompanionTest, ReplayModelAnswerIsSaidOnlyDuringItsOwnReplay) {
  struct Case {
    const char* what;
    std::function<void(Companion&, const std::filesystem::path&)> meanwhile;
    // Checked right after the step in between, so a case that failed to bring about its situation
    // is not mistaken for a result about the answer.
    bool replaying;  // after `meanwhile`
    bool said;
  };
  const Case cases[] = {
      {"the replay still runs", [](Companion&, const std::filesystem::path&) {}, true, true},
      {"stopped", [this](Companion& k, const std::filesystem::path&) { k.stop_replay(at(200)); }, false, false},
      {"ran out",
       [this](Companion& k, const std::filesystem::path&) {
         // The limit keeps a replay that does not end from hanging the test; the check on
         // replaying then reports it.
         for (int64_t t = 200; k.replaying() && t < 60'000; t += 50) k.tick(at(t));
       },
       false, false},
      {"the next replay runs",
       [this](Companion& k, const std::filesystem::path& p) { ASSERT_TRUE(k.start_replay(p, game_of(p), 8, at(200)).ok()); },
       true, false},
  };
  const auto p = tiny_log();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Companion comp(ready_flags(), builtin_packs(), std::make_shared<const CardDb>(), LayoutCache());
    comp.force_hearthstone(at(0));
    ASSERT_TRUE(comp.start_replay(p, game_of(p), 8, at(10)).ok());
    comp.take_outputs();
    LlmAsk ask;
    ask.purpose = "bg-review";
    BgAskContext ctx;
    ctx.kind = BgAskKind::Review;
    Tip head;
    head.p = TipPriority::P1;
    head.key = "review";
    head.text = "复盘：";
    // The tip the answer is built on: its text 复盘： is put in front of the reply, giving 复盘：这局升本太慢。
    ctx.fallback = head;
    ask.task = LlmTaskBattlegrounds{ctx};
    comp.apply_actions({action::Llm{ask}}, comp.adapter_generation(), at(100));
    const auto asks = all<co::AskLlm>(comp.take_outputs());
    ASSERT_EQ(asks.size(), 1u);
    k.meanwhile(comp, p);
    ASSERT_EQ(comp.replaying(), k.replaying);
    comp.take_outputs();
    LlmReply r;
    r.speech = "这局升本太慢。";
    // Later than anything the cases do, whose last possible tick is just under 60,000. In the
    // first case no tick is made, so that replay is still running in spite of the late time.
    comp.on_llm_reply(asks[0].ask.request_id, r, at(60'100));
    const auto said = all<co::Speak>(comp.take_outputs());
    if (k.said) {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].item.tip.text, "复盘：这局升本太慢。");
      EXPECT_TRUE(said[0].item.from_replay);
    } else {
      EXPECT_TRUE(said.empty()) << said[0].item.tip.text;
    }
    EXPECT_EQ(comp.in_flight(), 0u);
  }
}

TEST_F(CompanionTest, UnreadableReplayRestoresTheGenericAdapter) {
  c.on_foreground(generic_game(), at(0));
  LogGame g;
  // Gives the made-up game a range that is not empty, so the start fails because the file is
  // missing.
  g.end = 10;
  const Status r = c.start_replay(dir.path() / "missing.log", g, 8, at(10));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error(), "读不了这个日志：")) << r.error();
  // Something must follow the prefix, so the user also learns why the log could not be read.
  EXPECT_GT(r.error().size(), std::string("读不了这个日志：").size());
  EXPECT_FALSE(c.replaying());
  EXPECT_NE(c.generic_adapter(), nullptr);
}

TEST_F(CompanionTest, HearthstoneOnlyKeepsItsAdapterAfterAReplay) {
  c.force_hearthstone(at(0));
  ASSERT_NE(c.hs_adapter(), nullptr);
  const auto p = tiny_log();
  ASSERT_TRUE(c.start_replay(p, game_of(p), 8, at(10)).ok());
  c.stop_replay(at(20));
  EXPECT_FALSE(c.replaying());
  EXPECT_NE(c.hs_adapter(), nullptr);
  // The tracker reports that there is no game. After force_hearthstone the adapter must stay even
  // then, where an ordinary session would end.
  c.on_session_events({session_event::Changed{std::nullopt}}, at(30));
  EXPECT_NE(c.hs_adapter(), nullptr);
}

TEST_F(CompanionTest, ReplayTipsAreSpacedOnTheGameClock) {
  const auto p = tiny_log();
  ASSERT_TRUE(c.start_replay(p, game_of(p), 8, at(0)).ok());
  c.take_outputs();
  Tip a;
  a.text = "一";
  Tip b;
  b.text = "二";
  const uint64_t gen = c.adapter_generation();
  // The log-only announcement at the start already counts for the spacing.
  c.apply_actions({action::Tip{a}}, gen, at(2000));
  // Spacing is measured in replay time: 2000 ms of wall time at speed 8 is 16 s of game. Measured
  // on the wall clock, the second tip would follow after 2 s.
  c.apply_actions({action::Tip{b}}, gen, at(4000));  // 16 s apart on the replay clock
  const auto items = all<co::Speak>(c.take_outputs());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].item.speak);
  EXPECT_TRUE(items[1].item.speak);
  // The item still carries wall time, 1,000,000 + 4000 = 1,004,000, although its spacing was
  // judged on the replay clock.
  EXPECT_EQ(items[1].item.at, at(4000).unix_ms);
}

TEST_F(CompanionTest, ProactiveTipsForbiddenByTheActivePack) {
  auto packs = c.packs();
  // Index 0 is the pack this generic game runs under. The rule is set before the game comes to the
  // front, so the adapter starts with it.
  packs[0].compliance = Json::parse(R"({"proactive_tips":false})");
  c.set_packs(packs, at(0));
  c.on_foreground(generic_game(), at(10));
  Tip t;
  t.p = TipPriority::P1;
  t.text = "提示";
  c.take_outputs();
  c.apply_actions({action::Tip{t}}, c.adapter_generation(), at(20));
  const auto items = all<co::Speak>(c.take_outputs());
  ASSERT_EQ(items.size(), 1u);
  // The tip is still sent, with its reason, so that it is recorded; the pack's rule takes away the
  // voice and not the entry, even for a P1 tip.
  EXPECT_FALSE(items[0].item.speak);
  EXPECT_EQ(items[0].item.reason, "这款游戏不允许主动提示，只记录");
}

}  // namespace
}  // namespace cv
