// The engine thread stuck inside a job: every call that needs it answers
// "引擎没响应" after its bounded wait, the calls that do not need it answer at
// once meanwhile, and the engine answers again once it comes back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channels/command_entry.h"
#include "channels/dispatcher.h"
#include "engine/engine_fixture.h"
#include "engine/jobs.h"
#include "shell/overlay_watcher.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::RunningEngine;
using test::World;

// "At once" for a call that needs no engine: one that waited on it would take
// the engine's whole wait, and half of that is a margin no busy machine eats.
constexpr auto kAtOnce = kEngineJobWait / 2;

struct Answer {
  Result<Json> result = Result<Json>::err("");
  std::chrono::milliseconds took{0};
};

// One page call as cv_invoke makes it: on the runtime's blocking pool.
std::future<Answer> invoke(const SharedRef& shared, const std::string& channel, Json args = Json::array()) {
  auto done = std::make_shared<std::promise<Answer>>();
  auto fut = done->get_future();
  const auto start = MonoClock::now();
  shared->runtime->spawn_blocking([=] {
    Answer a;
    a.result = dispatch_invoke(nullptr, shared, channel, args);
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - start);
    done->set_value(std::move(a));
  });
  return fut;
}

TEST(StuckEngine, EngineCallsSayItDoesNotAnswerAndTheRestStaysResponsive) {
  World w;
  // The program's own pool sizes: the waits share them with everything else.
  w.shared->runtime = std::make_shared<Runtime>();
  RunningEngine run(w, false);
  ASSERT_TRUE(w.events->wait_count("cv:status", 1, 5s));
  ASSERT_TRUE(run_engine_job(*w.shared, status_job)) << "the engine never answered to begin with";

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Unstick {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!done) p.set_value();
      done = true;
    }
    ~Unstick() { now(); }
  } unstick{release};
  ASSERT_TRUE(w.shared->engine_tx.send(engine_msg::Run{[released](Engine&) { released.wait(); }}));

  // What the settings page and the overlay ask on opening, all at once.
  std::map<std::string, std::future<Answer>> engine_calls;
  for (const char* ch : {"status:get", "game:current", "diag:get", "hs:status"}) engine_calls[ch] = invoke(w.shared, ch);

  // Meanwhile the calls that do not need the engine answer at once.
  std::this_thread::sleep_for(200ms);
  struct Quick {
    const char* channel;
    Json args;
  } quick[] = {
      {"settings:get", Json::array()},
      {"settings:set", Json::parse(R"([{"volume":0.4}])")},
      {"log:get", Json::array()},
      {"tts:voices", Json::array()},
  };
  for (const auto& q : quick) {
    SCOPED_TRACE(q.channel);
    auto f = invoke(w.shared, q.channel, q.args);
    ASSERT_EQ(f.wait_for(kAtOnce), std::future_status::ready) << "a call that needs no engine waited on it";
    const Answer a = f.get();
    EXPECT_TRUE(a.result.ok()) << a.result.error();
  }
  {
    std::lock_guard lock(w.shared->settings->mu);
    EXPECT_DOUBLE_EQ(w.shared->settings->store.data.volume, 0.4);
  }
  // cv_send is answered on the caller's thread and never reaches the engine.
  const auto sent_at = MonoClock::now();
  cv_send(nullptr, "overlay", "overlay:mouse", Json::parse(R"([{"x":1,"y":2,"width":30,"height":40}])"), *w.shared);
  EXPECT_LT(MonoClock::now() - sent_at, kAtOnce);
  {
    std::lock_guard lock(w.shared->hit_rect.mu);
    ASSERT_TRUE(w.shared->hit_rect.value);
    EXPECT_EQ(*w.shared->hit_rect.value, (HitRect{1, 2, 30, 40}));
  }

  for (auto& [ch, f] : engine_calls) {
    SCOPED_TRACE(ch);
    ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
    const Answer a = f.get();
    ASSERT_FALSE(a.result.ok());
    EXPECT_EQ(a.result.error(), "引擎没响应");
    EXPECT_GE(a.took, kEngineJobWait - 50ms);
    EXPECT_LT(a.took, kEngineJobWait + 2s);
  }

  // Back again: the queued work runs, and the next call is answered.
  unstick.now();
  auto again = invoke(w.shared, "status:get");
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  const Answer a = again.get();
  EXPECT_TRUE(a.result.ok()) << a.result.error();
  EXPECT_LT(a.took, 2s);
}

// The road of a page's call, through route_invoke.
std::future<Answer> page_call(const SharedRef& shared, const std::string& channel, Json args = Json::array()) {
  auto done = std::make_shared<std::promise<Answer>>();
  auto fut = done->get_future();
  const auto start = MonoClock::now();
  route_invoke(nullptr, shared, channel, std::move(args), [done, start](Result<Json> r) {
    Answer a;
    a.result = std::move(r);
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - start);
    done->set_value(std::move(a));
  });
  return fut;
}

// Calls waiting on a stuck engine hold no thread: with twenty of them
// waiting (the diagnostics page alone sends one every 2 s), settings:get
// answers at once, blocking work still finds the pool free, and a later
// status:get gets its own full wait, not a place in a queue behind the others.
TEST(StuckEngine, WaitingCallsHoldNoThread) {
  World w;
  w.shared->runtime = std::make_shared<Runtime>();
  RunningEngine run(w, false);
  ASSERT_TRUE(w.events->wait_count("cv:status", 1, 5s));
  ASSERT_TRUE(run_engine_job(*w.shared, status_job));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Unstick {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!done) p.set_value();
      done = true;
    }
    ~Unstick() { now(); }
  } unstick{release};
  ASSERT_TRUE(w.shared->engine_tx.send(engine_msg::Run{[released](Engine&) { released.wait(); }}));

  std::vector<std::future<Answer>> waiting;
  const char* engine_channels[] = {"diag:get", "status:get", "game:current", "hs:status", "hs:logs"};
  for (int i = 0; i < 20; ++i) waiting.push_back(page_call(w.shared, engine_channels[i % 5]));
  std::this_thread::sleep_for(300ms);

  for (const char* ch : {"settings:get", "log:get", "tts:voices"}) {
    SCOPED_TRACE(ch);
    auto f = page_call(w.shared, ch);
    ASSERT_EQ(f.wait_for(kAtOnce), std::future_status::ready) << "queued behind the calls that wait on the engine";
    const Answer a = f.get();
    EXPECT_TRUE(a.result.ok()) << a.result.error();
  }
  const auto late_start = MonoClock::now();
  auto late = page_call(w.shared, "status:get");

  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
    const Answer a = f.get();
    ASSERT_FALSE(a.result.ok());
    EXPECT_EQ(a.result.error(), "引擎没响应");
    EXPECT_LT(a.took, kEngineJobWait + 2s) << "waited in line for a thread";
  }
  ASSERT_EQ(late.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(late.get().result.error(), "引擎没响应");
  EXPECT_LT(MonoClock::now() - late_start, kEngineJobWait + 2s);

  // Back again: the queued jobs run (their answers are dropped) and a new
  // call is answered at once.
  unstick.now();
  auto again = page_call(w.shared, "status:get");
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  const Answer a = again.get();
  EXPECT_TRUE(a.result.ok()) << a.result.error();
  EXPECT_LT(a.took, 2s);
}

}  // namespace
}  // namespace cv
