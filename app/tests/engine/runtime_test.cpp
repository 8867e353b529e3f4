#include "engine/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "engine/channel.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingWorkDoesNotHoldTheWorkers) {
  Runtime rt(Runtime::Options{1, 2});
  std::promise<void> release;
  auto released = release.get_future().share();
  rt.spawn_blocking([released] { released.wait(); });
  // The one worker is free while the blocking pool waits.
  std::promise<int> p;
  rt.spawn([&] { p.set_value(7); });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
  release.set_value();
}

TEST(Runtime, RunBlockingGivesValueOrFailureText) {
  Runtime rt;
  auto ok = rt.run_blocking([] { return 41 + 1; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  auto bad = rt.run_blocking([]() -> int { throw std::runtime_error("坏了"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "后台任务出错：坏了");
  Status v = rt.run_blocking([] {});
  EXPECT_TRUE(v);
}

TEST(Runtime, ThrowingTaskLeavesThePoolWorking) {
  Runtime rt(Runtime::Options{1, 1});
  rt.spawn([] { throw std::runtime_error("x"); });
  std::promise<void> p;
  rt.spawn([&] { p.set_value(); });
  EXPECT_EQ(p.get_future().wait_for(2s), std::future_status::ready);
}

TEST(Runtime, TimerFiresAfterItsDelay) {
  Runtime rt;
  const auto start = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::time_point> p;
  rt.after(80ms, [&] { p.set_value(std::chrono::steady_clock::now()); });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_GE(f.get() - start, 80ms);
}

// A task whose closure keeps the last reference ends the runtime on one of
// its own threads: a worker task, a blocking task and a timer.
TEST(Runtime, EndedByItsOwnTaskOnItsOwnThread) {
  enum class Way { Worker, Blocking, Timer };
  for (Way way : {Way::Worker, Way::Blocking, Way::Timer}) {
    SCOPED_TRACE(static_cast<int>(way));
    auto rt = std::make_shared<Runtime>(Runtime::Options{2, 2});
    std::weak_ptr<Runtime> weak = rt;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto task = [keep = rt, released] { released.wait(); };
    if (way == Way::Worker) rt->spawn(std::move(task));
    if (way == Way::Blocking) rt->spawn_blocking(std::move(task));
    if (way == Way::Timer) rt->after(1ms, std::move(task));
    rt.reset();
    release.set_value();
    for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired());
    // Time for the pool threads to unwind out of the freed pools, where a
    // sanitizer sees it.
    std::this_thread::sleep_for(100ms);
  }
  // A runtime still works after another one ended that way.
  Runtime rt;
  EXPECT_EQ(*rt.run_blocking([] { return 1; }), 1);
}

TEST(Channel, OrderDisconnectAndGoneReceiver) {
  auto [tx, rx] = Channel<int>::make();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  std::optional<int> v;
  using W = Channel<int>::Receiver::Wait;
  ASSERT_EQ(rx.recv_until(v, std::chrono::steady_clock::now() + 1s), W::Value);
  EXPECT_EQ(*v, 1);
  v.reset();
  ASSERT_EQ(rx.recv_until(v, std::chrono::steady_clock::now() + 1s), W::Value);
  EXPECT_EQ(*v, 2);
  EXPECT_EQ(rx.recv_until(v, std::chrono::steady_clock::now() + 20ms), W::Timeout);

  // Values still queued are handed out before the disconnection shows.
  tx2.send(3);
  { auto gone = std::move(tx); }
  tx2 = Channel<int>::Sender();
  v.reset();
  EXPECT_EQ(rx.recv_until(v, std::chrono::steady_clock::now() + 1s), W::Value);
  EXPECT_EQ(rx.recv_until(v, std::chrono::steady_clock::now() + 1s), W::Disconnected);

  auto [tx3, rx3] = Channel<int>::make();
  rx3.close();
  EXPECT_FALSE(tx3.send(4));
}

TEST(Channel, WakesAWaitingReceiverFromAnotherThread) {
  auto [tx, rx] = Channel<std::string>::make();
  std::thread t([tx = tx] {
    std::this_thread::sleep_for(30ms);
    tx.send("hi");
  });
  std::optional<std::string> v;
  EXPECT_EQ(rx.recv_until(v, std::chrono::steady_clock::now() + 2s), Channel<std::string>::Receiver::Wait::Value);
  EXPECT_EQ(*v, "hi");
  t.join();
}

}  // namespace
}  // namespace cv
