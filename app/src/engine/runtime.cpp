#include "engine/runtime.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <thread>

namespace cv {

struct Runtime::Pools {
  asio::thread_pool workers;
  asio::thread_pool blocking;
  asio::thread_pool network;
  asio::thread_pool question;
  Pools(size_t w, size_t b, size_t n, size_t q) : workers(w), blocking(b), network(n), question(q) {}
};

namespace {

std::function<void()> guarded(std::function<void()> task) {
  return [task = std::move(task)]() {
    try {
      task();
    } catch (...) {
      // A task owns its own error reporting; the pool thread must survive.
    }
  };
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : pools_(std::make_unique<Pools>(options.workers ? options.workers : 1, options.blocking ? options.blocking : 1,
                                     options.network ? options.network : 1, options.question ? options.question : 1)) {}

Runtime::~Runtime() {
  pools_->workers.stop();
  pools_->blocking.stop();
  pools_->network.stop();
  pools_->question.stop();
  // The last holder can be a task of our own (its closure kept the last
  // reference): that thread cannot join its own pool, and the pools must
  // outlive it while it unwinds back into them. Another thread joins and
  // frees them then.
  if (pools_->workers.get_executor().running_in_this_thread() ||
      pools_->blocking.get_executor().running_in_this_thread() ||
      pools_->network.get_executor().running_in_this_thread() ||
      pools_->question.get_executor().running_in_this_thread()) {
    Pools* pools = pools_.release();
    try {
      std::thread([pools] {
        pools->workers.join();
        pools->blocking.join();
        pools->network.join();
        pools->question.join();
        delete pools;
      }).detach();
    } catch (...) {
      // No thread to hand them to: leaking them is the only safe way out.
    }
    return;
  }
  pools_->workers.join();
  pools_->blocking.join();
  pools_->network.join();
  pools_->question.join();
}

void Runtime::spawn(std::function<void()> task) { asio::post(pools_->workers, guarded(std::move(task))); }

void Runtime::spawn_blocking(std::function<void()> task) { spawn_blocking_raw(guarded(std::move(task))); }

void Runtime::spawn_network(std::function<void()> task) { asio::post(pools_->network, guarded(std::move(task))); }

void Runtime::spawn_question(std::function<void()> task) { asio::post(pools_->question, guarded(std::move(task))); }

void Runtime::spawn_blocking_raw(std::function<void()> task) { asio::post(pools_->blocking, std::move(task)); }

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(pools_->workers.get_executor(), delay);
  timer->async_wait([timer, fn = guarded(std::move(fn))](const std::error_code& ec) {
    if (!ec) fn();
  });
}

std::string Runtime::task_failure_text(const std::string& what) {
  if (what.empty()) return "后台任务出错";
  return "后台任务出错：" + what;
}

}  // namespace cv
