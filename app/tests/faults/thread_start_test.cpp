// Threads that cannot start: each start-up thread's failure names the thread
// and the system's reason, which the process ends with.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "detect/detect.h"
#include "engine/engine_fixture.h"
#include "lone_fork.h"
#include "shell/overlay_watcher.h"
#include "speech/tts.h"

namespace cv {
namespace {

constexpr const char* kCaseEnv = "CV_THREAD_START_CASE";
constexpr const char* kMarker = "THREAD-START-RESULT:";

const char* const kTexts[] = {"语音线程启动失败", "浮窗线程启动失败", "引擎线程启动失败", "游戏识别线程启动失败"};

// Runs one starter in a fresh copy of this test binary (no thread stacks
// left over for reuse) whose address space has no room for a new stack.
std::string failure_without_room(int index) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // Made before the fork: the child only execs.
  std::vector<std::string> env = test::environment_with({{kCaseEnv, std::to_string(index)}});
  std::vector<std::string> args = {"thread-start-child", "--gtest_filter=ThreadStartFailure.DISABLED_Child",
                                   "--gtest_also_run_disabled_tests"};
  const std::vector<char*> envp = test::pointers(env), argv = test::pointers(args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  const size_t at = out.find(kMarker);
  if (at == std::string::npos) return "no result from the child: " + out;
  const size_t from = at + std::string(kMarker).size();
  return out.substr(from, out.find('\n', from) - from);
}

TEST(ThreadStartFailure, EachTextIsFollowedByTheSystemError) {
  for (int i = 0; i < 4; ++i) {
    const std::string got = failure_without_room(i);
    const std::string prefix = std::string(kTexts[i]) + "：";
    ASSERT_EQ(got.rfind(prefix, 0), 0u) << kTexts[i] << " gave: " << got;
    EXPECT_GT(got.size(), prefix.size()) << "no reason after " << kTexts[i];
  }
}

// The child's half; runs only when started by the test above.
TEST(ThreadStartFailure, DISABLED_Child) {
  const char* which = std::getenv(kCaseEnv);
  if (!which) GTEST_SKIP();
  test::World w;
  auto tts = make_tts_state(w.dir.path() / "tts", w.dir.path() / "models", nullptr);
  const std::function<Status()> starters[] = {
      [&] { return start_speech_worker(tts); },
      [] { return start_overlay_watcher(WatcherIo{}); },
      [&] { return spawn_engine(w.shared, std::move(*w.rx), false); },
      [&] { return spawn_detect_thread(w.shared->engine_tx); },
  };
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit r{};
  r.rlim_cur = r.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1u << 20);
  ::setrlimit(RLIMIT_AS, &r);
  const Status s = starters[std::atoi(which)]();
  std::printf("%s%s\n", kMarker, s.ok() ? "" : s.error().c_str());
  std::fflush(stdout);
  ::_exit(0);  // whatever did start stays out of the way
}

}  // namespace
}  // namespace cv
