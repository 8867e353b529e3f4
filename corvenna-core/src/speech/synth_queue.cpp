/*
 * Turns a voice setting into a concrete target, derives a content key from voice, rate and text,
 * and holds the speech work waiting under such keys. items_ carries the order and jobs_ the data
 * and waiters. add() fills both, take() removes the order entry but leaves the job so that later
 * requests can still join it, and finish() removes the job and returns its waiters for the caller
 * to answer. There is no lock here, so calls from several threads need one outside.
 */
#include "speech/synth_queue.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/crypto.h"

namespace cv {

namespace {

constexpr std::string_view kNeuralPrefix = "neural:";
// Part of the key of neural speech, so changing it gives every neural clip a new key.
constexpr std::string_view kNeuralTag = "|natural-pauses-v1";

// A signed 32-bit decimal: optional sign, ASCII digits only, no overflow.
std::optional<int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v cannot overflow 64 bits. The bound is one above the maximum
    // to let "-2147483648" through; "+2147483648" fails the range test below.
    if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

VoiceTarget resolve_voice(std::string_view voice, bool neural_ready) {
  if (voice.empty()) voice = "neural:2";
  if (!voice.starts_with(kNeuralPrefix)) return VoiceTarget::system(std::string(voice), false);
  const auto speaker = parse_i32(voice.substr(kNeuralPrefix.size()));
  if (speaker && neural_ready && *speaker >= 0 && *speaker <= 4) return VoiceTarget::neural(*speaker);
  return VoiceTarget::system(std::string(kFallbackVoice), true);
}

std::string format_rate(double rate) {
  // A double in fixed form needs fewer than 350 characters even at the extremes, so the conversion
  // cannot run out of room.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Speaker 2 at rate 1 saying "hi" gives "neural:2|1|hi|loud|natural-pauses-v1". The fallback flag
// is left out, so a system voice has the same key whether chosen or standing in.
std::string speech_key_text(const VoiceTarget& voice, double rate, std::string_view text) {
  std::string voice_text;
  std::string_view tag;
  if (voice.kind == VoiceTarget::Kind::Neural) {
    voice_text = std::string(kNeuralPrefix) + std::to_string(voice.speaker);
    tag = kNeuralTag;
  } else {
    voice_text = voice.name;
  }
  std::string out;
  out.reserve(voice_text.size() + text.size() + 40);
  out += voice_text;
  out += '|';
  out += format_rate(rate);
  out += '|';
  out += text;
  out += "|loud";
  out += tag;
  return out;
}

std::string speech_key(const VoiceTarget& voice, double rate, std::string_view text) {
  return sha256_hex(speech_key_text(voice, rate, text)).substr(0, 20);
}

void SynthQueue::add(SynthRequest request, SynthWaiter waiter) {
  auto job = jobs_.find(request.key);
  if (job == jobs_.end()) {
    // Only the first request of a key supplies text, path, voice and rate; later ones add just
    // their waiter. The key must therefore determine all of these.
    SynthJob fresh{std::move(request.text), std::move(request.path), {}, std::move(request.voice), request.rate};
    job = jobs_.emplace(request.key, std::move(fresh)).first;
  }
  if (waiter) job->second.waiters.push_back(std::move(waiter));

  // A job can exist without an entry once take() has handed it out. The request then queues a new
  // entry, which take() drops if finish() has removed the job by that time.
  const auto item = std::find_if(items_.begin(), items_.end(), [&](const QueuedSynth& q) { return q.key == request.key; });
  if (item != items_.end()) {
    item->priority = std::min(item->priority, request.priority);
  } else {
    ++next_seq_;
    items_.push_back({std::move(request.key), request.priority, next_seq_});
  }
}

std::optional<TakenSynth> SynthQueue::take() {
  while (!items_.empty()) {
    const auto best = std::min_element(items_.begin(), items_.end(), [](const QueuedSynth& a, const QueuedSynth& b) {
      return a.priority != b.priority ? a.priority < b.priority : a.seq < b.seq;
    });
    // Copied first, because the erase destroys the entry that `best` points to.
    const std::string key = best->key;
    items_.erase(best);
    const auto job = jobs_.find(key);
    if (job == jobs_.end()) continue;
    return TakenSynth{key, job->second.text, job->second.voice, job->second.rate, job->second.path};
  }
  return std::nullopt;
}

std::vector<SynthWaiter> SynthQueue::finish(const std::string& key) {
  const auto job = jobs_.find(key);
  if (job == jobs_.end()) return {};
  auto waiters = std::move(job->second.waiters);
  jobs_.erase(job);
  return waiters;
}

}  // namespace cv
