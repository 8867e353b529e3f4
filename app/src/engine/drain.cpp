// flush_outputs: where what the companion decided leaves the engine thread.
#include <algorithm>
#include <thread>

#include "base/text.h"
#include "session/game_session.h"
#include "companion/tip_gate.h"
#include "engine/emitter.h"
#include "engine/engine.h"
#include "engine/runtime.h"
#include "engine/speech_prefetch.h"
#include "engine/tasks.h"

namespace cv {

// An answer shares value 1 with P0, so a reply to the user's question is fetched on the same
// footing as a P0 tip.
uint8_t prefetch_priority(TipPriority p) {
  switch (p) {
    case TipPriority::P0: return 1;
    case TipPriority::P1: return 2;
    case TipPriority::P2: return 3;
    case TipPriority::P3: return 4;
    case TipPriority::ANSWER: return 1;
  }
  // There is no default case, so a compiler that checks enum switches can point out a new priority
  // left unhandled. A value outside the cases is treated like P2.
  return 3;
}

// The choice between speech and text is made before trimming, so a speech of blanks alone does not
// fall back to the tip's text; it gives none.
std::optional<std::string> prefetch_text(const TipItem& item) {
  const std::string& chosen = item.speech.empty() ? item.tip.text : item.speech;
  std::string text(trim(chosen));
  if (text.empty()) return std::nullopt;
  return text;
}

namespace {

// The settings' voice, rate and mute as of now; the last read when another
// thread holds the settings (it may be waiting on the keyring or the disk).
SpeechPrefs current_prefs(Engine& e) {
  if (auto cell = e.shared->settings) {
    // Only tried, never waited for, because this runs on the engine thread. A successful read also
    // updates e.prefs, which is what the next busy read falls back on.
    std::unique_lock<std::mutex> lock(cell->mu, std::try_to_lock);
    if (lock.owns_lock()) {
      e.prefs.voice = cell->store.data.voice;
      e.prefs.rate = cell->store.data.rate;
      e.prefs.muted = cell->store.data.muted;
    }
  }
  return e.prefs;
}

// Dropped plus held is the count of tips sent in this run, which flush_outputs uses to mark where
// a game begins. With 300 held and none dropped, one more pops the oldest and leaves 300 held and
// 1 dropped: 301 in all.
void keep_run_tip(Engine& e, std::string json) {
  e.run_tips.push_back(std::move(json));
  if (e.run_tips.size() > Engine::kRunTipsMax) {
    e.run_tips.pop_front();
    ++e.run_tips_dropped;
  }
}

// The event and the run's record come first and do not depend on mute or on item.speak; those two
// only stop the audio from being fetched.
void speak(Engine& e, const TipItem& item) {
  std::string json = tip_item_json(item);
  (void)e.shared->emit("cv:speak", json);
  keep_run_tip(e, std::move(json));
  const SpeechPrefs prefs = current_prefs(e);
  if (!item.speak || prefs.muted) return;
  auto said = prefetch_text(item);
  if (!said) return;
  const std::string text = std::move(*said);
  auto tts = e.shared->tts;
  if (!tts) return;
  const uint8_t prio = prefetch_priority(item.tip.p);
  // Captures copies, since a spawned job may run after the item and this call are gone. Without a
  // runtime the job runs here, before speak returns.
  auto job = [tts, text, voice = prefs.voice, rate = prefs.rate, prio] { prefetch_speech(tts, text, voice, rate, prio); };
  if (e.shared->runtime)
    e.shared->runtime->spawn(std::move(job));
  else
    job();
}

void start_capture(Engine& e, const ScreenRect& rect, uint32_t max_width, MonoClock::time_point mono) {
  // Counting starts at 1, which leaves 0 for frames that answer no capture. A new capture replaces
  // the earlier wait, so handle_message drops the older one's late answer.
  const uint64_t seq = ++e.capture_seq;
  e.capture_wait = std::make_pair(seq, mono + Engine::kCaptureGiveUp);
  try {
    std::thread(capture_thread, e.shared, rect, max_width, seq).detach();
  } catch (...) {
    // No thread: the companion must still learn that this capture is over.
    e.shared->engine_tx.send(engine_msg::Frame{std::nullopt, seq});
  }
}

// A game's first tips (its hero offer) are read with the status that turns
// live, and come out ahead of it: the status goes first, so that the game,
// as counted here and by the pages, begins with them.
void status_before_its_tips(std::vector<CompanionOut>& outs, bool told_live) {
  // With Speak A, Speak B and a newly live Status in the list, the rotate gives Status, A, B. The
  // tips keep their order, and so does any other output between them.
  auto first_tip = outs.end();
  for (auto it = outs.begin(); it != outs.end(); ++it) {
    if (std::holds_alternative<companion_out::Speak>(*it)) {
      if (first_tip == outs.end()) first_tip = it;
    } else if (const auto* st = std::get_if<companion_out::Status>(&*it)) {
      if (st->line.live && !told_live) {
        if (first_tip != outs.end()) std::rotate(first_tip, it, it + 1);
        return;
      }
      // told_live is a local copy that follows the statuses in the list, so a game that ends and
      // another that begins within one batch are still told apart.
      told_live = st->line.live;
      first_tip = outs.end();  // tips before another status are not the game's
    }
  }
}

}  // namespace

void flush_outputs(Engine& e) { flush_outputs(e, MonoClock::now()); }

void flush_outputs(Engine& e, MonoClock::time_point mono) {
  std::vector<CompanionOut> outs = e.companion.take_outputs();
  status_before_its_tips(outs, e.told_live);
  for (auto& o : outs) {
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, companion_out::Speak>) {
            speak(e, v.item);
          } else if constexpr (std::is_same_v<V, companion_out::Status>) {
            // Must come before told_live is updated, since it looks for the change to live. With 2
            // tips dropped and 300 held, the game begins at 302, the place its first tip will take
            // counting from 0.
            if (v.line.live && !e.told_live) e.game_start = e.run_tips_dropped + e.run_tips.size();
            e.told_live = v.line.live;
            (void)e.shared->emit("cv:status", status_line_json(v.line));
          } else if constexpr (std::is_same_v<V, companion_out::Busy>) {
            (void)e.shared->emit("cv:busy", v.value ? "true" : "false");
          } else if constexpr (std::is_same_v<V, companion_out::Session>) {
            (void)e.shared->emit("cv:session", session_info_json(v.info));
          } else if constexpr (std::is_same_v<V, companion_out::AskLlm>) {
            // The id and the bound are read before v.ask is moved into the task.
            const uint64_t id = v.ask.request_id;
            const auto bound = std::chrono::milliseconds(v.ask.timeout_ms + Engine::kLlmGraceMs);
            // A question counts from when the user asked it. Asked 4 s ago with a 20 s time-out,
            // it is given up 50 s after the asking (20 s plus 30 s grace), 46 s from now. Other
            // requests count from this flush.
            MonoClock::time_point started = mono;
            if (std::holds_alternative<LlmTaskQuestion>(v.ask.task) && e.question_asked)
              started = std::min(mono, *e.question_asked);
            e.llm_waits[id] = started + bound;
            llm_task(std::move(v.ask), e.shared, started);
          } else if constexpr (std::is_same_v<V, companion_out::FetchLayout>) {
            fetch_layout_task(std::move(v.game), std::move(v.size), v.request_id, e.shared);
          } else if constexpr (std::is_same_v<V, companion_out::UploadLayout>) {
            upload_layout_task(std::move(v.game), std::move(v.size), v.region, e.shared);
          } else if constexpr (std::is_same_v<V, companion_out::Capture>) {
            start_capture(e, v.rect, v.max_width, mono);
          } else if constexpr (std::is_same_v<V, companion_out::Log>) {
            e.shared->log_line(std::move(v.text));
          } else if constexpr (std::is_same_v<V, companion_out::ReplayEnded>) {
            (void)e.shared->emit("cv:replay-end", v.stopped ? R"({"stopped":true})" : R"({"stopped":false})");
          } else if constexpr (std::is_same_v<V, companion_out::OpenSettings>) {
            if (e.shared->emitter) e.shared->emitter->open_settings(std::string("llm"));
          }
        },
        o);
  }
  // Cleared even when no question came out, or an old asking time would shorten the wait of a
  // later question.
  e.question_asked.reset();
}

}  // namespace cv
