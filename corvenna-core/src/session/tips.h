// Tips as adapters propose them and as the pages receive them, the status
// line, and the prompt record every prompt builder returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cv {

enum class TipPriority : uint8_t { P0 = 0, P1 = 1, P2 = 2, P3 = 3, ANSWER = 4 };

inline const char* tip_priority_name(TipPriority p) {
  switch (p) {
    case TipPriority::P0: return "P0";
    case TipPriority::P1: return "P1";
    case TipPriority::P2: return "P2";
    case TipPriority::P3: return "P3";
    case TipPriority::ANSWER: return "ANSWER";
  }
  return "P2";
}

// A proposed tip; fields in their JSON order.
struct Tip {
  std::optional<std::string> key;  // dedupe key
  TipPriority p = TipPriority::P2;
  std::string text;
  std::optional<std::string> detail;  // spoken only at detailed verbosity
  bool chatty = false;                // spoken only at detailed verbosity
  std::optional<std::string> source;  // "ai" for model answers
  std::optional<int64_t> turn;
  std::optional<bool> speak;          // false: only logged
  std::optional<std::string> reason;  // why it is only logged
  std::optional<std::string> q;       // the question it answers
};

// A log-only tip: recorded in the history, never spoken.
inline Tip log_only_tip(std::string text) {
  Tip t;
  t.text = std::move(text);
  t.p = TipPriority::P2;
  t.speak = false;
  t.reason = "只记录";
  return t;
}

// A gated tip as cv:speak carries it.
struct TipItem {
  uint64_t id = 0;
  Tip tip;  // its own speak and reason are absent; the gate's replace them
  bool speak = false;
  std::string reason;
  std::string speech;
  int64_t at = 0;
  bool from_replay = false;  // said about a stored game being replayed
};

struct StatusLine {
  std::string title;
  std::string badge;
  std::string text;
  bool live = false;
  bool warn = false;

  static StatusLine make(std::string title, std::string badge, std::string text, bool live) {
    return StatusLine{std::move(title), std::move(badge), std::move(text), live, false};
  }
  bool operator==(const StatusLine&) const = default;
};

struct ChatPrompt {
  std::optional<double> temperature;
  std::string system;
  std::string user;
  std::optional<uint32_t> max_tokens;
};

}  // namespace cv
