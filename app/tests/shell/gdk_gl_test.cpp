// GDK opens its display without GL in the sanitizer builds: a GL driver's
// own allocations (made once, never freed) would fail the leak check on some
// machines, and nothing of ours draws with GL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lone_fork.h"
#include "support/x_desktop.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CV_UNDER_SANITIZERS 1
#else
#define CV_UNDER_SANITIZERS 0
#endif

namespace cv {
namespace {

constexpr const char* kChildEnv = "CV_GDK_GL_CHILD";

// The child's half, in a fresh copy of this binary: exit 1 when opening GDK
// loaded a GL vendor library (libglvnd's libGLX_<vendor>), 0 when not, 2
// when GDK did not open. No leak check in the child: it only looks.
TEST(GdkGl, DISABLED_Child) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP();
  if (!gtk_init_check(nullptr, nullptr)) ::_exit(2);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libGLX_") != std::string::npos) ::_exit(1);
  ::_exit(0);
}

// Whether GDK, opened in a fresh copy of this binary with GDK_GL as given
// (unset for null), loads a GL vendor library; nullopt when GDK did not
// open. Not in a plain fork: this process may run threads by then.
std::optional<bool> gdk_loads_gl(const char* gdk_gl) {
  std::vector<std::string> env = gdk_gl ? test::environment_with({{kChildEnv, "1"}, {"GDK_GL", gdk_gl}})
                                        : test::environment_with({{kChildEnv, "1"}}, {"GDK_GL"});
  std::vector<std::string> args = {"gdk-gl-child", "--gtest_filter=GdkGl.DISABLED_Child",
                                   "--gtest_also_run_disabled_tests"};
  const std::vector<char*> envp = test::pointers(env), argv = test::pointers(args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, 1);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return WEXITSTATUS(status) == 1;
}

TEST(GdkGl, TheSanitizerBuildsOpenGdkWithoutGl) {
  test::XDesktop x{test::XDesktopOptions{}};
  if (!x.ok()) GTEST_SKIP() << "no display: " << x.why();
#if CV_UNDER_SANITIZERS
  const char* set = std::getenv("GDK_GL");
  ASSERT_STREQ(set, "disable") << "every test of this build runs with GDK_GL=disable";
  EXPECT_EQ(gdk_loads_gl(set), false);
#else
  // The setting does what the sanitizer builds rely on, and the look at the
  // loaded libraries would see GL if GDK asked the driver.
  const auto with_gl = gdk_loads_gl(nullptr);
  ASSERT_TRUE(with_gl) << "GDK did not open";
  if (!*with_gl) GTEST_SKIP() << "this X server offers no GL, so there is nothing to keep out";
  EXPECT_EQ(gdk_loads_gl("disable"), false);
#endif
}

}  // namespace
}  // namespace cv
