#include "engine/jobs.h"

#include <cmath>
#include <limits>

#include "engine/engine.h"
#include "hearthstone/card_db.h"
#include "adapters/hs_adapter.h"
#include "hearthstone/log_scan.h"

namespace cv {

nlohmann::json status_job(Engine& e) {
  const StatusLine s = e.companion.status_line();
  nlohmann::json j = {{"title", s.title}, {"badge", s.badge}, {"text", s.text}, {"live", s.live}};
  if (s.warn) j["warn"] = true;
  // The run's tips so far, for a page that opens now; where the last game
  // began among them, unless that fell off the front.
  nlohmann::json tips = nlohmann::json::array();
  for (const std::string& t : e.run_tips) tips.push_back(nlohmann::json::parse(t, nullptr, false));
  j["tips"] = std::move(tips);
  if (e.game_start)
    j["gameStart"] = *e.game_start > e.run_tips_dropped ? *e.game_start - e.run_tips_dropped : uint64_t{0};
  return j;
}

nlohmann::json hs_status_job(Engine& e) { return hs_status(e); }

nlohmann::json state_job(Engine& e) { return e.companion.state_json(now_ms()); }

nlohmann::json pick_dir_job(Engine& e) {
  forget_hs_install(e);
  return hs_status(e);
}

std::optional<std::filesystem::path> install_dir_job(Engine& e) { return e.install_dir; }

std::optional<std::filesystem::path> found_install_job(Engine& e) {
  ensure_hs_install(e);
  return e.install_dir;
}

uint64_t cards_count_job(Engine& e) { return e.companion.cards ? e.companion.cards->len() : 0; }

Status check_replay_speed(double speed) {
  if (!std::isfinite(speed) || !(speed > 0)) return Status::err(kBadReplaySpeed);
  return Status::success();
}

Status replay_start_job(Engine& e, const std::filesystem::path& file, const LogGame& game, double speed) {
  if (auto bad = check_replay_speed(speed); !bad) return bad;
  return e.companion.start_replay(file, game, speed, now_ms());
}

void replay_stop_job(Engine& e) { e.companion.stop_replay(now_ms()); }

Status replay_speed_job(Engine& e, double speed) {
  if (auto bad = check_replay_speed(speed); !bad) return bad;
  const int64_t now = now_ms().unix_ms;
  HsAdapter* hs = e.companion.hs_adapter();
  if (!e.companion.replaying() || !hs) return Status::success();
  const ReplayState* rs = hs->replay();
  if (!rs) return Status::success();
  // The adapter only lends its replay clock out read-only; the engine is the
  // one writer, on its own thread, of an adapter it owns.
  auto* clock = const_cast<ReplayState*>(rs);
  // Bank the time since the last rebase at the old speed. A wall clock that
  // stepped back banks nothing rather than running the replay backwards.
  const int64_t at = std::max(now, clock->start_ms);
  clock->set_speed(speed, at);
  return Status::success();
}

void log_enabled_job(Engine& e, bool ok) { e.companion.log_config_ok = ok; }

void tip_skipped_job(Engine& e, uint64_t id, const std::string& reason) {
  if (id == 0 || reason.empty()) return;
  // Newest first: the tip just dropped is near the end.
  for (auto it = e.run_tips.rbegin(); it != e.run_tips.rend(); ++it) {
    // Ordered, so the kept copy keeps the field order it was sent in.
    auto tip = nlohmann::ordered_json::parse(*it, nullptr, false);
    if (!tip.is_object() || tip.value("id", uint64_t{0}) != id) continue;
    if (tip.value("speak", false) != true) return;  // the gate's own reason stands
    tip["speak"] = false;
    tip["reason"] = reason;
    *it = tip.dump();
    (void)e.shared->emit("cv:tip-skipped", nlohmann::json{{"id", id}, {"reason", reason}}.dump());
    return;
  }
}

}  // namespace cv
