#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "lone_fork.h"
#include "support/later_launch.h"
#include "support/launch_inbox.h"
#include "test_util.h"

namespace cv {
namespace {

constexpr const char* kApp = "com.corvenna.app";

using Inbox = test::LaunchInbox;

pid_t launch_child(const std::filesystem::path& run_dir, const std::filesystem::path& cwd,
                   std::vector<std::string> args, InstanceTimeouts t = {},
                   const std::filesystem::path& report = {}) {
  return test::launch_later_copy(run_dir, kApp, cwd, std::move(args), t, report);
}

// How long a later copy's claim took, as it reported it; -1 ms when it did not.
std::chrono::milliseconds claim_took(const std::filesystem::path& report) {
  long long ms = -1;
  std::ifstream(report) >> ms;
  return std::chrono::milliseconds(ms);
}

// A running copy of the test's own making: the DISABLED_ test `child_test`
// in a fresh copy of this binary (this one runs other threads: the web
// view's allocator starts one as it loads), told its folder in
// CV_TEST_COPY_RUN and given the descriptors `fds` as 100, 101, ...
constexpr const char* kCopyRunEnv = "CV_TEST_COPY_RUN";
constexpr const char* kCopySpareEnv = "CV_TEST_COPY_SPARE_ABOVE";
pid_t start_copy(const std::string& child_test, const std::filesystem::path& run_dir, const std::vector<int>& fds,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
  env.emplace_back(kCopyRunEnv, run_dir.string());
  std::vector<std::string> envs = test::environment_with(env);
  std::vector<std::string> args = {"running-copy", "--gtest_filter=SingleInstance." + child_test,
                                   "--gtest_also_run_disabled_tests"};
  const std::vector<char*> envp = test::pointers(envs), argv = test::pointers(args);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (size_t i = 0; i < fds.size(); ++i) ::dup2(fds[i], 100 + static_cast<int>(i));
  const int quiet = ::open("/dev/null", O_WRONLY);
  if (quiet >= 0) ::dup2(quiet, 1);
  ::execve("/proc/self/exe", argv.data(), envp.data());
  _exit(127);
}

TEST(SingleInstance, LaterLaunchesHandOverArgumentsAndFolderAndEnd) {
  TempDir run, work;
  auto claim = claim_single_instance(run.path(), kApp, {});
  ASSERT_TRUE(claim) << claim.error();
  ASSERT_TRUE(claim->is_primary());
  Inbox inbox;
  ASSERT_TRUE(claim->primary->serve(inbox.sink()));

  // Arguments keep blanks, Chinese and empty ones exactly.
  const std::vector<std::string> args = {"C:\\logs\\Power.log", "两 个 字", "", "--flag"};
  EXPECT_EQ(test::wait_copy_exit(launch_child(run.path(), work.path(), args)), 0);
  EXPECT_EQ(test::wait_copy_exit(launch_child(run.path(), work.path(), {})), 0);
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.got[0].args, args);
  EXPECT_EQ(std::filesystem::path(inbox.got[0].cwd), std::filesystem::canonical(work.path()));
  EXPECT_TRUE(inbox.got[1].args.empty());

  // The socket and lock are the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(claim->primary->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// The first copy's half: claims, says whether it is primary, and waits to
// be killed.
TEST(SingleInstance, DISABLED_PrimaryThatWaitsChild) {
  const char* run_dir = std::getenv(kCopyRunEnv);
  if (run_dir == nullptr) GTEST_SKIP();
  auto claim = claim_single_instance(run_dir, kApp, {});
  const char c = (claim && claim->is_primary()) ? 'p' : 'x';
  [[maybe_unused]] auto n = ::write(100, &c, 1);
  for (;;) ::pause();
}

TEST(SingleInstance, SocketLeftByAKilledCopyDoesNotBlockTheNextStart) {
  TempDir run, work;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t first = start_copy("DISABLED_PrimaryThatWaitsChild", run.path(), {ready[1]});
  ASSERT_GT(first, 0);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'p');
  ::kill(first, SIGKILL);
  test::wait_copy_exit(first);
  const auto sock = run.path() / (std::string(kApp) + ".sock");
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(sock))) << "the crash left its socket";

  auto claim = claim_single_instance(run.path(), kApp, {});
  ASSERT_TRUE(claim) << claim.error();
  ASSERT_TRUE(claim->is_primary());
  Inbox inbox;
  ASSERT_TRUE(claim->primary->serve(inbox.sink()));
  EXPECT_EQ(test::wait_copy_exit(launch_child(run.path(), work.path(), {"x"})), 0);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, std::vector<std::string>{"x"});
  ::close(ready[0]);
  ::close(ready[1]);
}

// The later copy gives up within its own limits, here far below the
// defaults (3 s each). Judged on the claim alone, as the copy timed it: its
// start-up is what a busy machine stretches. The margin (2 s for a handful
// of system calls) still keeps a copy that waits out the default answer
// limit apart.
TEST(SingleInstance, ACopyThatHoldsTheLockButNeverAnswersFailsTheHandOverInTime) {
  TempDir run, work;
  // Primary, but never serving: connections queue and nobody answers.
  auto claim = claim_single_instance(run.path(), kApp, {});
  ASSERT_TRUE(claim && claim->is_primary());
  const InstanceTimeouts t{std::chrono::milliseconds(200), std::chrono::milliseconds(300)};
  const auto bound = t.connect + t.io + std::chrono::seconds(2);
  ASSERT_LT(bound, InstanceTimeouts{}.io);
  const auto report = work.path() / "claim-ms";
  EXPECT_EQ(test::wait_copy_exit(launch_child(run.path(), work.path(), {}, t, report)), 4);
  EXPECT_GE(claim_took(report), t.io) << "gave up before its answer limit";
  EXPECT_LT(claim_took(report), bound);

  // Without a socket at all (lock held, not bound yet) the retries give up too.
  ::unlink(claim->primary->socket_path().c_str());
  EXPECT_EQ(test::wait_copy_exit(launch_child(run.path(), work.path(), {}, t, report)), 4);
  EXPECT_GE(claim_took(report), t.connect) << "gave up before its connect limit";
  EXPECT_LT(claim_took(report), bound);
}

TEST(SingleInstance, StrayBytesOnTheSocketAreNotALaunch) {
  TempDir run, work;
  auto claim = claim_single_instance(run.path(), kApp, {}, {std::chrono::milliseconds(500), std::chrono::milliseconds(500)});
  ASSERT_TRUE(claim && claim->is_primary());
  Inbox inbox;
  ASSERT_TRUE(claim->primary->serve(inbox.sink()));

  for (const std::string& junk : {std::string("hello"), std::string("corvenna-launch-1\0/tmp", 22),
                                 std::string(300 * 1024, 'a')}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, claim->primary->socket_path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    [[maybe_unused]] auto n = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0) << "no acknowledgement for junk";
    ::close(fd);
  }
  // A connection that sends nothing and stays open is dropped after the time-out.
  const int idle = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, claim->primary->socket_path().c_str());
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  EXPECT_EQ(test::wait_copy_exit(launch_child(run.path(), work.path(), {"real"})), 0);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].args, std::vector<std::string>{"real"});
  ::close(idle);
}

// Whether the listener has closed this peer: a peer that sends nothing reads
// as ended only then.
bool dropped(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

// Peers that never finish, side by side with real launches: ten that stay
// silent and one that sends a byte every 2 s, all ahead of the launches in
// the queue. The running copy holds a peer for a minute here, so a launch
// gets through only when it is served beside them, while they are all still
// held; the launching copy keeps its default answer limit. Judged by that
// order, not by the clock.
TEST(SingleInstance, SilentAndSlowPeersDoNotHoldUpARealLaunch) {
  TempDir run, work;
  auto claim = claim_single_instance(run.path(), kApp, {}, {std::chrono::seconds(3), std::chrono::minutes(1)});
  ASSERT_TRUE(claim && claim->is_primary());
  Inbox inbox;
  ASSERT_TRUE(claim->primary->serve(inbox.sink()));
  auto connect_peer = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, claim->primary->socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(connect_peer());
  std::atomic<bool> done{false};
  std::thread dribble([&, fd = connect_peer()] {
    const std::string msg = "corvenna-launch-1";
    for (size_t i = 0; i < msg.size() && !done; ++i) {
      [[maybe_unused]] auto n = ::send(fd, &msg[i], 1, MSG_NOSIGNAL);
      for (int t = 0; t < 20 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
  });

  for (const char* arg : {"one", "two"}) {
    EXPECT_EQ(test::wait_copy_exit(launch_child(run.path(), work.path(), {arg})), 0) << arg;
    for (int fd : idle) EXPECT_FALSE(dropped(fd)) << arg << " got through only once a silent peer was dropped";
  }
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.got[0].args, std::vector<std::string>{"one"});
  EXPECT_EQ(inbox.got[1].args, std::vector<std::string>{"two"});

  // More silent peers than the listener keeps: the oldest make room.
  for (int i = 0; i < 40; ++i) idle.push_back(connect_peer());
  EXPECT_EQ(test::wait_copy_exit(launch_child(run.path(), work.path(), {"three"})), 0);
  ASSERT_TRUE(inbox.wait_for(3));
  EXPECT_EQ(inbox.got[2].args, std::vector<std::string>{"three"});
  EXPECT_TRUE(dropped(idle.front())) << "the oldest silent peer still held";
  EXPECT_FALSE(dropped(idle.back())) << "the newest silent peer dropped";
  done = true;
  dribble.join();
  for (int fd : idle) ::close(fd);
}

// CPU time (user + system) the process has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stoull(f);
  return std::chrono::milliseconds(ticks * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

// Lines from a child, one at a time, each within the time limit.
struct LineReader {
  int fd;
  std::string buf;
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const size_t nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
};

constexpr int kOutOfDescriptorsLimit = 128, kOutOfDescriptorsSpareAt = 200;

// The running copy's half: serves, then on each byte from the test runs out
// of descriptors, gets them back and ends, saying each step (descriptor
// 100: the test's steps, 101: its lines).
TEST(SingleInstance, DISABLED_ListenerOutOfDescriptorsChild) {
  const char* run_dir = std::getenv(kCopyRunEnv);
  if (run_dir == nullptr) GTEST_SKIP();
  const bool spare_above_limit = std::string(std::getenv(kCopySpareEnv)) == "1";
  constexpr int kLimit = kOutOfDescriptorsLimit, kSpareAt = kOutOfDescriptorsSpareAt;
  auto tell = [fd = 101](const std::string& line) {
    const std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(fd, l.data(), l.size());
  };
  // Taken while the listener starts, so that its spare is numbered high.
  std::vector<int> low;
  for (int fd = -1; spare_above_limit && fd < kSpareAt && (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
    low.push_back(fd);
  auto claim = claim_single_instance(run_dir, kApp, {});
  if (!claim || !claim->is_primary()) _exit(5);
  if (!claim->primary->serve([tell](LaunchInfo l) { tell("LAUNCH " + (l.args.empty() ? "" : l.args[0])); },
                             [tell](std::string line) { tell("LOG " + line); }))
    _exit(6);
  tell("READY");
  char c = 0;
  if (::read(100, &c, 1) != 1) _exit(7);  // the first launch went through
  for (int fd : low) ::close(fd);
  const rlimit lowered{kLimit, kLimit};
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  tell("FULL");
  if (::read(100, &c, 1) != 1) _exit(7);
  for (int fd : filler) ::close(fd);
  tell("FREE");
  [[maybe_unused]] auto n = ::read(100, &c, 1);
  _exit(0);
}

// A running copy that has used up its descriptors cannot accept a launch,
// and the launch stays queued: the listener must neither spin on it nor say
// nothing, and it serves again once descriptors are free. Its spare
// descriptor, given up, takes the connection off the queue; but a spare
// numbered above the limit frees nothing, and then only the pause between
// tries keeps the listener from spinning.
TEST(SingleInstance, AListenerOutOfDescriptorsNeitherSpinsNorGoesQuiet) {
  constexpr int kSpareAt = kOutOfDescriptorsSpareAt;
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_cur <= static_cast<rlim_t>(kSpareAt) + 16) GTEST_SKIP() << "too few descriptors allowed here";
  for (const bool spare_above_limit : {false, true}) {
    SCOPED_TRACE(spare_above_limit ? "the spare above the limit" : "a spare to give up");
    TempDir run, work;
    int go[2], said[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    const pid_t copy = start_copy("DISABLED_ListenerOutOfDescriptorsChild", run.path(), {go[0], said[1]},
                                  {{kCopySpareEnv, spare_above_limit ? "1" : "0"}});
    ASSERT_GT(copy, 0);
    struct Reap {
      pid_t pid;
      ~Reap() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reap{copy};
    ::close(go[0]);
    ::close(said[1]);
    LineReader from{said[0]};
    auto step = [&] {
      const char c = 'g';
      ASSERT_EQ(::write(go[1], &c, 1), 1);
    };
    // Until it serves, a launch could win the lock and become the running copy.
    ASSERT_EQ(from.next(), "READY");

    EXPECT_EQ(test::wait_copy_exit(launch_child(run.path(), work.path(), {"before"})), 0);
    EXPECT_EQ(from.next(), "LAUNCH before");
    step();
    ASSERT_EQ(from.next(), "FULL");

    const int peer = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (run.path() / (std::string(kApp) + ".sock")).c_str());
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto cpu_before = cpu_time(copy);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto used = cpu_time(copy) - cpu_before;
    EXPECT_LT(used, std::chrono::milliseconds(200)) << "the listener spins on the connection it cannot accept";
    ::close(peer);

    step();
    std::vector<std::string> logged;
    std::optional<std::string> line;
    while ((line = from.next()) && *line != "FREE") logged.push_back(*line);
    ASSERT_EQ(line, "FREE");
    ASSERT_EQ(logged.size(), 1u) << "one line for the spell, not none and not one a turn";
    EXPECT_NE(logged[0].find("LOG 单实例监听接不了新的启动："), std::string::npos) << logged[0];

    EXPECT_EQ(test::wait_copy_exit(launch_child(run.path(), work.path(), {"after"})), 0);
    EXPECT_EQ(from.next(), "LAUNCH after");
    step();
    ::close(go[1]);
    ::close(said[0]);
  }
}

TEST(SingleInstance, LaunchMessagesReadBackOnlyWhenWhole) {
  const LaunchInfo l{{"a", "", "中文 b"}, "/home/u/游戏"};
  const auto bytes = encode_launch(l);
  const auto back = decode_launch(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, l.args);
  EXPECT_EQ(back->cwd, l.cwd);
  EXPECT_FALSE(decode_launch(bytes.substr(0, bytes.size() - 1)));  // last field cut
  EXPECT_FALSE(decode_launch(std::string_view("other\0/\0", 8)));
  EXPECT_FALSE(decode_launch(""));
}

TEST(SingleInstance, RuntimeFolderIsPrivate) {
  TempDir t;
  const auto open_dir = t.path() / "open";
  std::filesystem::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  const auto own = t.path() / "own";
  std::filesystem::create_directories(own);
  ::chmod(own.c_str(), 0700);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";

  ::setenv("XDG_RUNTIME_DIR", own.c_str(), 1);
  auto d = instance_runtime_dir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, own);

  // A folder others may write to, or a relative name, is not trusted.
  for (const std::string& bad : {open_dir.string(), std::string("relative/run"), std::string()}) {
    ::setenv("XDG_RUNTIME_DIR", bad.c_str(), 1);
    auto f = instance_runtime_dir();
    ASSERT_TRUE(f) << f.error();
    EXPECT_NE(*f, open_dir);
    struct stat st {};
    ASSERT_EQ(::lstat(f->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace cv
