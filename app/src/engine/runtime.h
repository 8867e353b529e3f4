// The asynchronous runtime: short tasks on a few workers, work that may wait
// long on a blocking pool (dialogs, scans, screenshots, the keyring, saves),
// network requests on a pool of their own, the user's own question on a lane
// of its own, and timers. Asio's pools do the scheduling; this only names them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace cv {

class Runtime {
 public:
  struct Options {
    size_t workers = 2;
    size_t blocking = 8;
    // A request may hold its thread for its whole time-out (a download for
    // many minutes): here it can only keep other requests waiting, never a
    // save or a dialog.
    size_t network = 8;
    // The user's question: never queued behind tests, account calls, syncs
    // or downloads that fill the network pool. One question is out at a
    // time; the second thread serves a new one while a given-up one ends.
    size_t question = 2;
  };

  Runtime();
  explicit Runtime(Options options);
  // Waits for running tasks; queued ones are dropped. When the last owner
  // is one of its own tasks, the pools are joined and freed on another
  // thread instead, once that task has unwound.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Fire and forget. A task that throws is caught and dropped (its own
  // guards report what it owed).
  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);
  void spawn_network(std::function<void()> task);
  void spawn_question(std::function<void()> task);
  // Calls fn on a worker once the delay has passed.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Runs fn on the blocking pool and waits for it here. A throwing or
  // cancelled task comes back as an error text, never as an exception.
  template <class F, class T = std::invoke_result_t<F>>
  Result<T> run_blocking(F fn) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> fut = promise->get_future();
    spawn_blocking_raw([promise, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    try {
      if constexpr (std::is_void_v<T>) {
        fut.get();
        return Result<T>::success();
      } else {
        return Result<T>(fut.get());
      }
    } catch (const std::exception& e) {
      return Result<T>::err(task_failure_text(e.what()));
    } catch (...) {
      return Result<T>::err(task_failure_text(""));
    }
  }

  // "后台任务出错：..." for a task that ended by an error or was dropped.
  static std::string task_failure_text(const std::string& what);

 private:
  struct Pools;
  void spawn_blocking_raw(std::function<void()> task);
  std::unique_ptr<Pools> pools_;
};

}  // namespace cv
