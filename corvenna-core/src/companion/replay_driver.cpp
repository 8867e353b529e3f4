/*
 * Plays one game of a stored log through a Companion and writes each output to out as a JSON line.
 * run_replay picks the game, loads the card names, starts the replay and moves a virtual clock
 * forward in fixed steps until the companion stops replaying. After the start and after each step
 * the output queue is emptied: model requests found there get an error reply, and what the reply
 * adds is printed before the clock moves on. The last line holds the final state.
 */
#include "companion/replay_driver.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>

#include "hearthstone/card_db.h"
#include "adapters/hs_adapter.h"
#include "base/fs_util.h"
#include "base/json_writer.h"
#include "hearthstone/log_scan.h"

namespace cv {

namespace {

// Step of the virtual clock: 20 ticks make one second. Nothing sleeps between ticks, so a replay
// takes only as long as its work.
constexpr int64_t kTickMs = 50;
constexpr const char* kNoModel = "回放工具不连大模型";

// A line being built: the constructor opens the object and writes kind first, done() closes it and
// takes the text, so done() comes last and once.
struct Line {
  JsonWriter w;
  explicit Line(const char* kind) { w.begin_object().field("kind", kind); }
  std::string done() { return w.end_object().take(); }
};

}  // namespace

std::string companion_out_json(const CompanionOut& o) {
  if (const auto* s = std::get_if<companion_out::Speak>(&o)) {
    Line l("speak");
    // tip_item_json returns a finished object, so it goes in raw and not as a quoted string.
    l.w.key("item").raw(tip_item_json(s->item));
    return l.done();
  }
  if (const auto* s = std::get_if<companion_out::Status>(&o)) {
    Line l("status");
    l.w.key("status").raw(status_line_json(s->line));
    return l.done();
  }
  if (const auto* b = std::get_if<companion_out::Busy>(&o)) {
    Line l("busy");
    l.w.field("value", b->value);
    return l.done();
  }
  if (const auto* s = std::get_if<companion_out::Session>(&o)) {
    Line l("session");
    l.w.key("session").raw(session_info_json(s->info));
    return l.done();
  }
  if (const auto* a = std::get_if<companion_out::AskLlm>(&o)) {
    Line l("ask");
    l.w.field("id", a->ask.request_id).field("purpose", a->ask.purpose).field("game", a->ask.game);
    l.w.field("system", a->ask.prompt.system).field("user", a->ask.prompt.user);
    return l.done();
  }
  if (const auto* f = std::get_if<companion_out::FetchLayout>(&o)) {
    Line l("fetch-layout");
    l.w.field("game", f->game).field("size", f->size).field("id", f->request_id);
    return l.done();
  }
  if (const auto* u = std::get_if<companion_out::UploadLayout>(&o)) {
    Line l("upload-layout");
    l.w.field("game", u->game).field("size", u->size);
    return l.done();
  }
  if (const auto* c = std::get_if<companion_out::Capture>(&o)) {
    Line l("capture");
    l.w.field("x", int64_t{c->rect.x}).field("y", int64_t{c->rect.y});
    l.w.field("w", int64_t{c->rect.w}).field("h", int64_t{c->rect.h}).field("maxWidth", uint64_t{c->max_width});
    return l.done();
  }
  if (const auto* g = std::get_if<companion_out::Log>(&o)) {
    Line l("log");
    l.w.field("line", g->text);
    return l.done();
  }
  if (const auto* r = std::get_if<companion_out::ReplayEnded>(&o)) {
    Line l("replay-end");
    l.w.field("stopped", r->stopped);
    return l.done();
  }
  // Only OpenSettings is left here. A new alternative in CompanionOut needs its own branch above,
  // or it prints as open-settings.
  return Line("open-settings").done();
}

Result<ReplayOptions> parse_replay_args(const std::vector<std::string>& args) {
  ReplayOptions o;
  bool have_path = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--cards") {
      // An empty name is refused because run_replay takes empty cards to mean that no list was
      // given.
      if (i + 1 >= args.size() || args[i + 1].empty()) return Result<ReplayOptions>::err(a + " 后面缺少文件");
      o.cards = args[++i];
    } else if (a == "--speed" || a == "--game") {
      if (i + 1 >= args.size()) return Result<ReplayOptions>::err(a + " 后面缺少数值");
      const std::string& v = args[++i];
      const char* e = v.data() + v.size();
      if (a == "--speed") {
        double d = 0;
        // from_chars reads "inf" and "nan" without error, hence the finite test; the pointer test
        // refuses leftovers such as "8x".
        const auto r = std::from_chars(v.data(), e, d);
        // A speed that is not positive would never reach the end.
        if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d) || d <= 0)
          return Result<ReplayOptions>::err("--speed 要是正数：" + v);
        o.speed = d;
      } else {
        uint64_t n = 0;
        const auto r = std::from_chars(v.data(), e, n);
        if (r.ec != std::errc() || r.ptr != e || v.empty()) return Result<ReplayOptions>::err("--game 要是非负整数：" + v);
        o.game = n;
      }
    } else if (!have_path && !(a.size() > 1 && a[0] == '-')) {
      // A lone "-" counts as a path; a longer unknown word starting with "-", or a second path,
      // gets the usage text.
      o.path = a;
      have_path = true;
    } else {
      return Result<ReplayOptions>::err("用法：cv-replay [--speed X] [--game N] [--cards FILE] POWER_LOG");
    }
  }
  if (!have_path) return Result<ReplayOptions>::err("用法：cv-replay [--speed X] [--game N] [--cards FILE] POWER_LOG");
  return o;
}

int run_replay(const ReplayOptions& opts, std::ostream& out, std::ostream& err) {
  auto games = scan_game_starts(opts.path, kLogChunk);
  if (!games) {
    err << "cv-replay: 读不了日志 " << opts.path << "：" << games.error() << "\n";
    return 2;
  }
  if (games->empty()) {
    err << "cv-replay: 日志里没有对局：" << opts.path << "\n";
    return 2;
  }
  // Points into games, which must stay unchanged while it is used. Indexes start at 0: with three
  // games, 2 is the last and 3 is refused.
  const LogGame* game = &games->back();
  if (opts.game) {
    if (*opts.game >= games->size()) {
      err << "cv-replay: 没有第 " << *opts.game << " 局，日志里共 " << games->size() << " 局\n";
      return 2;
    }
    game = &(*games)[*opts.game];
  }

  auto cards = std::make_shared<const CardDb>();
  if (!opts.cards.empty()) {
    std::error_code ec;
    const auto bytes = read_regular_file(opts.cards, kCardListMaxBytes, &ec);
    if (!bytes) {
      err << "cv-replay: 读不了卡牌库 " << opts.cards << "：" << ec.message() << "\n";
      return 2;
    }
    auto list = parse_card_list(*bytes, 1);
    if (!list) {
      err << "cv-replay: " << opts.cards << "：" << list.error() << "\n";
      return 2;
    }
    cards = std::make_shared<const CardDb>(CardDb::build(std::move(list).value()));
  }

  RuntimeFlags flags;  // every feature switch is on by default
  flags.llm_ready = true;
  Companion c(flags, builtin_packs(), std::move(cards), LayoutCache());
  c.detection = DetectionState::Off;
  NowMs now{opts.start_unix_ms, opts.start_day_ms};

  // Every model request is answered at once with an error, so both the
  // request and its fallback show.
  auto drain = [&] {
    for (;;) {
      // Taking the queue leaves it empty, so the replies below can add to it while this batch is
      // in hand; the next pass prints what they added.
      auto outs = c.take_outputs();
      if (outs.empty()) return;
      std::vector<uint64_t> asks;
      for (const auto& o : outs) {
        out << companion_out_json(o) << "\n";
        if (const auto* a = std::get_if<companion_out::AskLlm>(&o)) asks.push_back(a->ask.request_id);
      }
      for (uint64_t id : asks) c.on_llm_reply(id, Result<LlmReply>::err(kNoModel), now);
    }
  };

  const Status started = c.start_replay(opts.path, *game, opts.speed, now);
  // Drained before the result is checked, so the outputs of a failed start are printed too.
  drain();
  if (!started) {
    err << "cv-replay: " << started.error() << "\n";
    return 2;
  }
  // The loop has no other exit. A caller that fills ReplayOptions without parse_replay_args must
  // itself keep speed positive.
  while (c.replaying()) {
    now.unix_ms += kTickMs;
    // The time of day wraps at midnight, 86,399,980 becoming 30, while unix_ms runs on.
    now.day_ms = (now.day_ms + kTickMs) % 86'400'000;
    c.tick(now);
    drain();
  }
  Line end("end");
  end.w.key("state").value(c.state_json(now));
  out << end.done() << "\n";
  return 0;
}

}  // namespace cv
