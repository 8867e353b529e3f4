// One running copy per data folder, whatever runtime folder a start has:
// the lock sits beside the data, and a later launch from another session's
// runtime folder, from none, or from one too deep for a socket address finds
// the running copy through it, hands over or says why, and ends. The guard
// in fresh processes (the real program: data_folder_program_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/single_instance.h"
#include "support/later_launch.h"
#include "support/launch_inbox.h"
#include "test_util.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kApp = "com.corvenna.app";

fs::path private_dir(const fs::path& p) {
  fs::create_directories(p);
  ::chmod(p.c_str(), 0700);
  return p;
}

// XDG_RUNTIME_DIR as a start of this process sees it, put back after.
class RuntimeEnv {
 public:
  RuntimeEnv() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_ = v;
  }
  ~RuntimeEnv() {
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
  }
  void set(const fs::path& p) { ::setenv("XDG_RUNTIME_DIR", p.c_str(), 1); }

 private:
  std::optional<std::string> saved_;
};

using Inbox = test::LaunchInbox;

// The running copy's runtime folder is too deep for a socket address, so it
// listens in its private folder under the temporary folder; later launches
// from another runtime folder, from none, and from the same deep one all
// reach it through the lock beside the data. A copy on another data folder
// with the same runtime folder is not held back by it.
TEST(DataFolderLock, ALaterLaunchFromAnyRuntimeFolderHandsOverToTheCopyOnItsData) {
  TempDir base;
  const fs::path data = private_dir(base.path() / "data" / kApp);
  const fs::path deep = private_dir(base.path() / ("run-" + std::string(120, 'd')));
  const fs::path other_run = private_dir(base.path() / "run-other");
  RuntimeEnv env;
  env.set(deep);
  const InstancePlaces places = instance_places(data, kApp);
  EXPECT_EQ(places.lock, data / "instance.lock");
  EXPECT_EQ(places.socket.filename(), instance_socket_name(data, kApp));
  EXPECT_NE(places.socket.parent_path(), deep) << "a socket address that does not fit";
  EXPECT_EQ(places.no_socket, "");
  auto claim = claim_single_instance(places, {});
  ASSERT_TRUE(claim) << claim.error();
  ASSERT_TRUE(claim->is_primary());
  EXPECT_EQ(claim->primary->listen_error(), "");
  Inbox inbox;
  ASSERT_TRUE(claim->primary->serve(inbox.sink()));

  const struct {
    const char* name;
    std::optional<fs::path> run;
  } launches[] = {{"another session", other_run}, {"no session", std::nullopt}, {"the same deep folder", deep}};
  for (const auto& l : launches) {
    SCOPED_TRACE(l.name);
    const fs::path said = base.path() / "said.txt";
    EXPECT_EQ(test::wait_copy_exit(test::launch_later_copy_on(data, l.run, kApp, said, {l.name})), 0) << slurp(said);
  }
  ASSERT_TRUE(inbox.wait_for(3));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(inbox.got[i].args, std::vector<std::string>{launches[i].name});

  const fs::path other_data = private_dir(base.path() / "other-data" / kApp);
  EXPECT_NE(instance_socket_name(other_data, kApp), instance_socket_name(data, kApp));
  EXPECT_EQ(test::wait_copy_exit(test::launch_later_copy_on(other_data, other_run, kApp, base.path() / "said.txt")), 3)
      << "another data folder has a copy of its own";
}

// A copy that holds the lock but has no socket is still the one copy: a
// later launch ends at once, saying why it could not hand over.
TEST(DataFolderLock, ACopyThatCannotListenStillHoldsItsDataAndALaterLaunchSaysWhy) {
  TempDir base;
  const fs::path data = private_dir(base.path() / "data" / kApp);
  InstancePlaces places{data / "instance.lock", {}, "运行目录是别的用户的"};
  auto claim = claim_single_instance(places, {});
  ASSERT_TRUE(claim) << claim.error();
  ASSERT_TRUE(claim->is_primary());
  EXPECT_EQ(claim->primary->listen_error(), "运行目录是别的用户的");
  EXPECT_FALSE(claim->primary->serve([](LaunchInfo) {}));

  // Told at once from the lock's record: it does not wait out a connect
  // time of a minute.
  const fs::path said = base.path() / "said.txt";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(test::wait_copy_exit(test::launch_later_copy_on(data, private_dir(base.path() / "run"), kApp, said, {}, {60s, 3s})), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "it waited out the connect time";
  const std::string why = slurp(said);
  EXPECT_NE(why.find("进程 " + std::to_string(::getpid())), std::string::npos) << why;
  EXPECT_NE(why.find("收不了启动请求：运行目录是别的用户的"), std::string::npos) << why;
}

}  // namespace
}  // namespace cv
