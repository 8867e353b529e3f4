// A later launch of the program in a fresh copy of this test binary: chdir,
// claim, report by exit code (0 = handed over, 3 = became primary, 4 =
// hand-over failed, 5 = error). Not in a plain fork: a thread of the test
// (the running copy's listener) may hold the allocator's lock at that moment
// (the sanitizers' stack depot was seen to), and the child would wait on it
// for good. Everything the child needs is made before the fork; after it,
// only calls that are safe there. The copy's half is
// SingleInstance.DISABLED_LaterLaunchChild; given a report file, it writes
// there how long its claim took (its own start-up left out), in ms.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/single_instance.h"

namespace cv::test {

inline constexpr const char* kLaterLaunchEnv = "CV_TEST_LATER_LAUNCH";
inline constexpr const char* kLaterLaunchReportEnv = "CV_TEST_LAUNCH_REPORT";

inline pid_t exec_later_copy(std::vector<std::string> env, const std::string& app, const std::filesystem::path& cwd,
                             std::vector<std::string> args, InstanceTimeouts t, const char* child_test);

inline pid_t launch_later_copy(const std::filesystem::path& run_dir, const std::string& app,
                               const std::filesystem::path& cwd, std::vector<std::string> args,
                               InstanceTimeouts t = {}, const std::filesystem::path& report = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kLaterLaunchEnv) + "=" + run_dir.string());
  if (!report.empty()) env.push_back(std::string(kLaterLaunchReportEnv) + "=" + report.string());
  return exec_later_copy(std::move(env), app, cwd, std::move(args), t, "SingleInstance.DISABLED_LaterLaunchChild");
}

// A later launch as the program makes it, on the data folder data_dir: its
// guard's places from data_dir and the runtime folder run_dir (none: no
// XDG_RUNTIME_DIR at all). Why a hand-over failed goes to the file `said`.
// The copy's half is DataFolderLock.DISABLED_LaterLaunchChild.
inline constexpr const char* kLaterLaunchDataEnv = "CV_TEST_LATER_LAUNCH_DATA";
inline pid_t launch_later_copy_on(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& run_dir,
                                  const std::string& app, const std::filesystem::path& said,
                                  std::vector<std::string> args = {}, InstanceTimeouts t = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, 16) != "XDG_RUNTIME_DIR=") env.emplace_back(*e);
  if (run_dir) env.push_back("XDG_RUNTIME_DIR=" + run_dir->string());
  env.push_back(std::string(kLaterLaunchDataEnv) + "=" + data_dir.string());
  env.push_back("CV_TEST_LAUNCH_SAID=" + said.string());
  return exec_later_copy(std::move(env), app, "/", std::move(args), t, "DataFolderLock.DISABLED_LaterLaunchChild");
}

inline pid_t exec_later_copy(std::vector<std::string> env, const std::string& app, const std::filesystem::path& cwd,
                             std::vector<std::string> args, InstanceTimeouts t, const char* child_test) {
  env.push_back("CV_TEST_LAUNCH_APP=" + app);
  env.push_back("CV_TEST_LAUNCH_CONNECT_MS=" + std::to_string(t.connect.count()));
  env.push_back("CV_TEST_LAUNCH_IO_MS=" + std::to_string(t.io.count()));
  env.push_back("CV_TEST_LAUNCH_ARGC=" + std::to_string(args.size()));
  for (size_t i = 0; i < args.size(); ++i) env.push_back("CV_TEST_LAUNCH_ARG" + std::to_string(i) + "=" + args[i]);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char name[] = "later-launch";
  std::string filter = std::string("--gtest_filter=") + child_test;
  char disabled[] = "--gtest_also_run_disabled_tests";
  char* argv[] = {name, filter.data(), disabled, nullptr};
  const std::string dir = cwd.string();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(dir.c_str()) != 0) _exit(6);
  const int quiet = ::open("/dev/null", O_WRONLY);
  if (quiet >= 0) ::dup2(quiet, 1);
  ::execve("/proc/self/exe", argv, envp.data());
  _exit(127);
}

// The child's exit code; -1 when it could not be waited for, -2 when it still
// ran after a minute (it is then killed): a copy that hangs fails its test
// instead of stopping the run.
inline int wait_copy_exit(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace cv::test
