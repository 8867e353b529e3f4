// Engine jobs: closures that run once on the engine thread, and the runner
// that sends one and waits (at most 10 s) for its answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/engine_msg.h"
#include "engine/runtime.h"
#include "engine/shared.h"

namespace cv {

struct LogGame;

inline constexpr const char* kEngineGone = "引擎已停止";
inline constexpr const char* kEngineNoAnswer = "引擎没响应";
inline constexpr std::chrono::milliseconds kEngineJobWait{10000};

namespace detail {
template <class T>
struct JobAnswer {
  using type = Result<T>;
};
template <>
struct JobAnswer<void> {
  using type = Status;
};
template <>
struct JobAnswer<Status> {
  using type = Status;
};
}  // namespace detail

// What run_engine_job gives for a job returning T: Result<T>; a job that
// returns nothing or a Status gives a Status.
template <class T>
using JobAnswer = typename detail::JobAnswer<T>::type;

// Sends the job and waits for its answer: "引擎已停止" at once when the engine
// is gone; "引擎没响应" when no answer came within the wait or the job was
// destroyed unrun. A job whose caller gave up still runs; its answer is
// dropped. Blocks the calling thread: call it from a runtime task.
// The job's own result type picks the answer: run_engine_job(shared, status_job).
template <class F, class T = std::invoke_result_t<F&, Engine&>>
JobAnswer<T> run_engine_job(const Shared& shared, F job, std::chrono::milliseconds wait = kEngineJobWait) {
  using Carried = std::conditional_t<std::is_void_v<T>, bool, T>;
  // Only the job holds the promise, so a job destroyed unrun breaks it.
  auto reply = std::make_shared<std::promise<Carried>>();
  std::future<Carried> answer = reply->get_future();
  const bool sent = shared.engine_tx.send(engine_msg::Run{[reply = std::move(reply), job = std::move(job)](Engine& e) mutable {
    if constexpr (std::is_void_v<T>) {
      job(e);
      reply->set_value(true);
    } else {
      reply->set_value(job(e));
    }
  }});
  if (!sent) return JobAnswer<T>::err(kEngineGone);
  if (answer.wait_for(wait) != std::future_status::ready) return JobAnswer<T>::err(kEngineNoAnswer);
  try {
    if constexpr (std::is_void_v<T>) {
      answer.get();
      return Status::success();
    } else if constexpr (std::is_same_v<T, Status>) {
      return answer.get();
    } else {
      return JobAnswer<T>(answer.get());
    }
  } catch (const std::future_error&) {
    // Destroyed without running (the engine ended with it still queued).
    return JobAnswer<T>::err(kEngineNoAnswer);
  }
}

namespace detail {

// The one answer of a job sent without waiting: the first of its value, the
// time-out and its destruction unrun wins; the others are dropped.
template <class A>
class JobWait {
 public:
  JobWait(std::function<void(A)> then, std::weak_ptr<Runtime> runtime)
      : then_(std::move(then)), runtime_(std::move(runtime)) {}

  void finish(A answer) {
    if (done_.exchange(true)) return;
    std::function<void(A)> then = std::move(then_);
    // Never on the engine thread: what follows may be more than a moment.
    if (auto rt = runtime_.lock()) {
      rt->spawn([then, answer = std::move(answer)]() mutable { then(std::move(answer)); });
    } else {
      then(std::move(answer));
    }
  }

 private:
  std::atomic<bool> done_{false};
  std::function<void(A)> then_;
  std::weak_ptr<Runtime> runtime_;
};

// Answers "引擎没响应" when the job it travels in is destroyed unrun.
template <class A>
struct Unanswered {
  std::shared_ptr<JobWait<A>> wait;
  ~Unanswered() {
    if (wait) wait->finish(A::err(kEngineNoAnswer));
  }
};

}  // namespace detail

// As run_engine_job, without waiting: returns once the job is sent, and
// `then` gets the same answer later on a worker of the runtime. No thread
// is held while the engine is busy; the time-out is a timer.
template <class F, class T = std::invoke_result_t<F&, Engine&>>
void engine_job_then(const SharedRef& shared, F job, std::function<void(JobAnswer<T>)> then,
                     std::chrono::milliseconds wait = kEngineJobWait) {
  using A = JobAnswer<T>;
  if (!shared->runtime) {
    // Without a runtime (some tests) a thread of its own does the waiting.
    std::thread([shared, job = std::move(job), then = std::move(then), wait]() mutable {
      then(run_engine_job(*shared, std::move(job), wait));
    }).detach();
    return;
  }
  auto w = std::make_shared<detail::JobWait<A>>(std::move(then), shared->runtime);
  auto pending = std::make_shared<detail::Unanswered<A>>();
  pending->wait = w;
  const bool sent = shared->engine_tx.send(engine_msg::Run{[pending, job = std::move(job)](Engine& e) mutable {
    // A job that throws leaves `pending` armed: its caller hears "引擎没响应".
    if constexpr (std::is_void_v<T>) {
      job(e);
      std::exchange(pending->wait, nullptr)->finish(Status::success());
    } else {
      A answer(job(e));
      std::exchange(pending->wait, nullptr)->finish(std::move(answer));
    }
  }});
  if (!sent) {
    pending->wait.reset();
    w->finish(A::err(kEngineGone));
    return;
  }
  shared->runtime->after(wait, [w] { w->finish(A::err(kEngineNoAnswer)); });
}

// The ten jobs; each runs on the engine thread.
nlohmann::json status_job(Engine& e);
nlohmann::json hs_status_job(Engine& e);
nlohmann::json state_job(Engine& e);
// After the chosen folder was stored as hsPath: search again at once.
nlohmann::json pick_dir_job(Engine& e);
std::optional<std::filesystem::path> install_dir_job(Engine& e);
// The install after a search (as hs:status makes one), for work that needs it.
std::optional<std::filesystem::path> found_install_job(Engine& e);
uint64_t cards_count_job(Engine& e);
Status replay_start_job(Engine& e, const std::filesystem::path& file, const LogGame& game, double speed);
void replay_stop_job(Engine& e);
Status replay_speed_job(Engine& e, double speed);
void log_enabled_job(Engine& e, bool ok);
// A tip the overlay dropped unsaid: the kept copy says so, and the pages hear
// "cv:tip-skipped" {id, reason}. An id not kept (or 0) or an empty reason
// changes nothing.
void tip_skipped_job(Engine& e, uint64_t id, const std::string& reason);

// A replay speed from outside must be a finite number above 0.
Status check_replay_speed(double speed);
inline constexpr const char* kBadReplaySpeed = "回放速度必须是大于 0 的数字";

}  // namespace cv
