/*
 * Watches a game window frame by frame without knowing the game's own state, and turns what it
 * sees into tips, log lines and questions to a model. Each frame enters through observe, which
 * runs the scene, stuck and health rules and then the search for a health bar layout; results are
 * appended to the caller's action list. Model and server answers come back later through
 * on_llm_reply and on_layout_reply. Layout requests carry a generation number that on_session
 * raises when the window size changes, so an answer for the old size is dropped.
 * layout_search_pending keeps a single search in flight, and every reply path must either clear it
 * or pass it on to the next request.
 */
#include "adapters/generic.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "adapters/prompts.h"
#include "packs/templates.h"
#include "base/text.h"

namespace cv {
namespace {

constexpr uint32_t kSceneGridCols = 32;
constexpr uint32_t kSceneGridRows = 18;
constexpr uint32_t kSceneMaxWidth = 960;
constexpr uint32_t kLayoutMaxWidth = 1280;
constexpr uint64_t kAskTimeoutMs = 25000;
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kLayoutRetryMs = 120000;
constexpr int64_t kLayoutFrontDelayMs = 15000;
constexpr uint32_t kMaxLayoutAttempts = 3;
// At least 10 s between entries over a span of 300 s keeps the health history to at most 31
// entries.
constexpr int64_t kHpHistoryStepMs = 10000;
constexpr int64_t kHpHistorySpanMs = 300000;
constexpr size_t kHpReadings = 3;
constexpr const char* kDefaultStuckPrompt = "你在这里停了 {{minutes}} 分钟了，需要提示的话按 Alt+Q 问我。";

// Mean absolute difference of two grids on 0..1; unlike grids count as a
// complete change.
double grid_change(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Returning here on empty grids also keeps the division below from dividing by zero.
  if (a.size() != b.size() || a.empty()) return 1.0;
  uint64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += static_cast<uint64_t>(std::abs(int{a[i]} - int{b[i]}));
  // Dividing by the largest possible sum gives the 0..1 scale: cells {0, 255} against {255, 255}
  // differ by 255 out of 510, so the change is 0.5.
  return static_cast<double>(sum) / (static_cast<double>(a.size()) * 255.0);
}

int64_t round_to_i64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The literal becomes 2^63 as a double, one past the largest int64_t, so the comparison must
  // include equality; casting such a value would be undefined.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// 6 reads "6", 6.5 reads "6.5".
std::string number_text(double v) {
  // The 1e15 bound keeps the cast in range and sends infinity to the formatter, since infinity
  // equals its own floor.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  return format_json_double(v);
}

std::string age_text(int64_t age_ms) {
  // Seconds are rounded before the unit is chosen: 59,400 ms reads as 59 seconds, 59,500 ms
  // becomes 60 and reads as 1 minute, and 90 s rounds up to 2 minutes.
  const int64_t s = round_to_i64(static_cast<double>(age_ms) / 1000.0);
  if (s < 60) return std::to_string(s) + " 秒前";
  return std::to_string(round_to_i64(static_cast<double>(s) / 60.0)) + " 分钟前";
}

// The scene prompt asks for "无" when there is nothing worth saying.
bool is_silent_answer(std::string_view t) {
  // The match is on the whole answer, so a longer sentence that merely begins with this character
  // is still spoken. The caller trims whitespace first.
  if (t.empty() || t == "无") return true;
  for (const char* end : {"!", ".", "。", "！"}) {
    if (t == std::string("无") + end) return true;
  }
  return false;
}

Tip adapter_tip(TipPriority p, std::string key, std::string text) {
  Tip t;
  t.p = p;
  t.key = std::move(key);
  t.text = std::move(text);
  return t;
}

}  // namespace

const char* layout_state_name(LayoutState s) {
  switch (s) {
    case LayoutState::None: return "none";
    case LayoutState::Ok: return "ok";
    case LayoutState::Failed: return "failed";
  }
  return "none";
}

GenericAdapter::GenericAdapter(Session s, std::optional<Pack> p, GenericConfig c, int64_t now)
    : session(std::move(s)), pack(std::move(p)), config(c) {
  // A session that is already in front gets its start time here, because on_session sets it only
  // on a change from background to front.
  if (session.foreground) front_since = now;
}

std::string GenericAdapter::game_name() const {
  if (!session.display_name.empty()) return session.display_name;
  if (pack && !pack->name.empty()) return pack->name;
  return "这款游戏";
}

std::string GenericAdapter::game_key() const { return session.game_id.empty() ? "unknown" : session.game_id; }

// Gives text such as "1920x1080", which keys layouts together with game_key. The window position
// is left out, so moving the window does not change the key.
std::optional<std::string> GenericAdapter::size_text() const {
  if (!session.window_rect) return std::nullopt;
  return std::to_string(session.window_rect->w) + "x" + std::to_string(session.window_rect->h);
}

void GenericAdapter::note(int64_t at, std::string text) {
  // New notes go to the back, which keeps the timeline in time order; recent_summary takes its
  // last entries as the newest.
  timeline.emplace_back(at, std::move(text));
  while (timeline.size() > kTimelineMax) timeline.pop_front();
}

void GenericAdapter::observe(Frame frame, int64_t now, const ObserveContext& ctx, std::vector<AdapterAction>& out) {
  std::vector<uint8_t> grid = frame.gray_grid(kSceneGridCols, kSceneGridRows);
  scene_rule(grid, now, ctx, out);
  // Replaced only after scene_rule has run, which needs the grid of the frame before to tell
  // whether the picture has settled.
  previous_grid = std::move(grid);
  stuck_rule(frame, now, ctx, out);
  // Runs before search_layout, so a layout found on this frame is first measured on the next one.
  if (layout && layout_state == LayoutState::Ok) read_health(frame, now, ctx, out);
  // The frame is moved only once the rules above are done with it, and before the search, because
  // apply_layout checks a cached region against last_frame.
  last_frame = std::move(frame);
  search_layout(now, ctx, out);
}

void GenericAdapter::scene_rule(const std::vector<uint8_t>& grid, int64_t now, const ObserveContext& ctx,
                                std::vector<AdapterAction>& out) {
  // The first frame has nothing to be compared with and just becomes the reference.
  if (!reference_grid) {
    reference_grid = grid;
    return;
  }
  // Two distances decide: c is how far the picture is from the reference, e how much it moved
  // since the last frame. With t = 0.3, c below 0.1 refreshes the reference, while c of at least
  // 0.3 with e below 0.1 counts towards a confirmed change. Anything else restarts the count but
  // leaves the reference alone.
  const double t = config.scene_change.threshold;
  const double c = grid_change(*reference_grid, grid);
  const double e = previous_grid ? grid_change(*previous_grid, grid) : 1.0;
  if (c < t / 3) {
    // Close to the reference: slow drift is absorbed into it.
    reference_grid = grid;
    scene_confirm_count = 0;
    return;
  }
  // Only a picture that has settled far from the reference counts.
  scene_confirm_count = (e < t / 3 && c >= t) ? scene_confirm_count + 1 : 0;
  // With confirm_frames at 2, the first settled frame stops here and the second in a row goes on.
  if (static_cast<double>(scene_confirm_count) < config.scene_change.confirm_frames) return;

  // The new scene becomes the reference even if no question may be asked, so one change is noted
  // once and not again on each later frame.
  reference_grid = grid;
  scene_confirm_count = 0;
  note(now, "画面有大变化");
  if (!scene_question_allowed(now, ctx)) return;

  // The cooldown and the hourly quota are charged when the question goes out; a failed answer does
  // not give them back.
  last_scene_ask_at = now;
  scene_ask_times.push_back(now);
  LlmAsk ask;
  ask.prompt = build_scene_prompt(pack_ptr(), game_name());
  ask.purpose = "generic-scene";
  ask.game = game_key();
  ask.capture = CaptureWindow{session.window_rect, kSceneMaxWidth};
  ask.timeout_ms = kAskTimeoutMs;
  ask.task = LlmTaskGenericScene{};
  out.push_back(action::Llm{std::move(ask)});
}

bool GenericAdapter::scene_question_allowed(int64_t now, const ObserveContext& ctx) {
  if (!config.scene_change.enabled || !ctx.flags.genericScene) return false;
  if (pack) {
    // Only an explicit boolean false in the pack forbids the question; a missing key or another
    // type allows it.
    const auto it = pack->compliance->find("proactive_tips");
    if (it != pack->compliance->end() && it->is_boolean() && !it->get<bool>()) return false;
  }
  if (!ctx.flags.llm_ready) return false;
  if (last_scene_ask_at &&
      static_cast<double>(now - *last_scene_ask_at) < config.scene_change.cooldown_s * 1000) {
    return false;
  }
  // Makes the quota a sliding hour: a question exactly 3,600,000 ms old no longer counts.
  std::erase_if(scene_ask_times, [now](int64_t at) { return now - at >= kHourMs; });
  return static_cast<double>(scene_ask_times.size()) < config.scene_change.max_per_hour;
}

void GenericAdapter::stuck_rule(const Frame& frame, int64_t now, const ObserveContext& ctx,
                                std::vector<AdapterAction>& out) {
  std::string hash = dhash_hex(frame);
  // The reference is missing at the start and after the game has left the foreground, so both
  // cases begin a full new wait.
  if (!reference_hash) {
    reference_hash = std::move(hash);
    last_change_at = now;
    return;
  }
  if (static_cast<double>(hamming_hex(*reference_hash, hash)) > config.stuck.max_hamming) {
    reference_hash = std::move(hash);
    last_change_at = now;
    return;
  }
  // Unchanged: the reference stays, so slow drift adds up until it counts.
  if (!config.stuck.enabled || !ctx.flags.genericStuck) return;
  if (static_cast<double>(now - last_change_at) < config.stuck.minutes * 60000) return;
  // While the cooldown blocks a hint, last_change_at is left as it was, so an unchanged picture
  // gets its hint as soon as the cooldown ends.
  if (last_stuck_tip_at && static_cast<double>(now - *last_stuck_tip_at) < config.stuck.cooldown_min * 60000) {
    return;
  }
  last_stuck_tip_at = now;
  last_change_at = now;  // the next hint needs another full wait
  // The counter is shared by the stuck, scene and health tips, so no two tip keys carry the same
  // number.
  ++tip_count;
  std::string tmpl = kDefaultStuckPrompt;
  if (pack) {
    const auto it = pack->prompts.find("stuck");
    if (it != pack->prompts.end() && !it->second.empty()) tmpl = it->second;
  }
  const std::string text = render_template(tmpl, {{"minutes", number_text(config.stuck.minutes)}});
  out.push_back(action::Tip{adapter_tip(TipPriority::P2, "stuck:" + std::to_string(tip_count), text)});
}

void GenericAdapter::read_health(const Frame& frame, int64_t now, const ObserveContext& ctx,
                                 std::vector<AdapterAction>& out) {
  hp_readings.push_back(measure_hp_fill(frame, *layout, layout->color));
  if (hp_readings.size() > kHpReadings) hp_readings.pop_front();
  // The median of the last readings: one bad frame does not count.
  std::vector<double> sorted(hp_readings.begin(), hp_readings.end());
  std::sort(sorted.begin(), sorted.end());
  // Readings 0.80, 0.10 and 0.78 sort to 0.10, 0.78, 0.80 and give 78. With just two readings,
  // index 1 picks the higher one.
  const int64_t pct = round_to_i64(sorted[sorted.size() / 2] * 100);
  // Under 3% counts as no reading: the shown value is cleared, and the history, the armed flag and
  // the tip are left untouched.
  if (pct < 3) {
    hp_pct.reset();
    return;
  }
  hp_pct = pct;
  if (hp_history.empty() || now - hp_history.back().first >= kHpHistoryStepMs) {
    hp_history.emplace_back(now, pct);
    while (!hp_history.empty() && now - hp_history.front().first > kHpHistorySpanMs) hp_history.pop_front();
  }
  // Two limits stop a value hovering around the low mark from repeating the tip. With low_pct 35
  // and rearm_pct 60, a drop to 34 warns and disarms; a rise to 50 and a fall to 30 stay silent
  // until 60 has been reached again.
  if (!hp_armed) {
    if (static_cast<double>(pct) < config.hp_bar.rearm_pct) return;
    hp_armed = true;
  }
  if (!config.hp_bar.enabled || !ctx.flags.genericHp) return;
  if (static_cast<double>(pct) > config.hp_bar.low_pct) return;
  if (last_hp_tip_at && static_cast<double>(now - *last_hp_tip_at) < config.hp_bar.cooldown_s * 1000) return;

  // Disarmed only when a tip really goes out. A low value held back by the cooldown stays armed
  // and can still warn once the cooldown is over.
  hp_armed = false;
  last_hp_tip_at = now;
  note(now, "血量降到约 " + std::to_string(pct) + "%");
  ++tip_count;
  const std::string text = render_pack_prompt(pack_ptr(), "hp_low", {{"pct", std::to_string(pct)}});
  out.push_back(action::Tip{adapter_tip(TipPriority::P0, "hp:" + std::to_string(tip_count), text)});
}

void GenericAdapter::search_layout(int64_t now, const ObserveContext& ctx, std::vector<AdapterAction>& out) {
  if (!config.hp_bar.enabled || !ctx.flags.genericHp) return;
  if (layout_state == LayoutState::Ok || layout_search_pending) return;
  // Attempts count per window size; on_session sets them back to zero when the size changes.
  if (layout_attempts >= kMaxLayoutAttempts || now < next_layout_try_at) return;
  if (!front_since || now - *front_since < kLayoutFrontDelayMs) return;
  const auto size = size_text();
  if (!size) return;

  // Set before any source is tried. From here the cache, then the server, then the model is asked,
  // and a cached region that fails its check falls through to the next source.
  layout_search_pending = true;
  if (const auto cached = ctx.layouts.lookup(game_key(), *size)) {
    if (apply_layout(*cached, "本机缓存", out)) {
      layout_search_pending = false;
      return;
    }
  }
  if (ctx.flags.llm_via_server && ctx.flags.server_ok) {
    out.push_back(action::FetchLayout{game_key(), *size, layout_generation});
    return;
  }
  request_layout(now, ctx.flags.llm_ready, out);
}

void GenericAdapter::request_layout(int64_t now, bool llm_ready, std::vector<AdapterAction>& out) {
  // The retry time is set even if nothing can be asked, so without a model the search comes back
  // every two minutes at most instead of on each frame. Such a round does not use up an attempt.
  next_layout_try_at = now + kLayoutRetryMs;
  const auto size = size_text();
  if (!size || !llm_ready) {
    layout_search_pending = false;
    return;
  }
  ++layout_attempts;
  LlmAsk ask;
  ask.prompt = build_layout_prompt(pack_ptr(), game_name());
  ask.purpose = "generic-layout";
  ask.game = game_key();
  ask.capture = CaptureWindow{session.window_rect, kLayoutMaxWidth};
  ask.timeout_ms = kAskTimeoutMs;
  // The size travels with the task so that the answer is stored under the size it was asked for.
  ask.task = LlmTaskGenericLayout{*size, layout_generation};
  out.push_back(action::Llm{std::move(ask)});
}

// Accepts a region only if it checks out on the latest frame; on false the layout and its state
// are unchanged and the caller may try another source.
bool GenericAdapter::apply_layout(const HpBarRegion& region, std::string_view source,
                                  std::vector<AdapterAction>& out) {
  if (!last_frame) return false;
  const HpColorCheck check = check_hp_bar_region(*last_frame, region, region.color);
  if (!check.ok) {
    out.push_back(action::Log{"血条位置（" + std::string(source) + "）不可用：" + check.reason});
    return false;
  }
  layout = region;
  layout_state = LayoutState::Ok;
  // Readings taken with an earlier layout must not enter the median of this one.
  hp_readings.clear();
  out.push_back(action::Log{game_name() + "：找到血条，当前约 " + std::to_string(round_to_i64(check.fill * 100)) + "%"});
  return true;
}

void GenericAdapter::on_layout_reply(uint64_t generation, const std::optional<HpBarRegion>& region, int64_t now,
                                     const ObserveContext& ctx, std::vector<AdapterAction>& out) {
  if (!layout_search_pending) return;
  // The window changed size while the server was asked. Clearing the flag lets a later frame
  // search again for the new size.
  if (generation != layout_generation) {
    layout_search_pending = false;
    return;
  }
  const auto size = size_text();
  if (size && region && apply_layout(*region, "服务器", out)) {
    ctx.layouts.store(game_key(), *size, *region, now);
    layout_search_pending = false;
    return;
  }
  // The server had no usable region, so the same search goes on with the model; request_layout
  // clears the pending flag if it cannot ask.
  request_layout(now, ctx.flags.llm_ready, out);
}

void GenericAdapter::on_llm_reply(const LlmTask& task, const Result<LlmReply>& result, int64_t now,
                                  const ObserveContext& ctx, std::vector<AdapterAction>& out) {
  if (const auto* layout_task = std::get_if<LlmTaskGenericLayout>(&task)) {
    on_layout_answer(*layout_task, result, now, ctx, out);
    return;
  }
  if (!std::holds_alternative<LlmTaskGenericScene>(task)) return;
  if (!result) {
    out.push_back(action::Log{"画面点评失败：" + result.error()});
    return;
  }
  const std::string_view answer = trim(result->speech);
  if (is_silent_answer(answer)) return;
  ++tip_count;
  Tip t = adapter_tip(TipPriority::P1, "scene:" + std::to_string(tip_count), std::string(answer));
  t.source = "ai";
  out.push_back(action::Tip{std::move(t)});
}

void GenericAdapter::on_layout_answer(const LlmTaskGenericLayout& task, const Result<LlmReply>& result, int64_t now,
                                      const ObserveContext& ctx, std::vector<AdapterAction>& out) {
  // Cleared before the generation check, since an outdated answer ends its search too and would
  // otherwise block later ones.
  layout_search_pending = false;
  if (task.layout_generation != layout_generation) return;
  if (!result) {
    out.push_back(action::Log{"找血条失败：" + result.error()});
    // No model saw the picture: that was no attempt, and once a model is set
    // up (or the user logs in) the search starts again at once.
    if (result.status() == kNoModelStatus) {
      // Takes back the increment made in request_layout; the guard keeps the count from going
      // below zero.
      if (layout_attempts > 0) --layout_attempts;
      layout_awaits_model = true;
    }
    return;
  }
  const std::string& text = result->text.empty() ? result->speech : result->text;
  const auto region = parse_layout_answer(text);
  if (region && apply_layout(*region, "模型", out)) {
    ctx.layouts.store(game_key(), task.size, *region, now);
    // Layouts from the cache or the server do not come through here, so only regions found by the
    // model are uploaded.
    if (ctx.flags.llm_via_server && ctx.flags.server_ok) {
      out.push_back(action::UploadLayout{game_key(), task.size, *region});
    }
    return;
  }
  if (layout_attempts >= kMaxLayoutAttempts) layout_state = LayoutState::Failed;
}

void GenericAdapter::model_setup_changed() {
  // The retry wait is lifted only if the search failed for want of a model; a wait after a real
  // attempt stays in force.
  if (!layout_awaits_model) return;
  layout_awaits_model = false;
  next_layout_try_at = 0;
}

void GenericAdapter::on_session(Session s, int64_t now) {
  const bool was_front = session.foreground;
  // Must be read before the session is replaced, as size_text looks at the current session.
  const auto old_size = size_text();
  session = std::move(s);
  if (session.foreground && !was_front) front_since = now;
  // The stuck rule starts afresh when the game comes back.
  if (!session.foreground) reference_hash.reset();
  // Losing the size counts as a change below, so when there was no old size the layout has already
  // been cleared or was never found.
  if (!old_size) return;
  if (size_text() != old_size) {
    // A layout is learned per window size; a moved window keeps it.
    layout.reset();
    layout_state = LayoutState::None;
    layout_attempts = 0;
    next_layout_try_at = 0;
    // Makes replies still under way outdated. The pending flag is left set, and the outdated reply
    // clears it.
    ++layout_generation;
  }
}

StatusLine GenericAdapter::status_line() const {
  const std::string badge = (pack && pack->tier == "L1") ? "轻适配" : "通用";
  std::string text;
  if (!session.foreground) {
    text = "游戏不在前台，暂停观察";
  } else if (hp_pct) {
    text = "血量约 " + std::to_string(*hp_pct) + "% · Alt+Q 截图提问";
  } else if (layout_search_pending) {
    text = "正在识别界面…";
  } else {
    text = "观察画面中 · Alt+Q 截图提问";
  }
  return StatusLine::make(game_name(), badge, std::move(text), session.foreground);
}

std::string GenericAdapter::recent_summary(int64_t now) const {
  std::vector<std::string> parts;
  // Pointers into the timeline are enough, as nothing here alters it.
  std::vector<const std::pair<int64_t, std::string>*> recent;
  for (const auto& n : timeline)
    if (now - n.first <= 300000) recent.push_back(&n);
  // Keeps the last three: with five recent notes, first is 2 and notes 2, 3 and 4 are used.
  const size_t first = recent.size() > 3 ? recent.size() - 3 : 0;
  for (size_t i = first; i < recent.size(); ++i) parts.push_back(age_text(now - recent[i]->first) + recent[i]->second);

  if (hp_pct) {
    // The history runs from oldest to newest, so the first match is the oldest reading within the
    // last minute.
    const auto old = std::find_if(hp_history.begin(), hp_history.end(),
                                  [now](const auto& p) { return now - p.first <= 60000; });
    // A change is told from 10 points on: 80 to 70 is reported as a change, 80 to 71 just as the
    // current value.
    if (old != hp_history.end() && std::llabs(old->second - *hp_pct) > 9) {
      parts.push_back("一分钟内血量从约 " + std::to_string(old->second) + "% 变到约 " + std::to_string(*hp_pct) + "%");
    } else {
      parts.push_back("血量约 " + std::to_string(*hp_pct) + "%");
    }
  }
  // Without a reference hash the stuck rule is not timing anything, so last_change_at would not
  // describe the present picture.
  if (reference_hash && now - last_change_at >= 120000) {
    parts.push_back("画面在同一处停了 " +
                    std::to_string(round_to_i64(static_cast<double>(now - last_change_at) / 60000.0)) + " 分钟");
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "；";
    out += parts[i];
  }
  return out;
}

ChatPrompt GenericAdapter::ask_prompt(const std::string& question, int64_t now) const {
  return build_ask_prompt(pack_ptr(), game_name(), question, recent_summary(now));
}

nlohmann::json GenericAdapter::state_json(int64_t now) const {
  Json j = Json::object();
  j["mode"] = (pack && pack->tier == "L1") ? "轻适配（" + pack->name + "）" : std::string("通用模式");
  j["game"] = game_name();
  j["gameKey"] = game_key();
  const auto size = size_text();
  // Unknown values are written as null, so the key is present either way.
  j["resolution"] = size ? Json(*size) : Json(nullptr);
  j["foreground"] = session.foreground;
  j["hp"] = hp_pct ? Json(*hp_pct) : Json(nullptr);
  j["hpBar"] = layout ? hp_bar_to_json(*layout) : Json(nullptr);
  j["layoutState"] = layout_state_name(layout_state);
  const std::string recent = recent_summary(now);
  j["recent"] = recent.empty() ? std::string("—") : recent;
  j["triggers"] = config.to_json();
  return j;
}

}  // namespace cv
