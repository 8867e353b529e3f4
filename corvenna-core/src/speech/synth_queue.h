// The speech queue: which voice a request resolves to, the content key that
// names its cached file, and the pending jobs, one per key, with the order
// in which the speech worker takes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv {

// The system voice that speaks whenever the neural voice cannot.
inline constexpr std::string_view kFallbackVoice = "Microsoft Huihui";

struct VoiceTarget {
  enum class Kind { Neural, System };
  Kind kind = Kind::System;
  int32_t speaker = 0;   // Neural: 0 to 4
  std::string name;      // System: display name or id
  bool fallback = false; // System: stands in for a neural voice

  static VoiceTarget neural(int32_t speaker) { return {Kind::Neural, speaker, {}, false}; }
  static VoiceTarget system(std::string name, bool fallback) { return {Kind::System, 0, std::move(name), fallback}; }
  bool operator==(const VoiceTarget&) const = default;
};

// An empty voice is "neural:2"; a neural voice that cannot be had becomes the
// fallback system voice.
VoiceTarget resolve_voice(std::string_view voice, bool neural_ready);

// Shortest decimal that reads back as the same double, never in exponent
// form, without a fraction when whole: 1 -> "1", 0.8 -> "0.8".
std::string format_rate(double rate);

// The text the key hashes: "{voice}|{rate}|{text}|loud{tag}".
std::string speech_key_text(const VoiceTarget& voice, double rate, std::string_view text);
// The first 20 lower-case hex characters of its SHA-256.
std::string speech_key(const VoiceTarget& voice, double rate, std::string_view text);

// The answer each waiter of a job receives: the written file, or an error.
using SynthReply = Result<std::filesystem::path>;
using SynthWaiter = std::function<void(const SynthReply&)>;

struct QueuedSynth {
  std::string key;
  uint8_t priority = 0;
  uint64_t seq = 0;
};

struct SynthJob {
  std::string text;
  std::filesystem::path path;
  std::vector<SynthWaiter> waiters;
  VoiceTarget voice;
  double rate = 1.0;
};

// What the worker renders: a copy of the job, which stays queued for the
// requests that join it meanwhile.
struct TakenSynth {
  std::string key;
  std::string text;
  VoiceTarget voice;
  double rate = 1.0;
  std::filesystem::path path;
};

struct SynthRequest {
  std::string key;
  std::string text;  // trimmed
  std::filesystem::path path;
  VoiceTarget voice;
  double rate = 1.0;
  uint8_t priority = 0;
};

class SynthQueue {
 public:
  // Joins the job of the key or starts one; an entry already waiting keeps
  // its place and takes the more urgent priority. A waiter may be empty.
  void add(SynthRequest request, SynthWaiter waiter);

  // The entry with the smallest priority, then the smallest sequence; entries
  // left without a job are dropped. Nothing when no entry remains.
  std::optional<TakenSynth> take();

  // Removes the job of the key and hands back its waiters.
  std::vector<SynthWaiter> finish(const std::string& key);

  bool empty() const { return items_.empty(); }
  const std::vector<QueuedSynth>& items() const { return items_; }
  const std::map<std::string, SynthJob>& jobs() const { return jobs_; }
  uint64_t next_seq() const { return next_seq_; }

 private:
  std::vector<QueuedSynth> items_;
  uint64_t next_seq_ = 0;
  std::map<std::string, SynthJob> jobs_;
};

}  // namespace cv
