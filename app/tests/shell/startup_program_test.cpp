// The real program started where the temporary folder is broken and the
// working folder refuses writes: it starts all the same, and nothing lands in
// the working folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/x_desktop.h"
#include "test_util.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool can_create_in(const fs::path& dir) {
  const fs::path probe = dir / ".probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

bool set_immutable(const fs::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A folder nobody may write into (root included, through the immutable
// flag); lifted when it goes.
struct LockedFolder {
  fs::path dir;
  bool locked = false;
  explicit LockedFolder(fs::path d) : dir(std::move(d)) {
    ::chmod(dir.c_str(), 0555);
    if (!can_create_in(dir)) {
      locked = true;
      return;
    }
    set_immutable(dir, true);
    locked = !can_create_in(dir);
  }
  ~LockedFolder() {
    set_immutable(dir, false);
    ::chmod(dir.c_str(), 0755);
  }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(StartupProgram, BrokenTempFolderAndUnwritableWorkingFolder) {
  if (!fs::exists(test::Program::executable())) GTEST_SKIP() << "no program built";
  std::string why;
  const std::string display = test::start_xvfb({true, false}, &why);
  if (display.empty()) GTEST_SKIP() << "no display: " << why;
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "working folder locked" : "working folder writable");
    TempDir home, work;
    std::optional<LockedFolder> lock;
    if (locked) {
      lock.emplace(work.path());
      if (!lock->locked) GTEST_SKIP() << "the working folder stays writable here";
    }
    test::Program program(home.path());
    program.set_working_folder(work.path());
    ASSERT_TRUE(program.start({display, {}, {{"TMPDIR", "/nonexistent"}}, ""}));
    EXPECT_TRUE(program.wait_for_output("适配包：", 60s)) << program.output();
    EXPECT_TRUE(program.running()) << program.output();
    EXPECT_EQ(program.output().find("设置失败"), std::string::npos) << program.output();
    // The tray picture sits in the program's own runtime folder.
    EXPECT_TRUE(fs::exists(home.path() / "run" / "corvenna-tray.png"));
    program.terminate();
    lock.reset();
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace cv
