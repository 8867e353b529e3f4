// How cv: events reach the pages. The shell implements it over its web
// views; until then, and in tests, the recorder stands in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cv {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // To every page. json is one JSON value as text. False when it could not
  // be delivered; callers ignore that.
  virtual bool emit(const std::string& event, const std::string& json) = 0;
  // To one window by label ("overlay", "settings").
  virtual bool emit_to(const std::string& window, const std::string& event, const std::string& json) {
    (void)window;
    return emit(event, json);
  }
  // Opens or raises the settings window, on a page when given.
  virtual void open_settings(const std::optional<std::string>& page) { (void)page; }
};

class NullEmitter : public Emitter {
 public:
  bool emit(const std::string&, const std::string&) override { return false; }
};

// Keeps every event in order; tests wait on it.
class RecordingEmitter : public Emitter {
 public:
  struct Event {
    std::string window;  // empty: to every page
    std::string name;
    std::string json;
  };

  bool emit(const std::string& event, const std::string& json) override;
  bool emit_to(const std::string& window, const std::string& event, const std::string& json) override;
  void open_settings(const std::optional<std::string>& page) override;

  std::vector<Event> events() const;
  // The payloads of one event name, in order.
  std::vector<std::string> payloads(const std::string& name) const;
  std::vector<std::optional<std::string>> settings_opened() const;
  // Waits until pred holds over the events so far, or the time runs out.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds timeout) const;
  // Waits for at least n events of that name.
  bool wait_count(const std::string& name, size_t n, std::chrono::milliseconds timeout) const;
  void clear();

  // While false, emits fail (but are still recorded): no page is open.
  std::atomic<bool> deliver{true};

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::optional<std::string>> opened_;
};

}  // namespace cv
