// The engine's background tasks, the bounded waits for their answers, and
// the replay jobs.
#include "engine/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "adapters/hs_adapter.h"
#include "hearthstone/log_scan.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::ManualEngine;
using test::World;

// Leaves the prompt's temperature and max_tokens unset, so a test that doesn't fill them in sees
// the defaults.
LlmAsk ask_of(std::optional<CaptureSpec> capture, uint64_t id = 7) {
  LlmAsk a;
  a.prompt.system = "系统";
  a.prompt.user = "用户";
  a.purpose = "bg-hero";
  a.game = "hearthstone";
  a.capture = std::move(capture);
  a.timeout_ms = 25000;
  a.request_id = id;
  return a;
}

engine_msg::LlmDone take_llm_done(World& w) {
  auto m = w.next();
  EXPECT_TRUE(m && std::holds_alternative<engine_msg::LlmDone>(*m));
  return std::get<engine_msg::LlmDone>(std::move(*m));
}

TEST(LlmTask, NoPictureAndDefaultsGoStraightToTheModel) {
  World w;
  llm_task(ask_of(std::nullopt), w.shared);
  auto done = take_llm_done(w);
  EXPECT_EQ(done.id, 7u);
  ASSERT_TRUE(done.result);
  EXPECT_EQ(done.result->image_bytes, 0u);
  const auto reqs = w.llm->seen();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].image);
  // 0.4 and 300 are the defaults for values the ask left out; the timeout is carried over from the
  // ask.
  EXPECT_EQ(reqs[0].temperature, 0.4);
  EXPECT_EQ(reqs[0].max_tokens, 300u);
  EXPECT_EQ(reqs[0].timeout_ms, 25000u);
  EXPECT_EQ(reqs[0].system, "系统");
  EXPECT_TRUE(w.capture->specs.empty());

  LlmAsk given = ask_of(std::nullopt);
  given.prompt.temperature = 0.9;
  given.prompt.max_tokens = 120;
  const LlmRequest r = build_llm_request(given);
  EXPECT_EQ(r.temperature, 0.9);
  EXPECT_EQ(r.max_tokens, 120u);
}

// Whichever step fails, the engine gets exactly one LlmDone holding the error text, because its
// wait for the answer ends on that message. An exception thrown inside the model call arrives as
// text too, behind the same prefix that run_blocking gives a thrown error.
TEST(LlmTask, EveryFailureEndsInOneLlmDone) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::string error;
    bool model_called;
  } cases[] = {
      {"no monitor", [](World& w) { w.capture->shot = Result<CapturedImage>::err("找不到显示器"); }, "找不到显示器",
       false},
      {"model error", [](World& w) { w.llm->fail = "还没配置大模型"; }, "还没配置大模型", true},
      {"model throws", [](World& w) { w.llm->hold = [] { throw std::runtime_error("断了"); }; }, "后台任务出错：断了",
       true},
      {"no client", [](World& w) { w.shared->llm.reset(); }, "还没配置大模型", false},
      {"no client, a saved key that does not open",
       [](World& w) {
         // With no client the error text depends on the saved settings: a stored key that cannot
         // be opened gets its own message instead of the one for nothing configured. The lock is
         // released when this setup returns, before llm_task runs.
         w.shared->llm.reset();
         std::lock_guard lock(w.shared->settings->mu);
         auto& llm = w.shared->settings->store.data.llm;
         llm.mode = LlmMode::Direct;
         llm.baseURL = "https://x/v1";
         llm.model = "m";
         llm.apiKeyEnc = "dpapi:c2VhbGVkIGVsc2V3aGVyZQ==";
       },
       kUnreadableKeyText, false},
  };
  for (const auto& c : cases) {
    World w;
    c.setup(w);
    // The ask wants a picture in each case, so a failed capture has to end the task before the
    // model is called, which the model_called column checks.
    llm_task(ask_of(CaptureCursorMonitor{1280}), w.shared);
    auto done = take_llm_done(w);
    ASSERT_FALSE(done.result) << c.name;
    EXPECT_EQ(done.result.error(), c.error) << c.name;
    EXPECT_EQ(w.llm->seen().size(), c.model_called ? 1u : 0u) << c.name;
    EXPECT_FALSE(w.next(50ms)) << c.name << ": a second message";
  }
}

// The ask names a window rectangle. The one recorded fallback flag must be false, so a picture the
// user didn't ask for is not taken from elsewhere when the window can't be had.
TEST(LlmTask, UnaskedPicturesStayOnTheWindow) {
  World w;
  LlmAsk a = ask_of(CaptureWindow{ScreenRect{10, 20, 800, 600}, 960});
  a.purpose = "generic-scene";
  llm_task(a, w.shared);
  auto done = take_llm_done(w);
  ASSERT_TRUE(done.result);
  EXPECT_EQ(done.result->image_bytes, 2048u);
  ASSERT_EQ(w.capture->fallbacks.size(), 1u);
  EXPECT_FALSE(w.capture->fallbacks[0]);
  ASSERT_TRUE(w.llm->seen().at(0).image);
}

TEST(LayoutTasks, FetchReadsOnlyARealLayout) {
  struct Case {
    const char* name;
    Result<nlohmann::json> reply;
    bool region;
  } cases[] = {
      {"404", Result<nlohmann::json>::err("服务器返回 404", 404), false},
      {"no member", nlohmann::json{{"other", 1}}, false},
      {"null layout", nlohmann::json{{"layout", nullptr}}, false},
      {"not an object", nlohmann::json::array({1, 2}), false},
      {"stored",
       nlohmann::json{{"layout", {{"hp_bar", {{"x", 0.1}, {"y", 0.2}, {"w", 0.3}, {"h", 0.05}, {"color", "red"}}}}}},
       true},
  };
  for (auto& c : cases) {
    World w;
    w.server->reply = c.reply;
    // The empty game name becomes "unknown" in the request path, which keeps that path segment
    // from being empty.
    fetch_layout_task("", "1920x1080", 42, w.shared);
    auto m = w.next();
    ASSERT_TRUE(m && std::holds_alternative<engine_msg::Layout>(*m)) << c.name;
    const auto& l = std::get<engine_msg::Layout>(*m);
    EXPECT_EQ(l.id, 42u);
    // The Layout message comes back with its id for the 404 and the malformed replies as well;
    // only the presence of a region tells a stored layout from none.
    EXPECT_EQ(l.region.has_value(), c.region) << c.name;
    const auto calls = w.server->seen();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/layouts/unknown/1920x1080");
    EXPECT_EQ(calls[0].method, HttpMethod::Get);
    EXPECT_EQ(calls[0].timeout_ms, 8000u);
    EXPECT_TRUE(calls[0].with_device);
  }
}

TEST(LayoutTasks, UploadBodyAndEncodedPath) {
  World w;
  w.server->reply = nlohmann::json(nullptr);
  upload_layout_task("我的 游戏/1", "800x600", HpBarRegion{0.5, 0.25, 0.125, 0.0625, HpColor::Green}, w.shared);
  // The upload sends no message to wait for, so the test polls the fake server for up to 200 times
  // 5 ms, about one second.
  for (int i = 0; i < 200 && w.server->seen().empty(); ++i) std::this_thread::sleep_for(5ms);
  const auto calls = w.server->seen();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, HttpMethod::Put);
  // The slash inside the game name must become %2F and the space %20; a bare slash would split the
  // name into two path segments.
  EXPECT_EQ(calls[0].path, "/layouts/%E6%88%91%E7%9A%84%20%E6%B8%B8%E6%88%8F%2F1/800x600");
  ASSERT_TRUE(calls[0].body);
  // The JSON library writes object keys in sorted order, and these fractions are exact in binary,
  // so the body can be compared as plain text.
  EXPECT_EQ(calls[0].body->dump(), R"({"layout":{"hp_bar":{"color":"green","h":0.0625,"w":0.125,"x":0.5,"y":0.25}}})");
  EXPECT_FALSE(w.next(50ms));  // the upload answers nothing
}

// An empty frame still carries its capture number, which is what lets the engine end its wait for
// that capture.
TEST(CaptureThread, FailedGrabStillReports) {
  World w;
  capture_thread(w.shared, ScreenRect{0, 0, 10, 10}, 640, 3);
  auto m = w.next();
  ASSERT_TRUE(m && std::holds_alternative<engine_msg::Frame>(*m));
  EXPECT_FALSE(std::get<engine_msg::Frame>(*m).frame);
  EXPECT_EQ(std::get<engine_msg::Frame>(*m).capture, 3u);
}

// A grab that throws ends the capture as a failed one, and says why once:
// captures come again and again while a game is on.
TEST(CaptureThread, AGrabThatThrowsIsLoggedOnceNotEveryCapture) {
  World w;
  w.capture->grab_throws = "截屏连接断了";
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    capture_thread(w.shared, ScreenRect{0, 0, 10, 10}, 640, seq);
    auto m = w.next();
    ASSERT_TRUE(m && std::holds_alternative<engine_msg::Frame>(*m));
    EXPECT_FALSE(std::get<engine_msg::Frame>(*m).frame);
    EXPECT_EQ(std::get<engine_msg::Frame>(*m).capture, seq);
  }
  int lines = 0;
  // Each comparison adds 0 or 1, so this counts the matching lines over the three captures, which
  // share one World and its log.
  for (const auto& l : w.shared->log->lines()) lines += l.find("截屏连接断了") != std::string::npos;
  EXPECT_EQ(lines, 1) << "a throw in the capture thread left no line, or one a capture";
}

// The flag passed to the listener says whether the packs changed. With false, only the page event
// goes out; with true, the engine also gets the new list, even though the event could not be
// delivered.
TEST(PacksChanged, EmitsAlwaysAndSendsOnlyOnChange) {
  World w;
  w.shared->list_packs = [] { return builtin_packs(); };
  auto listener = make_packs_changed(w.shared, [] { return nlohmann::json{{"syncing", true}}; });
  listener(false);
  EXPECT_EQ(w.events->payloads("cv:packs"), (std::vector<std::string>{R"({"syncing":true})"}));
  EXPECT_FALSE(w.next(50ms));
  w.events->deliver = false;  // a failed emit does not stop the list
  listener(true);
  auto m = w.next();
  ASSERT_TRUE(m && std::holds_alternative<engine_msg::Packs>(*m));
  EXPECT_EQ(std::get<engine_msg::Packs>(*m).packs.size(), builtin_packs().size());
}

// Answers that never come must not block later questions or sampling.
TEST(LostAnswers, QuestionWaitIsBoundedAndALateAnswerIsDropped) {
  World w;
  RuntimeFlags flags;
  flags.llm_ready = true;
  ManualEngine m(w, flags);
  w.shared->llm.reset();
  w.shared->llm = nullptr;
  m->companion.ask("第一个", now_ms());
  // Take the request without starting its task: the answer is lost.
  auto outs = m->companion.take_outputs();
  // Zero stands for no request found, so the check below fails if the question never produced an
  // AskLlm output.
  uint64_t id = 0;
  for (auto& o : outs)
    if (auto* a = std::get_if<companion_out::AskLlm>(&o)) id = a->ask.request_id;
  ASSERT_NE(id, 0u);
  // The deadline is set 10 ms ahead and expire_waits is given a time 20 ms ahead, so the wait runs
  // out without any sleeping.
  m->llm_waits[id] = MonoClock::now() + 10ms;
  EXPECT_TRUE(m->companion.ask_pending());
  expire_waits(*m.e, MonoClock::now() + 20ms);
  EXPECT_FALSE(m->companion.ask_pending());
  EXPECT_TRUE(w.log_has("一直没有回音"));
  flush_outputs(*m.e);
  // The late answer changes nothing; a new question goes out.
  LlmReply late;
  late.speech = "迟到";
  // The id was given up above, so this reply must not be spoken: the only cv:speak event stays the
  // failure text that flush_outputs sent.
  handle_message(*m.e, engine_msg::LlmDone{id, late});
  const auto speaks = w.events->payloads("cv:speak");
  ASSERT_EQ(speaks.size(), 1u);
  EXPECT_NE(speaks[0].find("没问成：大模型一直没有回音"), std::string::npos);
  m->companion.ask("第二个", now_ms());
  EXPECT_TRUE(m->companion.ask_pending());
}

TEST(LostAnswers, CaptureWaitIsBoundedAndOnlyTheAwaitedFrameCounts) {
  World w;
  ManualEngine m(w);
  m->capture_seq = 4;
  m->capture_wait = std::make_pair(uint64_t{4}, MonoClock::now() - 1ms);
  expire_waits(*m.e, MonoClock::now());
  EXPECT_FALSE(m->capture_wait);
  EXPECT_TRUE(w.log_has("截图一直没有回音"));
  // A frame for a capture given up on is dropped; the awaited one is taken.
  m->capture_wait = std::make_pair(uint64_t{5}, MonoClock::now() + 10s);
  handle_message(*m.e, engine_msg::Frame{std::nullopt, 4});
  EXPECT_TRUE(m->capture_wait);
  // The frame is empty here as well; the matching capture number alone ends the wait, so a failed
  // grab does not hold up sampling.
  handle_message(*m.e, engine_msg::Frame{std::nullopt, 5});
  EXPECT_FALSE(m->capture_wait);
}

TEST(ReplayJobs, SpeedMustBeFiniteAndPositive) {
  // NaN needs its own row because each ordered comparison with it is false, so a bare test for
  // zero or less would let it through.
  const double bad[] = {0, -1, std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double s : bad) EXPECT_FALSE(check_replay_speed(s)) << s;
  EXPECT_TRUE(check_replay_speed(0.25));
  EXPECT_TRUE(check_replay_speed(8));

  World w;
  ManualEngine m(w);
  LogGame g;
  // The log path does not exist, yet the error is the one about speed, so the speed is checked
  // before the file matters.
  auto r = replay_start_job(*m.e, "/nonexistent/Power.log", g, std::nan(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kBadReplaySpeed);
  // No replay runs: a valid speed changes nothing and succeeds.
  EXPECT_TRUE(replay_speed_job(*m.e, 2));
  replay_stop_job(*m.e);
}

TEST(ReplayJobs, SpeedChangeBanksTimeAtTheOldSpeed) {
  CV_REQUIRE_ENGINE_DATA(log, "bg-partial-enus.Power.log");
  World w;
  ManualEngine m(w);
  auto games = scan_game_starts(log, kLogChunk);
  ASSERT_TRUE(games && !games->empty());
  ASSERT_TRUE(replay_start_job(*m.e, log, games->back(), 8));
  auto* hs = m->companion.hs_adapter();
  ASSERT_TRUE(hs && hs->replay());
  // The adapter hands out its replay state as const; the test casts that away to set the clock
  // fields to known values.
  auto* rs = const_cast<ReplayState*>(hs->replay());
  const int64_t now = now_ms().unix_ms;
  // One second of wall time at speed 8 is 8000 ms of log time, so the base must move from 5000 to
  // at least 13000. The upper bound allows the job to run up to 200 ms late, which is 1600 ms of
  // log time at that speed.
  rs->start_ms = now - 1000;
  rs->base_log_ms = 5000;
  ASSERT_TRUE(replay_speed_job(*m.e, 2));
  EXPECT_EQ(rs->speed, 2);
  EXPECT_GE(rs->base_log_ms, 5000 + 8000);
  EXPECT_LT(rs->base_log_ms, 5000 + 8000 + 8 * 200);
  // The start moves up to the moment of the change, so the time already banked is not counted
  // again at the new speed.
  EXPECT_GE(rs->start_ms, now);
  // A wall clock that reads before the last rebase banks nothing.
  rs->start_ms = now + 60000;
  // With the start 60 s in the future the elapsed time is negative; base and start must both stay
  // put, or the replay would jump backwards. The new speed is still taken.
  const int64_t base = rs->base_log_ms;
  ASSERT_TRUE(replay_speed_job(*m.e, 4));
  EXPECT_EQ(rs->base_log_ms, base);
  EXPECT_EQ(rs->start_ms, now + 60000);
  EXPECT_FALSE(replay_speed_job(*m.e, -3));
  // A refused speed leaves the running one as it was.
  EXPECT_EQ(rs->speed, 4);
}

}  // namespace
}  // namespace cv
