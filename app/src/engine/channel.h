// An unbounded many-senders, one-receiver queue. A send never waits; it fails
// only once the receiver is gone. The receiver sees the channel disconnected
// when every sender is gone and the queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace cv {

template <class T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone (or this sender is empty); the value
    // is dropped then.
    bool send(T value) const {
      if (!s_) return false;
      {
        std::lock_guard<std::mutex> lock(s_->mu);
        if (!s_->receiver_alive) return false;
        s_->items.push_back(std::move(value));
      }
      s_->cv.notify_one();
      return true;
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    void attach() {
      if (!s_) return;
      std::lock_guard<std::mutex> lock(s_->mu);
      ++s_->senders;
    }
    void detach() {
      if (!s_) return;
      bool last = false;
      {
        std::lock_guard<std::mutex> lock(s_->mu);
        last = --s_->senders == 0;
      }
      if (last) s_->cv.notify_all();
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    enum class Wait { Value, Timeout, Disconnected };

    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Receiver() { close(); }

    // Waits until a value comes, the deadline passes or no sender is left.
    template <class Clock, class Dur>
    Wait recv_until(std::optional<T>& out, std::chrono::time_point<Clock, Dur> deadline) {
      std::unique_lock<std::mutex> lock(s_->mu);
      s_->cv.wait_until(lock, deadline, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (!s_->items.empty()) {
        out.emplace(std::move(s_->items.front()));
        s_->items.pop_front();
        return Wait::Value;
      }
      return s_->senders == 0 ? Wait::Disconnected : Wait::Timeout;
    }

    std::optional<T> try_recv() {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (s_->items.empty()) return std::nullopt;
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      return v;
    }

    // Refuses later sends and destroys what is still queued.
    void close() {
      if (!s_) return;
      std::deque<T> dropped;
      {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->receiver_alive = false;
        dropped.swap(s_->items);
      }
      s_.reset();
      // Destroyed outside the lock: a value may own a sender of its own.
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace cv
