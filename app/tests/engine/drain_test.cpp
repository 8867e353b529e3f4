// The drain: event forms, speech prefetch rules, and the tasks it starts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "adapters/generic.h"
#include "speech/tts.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::ManualEngine;
using test::World;

struct DrainWorld : World {
  std::shared_ptr<TtsState> tts;
  explicit DrainWorld(const std::string& settings = "{}") : World(settings) {
    tts = make_tts_state(dir.path() / "tts", dir.path() / "models", [](std::string) {});
    std::filesystem::create_directories(dir.path() / "tts");
    shared->tts = tts;
  }
  // The queued prefetches as (text, priority), once n have arrived.
  std::vector<std::pair<std::string, int>> prefetched(size_t n) {
    std::vector<std::pair<std::string, int>> out;
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lock(tts->queue_mu);
        out.clear();
        for (const auto& q : tts->queue.items()) out.emplace_back(tts->queue.jobs().at(q.key).text, q.priority);
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }
};

Tip tip_of(TipPriority p, std::string text) {
  Tip t;
  t.p = p;
  t.text = std::move(text);
  return t;
}

TEST(Drain, SpeakCarriesTheItemAndPrefetchesAtItsPriority) {
  DrainWorld w;
  ManualEngine m(w);
  const NowMs now = now_ms();
  struct Case {
    TipPriority p;
    const char* text;
    int prio;
  } cases[] = {{TipPriority::P0, "零", 1}, {TipPriority::P1, "一", 2}, {TipPriority::P2, "二", 3},
               {TipPriority::P3, "三", 4}, {TipPriority::ANSWER, "答", 1}};
  for (const auto& c : cases) {
    Tip t = tip_of(c.p, c.text);
    t.source = "ai";
    m->companion.push_tip(t, now);
  }
  flush_outputs(*m.e);
  EXPECT_TRUE(m->companion.outbox().empty());
  const auto speaks = w.events->payloads("cv:speak");
  ASSERT_EQ(speaks.size(), 5u);
  const auto first = nlohmann::ordered_json::parse(speaks[0]);
  EXPECT_EQ(first.dump(), speaks[0]);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // No key, detail, turn or question: those keys are absent; chatty only as true.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "p", "text", "source", "speak", "reason", "speech", "at"}));
  auto got = w.prefetched(5);
  std::sort(got.begin(), got.end());
  std::vector<std::pair<std::string, int>> want;
  for (const auto& c : cases) want.emplace_back(c.text, c.prio);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(Drain, WhatIsNotPrefetched) {
  DrainWorld w;
  ManualEngine m(w);
  const NowMs now = now_ms();
  // Logged only: emitted with the gate's reason, never prefetched.
  m->companion.apply_actions({action::Tip{log_only_tip("只记下来")}}, m->companion.adapter_generation(), now);
  // Muted: spoken items are emitted but not prefetched.
  {
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    w.shared->settings->store.data.muted = true;
  }
  m->companion.push_tip(tip_of(TipPriority::P0, "静音中"), now);
  flush_outputs(*m.e);
  const auto speaks = w.events->payloads("cv:speak");
  ASSERT_EQ(speaks.size(), 2u);
  EXPECT_NE(speaks[0].find("\"speak\":false,\"reason\":\"只记录\""), std::string::npos) << speaks[0];
  EXPECT_NE(speaks[1].find("\"speak\":true"), std::string::npos) << speaks[1];
  EXPECT_TRUE(w.prefetched(1).empty());
}

TEST(Drain, PrefetchTextPrefersSpeechAndSkipsBlanks) {
  struct Case {
    const char* speech;
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"念这个", "显示这个", "念这个"},
      {"", "文字本身", "文字本身"},
      {"  \u3000", "有字", std::nullopt},  // speech is chosen, and it is blank
      {"", " \t", std::nullopt},
      {" 两头空白 ", "", "两头空白"},
  };
  for (const auto& c : cases) {
    TipItem item;
    item.speech = c.speech;
    item.tip.text = c.text;
    EXPECT_EQ(prefetch_text(item), c.want) << c.speech << "|" << c.text;
  }
}

TEST(Drain, StatusBusySessionAndEmitFailures) {
  DrainWorld w;
  ManualEngine m(w);
  w.events->deliver = false;  // no page open: every emit fails
  m->companion.push_status();
  m->companion.ask("", now_ms());  // no model ready: an answer and the settings window
  flush_outputs(*m.e);
  EXPECT_TRUE(m->companion.outbox().empty());
  const auto status = w.events->payloads("cv:status");
  ASSERT_EQ(status.size(), 1u);
  const auto s = nlohmann::ordered_json::parse(status[0]);
  EXPECT_EQ(s.dump(), status[0]);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"title", "badge", "text", "live"}));
  if (keys.size() == 5) {
    EXPECT_EQ(s["warn"], true);
  }
  const auto opened = w.events->settings_opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::optional<std::string>("llm"));
}

TEST(Drain, QuestionRoundTripThroughTheTask) {
  DrainWorld w(R"({"server":{"url":"https://llm.test"}})");
  RuntimeFlags flags;
  flags.llm_ready = true;
  ManualEngine m(w, flags);
  m->companion.ask("怎么打", now_ms());
  flush_outputs(*m.e);
  EXPECT_EQ(w.events->payloads("cv:busy"), (std::vector<std::string>{"true"}));
  ASSERT_TRUE(m.pump_until([&] { return !m->companion.ask_pending(); }));
  flush_outputs(*m.e);
  EXPECT_EQ(w.events->payloads("cv:busy"), (std::vector<std::string>{"true", "false"}));
  const auto reqs = w.llm->seen();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].purpose, "ask");
  ASSERT_TRUE(reqs[0].image);
  EXPECT_EQ(reqs[0].image->jpeg_bytes, 2048u);
  ASSERT_EQ(w.capture->fallbacks.size(), 1u);
  EXPECT_TRUE(w.capture->fallbacks[0]);  // the user's own question may take the monitor
  // The log line about the answer comes before the answer.
  EXPECT_TRUE(w.log_has("提问 fake-model 12ms，截图 2KB"));
  const auto speaks = w.events->payloads("cv:speak");
  ASSERT_EQ(speaks.size(), 1u);
  const auto item = nlohmann::json::parse(speaks[0]);
  EXPECT_EQ(item["p"], "ANSWER");
  EXPECT_EQ(item["source"], "ai");
  EXPECT_EQ(item["q"], "怎么打");
}

TEST(Drain, CaptureFailsStillEndsTheQuestion) {
  DrainWorld w;
  RuntimeFlags flags;
  flags.llm_ready = true;
  ManualEngine m(w, flags);
  w.capture->shot = Result<CapturedImage>::err("找不到显示器");
  m->companion.ask("", now_ms());
  flush_outputs(*m.e);
  ASSERT_TRUE(m.pump_until([&] { return !m->companion.ask_pending(); }));
  flush_outputs(*m.e);
  EXPECT_TRUE(w.llm->seen().empty());  // no model call without the picture
  const auto item = nlohmann::json::parse(w.events->payloads("cv:speak").at(0));
  EXPECT_EQ(item["text"], "没问成：找不到显示器");
}

// The waits the drain starts, pinned at their edges: counted from the
// drain's own instant, so a row just inside a bound and one just past it
// tell a bound that is missing or shortened.
constexpr auto kEdge = 1ms;

TEST(DrainBounds, AModelAnswerIsAwaitedForItsTimeOutAndThirtySecondsMore) {
  const auto bound = std::chrono::milliseconds(Companion::kAskTimeoutMs) + 30s;
  const struct {
    std::chrono::milliseconds at;
    bool given_up;
  } rows[] = {{bound - kEdge, false}, {bound + kEdge, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.at.count());
    DrainWorld w(R"({"server":{"url":"https://llm.test"}})");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    w.llm->hold = [released] { released.wait(); };
    RuntimeFlags flags;
    flags.llm_ready = true;
    ManualEngine m(w, flags);
    m->companion.ask("还在吗", now_ms());
    const auto t0 = MonoClock::now();
    flush_outputs(*m.e, t0);
    ASSERT_EQ(m->llm_waits.size(), 1u);
    expire_waits(*m.e, t0 + r.at);
    EXPECT_EQ(m->companion.ask_pending(), !r.given_up);
    EXPECT_EQ(m->llm_waits.empty(), r.given_up);
    EXPECT_EQ(w.log_has("一直没有回音，不再等待"), r.given_up);
    release.set_value();
  }
}

// A sampled frame may take many engine turns to come; it is taken for 15 s.
TEST(DrainBounds, ACaptureIsAwaitedForFifteenSeconds) {
  const struct {
    std::chrono::milliseconds at;
    bool given_up;
  } rows[] = {{kEdge, false}, {15s - kEdge, false}, {15s + kEdge, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.at.count());
    DrainWorld w;
    Frame f;
    f.width = 64;
    f.height = 36;
    f.pixels.assign(64 * 36 * 4, 40);
    w.capture->frame = f;
    ManualEngine m(w);
    const NowMs now = now_ms();
    m->companion.on_foreground(test::generic_game(), now);
    ASSERT_NE(m->companion.generic_adapter(), nullptr);
    m->companion.tick(now);
    ASSERT_TRUE(m->companion.capture_pending());
    const auto t0 = MonoClock::now();
    flush_outputs(*m.e, t0);
    auto frame = w.next();
    ASSERT_TRUE(frame && std::holds_alternative<engine_msg::Frame>(*frame));
    // The turns in between look at the waits before the frame is handled.
    expire_waits(*m.e, t0 + r.at);
    EXPECT_EQ(m->capture_wait.has_value(), !r.given_up);
    handle_message(*m.e, std::move(*frame));
    EXPECT_FALSE(m->companion.capture_pending());
    EXPECT_EQ(m->companion.generic_adapter()->last_frame.has_value(), !r.given_up);
    EXPECT_EQ(w.log_has("截图一直没有回音"), r.given_up);
  }
}

}  // namespace
}  // namespace cv
