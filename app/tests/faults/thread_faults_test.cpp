// A throw inside one of the program's long-lived threads costs that turn and
// one log line, never the program: the engine, the hit test and the
// single-instance listener each go on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ios>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixture.h"
#include "engine/jobs.h"
#include "shell/overlay_watcher.h"
#include "shell/single_instance.h"
#include "support/later_launch.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::RunningEngine;
using test::World;

// Counts lines, not occurrences: != binds tighter than +=, so each line adds 0 or 1 however often
// it holds the needle.
int count_lines(const Logger& log, const std::string& needle) {
  int n = 0;
  for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

TEST(ThreadFaults, AJobThatThrowsCostsItsCallerAnAnswerNotTheEngine) {
  World w;
  RunningEngine run(w, false);
  ASSERT_TRUE(run_engine_job(*w.shared, status_job));
  for (int i = 0; i < 3; ++i) {
    // The text given to the exception becomes part of its what(), which is how the second count
    // below can look for it in the log.
    Status s = run_engine_job(*w.shared, [](Engine&) { throw std::ios_base::failure("读坏了"); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), kEngineNoAnswer);
  }
  // Runs after three throws in a row, so only an engine thread that still takes jobs can answer
  // it.
  auto again = run_engine_job(*w.shared, status_job, 2s);
  EXPECT_TRUE(again) << "the engine thread ended";
  // The same fault three times in a row is one line.
  EXPECT_EQ(count_lines(*w.shared->log, "引擎线程出错"), 1);
  EXPECT_EQ(count_lines(*w.shared->log, "读坏了"), 1);
}

TEST(ThreadFaults, TheHitTestThreadOutlivesACycleThatThrows) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int cycles = 0;
    std::vector<std::string> log;
  };
  // Nothing here stops the watcher, so its thread may call these functions after the test has
  // returned. They share ownership of Seen instead of pointing into the test's stack.
  auto seen = std::make_shared<Seen>();
  WatcherIo io;
  io.window_exists = [seen]() -> bool {
    std::lock_guard lock(seen->mu);
    ++seen->cycles;
    seen->cv.notify_all();
    // The cycle is counted before the throw, and unwinding releases the lock_guard; with the mutex
    // still held, the next cycle would block for good.
    if (seen->cycles == 1) throw std::runtime_error("窗口查询失败");
    return false;
  };
  io.log = [seen](std::string line) {
    std::lock_guard lock(seen->mu);
    seen->log.push_back(std::move(line));
  };
  ASSERT_TRUE(start_overlay_watcher(io));
  std::unique_lock lock(seen->mu);
  // Cycle 1 threw, so a count of 3 means two more cycles came after it. The lock is held again
  // once the wait returns, which makes reading the log below race-free.
  ASSERT_TRUE(seen->cv.wait_for(lock, 5s, [&] { return seen->cycles >= 3; })) << "the thread ended after the throw";
  ASSERT_EQ(seen->log.size(), 1u);
  EXPECT_NE(seen->log[0].find("窗口查询失败"), std::string::npos) << seen->log[0];
}

TEST(ThreadFaults, TheInstanceListenerOutlivesAHandOverThatThrows) {
  TempDir run;
  auto claim = claim_single_instance(run.path(), "com.corvenna.app", {});
  ASSERT_TRUE(claim && claim->is_primary());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got, log;
  ASSERT_TRUE(claim->primary->serve(
      [&](LaunchInfo l) {
        std::lock_guard lock(mu);
        // Stored before the throw, so a size of 1 marks the first launch and the second passes
        // through normally.
        got.push_back(l.args.empty() ? "" : l.args[0]);
        cv.notify_all();
        if (got.size() == 1) throw std::runtime_error("交不出去");
      },
      [&](std::string line) {
        std::lock_guard lock(mu);
        log.push_back(std::move(line));
      }));
  for (const char* arg : {"first", "second"}) {
    const pid_t pid = test::launch_later_copy(run.path(), "com.corvenna.app", "/", {arg});
    int status = 0;
    // Waiting for each copy before starting the next keeps "first" the one that throws. Its exit
    // status of 0 shows that the launching side does not fail when the receiving side throws.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arg;
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == 2; }));
  EXPECT_EQ(got[1], "second");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("交不出去"), std::string::npos) << log[0];
}

}  // namespace
}  // namespace cv
