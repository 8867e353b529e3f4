/*
 * Joins game detection, the adapter for the current game, the tip gate and the language model into
 * one event-driven core. Outside events enter through the public handlers; an adapter answers them
 * with a list of actions, which apply_actions turns into outputs for push. Slow work such as
 * captures, layout lookups and model calls leaves as an output and comes back later through its
 * own handler. adapter_generation_ ties such work to the adapter that asked for it: installing
 * another raises the number, and late results for the old one are dropped. The user's own
 * questions are exempt and get their answer even after a change of game.
 */
#include "companion/companion.h"

#include <nlohmann/json.hpp>

#include "hearthstone/card_db.h"
#include "adapters/generic.h"
#include "adapters/hs_adapter.h"
#include "hearthstone/log_scan.h"
#include "adapters/prompts.h"
#include "base/text.h"
#include "speech/card_ids.h"

namespace cv {

namespace {

// The first fallback in list order wins. The pointer reaches into the vector, so it must not be
// kept across a change of packs.
const Pack* first_fallback(const std::vector<Pack>& packs) {
  for (const auto& p : packs)
    if (p.fallback) return &p;
  return nullptr;
}

const Pack* find_pack(const std::vector<Pack>& packs, std::string_view id) {
  for (const auto& p : packs)
    if (p.id == id) return &p;
  return nullptr;
}

// Played without a pack of its own, or with one run generically.
bool generic_kind(const Session& s) { return s.generic || !s.pack; }

// The support a session gets, for the log and the pages: the pack's tier,
// with the pack's name only where the game goes by another one (the game's
// name stands beside it already).
std::string support_label(const Session& s) {
  // This test comes first because it also covers a session without a pack, which the lines below
  // dereference.
  if (generic_kind(s)) return "通用模式";
  if (s.pack->name == s.display_name) return s.pack->tier;
  return s.pack->name + " " + s.pack->tier;
}

}  // namespace

const char* detection_text(DetectionState d) {
  switch (d) {
    case DetectionState::Starting: return "启动中";
    case DetectionState::On: return "已开启";
    case DetectionState::Off: return "已关闭";
    case DetectionState::Unavailable: return "不可用";
  }
  // Reached when the value is none of the named states.
  return "启动中";
}

Companion::Companion(RuntimeFlags f, std::vector<Pack> packs, std::shared_ptr<const CardDb> card_db,
                     LayoutCache layout_cache)
    : flags(f), cards(std::move(card_db)), layouts(std::move(layout_cache)), packs_(std::move(packs)) {
  // cards is never left null here, because tick dereferences it without a test.
  if (!cards) cards = std::make_shared<const CardDb>();
  tracker.hold_ms = SessionTracker::kHoldMs;
}

Companion::~Companion() = default;

// Null when the box holds nothing or the other kind of adapter, so at most one of the two getters
// returns an adapter. The box keeps ownership.
HsAdapter* Companion::hs_adapter() const {
  const auto* p = std::get_if<std::unique_ptr<HsAdapter>>(&adapter_);
  return p ? p->get() : nullptr;
}

GenericAdapter* Companion::generic_adapter() const {
  const auto* p = std::get_if<std::unique_ptr<GenericAdapter>>(&adapter_);
  return p ? p->get() : nullptr;
}

// The pack held by the adapter, which may differ from the one in session_, for instance during a
// replay. Use the pointer at once: a new pack or adapter can make it stale.
const Pack* Companion::active_pack() const {
  if (const auto* hs = hs_adapter()) return hs->pack() ? &*hs->pack() : nullptr;
  if (const auto* g = generic_adapter()) return g->pack ? &*g->pack : nullptr;
  return nullptr;
}

// A missing pack is no failure: the adapter is then built without one.
std::unique_ptr<HsAdapter> Companion::new_hs_adapter() const {
  const Pack* p = find_pack(packs_, "hearthstone");
  return std::make_unique<HsAdapter>(p ? std::optional<Pack>(*p) : std::nullopt);
}

void Companion::tick(const NowMs& now) {
  // Read before polling, so that the actions are applied under the generation that produced them.
  const uint64_t gen = adapter_generation_;
  std::vector<AdapterAction> actions;
  if (auto* hs = hs_adapter()) {
    const HsContext ctx{flags, *cards, hs_install, log_config_ok, hs_client};
    hs->poll(now, ctx, actions);
  } else if (auto* g = generic_adapter(); g && !capture_pending_) {
    const auto& s = g->session;
    // The sampling interval counts from the request, not from the frame.
    if (s.window_rect && s.foreground &&
        (!g->last_sample_at ||
         static_cast<double>(now.unix_ms - *g->last_sample_at) >= g->config.sample_interval_ms)) {
      g->last_sample_at = now.unix_ms;
      // Blocks further samples until on_frame clears it, so a slow capture is not joined by a
      // second one.
      capture_pending_ = gen;
      push(companion_out::Capture{*s.window_rect, kSampleMaxWidth});
    }
  }
  apply_actions(std::move(actions), gen, now);
  push_status();
}

void Companion::on_frame(std::optional<Frame> frame, const NowMs& now) {
  // Cleared whatever came back, even for a failed capture or a replaced adapter; otherwise tick
  // would not sample again.
  const auto pending = std::exchange(capture_pending_, std::nullopt);
  if (!pending || *pending != adapter_generation_ || !frame) return;
  auto* g = generic_adapter();
  if (!g) return;
  std::vector<AdapterAction> actions;
  ObserveContext ctx{flags, layouts};
  g->observe(std::move(*frame), now.unix_ms, ctx, actions);
  apply_actions(std::move(actions), *pending, now);
}

void Companion::on_layout_reply(uint64_t request_id, const std::optional<HpBarRegion>& reply, const NowMs& now) {
  const auto it = pending_layouts_.find(request_id);
  if (it == pending_layouts_.end()) return;
  // Copied out before the erase, which would leave references into the entry dangling.
  const auto [gen, tag] = it->second;
  pending_layouts_.erase(it);
  // The entry is already gone by now, so a reply for an old adapter leaves nothing behind in the
  // map.
  if (gen != adapter_generation_) return;
  if (auto* g = generic_adapter()) {
    std::vector<AdapterAction> actions;
    ObserveContext ctx{flags, layouts};
    g->on_layout_reply(tag, reply, now.unix_ms, ctx, actions);
    apply_actions(std::move(actions), gen, now);
  }
  push_status();
}

void Companion::set_packs(std::vector<Pack> packs, const NowMs& now) {
  packs_ = std::move(packs);
  // The tracker runs on the new packs first, and its events may replace the adapter. What follows
  // refreshes the copy held by whichever adapter is in place afterwards. A pack that has vanished
  // from the list leaves that copy as it was.
  on_session_events(tracker.on_packs_changed(packs_, now.unix_ms), now);
  if (auto* hs = hs_adapter()) {
    if (hs->pack())
      if (const Pack* p = find_pack(packs_, hs->pack()->id)) hs->set_pack(*p);
  } else if (auto* g = generic_adapter()) {
    if (g->pack)
      if (const Pack* p = find_pack(packs_, g->pack->id)) {
        g->pack = *p;
        // The config is derived from the pack, so the two must change together.
        g->config = GenericConfig::from_pack(&*g->pack);
      }
  }
}

void Companion::force_hearthstone(const NowMs& now) {
  // With this flag up, the end of a session or of a replay leaves the Hearthstone adapter in
  // place.
  hs_only_ = true;
  if (!hs_adapter()) install_adapter(new_hs_adapter(), now);
}

Status Companion::start_replay(const std::filesystem::path& path, const LogGame& game, double speed,
                               const NowMs& now) {
  if (!hs_adapter()) install_adapter(new_hs_adapter(), now);
  HsAdapter* hs = hs_adapter();
  if (!hs) return Status::err("炉石适配器没有启动");
  // Must be read after the install above, which raises the number; an earlier value would make
  // apply_actions drop the whole list.
  const uint64_t gen = adapter_generation_;
  // A replay started over another one stops that one's speech.
  if (replaying_) push(companion_out::ReplayEnded{true});
  std::vector<AdapterAction> actions;
  const Status r = hs->start_replay(path, game, speed, now.unix_ms, actions);
  // Set before the actions are applied, so that tips and model requests among them are marked as
  // coming from the replay.
  replaying_ = r.ok();
  // Gives this replay its own number, by which on_llm_reply tells its requests from those of an
  // earlier replay.
  ++replay_run_;
  apply_actions(std::move(actions), gen, now);
  // The replay may have displaced the session's own adapter: give it back.
  if (!r.ok() && !hs_only_) apply_session(tracker.current, now);
  push_status();
  if (!r.ok()) return Status::err("读不了这个日志：" + r.error());
  return Status::success();
}

void Companion::stop_replay(const NowMs& now) {
  if (!replaying_) return;
  std::vector<AdapterAction> actions;
  if (auto* hs = hs_adapter(); hs && hs->mode() == AdapterMode::Replay)
    hs->set_source(log_source::Live{}, AdapterMode::Live, actions);
  // Always ends the replay, so the flag cannot stay up without a replay.
  actions.emplace_back(action::ReplayEnded{true});
  // ReplayEnded stands last because handling it can bring the session's own adapter back, after
  // which the rest of the list would be dropped.
  apply_actions(std::move(actions), adapter_generation_, now);
  push_status();
}

void Companion::on_foreground(ForegroundInfo fg, const NowMs& now) {
  on_session_events(tracker.on_foreground(std::move(fg), packs_, now.unix_ms), now);
}

void Companion::on_processes(std::set<std::string> running, const NowMs& now) {
  // The new set has to be in place before evaluate runs, since it is not passed as an argument.
  tracker.running = std::move(running);
  std::vector<SessionEvent> events;
  tracker.evaluate(packs_, now.unix_ms, events);
  on_session_events(std::move(events), now);
}

void Companion::on_session_events(std::vector<SessionEvent> events, const NowMs& now) {
  for (auto& ev : events) {
    if (auto* u = std::get_if<session_event::Updated>(&ev)) {
      session_ = u->session;
      push(companion_out::Session{session_info(u->session)});
      // An update keeps the adapter and its generation, so requests under way stay valid; a
      // Changed event may replace it.
      if (auto* g = generic_adapter()) g->on_session(u->session, now.unix_ms);
      continue;
    }
    auto& c = std::get<session_event::Changed>(ev);
    session_ = c.session;
    push(companion_out::Session{c.session ? std::optional(session_info(*c.session)) : std::nullopt});
    if (c.session) {
      const Session& s = *c.session;
      push(companion_out::Log{"识别到：" + s.display_name + "（" + support_label(s) + "）"});
    }
    // A replay keeps its adapter while the real game changes. The session is still recorded and
    // announced here, and the end of the replay applies tracker.current.
    if (!replaying_) apply_session(c.session, now);
  }
  push_status();
}

void Companion::install_adapter(AdapterBox adapter, const NowMs& now) {
  adapter_ = AdapterBox{};  // the old adapter goes first
  adapter_ = std::move(adapter);
  // From here on captures, layouts and adapter model requests asked for by the old adapter count
  // as stale.
  ++adapter_generation_;
  // What the gate remembered of the previous adapter's tips must not weigh on the new one's.
  gate_.memory.reset();
  std::vector<AdapterAction> actions;
  if (auto* hs = hs_adapter()) hs->set_source(log_source::Live{}, AdapterMode::Live, actions);
  apply_actions(std::move(actions), adapter_generation_, now);
  push_status();
}

void Companion::apply_session(const std::optional<Session>& session, const NowMs& now) {
  if (!session) {
    if (hs_only_) {
      if (!hs_adapter()) install_adapter(new_hs_adapter(), now);
    } else {
      install_adapter(AdapterBox{}, now);
    }
    return;
  }
  // A session run generically takes the first fallback pack even if it has a pack of its own.
  // Otherwise its own pack is used, and having none leads to the generic adapter below.
  const Pack* pack = session->generic ? first_fallback(packs_) : (session->pack ? &*session->pack : nullptr);
  if (!pack || pack->runtime_generic) {
    std::optional<Pack> copy = pack ? std::optional<Pack>(*pack) : std::nullopt;
    // The config is built from the copy before the copy is moved into the adapter.
    GenericConfig config = GenericConfig::from_pack(copy ? &*copy : nullptr);
    install_adapter(std::make_unique<GenericAdapter>(*session, std::move(copy), std::move(config), now.unix_ms),
                    now);
    return;
  }
  if (auto* hs = hs_adapter()) {
    // A running Hearthstone adapter is kept and just given the pack, so the generation stays and
    // replies under way still reach it.
    hs->set_pack(*pack);
    return;
  }
  install_adapter(std::make_unique<HsAdapter>(*pack), now);
}

StatusLine Companion::status_line() const {
  if (const auto* hs = hs_adapter()) return hs->status_line(log_config_ok);
  if (const auto* g = generic_adapter()) return g->status_line();
  if (detection == DetectionState::Starting) return StatusLine::make("Corvenna", "启动中", "正在识别游戏…", false);
  return StatusLine::make("Corvenna", "待命", "打开游戏后自动开始 · Alt+Q 截图提问", false);
}

void Companion::push_status() {
  StatusLine line = status_line();
  // Handlers call this freely; an unchanged line is not sent again.
  if (last_status_ && *last_status_ == line) return;
  last_status_ = line;
  push(companion_out::Status{std::move(line)});
}

Json Companion::state_json(const NowMs& now) const {
  Json j = Json::object();
  j["detection"] = detection_text(detection);
  if (!session_) {
    j["game"] = nullptr;
  } else {
    const Session& s = *session_;
    Json g = Json::object();
    g["name"] = s.display_name;
    g["process"] = s.exe;
    g["kind"] = support_label(s);
    // The pages name a pack's game by the pack, as its session event does.
    if (!generic_kind(s)) g["pack"] = Json{{"id", s.pack->id}, {"name", s.pack->name}, {"tier", s.pack->tier}};
    g["foreground"] = s.foreground;
    if (s.window_rect)
      g["window"] = std::to_string(s.window_rect->w) + "x" + std::to_string(s.window_rect->h);
    else
      g["window"] = nullptr;
    j["game"] = std::move(g);
  }
  if (const auto* hs = hs_adapter())
    j["state"] = hs->ui_state(log_config_ok);
  else if (const auto* ga = generic_adapter())
    j["state"] = ga->state_json(now.unix_ms);
  return j;
}

int64_t Companion::tip_time(const NowMs& now) const {
  // Spacing runs on the game's clock, so a fast replay is spaced like the game.
  if (const auto* hs = hs_adapter()) return hs->log_time(now);
  return now.unix_ms;
}

void Companion::apply_actions(std::vector<AdapterAction> actions, uint64_t generation, const NowMs& now) {
  for (auto& a : actions) {
    // A list from a replaced adapter is dropped, also the rest of a list
    // whose own ReplayEnded replaced it.
    if (generation != adapter_generation_) return;
    if (auto* t = std::get_if<action::Tip>(&a)) {
      auto item = gate_.adapter_tip(std::move(t->tip), active_pack(), flags.verbosity, tip_time(now), now.unix_ms);
      if (item) {
        item->from_replay = replaying_;
        push(companion_out::Speak{std::move(*item)});
      }
    } else if (auto* l = std::get_if<action::Llm>(&a)) {
      const uint64_t id = ++request_counter_;
      // The entry carries what the reply must be checked against: the generation, and the replay's
      // number or 0 outside a replay.
      pending_llm_[id] = PendingLlm{generation, l->ask.task, replaying_ ? replay_run_ : 0};
      // No Busy: the pages show it as the user's question being looked at.
      ++in_flight_;
      l->ask.request_id = id;
      push(companion_out::AskLlm{std::move(l->ask)});
    } else if (auto* f = std::get_if<action::FetchLayout>(&a)) {
      const uint64_t id = ++request_counter_;
      pending_layouts_[id] = {generation, f->tag};
      push(companion_out::FetchLayout{std::move(f->game), std::move(f->size), id});
    } else if (auto* u = std::get_if<action::UploadLayout>(&a)) {
      push(companion_out::UploadLayout{std::move(u->game), std::move(u->size), u->region});
    } else if (auto* lg = std::get_if<action::Log>(&a)) {
      push(companion_out::Log{std::move(lg->text)});
    } else if (std::holds_alternative<action::ResetTips>(a)) {
      gate_.memory.reset();
    } else if (const auto* end = std::get_if<action::ReplayEnded>(&a)) {
      // A ReplayEnded without a running replay is not announced, yet the session is still applied.
      // The flag falls before that, so the restored adapter's first actions are not taken for
      // replay ones.
      if (replaying_) push(companion_out::ReplayEnded{end->stopped});
      replaying_ = false;
      if (!hs_only_) apply_session(tracker.current, now);
    }
  }
}

void Companion::push_tip(const Tip& tip, const NowMs& now) {
  auto item = gate_.answer_tip(tip, flags.verbosity, tip_time(now), now.unix_ms);
  if (item) push(companion_out::Speak{std::move(*item)});
}

void Companion::ask(std::string_view question, const NowMs& now) {
  // The trimmed text, or the default question, is what gets shown and logged; the prompt builders
  // and the queue receive the question as typed.
  std::string q(trim(question));
  if (q.empty()) q = "我现在该怎么做？";
  if (ask_pending_) {
    // One question may wait. A second question during an answer is queued, and a third is turned
    // away with a spoken note.
    if (!queued_ask_) {
      queued_ask_ = std::string(question);
      push(companion_out::Log{"上一个问题还在回答，这个问题答完就问：" + q});
      return;
    }
    Tip t;
    t.text = "上一个问题还在回答，已经有一个问题在排队，等答完再问吧。";
    t.p = TipPriority::ANSWER;
    t.q = q;
    push_tip(t, now);
    return;
  }
  if (!flags.llm_ready) {
    // A repeat within kNoModelRepeatMs is dropped silently, so pressing the key again does not
    // repeat the note or reopen the settings.
    if (no_model_said_at_ && now.unix_ms - *no_model_said_at_ < kNoModelRepeatMs) return;
    no_model_said_at_ = now.unix_ms;
    Tip t;
    t.text = flags.llm_key_unreadable ? kUnreadableKeyText
                                      : "还没配置大模型。打开设置连上服务器或者填好 API Key，就能截图问我了。";
    t.p = TipPriority::ANSWER;
    t.q = q;
    push_tip(t, now);
    push(companion_out::OpenSettings{});
    return;
  }
  ask_pending_ = true;
  LlmAsk req;
  std::optional<ScreenRect> window;
  if (auto* hs = hs_adapter()) {
    req.prompt = hs->ask_prompt(question);
  } else if (auto* g = generic_adapter()) {
    req.prompt = g->ask_prompt(std::string(question), now.unix_ms);
    // The generic adapter alone supplies a window; in all other cases, Hearthstone included, the
    // monitor under the cursor is captured.
    window = g->session.window_rect;
  } else {
    req.prompt = build_ask_prompt(first_fallback(packs_), "这款游戏", question, "");
  }
  req.prompt.max_tokens = kAskMaxTokens;
  if (window)
    req.capture = CaptureWindow{window, kAskMaxWidth};
  else
    req.capture = CaptureCursorMonitor{kAskMaxWidth};
  const Pack* pack = active_pack();
  req.purpose = "ask";
  req.game = pack ? pack->id : "unknown";
  req.timeout_ms = kAskTimeoutMs;
  req.task = LlmTaskQuestion{q};
  req.request_id = ++request_counter_;
  pending_llm_[req.request_id] = PendingLlm{adapter_generation_, LlmTaskQuestion{q}};
  // Busy brackets the user's own question only (one is pending at a time);
  // the adapters' requests run unannounced.
  push(companion_out::Busy{true});
  ++in_flight_;
  push(companion_out::AskLlm{std::move(req)});
}

void Companion::model_setup_changed() {
  if (auto* g = generic_adapter()) g->model_setup_changed();
}

void Companion::on_llm_reply(uint64_t request_id, const Result<LlmReply>& result, const NowMs& now) {
  const auto it = pending_llm_.find(request_id);
  // An unknown id, such as a second reply to the same request, is ignored.
  if (it == pending_llm_.end()) return;
  PendingLlm pending = std::move(it->second);
  pending_llm_.erase(it);
  if (in_flight_ > 0) --in_flight_;

  if (auto* q = std::get_if<LlmTaskQuestion>(&pending.task)) {
    // Must fall before the queued question is asked below, or ask would just queue it again.
    ask_pending_ = false;
    push(companion_out::Busy{false});
    Tip t;
    t.p = TipPriority::ANSWER;
    t.q = q->question;
    if (!result) {
      t.text = take_chars("没问成：" + result.error(), 90);
    } else {
      // Rounds to the nearest KB: 1536 bytes give 2, 1500 give 1.
      const uint64_t kb = (result->image_bytes + 512) / 1024;
      push(companion_out::Log{"提问 " + result->model + " " + std::to_string(result->ms) + "ms，截图 " +
                              std::to_string(kb) + "KB"});
      // Hearthstone's card ids read as gibberish aloud.
      t.text = hs_adapter() ? drop_card_ids(result->speech) : result->speech;
      t.source = "ai";
    }
    push_tip(t, now);
    if (queued_ask_) {
      // Moved into a local because ask takes a view, and the reset would destroy the text it
      // points to.
      const std::string next = std::move(*queued_ask_);
      queued_ask_.reset();
      ask(next, now);
    }
    return;
  }
  // Checked after the question branch, so this drops adapter requests alone.
  if (pending.generation != adapter_generation_) return;
  // Advice about a replay that is over would be said about nothing on screen.
  if (pending.replay_run != 0 && (!replaying_ || pending.replay_run != replay_run_)) return;
  std::vector<AdapterAction> actions;
  if (auto* hs = hs_adapter()) {
    const auto* bg = std::get_if<LlmTaskBattlegrounds>(&pending.task);
    // Copied because the card ids are removed from the speech while the caller's result is const.
    // A failed result is passed on as well, so the adapter learns of it.
    Result<LlmReply> said = result;
    if (said) said->speech = drop_card_ids(said->speech);
    hs->on_ai_answer(bg ? std::optional<BgAskContext>(bg->ctx) : std::nullopt, said, flags, actions);
  } else if (auto* g = generic_adapter()) {
    ObserveContext ctx{flags, layouts};
    g->on_llm_reply(pending.task, result, now.unix_ms, ctx, actions);
  }
  apply_actions(std::move(actions), pending.generation, now);
  push_status();
}

}  // namespace cv
