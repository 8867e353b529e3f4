/*
 * Drives GenericAdapter with drawn frames and made-up times, and checks the actions it returns for
 * scene changes, stuck hints, health readings, the layout search and the status texts. Rig owns
 * the flags, the layout cache, the adapter and one output buffer that is cleared before every
 * call. No clock, model or server takes part: a test plays their side by choosing the time in
 * milliseconds and handing replies back. Where a long run-up would hide the point, a test writes
 * the adapter's fields directly and then sends a single frame.
 */
#include "adapters/generic.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "frame_fixtures.h"
#include "packs/templates.h"
#include "test_util.h"
#include "base/text.h"

namespace cv {
namespace {

using nlohmann::json;

// One minute in milliseconds, the unit of all times passed to the adapter.
constexpr int64_t kMin = 60000;

Pack generic_pack() {
  for (const Pack& p : builtin_packs())
    if (p.id == "generic") return p;
  // ADD_FAILURE, unlike a fatal assertion, may be used in a function that returns a value; the
  // empty pack lets the caller go on after the failure is recorded.
  ADD_FAILURE() << "no built-in generic pack";
  return Pack{};
}

// The odd origin 100, 50 shows whether a capture request uses the window's own rectangle. The size
// becomes the layout key, here "1920x1080".
Session game_session(int32_t w = 1920, int32_t h = 1080, bool front = true) {
  Session s;
  s.game_id = "mygame";
  s.display_name = "My Game";
  s.window_rect = ScreenRect{100, 50, w, h};
  s.foreground = front;
  s.generic = true;
  return s;
}

// Between two uniform frames the scene distance is simply the difference in gray over 255: from
// 100 to 126 it is 26 / 255, about 0.10.
Frame gray(uint8_t v) { return test::solid_frame(64, 36, test::Color{v, v, v}); }

// Black 200 x 100 picture with a red bar of `pct` pixels out of 100.
const HpBarRegion kBar{0.1, 0.8, 0.5, 0.04, HpColor::Red};
// kBar covers x from 20 to 120 and y from 80 to 84 in this picture, so one pixel column of red is
// exactly one percent.
Frame hp_frame(uint64_t pct) {
  Frame f = test::solid_frame(200, 100, test::kBlack);
  test::fill_rect(f, 20, 80, 20 + pct, 84, test::kRed);
  return f;
}

// Returns copies, which outlive the next call on the rig; the buffer they came from does not keep
// its contents.
template <class T>
std::vector<T> all_of(const std::vector<AdapterAction>& actions) {
  std::vector<T> found;
  for (const auto& a : actions)
    if (const auto* t = std::get_if<T>(&a)) found.push_back(*t);
  return found;
}

std::vector<std::string> logs(const std::vector<AdapterAction>& actions) {
  std::vector<std::string> texts;
  for (const auto& l : all_of<action::Log>(actions)) texts.push_back(l.text);
  return texts;
}

struct Rig {
  // `pack` is copied, not moved, into the adapter, because the next argument points into it and
  // the order in which arguments are evaluated is not fixed. The final 0 is the time from which
  // the 15 s in front are counted.
  explicit Rig(std::optional<Pack> pack = generic_pack(), Session s = game_session())
      : adapter(std::move(s), pack, GenericConfig::from_pack(pack ? &*pack : nullptr), 0) {}

  // The returned reference is the rig's own buffer, so the next observe, reply or layout_reply
  // overwrites what a test still holds.
  const std::vector<AdapterAction>& observe(Frame f, int64_t now) {
    out.clear();
    // The context is built anew for each call, so a flag or cache changed by a test takes effect
    // with the next frame.
    adapter.observe(std::move(f), now, ObserveContext{flags, cache}, out);
    return out;
  }
  const std::vector<AdapterAction>& reply(const LlmTask& task, const Result<LlmReply>& r, int64_t now) {
    out.clear();
    adapter.on_llm_reply(task, r, now, ObserveContext{flags, cache}, out);
    return out;
  }
  const std::vector<AdapterAction>& layout_reply(uint64_t gen, std::optional<HpBarRegion> r, int64_t now) {
    out.clear();
    adapter.on_layout_reply(gen, r, now, ObserveContext{flags, cache}, out);
    return out;
  }

  RuntimeFlags flags;
  LayoutCache cache;
  GenericAdapter adapter;
  std::vector<AdapterAction> out;
};

LlmReply answer(std::string speech, std::string text = "") {
  LlmReply r;
  r.speech = std::move(speech);
  r.text = std::move(text);
  return r;
}

// ---- scene change ----

// A rig that only watches scenes, with scene questions allowed.
Rig scene_rig(std::optional<Pack> pack = generic_pack()) {
  // The health bar is off because its layout search asks the model as well and would mix its
  // questions into the counts.
  Rig r(std::move(pack));
  r.adapter.config.scene_change.enabled = true;
  r.adapter.config.hp_bar.enabled = false;
  r.flags.llm_ready = true;
  return r;
}

// The frame arrives at 5000 rather than 0 so that a time taken from it can be told from a field
// that was left at zero.
TEST(GenericScene, FirstFrameOnlySetsReferences) {
  Rig r;
  EXPECT_TRUE(r.observe(gray(100), 5000).empty());
  EXPECT_TRUE(r.adapter.reference_grid.has_value());
  EXPECT_TRUE(r.adapter.reference_hash.has_value());
  EXPECT_EQ(r.adapter.last_change_at, 5000);
  EXPECT_TRUE(r.adapter.timeline.empty());
}

// The steps work for a threshold T above 0.306 and up to 0.4: 26/255 must lie below T/3, and
// 102/255 must reach T.
TEST(GenericScene, ChangeCountsOnlyOnceItLasts) {
  Rig r = scene_rig();
  r.observe(gray(100), 0);
  // Change 0.10 (< T/3): the reference follows.
  r.observe(gray(126), 1);
  EXPECT_EQ(r.adapter.reference_grid, gray(126).gray_grid(32, 18));
  // Change 0.20: below T, the count restarts and the reference stays.
  r.observe(gray(177), 2);
  EXPECT_EQ(r.adapter.scene_confirm_count, 0u);
  EXPECT_EQ(r.adapter.reference_grid, gray(126).gray_grid(32, 18));
  // Change 0.40 but still moving (0.20 from the frame before): not yet.
  r.observe(gray(228), 3);
  EXPECT_EQ(r.adapter.scene_confirm_count, 0u);
  // Stable and far: the first counts, the second confirms.
  r.observe(gray(228), 4);
  EXPECT_EQ(r.adapter.scene_confirm_count, 1u);
  EXPECT_TRUE(r.adapter.timeline.empty());
  // The second stable frame in a row confirms. The reference moves to the new picture and the
  // count returns to zero, so the same picture does not confirm again.
  const auto& out = r.observe(gray(228), 5);
  ASSERT_EQ(r.adapter.timeline.size(), 1u);
  EXPECT_EQ(r.adapter.timeline.back(), (std::pair<int64_t, std::string>{5, "画面有大变化"}));
  EXPECT_EQ(r.adapter.reference_grid, gray(228).gray_grid(32, 18));
  EXPECT_EQ(r.adapter.scene_confirm_count, 0u);

  const auto asks = all_of<action::Llm>(out);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].ask.purpose, "generic-scene");
  EXPECT_EQ(asks[0].ask.game, "mygame");
  EXPECT_EQ(asks[0].ask.timeout_ms, 25000u);
  EXPECT_TRUE(std::holds_alternative<LlmTaskGenericScene>(asks[0].ask.task));
  ASSERT_TRUE(asks[0].ask.capture);
  const auto* win = std::get_if<CaptureWindow>(&*asks[0].ask.capture);
  ASSERT_NE(win, nullptr);
  EXPECT_EQ(win->rect, (ScreenRect{100, 50, 1920, 1080}));
  EXPECT_EQ(win->max_width, 960u);
  EXPECT_FALSE(asks[0].ask.prompt.user.empty());
}

// Both pictures lie about 0.5 from the reference of 128, far enough to count, but each frame
// differs completely from the one before it, so the stability condition fails every time.
TEST(GenericScene, MovingPictureNeverConfirms) {
  Rig r = scene_rig();
  r.observe(gray(128), 0);
  for (int i = 1; i < 30; ++i) r.observe(gray(i % 2 ? 0 : 255), i * 2000);
  EXPECT_TRUE(r.adapter.timeline.empty());
}

// Drives one confirmed scene change at `at`, flipping between two pictures.
std::vector<action::Llm> scene_change(Rig& r, int64_t at) {
  // Picks the gray far from the current reference: 40 and 220 are 180/255, about 0.71, apart, so
  // each call is a large change.
  const uint8_t next = r.adapter.reference_grid && (*r.adapter.reference_grid)[0] > 128 ? 40 : 220;
  std::vector<action::Llm> asks;
  // Three frames are needed: the first still differs from its predecessor, the second counts, and
  // the third confirms. The question therefore carries the time at + 2.
  for (int i = 0; i < 3; ++i) {
    for (auto& a : all_of<action::Llm>(r.observe(gray(next), at + i))) asks.push_back(a);
  }
  return asks;
}

TEST(GenericScene, QuestionsKeepCooldownAndHourlyLimit) {
  Rig r = scene_rig();
  r.observe(gray(40), 0);
  EXPECT_EQ(scene_change(r, 1000).size(), 1u);
  EXPECT_EQ(scene_change(r, 60000).size(), 0u);  // within 90 s
  EXPECT_EQ(r.adapter.timeline.size(), 2u);      // noted all the same
  // The first question was asked at 1002 and this one comes at 91002, exactly 90 s later, so the
  // end of the cooldown is inclusive.
  EXPECT_EQ(scene_change(r, 91000).size(), 1u);

  Rig h = scene_rig();
  // A cooldown of 10 s is shorter than the gaps used here, which leaves the hourly limit as the
  // only thing that can refuse.
  h.adapter.config.scene_change.cooldown_s = 10;
  h.adapter.config.scene_change.max_per_hour = 3;
  h.observe(gray(40), 0);
  for (int64_t at : {0, 20000, 40000}) EXPECT_EQ(scene_change(h, at).size(), 1u) << at;
  EXPECT_EQ(scene_change(h, 60000).size(), 0u);
  // The first question is now exactly an hour old and no longer counts.
  EXPECT_EQ(scene_change(h, 3600000).size(), 1u);
  // The questions at 20002, 40002 and 3600002 all lie within the past hour, so the limit of three
  // is reached again.
  EXPECT_EQ(scene_change(h, 3600000 + 15000).size(), 0u);

  Rig none = scene_rig();
  none.adapter.config.scene_change.max_per_hour = 0;
  none.observe(gray(40), 0);
  EXPECT_EQ(scene_change(none, 1000).size(), 0u);
}

TEST(GenericScene, QuestionNeedsEveryPermission) {
  Pack quiet = generic_pack();
  (*quiet.compliance)["proactive_tips"] = false;
  Pack other = generic_pack();
  (*other.compliance)["proactive_tips"] = 0;  // only JSON false forbids

  struct Case {
    const char* what;
    Rig rig;
    bool asks;
  };
  std::vector<Case> cases;
  // Each later case differs from this one in a single permission, so a wrong result points to that
  // permission. A missing pack forbids nothing.
  cases.push_back({"allowed", scene_rig(), true});
  cases.push_back({"no pack", scene_rig(std::nullopt), true});
  cases.push_back({"pack forbids", scene_rig(quiet), false});
  cases.push_back({"pack says 0", scene_rig(other), true});
  cases.push_back({"scene off", scene_rig(), false});
  cases.back().rig.adapter.config.scene_change.enabled = false;
  cases.push_back({"flag off", scene_rig(), false});
  cases.back().rig.flags.genericScene = false;
  cases.push_back({"no model", scene_rig(), false});
  cases.back().rig.flags.llm_ready = false;
  for (auto& c : cases) {
    c.rig.observe(gray(40), 0);
    EXPECT_EQ(scene_change(c.rig, 1000).size(), c.asks ? 1u : 0u) << c.what;
    // The change is noted in every case; the permissions decide only whether the model is asked
    // about it.
    EXPECT_EQ(c.rig.adapter.timeline.size(), 1u) << c.what;
  }
}

TEST(GenericScene, CommentsAndSilentAnswers) {
  Rig r;
  // Silent means empty, or "无" with at most one closing mark, after white space is trimmed at both
  // ends, the wide U+3000 blank included.
  for (const char* silent : {"", "无", "无。", "无！", "无.", "无!", "  无 \n", "　无　"}) {
    EXPECT_TRUE(r.reply(LlmTaskGenericScene{}, answer(silent), 0).empty()) << silent;
  }
  EXPECT_EQ(r.adapter.tip_count, 0u);
  // A second mark or further words make the answer a comment: "无。。" is spoken although "无。" is
  // not.
  for (const char* spoken : {"无。。", "无，但是小心左边", " 新 Boss 出现了 "}) {
    const auto tips = all_of<action::Tip>(r.reply(LlmTaskGenericScene{}, answer(spoken), 0));
    ASSERT_EQ(tips.size(), 1u) << spoken;
    EXPECT_EQ(tips[0].tip.text, std::string(trim(spoken)));
    // The key carries the running tip count, so two comments with the same text still get
    // different keys.
    EXPECT_EQ(tips[0].tip.key, "scene:" + std::to_string(r.adapter.tip_count));
    EXPECT_EQ(tips[0].tip.p, TipPriority::P1);
    EXPECT_EQ(tips[0].tip.source, "ai");
    EXPECT_FALSE(tips[0].tip.speak.has_value());
  }
  EXPECT_EQ(r.adapter.tip_count, 3u);
  EXPECT_EQ(logs(r.reply(LlmTaskGenericScene{}, Result<LlmReply>::err("超时"), 0)),
            std::vector<std::string>{"画面点评失败：超时"});
  // Replies meant for another adapter are ignored.
  EXPECT_TRUE(r.reply(LlmTaskQuestion{"q"}, answer("hello"), 0).empty());
}

// ---- stuck ----

TEST(GenericStuck, HintAfterTheWaitAndNotAgainTooSoon) {
  // Without a pack the default settings apply, which this test fixes at a wait of 6 minutes and a
  // cooldown of 20.
  Rig r(std::nullopt);
  const Frame still = test::checker_frame(90, 80, 10);
  r.observe(still, 0);
  EXPECT_TRUE(all_of<action::Tip>(r.observe(still, 6 * kMin - 1)).empty());
  const auto tips = all_of<action::Tip>(r.observe(still, 6 * kMin));
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].tip.text, "你在这里停了 6 分钟了，需要提示的话按 Alt+Q 问我。");
  EXPECT_EQ(tips[0].tip.key, "stuck:1");
  EXPECT_EQ(tips[0].tip.p, TipPriority::P2);
  EXPECT_FALSE(tips[0].tip.source.has_value());
  // Another full wait passes, but the cooldown of 20 minutes does not.
  EXPECT_TRUE(all_of<action::Tip>(r.observe(still, 12 * kMin)).empty());
  // The first hint came at minute 6, so the cooldown runs until minute 26. One millisecond earlier
  // gives nothing; the mark itself gives the second hint.
  EXPECT_TRUE(all_of<action::Tip>(r.observe(still, 26 * kMin - 1)).empty());
  const auto again = all_of<action::Tip>(r.observe(still, 26 * kMin));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].tip.key, "stuck:2");

  // With a short cooldown the full wait still restarts at each hint.
  Rig quick(std::nullopt);
  quick.adapter.config.stuck.cooldown_min = 1;
  quick.observe(still, 0);
  EXPECT_EQ(all_of<action::Tip>(quick.observe(still, 6 * kMin)).size(), 1u);
  // At minute 11 the cooldown of one minute is long over, but only 5 of the 6 minutes of waiting
  // have passed since the hint at minute 6.
  EXPECT_TRUE(all_of<action::Tip>(quick.observe(still, 11 * kMin)).empty());
  EXPECT_EQ(all_of<action::Tip>(quick.observe(still, 12 * kMin)).size(), 1u);
}

TEST(GenericStuck, MovementAndBackgroundRestartTheWait) {
  Rig r;
  // A wait of 6.5 minutes checks that fractions count and that the text shows them as "6.5" and
  // not as a rounded number.
  r.adapter.config.stuck.minutes = 6.5;
  r.adapter.pack->prompts["stuck"] = "停了{{ minutes }}分钟";
  const Frame still = test::checker_frame(90, 80, 10);
  r.observe(still, 0);
  // A shifted picture counts as movement.
  r.observe(test::checker_frame(90, 80, 10, 10), 4 * kMin);
  EXPECT_EQ(r.adapter.last_change_at, 4 * kMin);
  // Six minutes after the movement at minute 4 is still short of 6.5, while counting from the very
  // first frame would already give 10 and a hint.
  r.observe(test::checker_frame(90, 80, 10, 10), 10 * kMin);
  EXPECT_TRUE(all_of<action::Tip>(r.out).empty());

  // Leaving the front drops the reference; the first frame back sets it anew.
  Session away = game_session();
  away.foreground = false;
  r.adapter.on_session(away, 10 * kMin);
  EXPECT_FALSE(r.adapter.reference_hash);
  r.adapter.on_session(game_session(), 11 * kMin);
  r.observe(still, 11 * kMin);
  EXPECT_EQ(r.adapter.last_change_at, 11 * kMin);
  // The wait restarted at minute 11: minute 17 is 6 minutes on and too early, and half a minute
  // later the 6.5 are complete.
  EXPECT_TRUE(all_of<action::Tip>(r.observe(still, 17 * kMin)).empty());
  const auto tips = all_of<action::Tip>(r.observe(still, 17 * kMin + kMin / 2));
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].tip.text, "停了6.5分钟");

  Rig off(std::nullopt);
  off.flags.genericStuck = false;
  off.observe(still, 0);
  EXPECT_TRUE(all_of<action::Tip>(off.observe(still, 30 * kMin)).empty());
}

// ---- health bar ----

Rig hp_rig() {
  // Sets the layout and its state by hand, so the readings start with the first frame and no
  // search has to come first.
  Rig r;
  r.adapter.layout = kBar;
  r.adapter.layout_state = LayoutState::Ok;
  return r;
}

// Feeds frames at the given fill levels, one a second from `at`; returns the tips.
std::vector<action::Tip> feed(Rig& r, std::vector<uint64_t> pcts, int64_t at) {
  std::vector<action::Tip> tips;
  for (uint64_t p : pcts) {
    for (auto& t : all_of<action::Tip>(r.observe(hp_frame(p), at))) tips.push_back(t);
    at += 1000;
  }
  return tips;
}

TEST(GenericHealth, MedianOfTheLastThreeReadings) {
  Rig r = hp_rig();
  // The single reading of 10 is an outlier: the middle of 10, 80, 80 is 80, so no low-health tip
  // is given.
  feed(r, {80, 10, 80}, 0);
  EXPECT_EQ(r.adapter.hp_pct, 80);
  EXPECT_EQ(r.adapter.tip_count, 0u);

  Rig two = hp_rig();
  // Two readings have no middle one; the result is 50, not the mean of 40.
  feed(two, {50, 30}, 0);
  EXPECT_EQ(two.adapter.hp_pct, 50);

  Rig gone = hp_rig();
  // A median of 2 % counts as no bar at all, and the status line drops the value. After two
  // readings of 3 the window is 2, 3, 3 and the value is back, so the limit lies between 2 and 3.
  feed(gone, {60, 2, 2}, 0);
  EXPECT_FALSE(gone.adapter.hp_pct);
  EXPECT_EQ(gone.adapter.status_line().text, "观察画面中 · Alt+Q 截图提问");
  feed(gone, {3, 3}, 5000);
  EXPECT_EQ(gone.adapter.hp_pct, 3);
}

TEST(GenericHealth, LowTipRearmsAfterRecoveryAndKeepsItsCooldown) {
  Rig r = hp_rig();
  const Pack pack = generic_pack();
  EXPECT_TRUE(feed(r, {60, 60, 60}, 0).empty());
  // The first 29 is outvoted by two readings of 60. The second makes the median 29, which is why
  // the tip carries the time 4000 and not 3000.
  auto tips = feed(r, {29, 29}, 3000);
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].tip.p, TipPriority::P0);
  EXPECT_EQ(tips[0].tip.key, "hp:1");
  EXPECT_EQ(tips[0].tip.text, render_template(pack.prompts.at("hp_low"), {{"pct", "29"}}));
  EXPECT_EQ(r.adapter.timeline.back().second, "血量降到约 29%");
  EXPECT_EQ(r.adapter.last_hp_tip_at, 4000);

  EXPECT_TRUE(feed(r, {25, 25, 25}, 5000).empty());  // disarmed
  // The last tip is 56 s old and the 45 s cooldown is over, so being disarmed is all that holds
  // the tip back.
  EXPECT_TRUE(feed(r, {25}, 60000).empty());  // still disarmed after the cooldown
  // Two frames at 55 outvote the last 25, and a median past the re-arm mark arms the tip again.
  feed(r, {55, 55}, 61000);
  EXPECT_TRUE(r.adapter.hp_armed);
  tips = feed(r, {28, 28}, 63000);
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].tip.key, "hp:2");
  EXPECT_EQ(r.adapter.last_hp_tip_at, 64000);

  // Re-armed within the cooldown: the tip waits for the first low frame after it.
  feed(r, {55, 55}, 70000);
  // The median is low again by 81000, but the last tip was at 64000 and the cooldown runs to
  // 109000. The tip is held back, not used up, so it stays armed.
  EXPECT_TRUE(feed(r, {28, 28}, 80000).empty());
  EXPECT_TRUE(r.adapter.hp_armed);
  EXPECT_TRUE(feed(r, {28}, 108999).empty());
  tips = feed(r, {28}, 109000);  // 45 s after the last tip
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].tip.key, "hp:3");

  Rig off = hp_rig();
  off.flags.genericHp = false;
  EXPECT_TRUE(feed(off, {20, 20, 20}, 0).empty());
  EXPECT_EQ(off.adapter.hp_pct, 20);  // still read for the status line
}

TEST(GenericHealth, HistoryKeepsOnePointEveryTenSecondsForFiveMinutes) {
  Rig r = hp_rig();
  // A reading every 2 s yields a stored point every 10 s. From 100000 to 400000, both ends
  // included, that makes 300 / 10 + 1 = 31 points.
  for (int64_t t = 0; t <= 400000; t += 2000) r.observe(hp_frame(70), t);
  EXPECT_EQ(r.adapter.hp_history.size(), 31u);
  EXPECT_EQ(r.adapter.hp_history.front().first, 100000);
  EXPECT_EQ(r.adapter.hp_history.back().first, 400000);
}

// ---- layout search ----

// Server and model available, a red bar at 50 % on screen.
Rig search_rig() {
  Rig r;
  r.flags.llm_ready = true;
  r.flags.llm_via_server = true;
  r.flags.server_ok = true;
  return r;
}

// The object stands after other words, as a model may write it, and holds the same numbers as
// kBar, so an accepted answer can be compared with kBar directly.
const char* kGoodAnswer = R"(好的 {"hp_bar":{"x":0.1,"y":0.8,"w":0.5,"h":0.04,"color":"red"}})";

TEST(GenericLayout, CacheHitNeedsNoServerOrModel) {
  TempDir dir;
  Rig r = search_rig();
  r.cache = LayoutCache(dir.path() / "layouts.json");
  // Server and model are both available in this rig, so the absence of any request below shows
  // that the cache is consulted first and is enough.
  r.cache.store("mygame", "1920x1080", kBar, 7);
  // The file's bytes are kept to show later that a layout found in the cache is not written back.
  const std::string stored = slurp(dir.path() / "layouts.json");

  EXPECT_TRUE(r.observe(hp_frame(50), 14999).empty());  // not yet 15 s in front
  const auto& out = r.observe(hp_frame(50), 15000);
  EXPECT_EQ(logs(out), std::vector<std::string>{"My Game：找到血条，当前约 50%"});
  EXPECT_TRUE(all_of<action::FetchLayout>(out).empty());
  EXPECT_TRUE(all_of<action::Llm>(out).empty());
  EXPECT_EQ(r.adapter.layout_state, LayoutState::Ok);
  EXPECT_FALSE(r.adapter.layout_search_pending);
  EXPECT_EQ(slurp(dir.path() / "layouts.json"), stored);  // not stored again
  r.observe(hp_frame(50), 17000);
  EXPECT_EQ(r.adapter.hp_pct, 50);
}

TEST(GenericLayout, SearchOrderCacheServerModelThenGiveUp) {
  Rig r = search_rig();
  // Cache miss: ask the server.
  auto fetches = all_of<action::FetchLayout>(r.observe(hp_frame(50), 15000));
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].game, "mygame");
  EXPECT_EQ(fetches[0].size, "1920x1080");
  // The tag is the layout generation. The server's reply brings it back as the first argument of
  // layout_reply, which is how a reply for an older window size is recognised.
  EXPECT_EQ(fetches[0].tag, 0u);
  EXPECT_TRUE(r.adapter.layout_search_pending);
  EXPECT_EQ(r.adapter.status_line().text, "正在识别界面…");
  EXPECT_TRUE(r.observe(hp_frame(50), 17000).empty());  // one pass at a time

  int64_t now = 18000;
  // The questions fall at 18000, 138000 and 258000. An attempt is used when the model is asked,
  // not when it answers, and the third one without a bar ends the search.
  for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
    // The server has none: the model is asked.
    const auto asks = all_of<action::Llm>(r.layout_reply(0, std::nullopt, now));
    ASSERT_EQ(asks.size(), 1u) << attempt;
    EXPECT_EQ(r.adapter.layout_attempts, attempt);
    EXPECT_EQ(asks[0].ask.purpose, "generic-layout");
    EXPECT_EQ(asks[0].ask.game, "mygame");
    EXPECT_EQ(asks[0].ask.timeout_ms, 25000u);
    const auto* task = std::get_if<LlmTaskGenericLayout>(&asks[0].ask.task);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->size, "1920x1080");
    EXPECT_EQ(task->layout_generation, 0u);
    const auto* win = std::get_if<CaptureWindow>(&*asks[0].ask.capture);
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(win->max_width, 1280u);

    // An answer without a bar is not logged.
    EXPECT_TRUE(r.reply(*task, answer("", R"({"hp_bar":null})"), now + 1000).empty());
    EXPECT_FALSE(r.adapter.layout_search_pending);
    if (attempt == 3) break;
    EXPECT_EQ(r.adapter.layout_state, LayoutState::None);
    // The next pass waits two minutes from the question.
    EXPECT_TRUE(r.observe(hp_frame(50), now + 119999).empty());
    // The answer came a second after the question, yet the next pass opens 120000 ms after the
    // question itself.
    fetches = all_of<action::FetchLayout>(r.observe(hp_frame(50), now + 120000));
    EXPECT_EQ(fetches.size(), 1u);
    now += 120000;
  }
  EXPECT_EQ(r.adapter.layout_state, LayoutState::Failed);
  EXPECT_EQ(r.adapter.state_json(now)["layoutState"], "failed");
  // Ten minutes on, far past the two-minute wait, the failed state still blocks every request.
  r.observe(hp_frame(50), now + 10 * kMin);
  EXPECT_TRUE(all_of<action::FetchLayout>(r.out).empty());
  EXPECT_TRUE(all_of<action::Llm>(r.out).empty());
}

TEST(GenericLayout, ModelLayoutIsStoredAndUploadedOnce) {
  TempDir dir;
  Rig r = search_rig();
  r.cache = LayoutCache(dir.path() / "layouts.json");
  r.observe(hp_frame(50), 15000);
  const auto asks = all_of<action::Llm>(r.layout_reply(0, std::nullopt, 16000));
  ASSERT_EQ(asks.size(), 1u);
  // The raw text is read first; the speakable text only when it is empty.
  const auto& out = r.reply(asks[0].ask.task, answer(kGoodAnswer), 20000);
  // answer() puts this JSON into speech and leaves text empty, so it is the speakable text that
  // gets read here. The local case further down passes it as text instead.
  EXPECT_EQ(logs(out), std::vector<std::string>{"My Game：找到血条，当前约 50%"});
  const auto uploads = all_of<action::UploadLayout>(out);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].game, "mygame");
  EXPECT_EQ(uploads[0].size, "1920x1080");
  EXPECT_EQ(uploads[0].region, kBar);
  // Read back from disk rather than from the rig's cache, to show that the layout would outlast
  // the process.
  EXPECT_EQ(load_json_object_file(dir.path() / "layouts.json").lookup("mygame", "1920x1080"), kBar);
  EXPECT_EQ(r.adapter.layout_state, LayoutState::Ok);
  EXPECT_EQ(r.adapter.state_json(20000)["hpBar"], hp_bar_to_json(kBar));
  // Half an hour of further frames, one a minute, must bring neither a second upload nor another
  // question.
  for (int64_t t = 22000; t < 30 * kMin; t += 60000) {
    EXPECT_TRUE(all_of<action::UploadLayout>(r.observe(hp_frame(50), t)).empty());
    EXPECT_TRUE(all_of<action::Llm>(r.out).empty());
  }

  // Without the server the layout is kept locally only.
  Rig local = search_rig();
  local.flags.server_ok = false;
  const auto local_asks = all_of<action::Llm>(local.observe(hp_frame(50), 15000));
  ASSERT_EQ(local_asks.size(), 1u);
  EXPECT_TRUE(all_of<action::UploadLayout>(local.reply(local_asks[0].ask.task, answer("", kGoodAnswer), 16000)).empty());
  EXPECT_EQ(local.cache.lookup("mygame", "1920x1080"), kBar);
}

TEST(GenericLayout, ServerLayoutIsCheckedStoredNotUploaded) {
  Rig r = search_rig();
  r.observe(hp_frame(50), 15000);
  // A region that shows no bar colour is rejected and the model is asked.
  const HpBarRegion wrong{0.1, 0.1, 0.5, 0.04, HpColor::Red};
  const auto& out = r.layout_reply(0, wrong, 16000);
  EXPECT_EQ(logs(out), std::vector<std::string>{"血条位置（服务器）不可用：区域里几乎没有血条颜色"});
  ASSERT_EQ(all_of<action::Llm>(out).size(), 1u);
  // The task comes from a copy made by all_of, because reply() clears the buffer that `out` refers
  // to. From here on `out` shows the actions of the reply.
  r.reply(all_of<action::Llm>(out)[0].ask.task, Result<LlmReply>::err("网络错误"), 17000);
  EXPECT_EQ(logs(r.out), std::vector<std::string>{"找血条失败：网络错误"});
  EXPECT_EQ(r.adapter.layout_state, LayoutState::None);

  // The wait counts from the model question at 16000, so this frame is the first that may open a
  // new pass.
  r.observe(hp_frame(50), 16000 + 120000);
  const auto& ok = r.layout_reply(0, kBar, 16000 + 121000);
  EXPECT_EQ(logs(ok), std::vector<std::string>{"My Game：找到血条，当前约 50%"});
  // A layout that came from the server is stored locally but not sent back to it.
  EXPECT_TRUE(all_of<action::UploadLayout>(ok).empty());
  EXPECT_EQ(r.cache.lookup("mygame", "1920x1080"), kBar);
  // A reply with no pass open is ignored.
  EXPECT_TRUE(r.layout_reply(0, kBar, 16000 + 122000).empty());
}

TEST(GenericLayout, WindowSizeChangeDropsLateAnswersAndRestarts) {
  Rig r = search_rig();
  r.flags.server_ok = false;
  const auto asks = all_of<action::Llm>(r.observe(hp_frame(50), 15000));
  ASSERT_EQ(asks.size(), 1u);
  // Moved, same size: nothing changes.
  Session moved = game_session();
  moved.window_rect->x = 400;
  r.adapter.on_session(moved, 16000);
  EXPECT_EQ(r.adapter.layout_generation, 0u);

  // A layout belongs to one window size, so a resize raises the generation, which outdates answers
  // still on their way, and gives back the attempts.
  r.adapter.on_session(game_session(1280, 720), 17000);
  EXPECT_EQ(r.adapter.layout_generation, 1u);
  EXPECT_EQ(r.adapter.layout_attempts, 0u);
  // The late answer only ends the pending pass.
  EXPECT_TRUE(r.reply(asks[0].ask.task, answer(kGoodAnswer), 18000).empty());
  EXPECT_FALSE(r.adapter.layout_search_pending);
  EXPECT_FALSE(r.adapter.layout);
  // The first question was at 15000, so the usual wait would last until 135000. That the search
  // runs at 19000 shows that the resize lifted the wait too.
  const auto again = all_of<action::Llm>(r.observe(hp_frame(50), 19000));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::get<LlmTaskGenericLayout>(again[0].ask.task).size, "1280x720");
  EXPECT_EQ(std::get<LlmTaskGenericLayout>(again[0].ask.task).layout_generation, 1u);
  EXPECT_EQ(r.adapter.layout_attempts, 1u);

  // An accepted layout survives a move but not a resize.
  ASSERT_TRUE(r.reply(again[0].ask.task, answer(kGoodAnswer), 20000).size() > 0);
  EXPECT_EQ(r.adapter.layout_state, LayoutState::Ok);
  Session moved_small = game_session(1280, 720);
  moved_small.window_rect->y = 0;
  r.adapter.on_session(moved_small, 21000);
  EXPECT_EQ(r.adapter.layout, kBar);
  r.adapter.on_session(game_session(1920, 1080), 22000);
  EXPECT_FALSE(r.adapter.layout);
  EXPECT_EQ(r.adapter.layout_state, LayoutState::None);

  // A stale server reply ends the pass too.
  Rig s = search_rig();
  s.observe(hp_frame(50), 15000);
  s.adapter.on_session(game_session(800, 600), 15500);
  EXPECT_TRUE(s.layout_reply(0, kBar, 16000).empty());
  EXPECT_FALSE(s.adapter.layout_search_pending);
}

// The own server without a login (the default): no model can answer, so a
// question uses up no attempt; once the model is set up the search starts at
// the next frame, not two minutes later, and the attempts are all still there.
TEST(GenericLayout, SearchThatReachedNoModelUsesNoAttemptAndStartsAgainOnceSetUp) {
  Rig r = search_rig();
  r.flags.server_ok = false;
  int64_t now = 15000;
  // Five passes, more than the three attempts that would otherwise put the search into the failed
  // state.
  for (int pass = 0; pass < 5; ++pass) {
    const auto asks = all_of<action::Llm>(r.observe(hp_frame(50), now));
    ASSERT_EQ(asks.size(), 1u) << "pass " << pass;
    // kNoModelStatus is what sets this failure apart from one reported by a model that was
    // reached, like the 502 at the end of this test.
    r.reply(asks[0].ask.task, Result<LlmReply>::err("请先登录账号", kNoModelStatus), now + 100);
    EXPECT_EQ(logs(r.out), std::vector<std::string>{"找血条失败：请先登录账号"});
    EXPECT_EQ(r.adapter.layout_attempts, 0u);
    EXPECT_EQ(r.adapter.layout_state, LayoutState::None);
    EXPECT_TRUE(all_of<action::Llm>(r.observe(hp_frame(50), now + 60000)).empty());  // still two minutes apart
    now += 120000;
  }
  // The user logs in (or sets a key): the search runs at once.
  r.adapter.model_setup_changed();
  // The loop leaves `now` at 615000 and the last question was at 495000. This frame at 555000 is
  // only 60 s later, so without model_setup_changed it would still have to wait.
  const auto asks = all_of<action::Llm>(r.observe(hp_frame(50), now - 60000));
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(r.adapter.layout_attempts, 1u);
  EXPECT_EQ(logs(r.reply(asks[0].ask.task, answer(kGoodAnswer), now)),
            std::vector<std::string>{"My Game：找到血条，当前约 50%"});
  EXPECT_EQ(r.adapter.layout_state, LayoutState::Ok);

  // A model that was reached and failed still uses its attempt, and a
  // settings change then starts nothing early.
  Rig other = search_rig();
  other.flags.server_ok = false;
  const auto first = all_of<action::Llm>(other.observe(hp_frame(50), 15000));
  ASSERT_EQ(first.size(), 1u);
  other.reply(first[0].ask.task, Result<LlmReply>::err("接口返回 502：", 502), 15100);
  EXPECT_EQ(other.adapter.layout_attempts, 1u);
  other.adapter.model_setup_changed();
  // One second after the failed question. The attempt was a real one, so the change of settings
  // does not shorten its two-minute wait.
  EXPECT_TRUE(all_of<action::Llm>(other.observe(hp_frame(50), 16000)).empty());
}

TEST(GenericLayout, WithoutServerOrModelOnlyTheCacheIsAsked) {
  Rig r;  // model not ready, server down
  EXPECT_TRUE(r.observe(hp_frame(50), 15000).empty());
  EXPECT_FALSE(r.adapter.layout_search_pending);
  // A pass that could ask nothing but the cache also sets the wait: 15000 + 120000 = 135000. The
  // layout stored afterwards is found at that next pass and not before.
  EXPECT_EQ(r.adapter.next_layout_try_at, 135000);
  r.cache.store("mygame", "1920x1080", kBar, 1);
  EXPECT_TRUE(r.observe(hp_frame(50), 134999).empty());
  EXPECT_EQ(logs(r.observe(hp_frame(50), 135000)), std::vector<std::string>{"My Game：找到血条，当前约 50%"});

  // Not searched until 15 s in front, and never without a window.
  Rig late;
  // With the game in front since 100000, the 15 s end at 115000, where the single action is the
  // log of the bar that was found.
  late.adapter.front_since = 100000;
  late.cache.store("mygame", "1920x1080", kBar, 1);
  EXPECT_TRUE(late.observe(hp_frame(50), 114999).empty());
  EXPECT_EQ(late.observe(hp_frame(50), 115000).size(), 1u);
  Session no_window = game_session();
  // Layouts are filed under the window size. With no window there is no size to look up, so even a
  // stored layout brings nothing.
  no_window.window_rect.reset();
  Rig blind(generic_pack(), no_window);
  blind.cache.store("mygame", "1920x1080", kBar, 1);
  EXPECT_TRUE(blind.observe(hp_frame(50), 60000).empty());
}

// ---- status, UI state and prompt ----

TEST(GenericStatus, LineStateAndSummary) {
  // Tier and name decide the wording: tier "L1" reads "轻适配", while the plain generic pack checked
  // at the end reads "通用".
  Pack light = generic_pack();
  light.tier = "L1";
  light.name = "X";
  Rig r(light);
  EXPECT_EQ(r.adapter.status_line(), StatusLine::make("My Game", "轻适配", "观察画面中 · Alt+Q 截图提问", true));
  r.adapter.hp_pct = 42;
  EXPECT_EQ(r.adapter.status_line().text, "血量约 42% · Alt+Q 截图提问");
  Session away = game_session();
  away.foreground = false;
  // With an empty display name the title falls back to the pack's name, "X".
  away.display_name = "";
  r.adapter.on_session(away, 0);
  EXPECT_EQ(r.adapter.status_line(), StatusLine::make("X", "轻适配", "游戏不在前台，暂停观察", false));

  // Neither a pack nor a session name is left, so the last fallbacks appear: a general title and
  // the key "unknown".
  Rig plain(std::nullopt, Session{});
  EXPECT_EQ(plain.adapter.game_name(), "这款游戏");
  EXPECT_EQ(plain.adapter.game_key(), "unknown");
  const json st = plain.adapter.state_json(0);
  json want = json::parse(R"({"mode":"通用模式","game":"这款游戏","gameKey":"unknown","resolution":null,
      "foreground":false,"hp":null,"hpBar":null,"layoutState":"none","recent":"—"})");
  // Taken from a default GenericConfig, so the test does not have to repeat the default settings.
  want["triggers"] = GenericConfig{}.to_json();
  EXPECT_EQ(st, want);
  EXPECT_EQ(r.adapter.state_json(0)["mode"], "轻适配（X）");
  EXPECT_EQ(Rig().adapter.state_json(0)["resolution"], "1920x1080");
  EXPECT_EQ(Rig().adapter.status_line().badge, "通用");
}

TEST(GenericStatus, RecentSummary) {
  Rig r;
  const int64_t now = 1000000;
  // Of these notes the first is older than five minutes and drops out. "第一" is recent enough but
  // still missing from the summary, because three newer notes follow it.
  r.adapter.note(now - 400000, "太旧");
  r.adapter.note(now - 200000, "第一");
  r.adapter.note(now - 90000, "画面有大变化");
  r.adapter.note(now - 12000, "画面有大变化");
  r.adapter.note(now - 12000, "血量降到约 40%");
  r.adapter.hp_pct = 40;
  // The point 70 s old is outside the minute, so the comparison starts at 55 and ends at the
  // current 40.
  r.adapter.hp_history = {{now - 70000, 90}, {now - 50000, 55}, {now - 10000, 40}};
  r.adapter.reference_hash = "0";
  r.adapter.last_change_at = now - 150000;
  // Times are rounded: 90 s reads as 2 minutes and the standstill of 150 s as 3, while 12 s stays
  // in seconds.
  const std::string want = "2 分钟前画面有大变化；12 秒前画面有大变化；12 秒前血量降到约 40%；"
                           "一分钟内血量从约 55% 变到约 40%；画面在同一处停了 3 分钟";
  EXPECT_EQ(r.adapter.recent_summary(now), want);
  EXPECT_EQ(r.adapter.state_json(now)["recent"], want);

  r.adapter.timeline.clear();
  // From 45 to 40 is a step of 5, too small to be told as a change, and 119999 ms is too short for
  // the standstill part, so the bare value remains.
  r.adapter.hp_history = {{now - 50000, 45}};
  r.adapter.last_change_at = now - 119999;
  EXPECT_EQ(r.adapter.recent_summary(now), "血量约 40%");

  // The question prompt carries the summary.
  const ChatPrompt p = r.adapter.ask_prompt("怎么打？", now);
  EXPECT_NE(p.user.find("血量约 40%"), std::string::npos);
  EXPECT_NE(p.user.find("怎么打？"), std::string::npos);

  // Twenty of the 25 notes are kept; 0 to 4 are pushed out from the front, which leaves "5" as the
  // oldest.
  for (int i = 0; i < 25; ++i) r.adapter.note(i, std::to_string(i));
  EXPECT_EQ(r.adapter.timeline.size(), 20u);
  EXPECT_EQ(r.adapter.timeline.front().second, "5");
}


// ---- boundaries of the rules' marks ----

TEST(GenericBoundaries, LowMarkAndReArmMarkAreInclusive) {
  // Low mark 30, re-arm mark 50; each step is read three times, so the
  // median is the step's value, and lies past the cooldown of the last tip.
  struct Step {
    uint64_t pct;
    bool tip;
    bool armed_after;
  };
  const Step steps[] = {
      {60, false, true}, {31, false, true},   // just above the mark
      {30, true, false},                      // at the mark
      {49, false, false},                     // just below the re-arm mark
      {30, false, false}, {50, false, true},  // at the re-arm mark
      {30, true, false},
  };
  Rig r = hp_rig();
  r.flags.genericStuck = false;  // the bar frames look alike for minutes
  int64_t at = 0;
  for (const Step& s : steps) {
    const auto tips = feed(r, {s.pct, s.pct, s.pct}, at);
    // Three low frames must give one tip, not three: the second frame brings the median to 30 and
    // disarms the rule before the third arrives.
    EXPECT_EQ(tips.size(), s.tip ? 1u : 0u) << s.pct << " at " << at;
    EXPECT_EQ(r.adapter.hp_armed, s.armed_after) << s.pct << " at " << at;
    EXPECT_EQ(r.adapter.hp_pct, static_cast<int64_t>(s.pct));
    at += 100000;
  }
}

TEST(GenericBoundaries, TipCooldownEndsExactlyOnItsMark) {
  for (const auto& [wait, tip] : std::vector<std::pair<int64_t, bool>>{{44999, false}, {45000, true}}) {
    Rig r = hp_rig();
    // With an empty history the first reading is its own median, so the tip comes at time 0 and
    // the cooldown can be read straight from `wait`.
    feed(r, {20, 20, 20}, 0);  // the tip at 0; disarmed
    ASSERT_EQ(r.adapter.last_hp_tip_at, 0);
    feed(r, {60, 60, 60}, 1000);  // re-armed
    // Two low frames ahead of the mark have already brought the median to 20, so at `wait` only
    // the cooldown decides.
    r.observe(hp_frame(20), wait - 2000);
    r.observe(hp_frame(20), wait - 1000);
    EXPECT_EQ(all_of<action::Tip>(r.observe(hp_frame(20), wait)).size(), tip ? 1u : 0u) << wait;
  }
}

TEST(GenericBoundaries, StuckHashDistanceAtTheLimitIsStill) {
  // A uniform frame hashes to all zeros: the reference sets the distance.
  struct Case {
    const char* reference;
    bool moved;
  };
  // The hashes are hexadecimal: 3ff has 10 bits set and 7ff has 11. A distance of 10 from the
  // all-zero hash is still the same picture; 11 counts as movement and replaces the reference.
  for (const Case& c : {Case{"00000000000003ff", false}, Case{"00000000000007ff", true}}) {
    Rig r;
    r.observe(gray(100), 0);
    r.adapter.reference_hash = c.reference;
    r.observe(gray(100), 5000);
    EXPECT_EQ(r.adapter.last_change_at, c.moved ? 5000 : 0) << c.reference;
    EXPECT_EQ(*r.adapter.reference_hash, c.moved ? "0000000000000000" : c.reference);
  }
}

TEST(GenericBoundaries, SceneDistanceAtTheThresholdCounts) {
  // The reference is set by hand; frames are uniform gray 100, so the
  // distance to a uniform reference of 100 + d is exactly d / 255.
  const size_t cells = 32 * 18;
  const auto grid_of = [&](uint8_t v) { return std::vector<uint8_t>(cells, v); };
  struct Case {
    int d;             // reference - frame
    double threshold;  // T
    bool absorbed;     // c < T/3: the reference follows the frame
    bool counts;       // c >= T and the frame is stable
  };
  const double at_d = 60.0 / 255.0;
  const Case cases[] = {
      {60, at_d, false, true},                           // c == T
      {60, std::nextafter(at_d, 1.0), false, false},     // c just below T
      {20, 3 * (20.0 / 255.0), false, false},            // c == T/3 (or a hair above)
      {20, std::nextafter(3 * (20.0 / 255.0), 1.0) + 1e-12, true, false},  // c below T/3
  };
  for (const Case& c : cases) {
    Rig r = scene_rig();
    r.adapter.config.scene_change.threshold = c.threshold;
    // Setting both grids by hand makes the very next frame a stable one, since it equals the
    // previous grid, and leaves the distance to the reference as the only variable.
    r.adapter.reference_grid = grid_of(static_cast<uint8_t>(100 + c.d));
    r.adapter.previous_grid = grid_of(100);
    r.observe(gray(100), 1000);
    // Multiplying by 3 and dividing again need not give the same double, so the case first proves
    // its own premise; otherwise a rounding error would look like a fault of the adapter.
    if (c.d == 20 && !c.absorbed) {
      ASSERT_FALSE(20.0 / 255.0 < c.threshold / 3) << "case needs c >= T/3";
    }
    // A frame that reaches the threshold raises the count to 1 but does not move the reference
    // yet; that takes the confirming second frame.
    EXPECT_EQ(*r.adapter.reference_grid == grid_of(100), c.absorbed) << c.d << " " << c.threshold;
    EXPECT_EQ(r.adapter.scene_confirm_count, c.counts ? 1u : 0u) << c.d << " " << c.threshold;
  }
}

TEST(GenericBoundaries, SummaryWindowsAndHealthStep) {
  const int64_t now = 1000000;
  struct Case {
    const char* what;
    std::deque<std::pair<int64_t, std::string>> notes;
    std::deque<std::pair<int64_t, int64_t>> history;
    std::string want;
  };
  // The last case tells three rules apart: 90 is too old, and 45 as the oldest point in the minute
  // gives a step of 5 and no change, while starting from the newer 60 would have given a step of
  // 20.
  const Case cases[] = {
      {"note exactly 300 s old", {{now - 300000, "甲"}}, {}, "5 分钟前甲"},
      {"note 300.001 s old", {{now - 300001, "甲"}}, {}, ""},
      {"59.4 s reads seconds", {{now - 59400, "甲"}}, {}, "59 秒前甲"},
      {"59.5 s rounds to a minute", {{now - 59500, "甲"}}, {}, "1 分钟前甲"},
      {"point exactly 60 s old, step 10", {}, {{now - 60000, 50}}, "一分钟内血量从约 50% 变到约 40%"},
      {"point 60.001 s old", {}, {{now - 60001, 50}}, "血量约 40%"},
      {"step of exactly 9", {}, {{now - 30000, 49}}, "血量约 40%"},
      {"step of 10 downwards", {}, {{now - 30000, 30}}, "一分钟内血量从约 30% 变到约 40%"},
      {"oldest point in the minute wins", {}, {{now - 70000, 90}, {now - 55000, 45}, {now - 5000, 60}},
       "血量约 40%"},
  };
  for (const Case& c : cases) {
    Rig r;
    r.adapter.timeline = c.notes;
    // The current value is set only for cases with a history; otherwise the health part would also
    // appear in the summaries that test notes.
    if (!c.history.empty()) {
      r.adapter.hp_pct = 40;
      r.adapter.hp_history = c.history;
    }
    EXPECT_EQ(r.adapter.recent_summary(now), c.want) << c.what;
  }
}

TEST(GenericBoundaries, HistoryStepIsTenSecondsAndSpanFiveMinutes) {
  for (const auto& [gap, kept] : std::vector<std::pair<int64_t, size_t>>{{9999, 1}, {10000, 2}}) {
    Rig r = hp_rig();
    r.adapter.hp_history = {{0, 70}};
    // Two earlier readings of 0.7 settle the median at 70 whatever the frame adds, so only the age
    // of the stored point decides whether a new one is kept.
    r.adapter.hp_readings = {0.7, 0.7};
    r.observe(hp_frame(70), gap);
    EXPECT_EQ(r.adapter.hp_history.size(), kept) << gap;
  }
  // The new point always joins, because the last one is 20 s old. At an age of exactly 300000 the
  // oldest stays and three remain; one millisecond more and it goes.
  for (const auto& [age, kept] : std::vector<std::pair<int64_t, size_t>>{{300000, 3}, {300001, 2}}) {
    Rig r = hp_rig();
    const int64_t now = 1000000;
    r.adapter.hp_history = {{now - age, 70}, {now - 20000, 70}};
    r.adapter.hp_readings = {0.7, 0.7};
    r.observe(hp_frame(70), now);
    EXPECT_EQ(r.adapter.hp_history.size(), kept) << age;
  }
}

}  // namespace
}  // namespace cv
