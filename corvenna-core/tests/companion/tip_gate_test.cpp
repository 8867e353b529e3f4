/*
 * Checks which tips are spoken, which are only logged with a reason, and which are dropped because
 * their key was used already. A dropped tip yields no item at all, while a logged one yields an
 * item with speak false, so the tests tell the two apart. The gate keeps used keys, item ids and
 * recent times between calls, so the order of calls within a test matters, and a fresh gate is
 * made wherever earlier tips must not count. Time is passed in as plain milliseconds, which lets
 * the exact edges of each limit be tested without waiting.
 */
#include "companion/tip_gate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packs/packs.h"

namespace cv {
namespace {

// Without a key the same tip can go through one gate many times, which the spacing and per-minute
// tests rely on.
Tip tip(TipPriority p, std::string text = "t", std::optional<std::string> key = std::nullopt) {
  Tip t;
  t.p = p;
  t.text = std::move(text);
  t.key = std::move(key);
  return t;
}

// The default compliance allows proactive tips, so a test that passes only voice settings sees no
// hold-back from compliance.
Pack pack_with(const char* voice_json, const char* compliance_json = R"({"proactive_tips":true})") {
  Pack p;
  p.voice = Json::parse(voice_json);
  p.compliance = Json::parse(compliance_json);
  return p;
}

TEST(TipGate, DedupeKeysUntilReset) {
  TipGate g;
  EXPECT_TRUE(g.gate(tip(TipPriority::P1, "a", "k"), Verbosity::Standard, 0, 0));
  EXPECT_FALSE(g.gate(tip(TipPriority::P1, "b", "k"), Verbosity::Standard, 1, 1));
  // A logged tip spends its key as well.
  auto chatty = tip(TipPriority::P1, "c", "chat");
  chatty.chatty = true;
  auto item = g.gate(chatty, Verbosity::Standard, 2, 2);
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->speak);
  EXPECT_EQ(item->reason, "详细模式才播报");
  // Detailed would speak a chatty tip, so only the key spent while logging can cause this refusal.
  EXPECT_FALSE(g.gate(chatty, Verbosity::Detailed, 3, 3));
  g.memory.reset();
  item = g.gate(tip(TipPriority::P1, "b", "k"), Verbosity::Standard, 4, 4);
  ASSERT_TRUE(item);
  // The first tip took id 1 and the logged one id 2. The two refused tips took none, which leaves
  // 3 here.
  EXPECT_EQ(item->id, 3u);  // ids keep counting across resets
}

TEST(TipGate, VerbosityTable) {
  struct Case {
    TipPriority p;
    bool chatty;
    Verbosity v;
    bool speak;
    const char* reason;
  };
  const Case cases[] = {
      {TipPriority::P2, false, Verbosity::Quiet, false, "安静模式只记录"},
      {TipPriority::P3, false, Verbosity::Quiet, false, "安静模式只记录"},
      {TipPriority::P3, true, Verbosity::Quiet, false, "安静模式只记录"},
      {TipPriority::P1, true, Verbosity::Quiet, false, "详细模式才播报"},
      {TipPriority::P1, true, Verbosity::Standard, false, "详细模式才播报"},
      {TipPriority::P0, false, Verbosity::Quiet, true, ""},
      {TipPriority::P1, false, Verbosity::Quiet, true, ""},
      {TipPriority::P3, false, Verbosity::Standard, true, ""},
      {TipPriority::P1, true, Verbosity::Detailed, true, ""},
      {TipPriority::ANSWER, false, Verbosity::Quiet, true, ""},
  };
  // Each row gets its own gate, so spacing left by one P2 row can't silence another. In Quiet, a
  // chatty P3 gives the quiet reason but a chatty P1 the chatty one: priority is judged before
  // chattiness.
  for (const auto& c : cases) {
    TipGate g;
    auto t = tip(c.p);
    t.chatty = c.chatty;
    auto item = g.gate(t, c.v, 0, 0);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->speak, c.speak) << tip_priority_name(c.p) << c.chatty << int(c.v);
    EXPECT_EQ(item->reason, c.reason) << tip_priority_name(c.p) << c.chatty << int(c.v);
  }
}

// The gap between spoken P2 tips is 12,000 ms. At 12,999 only 11,999 have passed since 1000, and
// at 13,000 exactly enough have, which also shows that the refused tip did not restart the gap.
TEST(TipGate, P2Spacing) {
  TipGate g;
  EXPECT_TRUE(g.gate(tip(TipPriority::P2), Verbosity::Standard, 1000, 0)->speak);
  auto second = g.gate(tip(TipPriority::P2), Verbosity::Standard, 12'999, 0);
  EXPECT_FALSE(second->speak);
  EXPECT_EQ(second->reason, "刚播过一条提示");
  EXPECT_TRUE(g.gate(tip(TipPriority::P2), Verbosity::Standard, 13'000, 0)->speak);
  // A P1 in between neither needs nor moves the spacing.
  EXPECT_TRUE(g.gate(tip(TipPriority::P1), Verbosity::Standard, 13'001, 0)->speak);
  EXPECT_FALSE(g.gate(tip(TipPriority::P2), Verbosity::Standard, 24'999, 0)->speak);
}

TEST(TipGate, SpeechAndItemFields) {
  TipGate g;
  auto t = tip(TipPriority::P1, "升本。");
  t.detail = "现在金币够了。";
  t.speak = true;
  t.reason = "x";
  auto item = g.adapter_tip(t, nullptr, Verbosity::Detailed, 5, 99);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->speech, "升本。现在金币够了。");
  EXPECT_EQ(item->tip.text, "升本。");
  EXPECT_EQ(item->tip.detail, "现在金币够了。");
  EXPECT_EQ(item->at, 99);
  // The item carries the verdict in its own speak and reason, so the proposer's values are cleared
  // from the tip inside it.
  EXPECT_FALSE(item->tip.speak);
  EXPECT_FALSE(item->tip.reason);
  EXPECT_EQ(g.adapter_tip(t, nullptr, Verbosity::Standard, 6, 99)->speech, "升本。");
}

TEST(TipGate, ComplianceAndOwnSpeakFlag) {
  const Pack quiet_game = pack_with("{}", R"({"proactive_tips":false,"allowed_modes":[]})");
  for (auto p : {TipPriority::P0, TipPriority::P1, TipPriority::P2}) {
    TipGate g;
    auto item = g.adapter_tip(tip(p), &quiet_game, Verbosity::Detailed, 0, 0);
    EXPECT_FALSE(item->speak);
    EXPECT_EQ(item->reason, "这款游戏不允许主动提示，只记录");
  }
  TipGate g;
  EXPECT_TRUE(g.adapter_tip(tip(TipPriority::P3), &quiet_game, Verbosity::Standard, 0, 0)->speak);
  // Only the boolean false holds tips back.
  for (const char* c : {R"({"proactive_tips":"false"})", R"({"proactive_tips":0})"}) {
    const Pack p = pack_with("{}", c);
    EXPECT_TRUE(g.adapter_tip(tip(TipPriority::P1), &p, Verbosity::Standard, 0, 0)->speak) << c;
  }
  // A tip logged by its proposer keeps its own reason, or gets one.
  auto own = log_only_tip("回放开始");
  own.reason = "自己的理由";
  // The pack's compliance would also silence this tip, yet the proposer's reason is the one kept.
  EXPECT_EQ(g.adapter_tip(own, &quiet_game, Verbosity::Standard, 0, 0)->reason, "自己的理由");
  auto bare = tip(TipPriority::P1);
  bare.speak = false;
  EXPECT_EQ(g.adapter_tip(bare, nullptr, Verbosity::Standard, 0, 0)->reason, "只记录");
  bare.chatty = true;
  EXPECT_EQ(g.adapter_tip(bare, nullptr, Verbosity::Standard, 0, 0)->reason, "详细模式才播报");
}

TEST(TipGate, PerMinuteLimit) {
  const Pack two = pack_with(R"({"max_tips_per_min":2})");
  TipGate g;
  auto at = [&](int64_t t, TipPriority p = TipPriority::P1) {
    return *g.adapter_tip(tip(p), &two, Verbosity::Standard, t, 0);
  };
  EXPECT_TRUE(at(0).speak);
  EXPECT_TRUE(at(100, TipPriority::P0).speak);  // not limited, not counted
  EXPECT_TRUE(at(200).speak);
  auto third = at(300);
  EXPECT_FALSE(third.speak);
  EXPECT_EQ(third.reason, "一分钟内提示太多，只记录");
  EXPECT_TRUE(at(400, TipPriority::P3).speak);
  // The window is 60,000 ms, so the tip from 0 no longer counts, leaving only the one from 200.
  // The refused tip at 300 and the P3 at 400 were not counted, or this one would be held back. At
  // 60,100 the tips from 200 and 60,000 fill the limit again.
  EXPECT_TRUE(at(60'000).speak);  // the first has aged out
  EXPECT_FALSE(at(60'100).speak);
}

// Spacing is settled before the per-minute limit, so a P2 silenced by the limit has already set
// last_p2_at. The last call passes no pack and so has no limit, but 5000 is only 4000 ms after
// that mark.
TEST(TipGate, HeldBackP2StillRestartsSpacing) {
  const Pack one = pack_with(R"({"max_tips_per_min":1})");
  TipGate g;
  EXPECT_TRUE(g.adapter_tip(tip(TipPriority::P1), &one, Verbosity::Standard, 0, 0)->speak);
  auto limited = g.adapter_tip(tip(TipPriority::P2), &one, Verbosity::Standard, 1000, 0);
  EXPECT_EQ(limited->reason, "一分钟内提示太多，只记录");
  EXPECT_EQ(g.memory.last_p2_at, 1000);
  EXPECT_EQ(g.adapter_tip(tip(TipPriority::P2), nullptr, Verbosity::Standard, 5000, 0)->reason, "刚播过一条提示");
}

// Text counts only if all of it, apart from outer spaces, is a finite number; other unusable
// values read as 0. Zero means no limit: the compliance test speaks tips under a pack with empty
// voice settings.
TEST(TipGate, MaxTipsPerMinuteReading) {
  const std::pair<const char*, double> cases[] = {
      {R"({"max_tips_per_min":2.5})", 2.5}, {R"({"max_tips_per_min":true})", 1},
      {R"({"max_tips_per_min":false})", 0}, {R"({"max_tips_per_min":" 3 "})", 3},
      {R"({"max_tips_per_min":"3 a"})", 0}, {R"({"max_tips_per_min":""})", 0},
      {R"({"max_tips_per_min":null})", 0},  {R"({"max_tips_per_min":[4]})", 0},
      {R"({"max_tips_per_min":"inf"})", 0}, {R"({})", 0},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(pack_max_tips_per_min(pack_with(json)), want) << json;
  // 2.5 lets three tips through in one minute.
  const Pack p = pack_with(R"({"max_tips_per_min":2.5})");
  TipGate g;
  int spoken = 0;
  // The fraction is kept: counts of 0, 1 and 2 are below 2.5, so three tips pass, and the count of
  // 3 stops the rest.
  for (int i = 0; i < 5; ++i) spoken += g.adapter_tip(tip(TipPriority::P1), &p, Verbosity::Standard, i, 0)->speak;
  EXPECT_EQ(spoken, 3);
}

// Whole strings are compared, so field order is part of the contract. Unset optional fields are
// left out, as is a false chatty, but an empty reason is still written.
TEST(TipGate, JsonForms) {
  TipItem item;
  item.id = 4;
  item.tip = tip(TipPriority::P1, "升本");
  item.speak = true;
  item.speech = "升本";
  item.at = -5;
  EXPECT_EQ(tip_item_json(item), R"({"id":4,"p":"P1","text":"升本","speak":true,"reason":"","speech":"升本","at":-5})");
  item.tip.key = "k";
  item.tip.detail = "d";
  item.tip.chatty = true;
  item.tip.source = "ai";
  item.tip.turn = 3;
  item.tip.q = "问";
  EXPECT_EQ(tip_item_json(item),
            R"({"id":4,"key":"k","p":"P1","text":"升本","detail":"d","chatty":true,"source":"ai","turn":3,)"
            R"("q":"问","speak":true,"reason":"","speech":"升本","at":-5})");
  EXPECT_EQ(status_line_json(StatusLine::make("a", "b", "c", true)),
            R"({"title":"a","badge":"b","text":"c","live":true})");
  // A false live is written out, whereas warn appears only when true.
  EXPECT_EQ(status_line_json(StatusLine{"a", "b", "c", false, true}),
            R"({"title":"a","badge":"b","text":"c","live":false,"warn":true})");
}

}  // namespace
}  // namespace cv
