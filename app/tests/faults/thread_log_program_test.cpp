// What the single-instance guard has to say reaches the program's own log
// (the log page and its export), not only the terminal: the real program
// under Xvfb, asked through log:get from its overlay.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "shell/single_instance.h"
#include "support/later_launch.h"
#include "support/program.h"
#include "support/program_test.h"
#include "test_util.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls the log from the overlay and tells each line of interest once, as
// the log page would show it.
constexpr const char* kLogProbe = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  const wanted = {unguarded: '单实例保护没有建起来', listener: '单实例监听接不了新的启动'};
  const told = new Set();
  const look = async () => {
    try {
      const lines = await cv.invoke('log:get');
      for (const [key, text] of Object.entries(wanted)) {
        if (!told.has(key) && lines.some((l) => l.includes(text))) {
          told.add(key);
          log('PROBE ' + key);
        }
      }
    } catch (e) {}
    setTimeout(look, 300);
  };
  log('PROBE ready');
  look();
}
)js";

class ThreadLogProgram : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    program_.returning_user("{}");
  }
  test::Program program_{home_.path()};
};

TEST_F(ThreadLogProgram, AGuardThatCouldNotBeBuiltIsInTheLog) {
  // A folder where the lock file would be.
  fs::create_directories(program_.data_dir() / "instance.lock");
  ASSERT_TRUE(program_.start({display_, {}, {}, kLogProbe}));
  ASSERT_TRUE(program_.wait_for_output("PAGE PROBE ready", 90s)) << program_.output();
  EXPECT_TRUE(program_.wait_for_output("PAGE PROBE unguarded", 20s))
      << "the line went to the terminal only\n" << program_.output();
  EXPECT_TRUE(program_.terminate());
}

// Out of descriptors for a moment, the running copy cannot take a launch:
// the listener says so in the log, and serves again once they are back.
TEST_F(ThreadLogProgram, AListenerThatCannotAcceptSaysSoInTheLogAndServesAfter) {
  ASSERT_TRUE(program_.start({display_, {}, {}, kLogProbe}));
  ASSERT_TRUE(program_.wait_for_output("PAGE PROBE ready", 90s)) << program_.output();
  rlimit was{};
  ASSERT_EQ(::prlimit(program_.pid(), RLIMIT_NOFILE, nullptr, &was), 0);
  // No new descriptor above the three standard ones: accept() fails.
  const rlimit none{3, was.rlim_max};
  ASSERT_EQ(::prlimit(program_.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  const int peer = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock =
      (home_.path() / "run" / instance_socket_name(program_.data_dir(), app_config().identifier)).string();
  std::strcpy(addr.sun_path, sock.c_str());
  EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << sock;
  // Limits back only once the listener has tried and failed (its line reaches
  // the output, a descriptor it has open); a busy machine may take a while.
  const bool refused = program_.wait_for_output("单实例监听接不了新的启动", 30s);
  ASSERT_EQ(::prlimit(program_.pid(), RLIMIT_NOFILE, &was, nullptr), 0);
  ASSERT_TRUE(refused) << "the listener never tried the launch\n" << program_.output();
  ::close(peer);
  EXPECT_TRUE(program_.wait_for_output("PAGE PROBE listener", 20s)) << program_.output();

  // A later launch still hands over to it.
  const pid_t later = test::launch_later_copy_on(program_.data_dir(), home_.path() / "run",
                                                 std::string(app_config().identifier), home_.path() / "said.txt");
  int status = 0;
  ASSERT_EQ(::waitpid(later, &status, 0), later);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_TRUE(program_.running()) << program_.output();
  EXPECT_TRUE(program_.terminate());
}

}  // namespace
}  // namespace cv
