/*
 * Records events and settings openings in memory under one mutex, and wakes waiting threads after
 * each addition so that they test their condition again. Both ways of emitting end in the same
 * ordered list, and the readers return copies that later events do not change.
 */
#include "engine/emitter.h"

#include <algorithm>

namespace cv {

bool RecordingEmitter::emit(const std::string& event, const std::string& json) {
  return emit_to("", event, json);
}

bool RecordingEmitter::emit_to(const std::string& window, const std::string& event, const std::string& json) {
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({window, event, json});
    ok = deliver.load();
  }
  // Notified after the lock is released, so a woken thread does not run straight into it. All are
  // woken because each may wait for a different condition.
  cv_.notify_all();
  return ok;
}

void RecordingEmitter::open_settings(const std::optional<std::string>& page) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    opened_.push_back(page);
  }
  cv_.notify_all();
}

std::vector<RecordingEmitter::Event> RecordingEmitter::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<std::string> RecordingEmitter::payloads(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e.json);
  return out;
}

std::vector<std::optional<std::string>> RecordingEmitter::settings_opened() const {
  std::lock_guard<std::mutex> lock(mu_);
  return opened_;
}

bool RecordingEmitter::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // pred runs with mu_ held, so it must not call back into this recorder; the mutex is not
  // recursive.
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool RecordingEmitter::wait_count(const std::string& name, size_t n, std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const std::vector<Event>& ev) {
        return static_cast<size_t>(std::count_if(ev.begin(), ev.end(), [&](const Event& e) { return e.name == name; })) >= n;
      },
      timeout);
}

void RecordingEmitter::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
  opened_.clear();
}

}  // namespace cv
