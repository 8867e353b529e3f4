// The real program under test sees the processes of a folder the test owns,
// never the machine's: another process named like the game (a game the
// developer plays, say) must not start a session in it and decide a test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lone_fork.h"
#include "support/program.h"
#include "support/program_test.h"
#include "test_util.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kGameExe = "C:\\Program Files (x86)\\Hearthstone\\Hearthstone.exe";
constexpr const char* kSeen = "识别到：炉石传说";

// A process on this machine that a process list names like the game: a
// sleep run under the game's path, as Wine shows a game's command line.
class GameNamedProcess {
 public:
  GameNamedProcess() {
    std::vector<std::string> args = {kGameExe, "600"};
    const std::string program = test::on_path("sleep");
    const std::vector<char*> argv = test::pointers(args);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~GameNamedProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // True once the machine's process list shows it under the game's name.
  bool shown(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (slurp("/proc/" + std::to_string(pid_) + "/cmdline").rfind(kGameExe, 0) == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// The times the program opens the process folder to read the list; each
// opening followed by its closing is one whole read.
class FolderReads {
 public:
  explicit FolderReads(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE_NOWRITE | IN_ONLYDIR);
  }
  ~FolderReads() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Waits for a read of the folder begun after this call.
  bool wait_for_a_whole_read(std::chrono::milliseconds limit) {
    drain();
    const auto end = std::chrono::steady_clock::now() + limit;
    bool opened = false;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len == 0 && (e->mask & IN_OPEN)) opened = true;
        if (e->len == 0 && (e->mask & IN_CLOSE_NOWRITE) && opened) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return false;
  }

 private:
  void drain() {
    char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }
  int fd_;
};

class DetectProgram : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    program_.returning_user("{}");
  }
  // The game in the test's own process list, under a process id of its own.
  void list_game(bool listed) {
    if (listed)
      program_.list_process(4242, kGameExe);
    else
      program_.unlist_process(4242);
  }
  test::Program program_{home_.path()};
};

// The game named on the machine all along, and in the test's list now and
// then: the program's session comes and goes with the test's list alone.
TEST_F(DetectProgram, AGameNamedProcessOnTheMachineDoesNotReachTheProgramUnderTest) {
  GameNamedProcess on_machine;
  ASSERT_TRUE(on_machine.shown(10s)) << "the game-named process did not start";
  FolderReads reads(program_.process_list_dir());
  list_game(true);
  ASSERT_TRUE(program_.start({display_, {}, {}, ""}));
  ASSERT_TRUE(program_.wait_for_output(kSeen, 120s)) << "the game in the test's list was not seen";

  // Gone from the test's list, read so by the program: the session ends,
  // and the game is seen again when it is listed again.
  list_game(false);
  ASSERT_TRUE(reads.wait_for_a_whole_read(30s))
      << "the program never read the test's process list (it reads the machine's)";
  list_game(true);
  EXPECT_TRUE(program_.wait_for([&](const std::string& out) { return test::occurrences(out, kSeen) >= 2; }, 30s,
                                "a second \"" + std::string(kSeen) + "\""))
      << "the session outlived the game in the test's list: the game-named process on the machine kept it";
  EXPECT_TRUE(program_.terminate());
}

}  // namespace
}  // namespace cv
