// Runs the current test again in a child copy of this binary with more
// environment, for state a library sets up once per process; the child's
// output comes back in the failure message.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

// The parent builds an environment and an argument list, spawns its own executable with both
// output streams sent to one file, waits, then judges the child by its exit status and the test
// summary in that file.
extern char** environ;

namespace cv::test {

// The child enters the same test body, so the caller must branch on something in extra_env, or
// each child would start another.
inline void rerun_test_with_env(const std::vector<std::string>& extra_env, const std::filesystem::path& out_file) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    bool replaced = false;
    // Names are compared up to '=': with "A=1" in extra_env, an inherited "A=2" is dropped.
    for (const auto& x : extra_env) replaced |= kv.substr(0, kv.find('=')) == x.substr(0, x.find('='));
    if (!replaced) env_text.push_back(kv);
  }
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::vector<char*> argv = {exe.data(), const_cast<char*>(filter.c_str()), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Comes after the open, so stderr follows stdout into the file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0) << "cannot start the child";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string output = slurp(out_file);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // A skipped test also exits with 0, but counts as 0 passed.
  EXPECT_THAT(output, ::testing::HasSubstr("[  PASSED  ] 1 test")) << output;
}

}  // namespace cv::test
