#include "adapters/hs_adapter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "hearthstone/bg_state.h"
#include "hearthstone/card_db.h"
#include "hearthstone/silent_game.h"
#include "adapters/prompts.h"
#include "base/text.h"

namespace cv {

namespace {

constexpr int64_t kHalfDayMs = 43'200'000;
constexpr int64_t kDayMs = 86'400'000;

Json rules_of(const std::optional<Pack>& pack) { return pack ? *pack->rules : Json::object(); }

const char* kind_label(BgAskKind k) {
  switch (k) {
    case BgAskKind::Hero: return "选英雄建议";
    case BgAskKind::Plan: return "回合规划";
    case BgAskKind::Review: return "复盘";
  }
  return "选英雄建议";
}

const char* kind_purpose(BgAskKind k) {
  switch (k) {
    case BgAskKind::Hero: return "bg-hero";
    case BgAskKind::Plan: return "bg-plan";
    case BgAskKind::Review: return "bg-review";
  }
  return "bg-hero";
}

bool kind_enabled(BgAskKind k, const RuntimeFlags& f) {
  switch (k) {
    case BgAskKind::Hero: return f.heroPick;
    case BgAskKind::Plan: return f.combatPlan;
    case BgAskKind::Review: return f.review;
  }
  return false;
}

}  // namespace

const char* adapter_mode_name(AdapterMode m) {
  switch (m) {
    case AdapterMode::Idle: return "idle";
    case AdapterMode::Live: return "live";
    case AdapterMode::Replay: return "replay";
  }
  return "idle";
}

std::string speed_text(double speed) {
  if (std::isfinite(speed) && std::fabs(speed) < 1e15 && speed == std::trunc(speed))
    return std::to_string(static_cast<int64_t>(speed));
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, speed, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::to_string(speed);
  return std::string(buf, r.ptr);
}

HsAdapter::HsAdapter(std::optional<Pack> pack) : advisor_(rules_of(pack)), pack_(std::move(pack)) {}

void HsAdapter::set_pack(Pack pack) {
  advisor_.pending_rules = std::make_shared<const Json>(*pack.rules);
  pack_ = std::move(pack);
}

void HsAdapter::set_source(LogSource source, AdapterMode mode, std::vector<AdapterAction>& out) {
  parser_.reset();
  advisor_ = BgAdvisor(rules_of(pack_));
  refreshed_at_.reset();
  catching_up_ = false;
  source_ = std::move(source);
  mode_ = mode;
  follow_status_ = FollowStatus::None;
  read_error_.reset();
  followed_at_.reset();
  clock_log_ms_ = 0;
  clock_read_at_ = 0;
  model_recruiting_ = false;
  replay_done_ = false;
  out.emplace_back(action::ResetTips{});
}

Status HsAdapter::start_replay(const std::filesystem::path& path, const LogGame& game, double speed,
                               int64_t now_ms, std::vector<AdapterAction>& out) {
  auto replay = load_replay(path, game, speed, now_ms);
  if (!replay) return Status::err(replay.error());
  set_source(log_source::Replay{std::move(replay).value()}, AdapterMode::Replay, out);
  out.emplace_back(action::Tip{log_only_tip("开始回放" + game_type_phrase(game.type) + "的对局，" + speed_text(speed) + " 倍速。")});
  return Status::success();
}

const ReplayState* HsAdapter::replay() const {
  const auto* r = std::get_if<log_source::Replay>(&source_);
  return r ? &r->state : nullptr;
}

const std::filesystem::path* HsAdapter::followed_log() const {
  const auto* live = std::get_if<log_source::Live>(&source_);
  if (!live || live->follower.status != FollowStatus::Reading || !live->follower.path) return nullptr;
  return &*live->follower.path;
}

int64_t HsAdapter::log_time(const NowMs& now) const {
  if (const auto* rs = replay(); rs && mode_ == AdapterMode::Replay) return rs->clock(now.unix_ms);
  const LogClock& c = parser_.clock();
  if (c.log_ms <= 0) return now.unix_ms;
  int64_t t = now.day_ms + c.day_offset_ms;
  if (c.last_raw_ms >= 0 && now.day_ms < c.last_raw_ms - kHalfDayMs) t += kDayMs;
  return t;
}

void HsAdapter::poll(const NowMs& now, const HsContext& ctx, std::vector<AdapterAction>& out) {
  const bool new_client = ctx.client.started_ms && ctx.client.started_ms != client_.started_ms;
  client_ = ctx.client;
  if (new_client && mode_ == AdapterMode::Live) {
    // A client started after the file in hand was last written: the game
    // it holds was left by a client that quit. A fresh follower judges the
    // file again, as it would on a first look.
    const Game* game = parser_.game();
    const std::filesystem::path* held = followed_log();
    const auto written = held ? file_mtime_ms(*held) : std::nullopt;
    if (game && !game->complete && written && *written < *ctx.client.started_ms) {
      out.emplace_back(action::Log{"炉石重新启动了，上一局已结束"});
      // Unless the new client reconnects to it: its log then starts with the
      // same game's whole state, and the game goes on.
      auto unfinished = advisor_.unfinished_game();
      set_source(log_source::Live{}, AdapterMode::Live, out);
      advisor_.previous_game = std::move(unfinished);
    }
  }
  if (mode_ == AdapterMode::Live && clock_read_at_ > 0 && now.unix_ms - clock_read_at_ > kSilentGameMs) {
    // No line for hours (a client left on overnight): its game is over. A
    // fresh follower starts at the file's end, the file being as old.
    const Game* game = parser_.game();
    if (game && !game->complete) {
      out.emplace_back(action::Log{"炉石日志两小时没有动静，上一局已结束"});
      set_source(log_source::Live{}, AdapterMode::Live, out);
    }
  }
  if (std::holds_alternative<log_source::Live>(source_))
    read_live(now, ctx, out);
  else if (std::holds_alternative<log_source::Replay>(source_))
    read_replay(now, ctx, out);

  if (mode_ == AdapterMode::Replay && replay_done_ && now.unix_ms >= live_again_at_) {
    set_source(log_source::Live{}, AdapterMode::Live, out);
    out.emplace_back(action::ReplayEnded{});
  }

  // Lines may stop right after the offers (the choice lines move no clock):
  // the wait for the heroes' names is ended by time, not by the next line.
  if (advisor_.hero_names_awaited() && !catching_up_ && mode_ != AdapterMode::Idle) {
    std::vector<AdvisorOutput> outputs;
    advisor_.hero_wait_tick(hero_wait_now(now), outputs);
    route_advisor_output(outputs, ctx.flags, out);
  }

  if (review_tried_at_ && now.unix_ms - *review_tried_at_ < kReviewLookMs) return;
  review_tried_at_ = now.unix_ms;
  if (mode_ != AdapterMode::Live || parser_.log_ms() <= 0) return;
  std::vector<AdvisorOutput> outputs;
  if (advisor_.pending_review && log_time(now) >= advisor_.review_due_ms) advisor_.take_review(outputs);
  route_advisor_output(outputs, ctx.flags, out);
}

int64_t HsAdapter::hero_wait_now(const NowMs& now) const {
  if (mode_ == AdapterMode::Replay) return log_time(now);
  // The log's clock carried on by our own since lines last came: unlike the
  // time of day, this holds whatever zone or clock the game writes in.
  return clock_log_ms_ + std::max<int64_t>(0, now.unix_ms - clock_read_at_);
}

std::string HsAdapter::turn_text() const { return advisor_.state ? std::to_string(advisor_.state->turn) : "-"; }

void HsAdapter::read_live(const NowMs& now, const HsContext& ctx, std::vector<AdapterAction>& out) {
  auto& follower = std::get<log_source::Live>(source_).follower;
  // A follower left behind by its per-call bound reads on at the next poll.
  if (followed_at_ && now.unix_ms - *followed_at_ < kLiveReadMs && !follower.behind()) return;
  followed_at_ = now.unix_ms;
  for (auto& ev : follow_log(follower, ctx.install_dir, now.unix_ms, ctx.client.started_ms)) {
    if (auto* s = std::get_if<follow::Status>(&ev)) {
      follow_status_ = s->status;
      if (s->status == FollowStatus::Reading) read_error_.reset();
    } else if (auto* l = std::get_if<follow::Lines>(&ev)) {
      read_error_.reset();
      feed_lines(l->lines, l->catching_up, ctx, out);
      // Lines often keep the time of lines read long before them: the log's
      // time is theirs as they reach us, not an earlier stamp run on since.
      clock_log_ms_ = parser_.log_ms();
      clock_read_at_ = now.unix_ms;
    } else if (std::holds_alternative<follow::CaughtUp>(ev)) {
      catching_up_ = false;
      out.emplace_back(action::Log{"补读完成，当前回合 " + turn_text()});
      std::vector<AdvisorOutput> outputs;
      advisor_.catch_up_ended(parser_.game(), ctx.cards, parser_.log_ms(), outputs);
      route_advisor_output(outputs, ctx.flags, out);
    } else if (auto* o = std::get_if<follow::Opened>(&ev)) {
      read_error_.reset();
      out.emplace_back(action::Log{"读取日志：" + sanitize_utf8(o->path.string())});
    } else if (auto* e = std::get_if<follow::Error>(&ev)) {
      // A file that stays away fails every poll: say so once, not each time.
      if (read_error_ != e->text) out.emplace_back(action::Log{"日志读取出错：" + e->text});
      read_error_ = e->text;
    }
  }
}

void HsAdapter::read_replay(const NowMs& now, const HsContext& ctx, std::vector<AdapterAction>& out) {
  if (replay_done_) return;
  auto& rs = std::get<log_source::Replay>(source_).state;
  // In batches, so that a fast replay's step of a whole game reuses one
  // small buffer; they are parsed as the one run of lines they are.
  catching_up_ = false;
  std::vector<AdvisorOutput> outputs;
  int64_t log_now = 0;
  bool fed = false;
  for (;;) {
    const ReplayStep step = replay_step(rs, now.unix_ms, kReplayBatch);
    log_now = step.log_now;
    if (!step.lines.empty()) {
      parse_lines(step.lines, kRefreshMs, ctx, outputs);
      fed = true;
    }
    if (step.lines.size() < kReplayBatch) break;
  }
  if (fed) finish_lines(ctx, outputs);
  const bool finished = rs.done() && rs.clock(now.unix_ms) > rs.last_log_ms() + kReplayTailMs;
  route_advisor_output(outputs, ctx.flags, out);
  outputs.clear();
  if (advisor_.pending_review && advisor_.review_due_ms <= log_now) advisor_.take_review(outputs);
  route_advisor_output(outputs, ctx.flags, out);
  if (finished) {
    out.emplace_back(action::Tip{log_only_tip("回放结束，已切回实时监听。")});
    replay_done_ = true;
    live_again_at_ = now.unix_ms + kLiveAgainMs;
  }
}

// Live lines are owned strings, replay lines views into the replay's text.
template <class Lines>
void HsAdapter::feed_lines(const Lines& lines, bool catching_up, const HsContext& ctx,
                           std::vector<AdapterAction>& out) {
  if (catching_up && !catching_up_) advisor_.catch_up_began();
  catching_up_ = catching_up;
  std::vector<AdvisorOutput> outputs;
  parse_lines(lines, catching_up ? kCatchUpRefreshMs : kRefreshMs, ctx, outputs);
  finish_lines(ctx, outputs);
  route_advisor_output(outputs, ctx.flags, out);
}

template <class Lines>
void HsAdapter::parse_lines(const Lines& lines, int64_t step, const HsContext& ctx, std::vector<AdvisorOutput>& outputs) {
  for (const auto& line : lines) {
    const int64_t before = parser_.log_ms();
    const Game* game = parser_.game();
    const uint64_t steps = game ? game->step_changes : 0;
    const uint64_t game_number = game ? game->number : 0;
    events_.clear();
    parser_.parse_line(line, events_);
    if (const Game* g = parser_.game(); g && g->number == game_number && g->step_changes != steps) {
      const bool recruiting = model_step_is(*g, "MAIN_ACTION");
      if (model_recruiting_ && !recruiting) advisor_.recruit_ended(g, ctx.cards);
      model_recruiting_ = recruiting;
    } else if (g && g->number != game_number) {
      model_recruiting_ = false;
    }
    for (const auto& ev : events_) advisor_.on_event(ev, parser_.game(), ctx.cards, parser_.log_ms(), outputs);
    // Refresh when the clock moves on, at the time of the lines just finished.
    if (before > 0 && parser_.log_ms() != before &&
        (!refreshed_at_ || before < *refreshed_at_ || before - *refreshed_at_ >= step)) {
      advisor_.refresh(parser_.game(), ctx.cards, before, outputs);
      refreshed_at_ = before;
      ++refreshes_;
    }
    // A turn's record is the state at its recruit step: the refresh step
    // (a second while catching up) could hold the next refresh until after
    // the player's first purchase, so the step itself refreshes.
    if (recruit_step_began(steps)) {
      advisor_.refresh(parser_.game(), ctx.cards, parser_.log_ms(), outputs);
      refreshed_at_ = parser_.log_ms();
      ++refreshes_;
    }
  }
}

bool HsAdapter::model_step_is(const Game& game, std::string_view step) {
  const Entity* ge = game.game_entity_id ? game.entity(*game.game_entity_id) : nullptr;
  return ge && entity_tag(*ge, "STEP") == step;
}

bool HsAdapter::recruit_step_began(uint64_t steps_before) const {
  const Game* game = parser_.game();
  if (!game || game->step_changes == steps_before) return false;
  return model_step_is(*game, "MAIN_ACTION");
}

void HsAdapter::finish_lines(const HsContext& ctx, std::vector<AdvisorOutput>& outputs) {
  advisor_.refresh(parser_.game(), ctx.cards, parser_.log_ms(), outputs);
  refreshed_at_ = parser_.log_ms();
  ++refreshes_;
}

void HsAdapter::route_advisor_output(std::vector<AdvisorOutput>& outputs, const RuntimeFlags& flags,
                                     std::vector<AdapterAction>& out) {
  const Pack* pack = pack_ ? &*pack_ : nullptr;
  for (auto& o : outputs) {
    if (auto* t = std::get_if<advisor_out::Tip>(&o)) {
      if (catching_up_) continue;
      // With the model planning combats, the route's own tip would repeat it.
      if (t->tip.key && starts_with(*t->tip.key, "comp:") && flags.llm_ready && flags.combatPlan) continue;
      out.emplace_back(action::Tip{std::move(t->tip)});
    } else if (auto* a = std::get_if<advisor_out::Ask>(&o)) {
      if (catching_up_) continue;
      BgAsk& ask = a->ask;
      if (!flags.llm_ready || !kind_enabled(ask.kind, flags)) {
        if (ask.fallback) out.emplace_back(action::Tip{*ask.fallback});
        continue;
      }
      ChatPrompt prompt;
      switch (ask.kind) {
        case BgAskKind::Hero: prompt = build_hero_prompt(ask.heroes, pack); break;
        case BgAskKind::Plan:
          if (!ask.snapshot) continue;
          prompt = build_plan_prompt(*ask.snapshot, pack);
          break;
        case BgAskKind::Review:
          prompt = build_review_prompt(ask.snapshot ? &*ask.snapshot : nullptr, ask.placement, ask.timeline, pack);
          break;
      }
      BgAskContext bctx;
      if (const Game* g = parser_.game()) bctx.game_number = g->number;
      bctx.fallback = ask.fallback;
      bctx.turn = advisor_.state ? advisor_.state->turn : 0;
      // A plan is of its fight's turn, which the model may have left already.
      if (ask.kind == BgAskKind::Plan) bctx.turn = ask.snapshot->turn;
      bctx.combat_count = advisor_.combat_count;
      bctx.kind = ask.kind;
      LlmAsk req;
      req.prompt = std::move(prompt);
      req.purpose = kind_purpose(ask.kind);
      req.game = "hearthstone";
      req.timeout_ms = kAskTimeoutMs;
      req.task = LlmTaskBattlegrounds{std::move(bctx)};
      out.emplace_back(action::Llm{std::move(req)});
    } else {
      out.emplace_back(action::ResetTips{});
    }
  }
}

void HsAdapter::on_ai_answer(const std::optional<BgAskContext>& ctx, const Result<LlmReply>& reply,
                             const RuntimeFlags&, std::vector<AdapterAction>& out) {
  if (!ctx) return;
  const std::string label = kind_label(ctx->kind);
  if (!reply) {
    // Every request of a game fails alike without a login or a server: the
    // log and the history hear of it once, until it changes or one works.
    const bool told = told_ai_failure_ == reply.error();
    told_ai_failure_ = reply.error();
    if (!told) out.emplace_back(action::Log{"大模型 " + label + " 失败：" + reply.error()});
    if (!ctx->fallback) {
      if (!told) out.emplace_back(action::Tip{log_only_tip(take_chars("AI 建议没拿到：" + reply.error(), 80))});
    } else if (!catching_up_) {
      out.emplace_back(action::Tip{*ctx->fallback});
    }
    return;
  }
  told_ai_failure_.reset();
  const std::string& answer = reply->speech;
  out.emplace_back(action::Log{"大模型 " + label + " " + std::to_string(reply->ms) + "ms"});
  if (ctx->kind == BgAskKind::Review) {
    if (!ctx->fallback || catching_up_) return;
    Tip t = *ctx->fallback;
    t.text += answer;
    t.source = "ai";
    out.emplace_back(action::Tip{std::move(t)});
    return;
  }
  const Game* game = parser_.game();
  const bool same_game = (!ctx->game_number && !game) || (ctx->game_number && game && *ctx->game_number == game->number);
  if (!same_game) return;
  const auto& state = advisor_.state;
  const bool more_combats = advisor_.combat_count > ctx->combat_count;
  bool timely;
  if (ctx->kind == BgAskKind::Hero)
    timely = !state || state->phase == BgPhase::HeroPick;
  else
    timely = state ? !(state->phase == BgPhase::Over || more_combats) : !more_combats;
  Tip t;
  t.text = answer;
  t.key = ctx->kind == BgAskKind::Hero ? std::string("ai:hero") : "ai:plan:" + std::to_string(ctx->turn);
  t.source = "ai";
  t.p = TipPriority::P1;
  if (timely) {
    if (!catching_up_) out.emplace_back(action::Tip{std::move(t)});
    return;
  }
  out.emplace_back(action::Log{"大模型 " + label + " 回来时已过了时机，只记录不播报"});
  if (catching_up_) return;
  t.turn = ctx->turn;
  t.reason = "回来晚了，只记录";
  t.speak = false;
  out.emplace_back(action::Tip{std::move(t)});
}

std::string HsAdapter::game_detail() const {
  if (!advisor_.state) return "";
  const Game* game = parser_.game();
  if (!(mode_ == AdapterMode::Replay || (advisor_.in_battlegrounds && game && !game->complete))) return "";
  const BgState& s = *advisor_.state;
  switch (s.phase) {
    case BgPhase::HeroPick: return "选英雄中";
    case BgPhase::Over: return "本局结束 · 第 " + std::to_string(s.me.place) + " 名";
    case BgPhase::Recruit:
    case BgPhase::Combat: break;
  }
  // Turn, tier and gold are 0 until the game sets them: left out, not shown as 0.
  std::string d = s.turn > 0 ? "第 " + std::to_string(s.turn) + " 回合 · " : std::string();
  d += s.phase == BgPhase::Recruit ? "招募" : "战斗";
  if (s.me.tech_level > 0) d += " · " + std::to_string(s.me.tech_level) + " 本";
  d += " · " + std::to_string(s.me.health + s.me.armor) + " 血";
  if (s.phase == BgPhase::Recruit && s.me.gold_set) d += " · " + std::to_string(s.me.gold) + " 金";
  return d;
}

StatusLine HsAdapter::status_line(bool log_enabled) const {
  if (const auto* rs = replay()) {
    std::string detail = game_detail();
    if (detail.empty()) {
      int64_t pct = 0;
      if (rs->line_count != 0) {
        const double v = std::round(static_cast<double>(rs->next) * 100.0 / static_cast<double>(rs->line_count));
        pct = static_cast<int64_t>(v);
      }
      detail = "回放中 " + std::to_string(pct) + "%";
    }
    return StatusLine::make("酒馆战棋 · 回放", speed_text(rs->speed) + "×", std::move(detail), true);
  }
  if (follow_status_ == FollowStatus::NoInstall)
    return StatusLine::make("等待炉石", "通用", "没找到炉石，可在设置里指定目录；Alt+Q 截图提问", false);
  if (!log_enabled) return StatusLine{"需要开启日志", "设置", "在设置里点「一键开启」，然后重启炉石", false, true};
  if (follow_status_ == FollowStatus::NoLog) {
    // A client just started writes its log only some time after it opens.
    if (client_.running) return StatusLine::make("炉石传说", "待命", "炉石已启动，等待它的日志；Alt+Q 截图提问", false);
    return StatusLine::make("等待炉石", "通用", "启动炉石后自动连接；Alt+Q 截图提问", false);
  }
  if (catching_up_) return StatusLine::make("酒馆战棋", "同步中", "正在读取当前对局…", true);
  if (auto detail = game_detail(); !detail.empty()) return StatusLine::make("酒馆战棋", "实时", std::move(detail), true);
  const Game* game = parser_.game();
  if (!game || game->complete || !game->game_type)
    return StatusLine::make("炉石传说", "待命", "进入酒馆战棋自动开始", false);
  return StatusLine::make("炉石传说", "通用", "当前模式未深度适配，Alt+Q 截图提问", true);
}

Json HsAdapter::ui_state(bool log_enabled) const {
  if (auto snap = advisor_.snapshot()) return snapshot_json(*snap);
  const StatusLine s = status_line(log_enabled);
  Json j = Json::object();
  j["detail"] = s.text;
  j["live"] = s.live;
  j["mode"] = adapter_mode_name(mode_);
  j["status"] = s.title;
  return j;
}

ChatPrompt HsAdapter::ask_prompt(std::string_view question) const {
  const Pack* pack = pack_ ? &*pack_ : nullptr;
  const Game* game = parser_.game();
  if (advisor_.in_battlegrounds && advisor_.state && game && !game->complete) {
    const auto snap = advisor_.snapshot(&*advisor_.state);
    std::string hint = "炉石传说·酒馆战棋";
    if (pack) {
      const auto it = pack->prompts.find("game_hint");
      if (it != pack->prompts.end() && !it->second.empty()) hint = it->second;
    }
    return build_hs_ask_prompt(question, snap ? &*snap : nullptr, hint, pack);
  }
  return build_hs_ask_prompt(question, nullptr, "炉石传说", pack);
}

}  // namespace cv
