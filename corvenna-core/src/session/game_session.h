// Which game the companion serves right now: the sticky session tracker fed
// by the foreground window and the process list.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "generic/frame.h"
#include "session/game_match.h"
#include "packs/packs.h"

namespace cv {

struct Session {
  std::string key;  // "pack:{id}" or "generic:{exe_norm}"
  std::string exe;
  std::string exe_norm;
  std::string game_id;
  std::string display_name;
  std::string title;
  std::optional<Pack> pack;
  int64_t started_at = 0;
  std::optional<uint64_t> window;
  std::optional<ScreenRect> window_rect;
  std::optional<ScreenRect> monitor_rect;
  bool generic = false;
  bool foreground = false;
};

namespace session_event {
struct Changed {
  std::optional<Session> session;  // none: the session ended
};
struct Updated {
  Session session;
};
}  // namespace session_event
using SessionEvent = std::variant<session_event::Changed, session_event::Updated>;

struct SessionPackRef {
  std::string id;
  std::string name;
  std::string tier;
  bool operator==(const SessionPackRef&) const = default;
};

// The payload of cv:session.
struct SessionInfo {
  std::string name;
  std::string kind;  // "generic" or "pack"
  std::optional<SessionPackRef> pack;
  bool foreground = false;
  std::string process_name;
  bool operator==(const SessionInfo&) const = default;
};

Session make_session(bool generic, const ForegroundInfo& fg, const Pack* pack, int64_t now);
SessionInfo session_info(const Session& s);
// Fields in their declared order; null for no session.
std::string session_info_json(const std::optional<SessionInfo>& info);
const Pack* find_running_pack(const std::vector<Pack>& packs, const std::set<std::string>& running);

class SessionTracker {
 public:
  static constexpr int64_t kHoldMs = 2000;

  std::vector<SessionEvent> on_foreground(ForegroundInfo fg, const std::vector<Pack>& packs, int64_t now);
  void evaluate(const std::vector<Pack>& packs, int64_t now, std::vector<SessionEvent>& events);
  std::vector<SessionEvent> on_packs_changed(const std::vector<Pack>& packs, int64_t now);

  std::optional<Session> current;
  std::optional<ForegroundInfo> foreground_info;
  // Normalised names of running processes; none until the first list.
  std::optional<std::set<std::string>> running;
  std::optional<std::pair<std::string, int64_t>> pending;
  int64_t hold_ms = kHoldMs;

 private:
  std::optional<Session> candidate(const std::vector<Pack>& packs, int64_t now) const;
  std::optional<Session> background(const std::optional<Session>& old, const std::vector<Pack>& packs,
                                    int64_t now) const;
  bool old_runs(const Session& old) const;
};

}  // namespace cv
