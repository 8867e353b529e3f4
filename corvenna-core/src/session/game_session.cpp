/*
 * Keeps one session for the game being served and reports its changes as Changed and Updated
 * events. on_foreground and on_packs_changed both end in evaluate, which builds a candidate from
 * the foreground window, weighs it against the current session and turns to the running processes
 * when nothing recognisable is in front. The members current, foreground_info, running and pending
 * carry the state from call to call. No method here fills running; a new list counts from the next
 * evaluate on.
 */
#include "session/game_session.h"

#include "base/json_writer.h"

namespace cv {

// The key's prefix keeps a pack and a generic game apart even when the pack id equals the program
// name. The pack is copied, so the session does not depend on the caller's list staying alive.
Session make_session(bool generic, const ForegroundInfo& fg, const Pack* pack, int64_t now) {
  Session s;
  s.exe = fg.exe;
  s.exe_norm = normalize_exe_name(fg.exe);
  if (pack) {
    s.key = "pack:" + pack->id;
    s.game_id = pack->id;
    s.display_name = pack->name;
    s.pack = *pack;
  } else {
    s.key = "generic:" + s.exe_norm;
    s.game_id = game_key(fg.exe);
    s.display_name = game_display_name(&fg);
  }
  s.title = fg.title;
  s.window = fg.hwnd;
  s.window_rect = fg.window_rect;
  s.monitor_rect = fg.monitor_rect;
  s.started_at = now;
  s.foreground = true;
  s.generic = generic;
  return s;
}

SessionInfo session_info(const Session& s) {
  SessionInfo i;
  i.name = s.display_name;
  i.kind = s.generic ? "generic" : "pack";
  if (s.pack) i.pack = SessionPackRef{s.pack->id, s.pack->name, s.pack->tier};
  i.foreground = s.foreground;
  i.process_name = s.exe;
  return i;
}

std::string session_info_json(const std::optional<SessionInfo>& info) {
  JsonWriter w;
  if (!info) return w.null().take();
  // The "pack" key is written before the branch, so both branches must supply exactly one value
  // for it.
  w.begin_object().field("name", info->name).field("kind", info->kind).key("pack");
  if (info->pack) {
    w.begin_object().field("id", info->pack->id).field("name", info->pack->name).field("tier", info->pack->tier);
    w.end_object();
  } else {
    w.null();
  }
  w.field("foreground", info->foreground).field("processName", info->process_name).end_object();
  return w.take();
}

// The result points into packs and is valid only while that vector is unchanged. When several
// games run, the first in pack order wins.
const Pack* find_running_pack(const std::vector<Pack>& packs, const std::set<std::string>& running) {
  if (running.empty()) return nullptr;
  for (const auto& p : packs) {
    if (p.fallback) continue;
    for (const auto& name : p.match.process)
      if (running.count(normalize_exe_name(name))) return &p;
  }
  return nullptr;
}

std::vector<SessionEvent> SessionTracker::on_foreground(ForegroundInfo fg, const std::vector<Pack>& packs,
                                                        int64_t now) {
  // Stored even when it is no game, so that a later evaluate can judge the same window against new
  // packs.
  foreground_info = std::move(fg);
  std::vector<SessionEvent> events;
  evaluate(packs, now, events);
  return events;
}

std::optional<Session> SessionTracker::candidate(const std::vector<Pack>& packs, int64_t now) const {
  if (!foreground_info) return std::nullopt;
  // Packs are asked before the general signs, so a game that a pack recognises does not become a
  // generic session.
  for (const auto& p : packs)
    if (!p.fallback && pack_matches(p, *foreground_info)) return make_session(false, *foreground_info, &p, now);
  if (looks_like_game(&*foreground_info)) return make_session(true, *foreground_info, nullptr, now);
  return std::nullopt;
}

// A recognised game that runs while nothing recognisable is in front.
std::optional<Session> SessionTracker::background(const std::optional<Session>& old,
                                                  const std::vector<Pack>& packs, int64_t now) const {
  if (!running) return std::nullopt;
  const Pack* pack = find_running_pack(packs, *running);
  if (!pack) return std::nullopt;
  std::string name;
  for (const auto& p : pack->match.process) {
    std::string n = normalize_exe_name(p);
    if (running->count(n)) {
      name = std::move(n);
      break;
    }
  }
  if (old && old->exe_norm == name) return old;
  // Only the process is known here, so window, title and rectangles stay unset and foreground
  // stays false.
  Session s;
  s.key = "pack:" + pack->id;
  s.exe = name;
  s.exe_norm = name;
  s.game_id = pack->id;
  s.display_name = pack->name;
  s.pack = *pack;
  s.started_at = now;
  return s;
}

// False for a missing list as well as for an empty one. evaluate therefore tests for the missing
// list first: unknown keeps the session, while an empty list means the game is gone.
bool SessionTracker::old_runs(const Session& old) const {
  return running && !running->empty() && running->count(old.exe_norm);
}

void SessionTracker::evaluate(const std::vector<Pack>& packs, int64_t now, std::vector<SessionEvent>& events) {
  const std::optional<Session> old = current;
  std::optional<Session> cand = candidate(packs, now);
  std::optional<Session> next;

  if (!old) {
    pending.reset();
    next = cand ? std::move(cand) : background(old, packs, now);
  } else if (!cand) {
    pending.reset();
    // Switching to another program does not end the session while the game's process still runs,
    // or while no process list has arrived.
    if (!running || old_runs(*old)) {
      next = old;
      next->foreground = false;
    } else {
      next = background(old, packs, now);
    }
  } else if (cand->exe_norm == old->exe_norm && cand->key == old->key) {
    // The same game is in front, so a wait begun for another one is dropped. Only window data is
    // refreshed; started_at and display_name stay as they were when the session began.
    pending.reset();
    next = old;
    next->window = cand->window;
    next->title = cand->title;
    next->window_rect = cand->window_rect;
    next->monitor_rect = cand->monitor_rect;
    next->foreground = true;
  } else {
    // A different game must stay the candidate for hold_ms. First seen at 10000 with a hold of
    // 2000, it has waited 1500 at 11500 and takes over at an evaluate from 12000 on. A third key
    // restarts the count, and no timer runs here: time passes only through further calls.
    int64_t waited = 0;
    if (!pending || pending->first != cand->key)
      pending = std::make_pair(cand->key, now);
    else
      waited = now - pending->second;
    // The same program under another key, such as a generic game that a pack now recognises,
    // switches without waiting.
    if (waited >= hold_ms || cand->exe_norm == old->exe_norm) {
      pending.reset();
      next = std::move(cand);
    } else if (!running || old_runs(*old)) {
      next = old;
      next->foreground = false;
    } else {
      // The old game's process has ended, so there is nothing left to hold on to.
      pending.reset();
      next = std::move(cand);
    }
  }

  current = next;
  if (!old && !next) return;
  if (old && next && old->key == next->key) {
    if (old->foreground == next->foreground && old->title == next->title && old->window == next->window &&
        old->window_rect == next->window_rect)
      return;
    events.push_back(session_event::Updated{*next});
    return;
  }
  // Covers a start, a switch and an end; at an end next is empty.
  events.push_back(session_event::Changed{next});
}

// Settles the current pack before evaluate runs. If that pack was removed, the session ends first
// and evaluate may then open another, so one call can yield two Changed events.
std::vector<SessionEvent> SessionTracker::on_packs_changed(const std::vector<Pack>& packs, int64_t now) {
  std::vector<SessionEvent> events;
  if (current && current->pack && !current->generic) {
    const Pack* same = nullptr;
    for (const auto& p : packs)
      if (p.id == current->pack->id) {
        same = &p;
        break;
      }
    if (!same) {
      current.reset();
      events.push_back(session_event::Changed{std::nullopt});
    } else if (!(*same == *current->pack)) {
      // The key is built from the id, which has not changed, so evaluate still sees the same
      // session.
      current->pack = *same;
      current->display_name = same->name;
      events.push_back(session_event::Updated{*current});
    }
  }
  evaluate(packs, now, events);
  return events;
}

}  // namespace cv
