/*
 * Decides whether a proposed tip is spoken, only logged or dropped as a repeat, and writes tips
 * and status lines as JSON. Adapter tips and answers both pass through gate(); adapter_tip adds
 * the pack's rules and the proposer's own wish around it. Verdicts depend on what memory holds
 * from earlier calls, so call order matters, and at must stay on one clock until memory is reset.
 */
#include "companion/tip_gate.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "packs/packs.h"
#include "base/text.h"

namespace cv {

std::optional<TipItem> TipGate::gate(const Tip& tip, Verbosity v, int64_t at, int64_t now_ms) {
  if (tip.key) {
    // The key is spent even when the tip ends up only logged.
    if (!memory.seen_keys.insert(*tip.key).second) return std::nullopt;
  }
  TipItem item;
  const bool lesser = tip.p == TipPriority::P2 || tip.p == TipPriority::P3;
  if (v == Verbosity::Quiet && lesser) {
    item.reason = "安静模式只记录";
  } else if (v != Verbosity::Detailed && tip.chatty) {
    item.reason = "详细模式才播报";
  } else if (tip.p != TipPriority::P2) {
    item.speak = true;
  } else if (!memory.last_p2_at || at - *memory.last_p2_at > kP2SpacingMs - 1) {
    // Reached from 12,000 ms after the last P2 let through. At 11,999 the tip is only logged and
    // last_p2_at stays, so that tip does not lengthen the wait.
    memory.last_p2_at = at;
    item.speak = true;
  } else {
    item.reason = "刚播过一条提示";
  }
  item.speech = (v == Verbosity::Detailed && tip.detail) ? tip.text + *tip.detail : tip.text;
  // Repeats have already returned, so they use up no id.
  item.id = ++tip_counter;
  item.at = now_ms;
  item.tip = tip;
  return item;
}

std::optional<TipItem> TipGate::adapter_tip(Tip tip, const Pack* pack, Verbosity v, int64_t at, int64_t now_ms) {
  const bool proactive = tip.p == TipPriority::P0 || tip.p == TipPriority::P1 || tip.p == TipPriority::P2;
  // speak is optional: unset counts as willing here, and only an explicit false skips this step,
  // which keeps the proposer's own reason.
  if (pack && proactive && tip.speak != false && pack_forbids_proactive_tips(*pack)) {
    tip.reason = "这款游戏不允许主动提示，只记录";
    tip.speak = false;
  }
  const double max = pack ? pack_max_tips_per_min(*pack) : 0.0;
  auto item = gate(tip, v, at, now_ms);
  if (!item) return std::nullopt;
  if (tip.speak == false) {
    item->speak = false;
    // The proposer's reason replaces the gate's; the stock text is used only when neither gave
    // one.
    if (tip.reason && !tip.reason->empty())
      item->reason = *tip.reason;
    else if (item->reason.empty())
      item->reason = "只记录";
  } else if (max > 0 && item->speak && (tip.p == TipPriority::P1 || tip.p == TipPriority::P2)) {
    auto& times = memory.minute_times;
    // A tip spoken at 0 still counts at 59,999 and is gone at 60,000.
    std::erase_if(times, [&](int64_t t) { return at - t >= kMinuteMs; });
    // The limit may be a fraction: 2.5 lets three tips through, since sizes 0, 1 and 2 are below
    // it. Silenced tips are not added to times.
    if (static_cast<double>(times.size()) >= max) {
      item->speak = false;
      item->reason = "一分钟内提示太多，只记录";
    } else {
      times.push_back(at);
    }
  }
  // The verdict now stands in the item, so the proposal's own speak and reason are cleared.
  item->tip.speak.reset();
  item->tip.reason.reset();
  return item;
}

std::optional<TipItem> TipGate::answer_tip(const Tip& tip, Verbosity v, int64_t at, int64_t now_ms) {
  auto item = gate(tip, v, at, now_ms);
  if (!item) return std::nullopt;
  item->tip.speak.reset();
  item->tip.reason.reset();
  return item;
}

double pack_max_tips_per_min(const Pack& pack) {
  const Json& voice = *pack.voice;
  if (!voice.is_object()) return 0;
  const auto it = voice.find("max_tips_per_min");
  if (it == voice.end()) return 0;
  const Json& v = *it;
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_boolean()) {
    d = v.get<bool>() ? 1 : 0;
  } else if (v.is_string()) {
    const std::string s(trim(v.get_ref<const std::string&>()));
    // The whole text must be one decimal number.
    const char* b = s.data();
    const char* e = b + s.size();
    // from_chars refuses a leading plus, so "+5" is read from the 5.
    if (b != e && *b == '+') ++b;
    const auto r = std::from_chars(b, e, d);
    if (s.empty() || r.ec != std::errc() || r.ptr != e) d = 0;
  }
  return std::isfinite(d) ? d : 0;
}

bool pack_forbids_proactive_tips(const Pack& pack) {
  const Json& c = *pack.compliance;
  if (!c.is_object()) return false;
  const auto it = c.find("proactive_tips");
  return it != c.end() && it->is_boolean() && !it->get<bool>();
}

std::string tip_item_json(const TipItem& item) {
  const Tip& t = item.tip;
  JsonWriter w;
  w.begin_object().field("id", item.id);
  // Unset optionals and false flags are left out, so a reader must take a missing chatty or
  // fromReplay as false.
  if (t.key) w.field("key", *t.key);
  w.field("p", tip_priority_name(t.p)).field("text", t.text);
  if (t.detail) w.field("detail", *t.detail);
  if (t.chatty) w.field("chatty", true);
  if (t.source) w.field("source", *t.source);
  if (t.turn) w.field("turn", *t.turn);
  if (t.q) w.field("q", *t.q);
  w.field("speak", item.speak).field("reason", item.reason).field("speech", item.speech).field("at", item.at);
  if (item.from_replay) w.field("fromReplay", true);
  return w.end_object().take();
}

std::string status_line_json(const StatusLine& s) {
  JsonWriter w;
  w.begin_object().field("title", s.title).field("badge", s.badge).field("text", s.text).field("live", s.live);
  if (s.warn) w.field("warn", true);
  return w.end_object().take();
}

}  // namespace cv
