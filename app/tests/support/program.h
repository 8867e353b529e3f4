// The real program as a child process: built next to the test binary, run on
// a temporary home with its own runtime, data and config folders, its output
// kept in a file the test can wait on. A page script (run in every page after
// it loaded) lets a test drive the real pages; its console lines land in the
// output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/app_config.h"

namespace cv::test {

struct ProgramOptions {
  std::string display;                                    // required
  std::vector<std::string> args;                          // after the program's name
  std::vector<std::pair<std::string, std::string>> env;   // set on top of the temp home's
  std::string page_script;                                // JavaScript, empty for none
};

class Program {
 public:
  // The program built beside this test binary.
  static std::filesystem::path executable() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "corvenna";
  }

  // A home folder the caller owns (usually a TempDir); it is used as is, so a
  // second start on the same home sees the first's files.
  explicit Program(std::filesystem::path home) : home_(std::move(home)) {
    std::filesystem::create_directories(home_ / "run");
    ::chmod((home_ / "run").c_str(), 0700);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / "data" / std::string(app_config().identifier); }
  // A data folder as a user who has been welcomed before leaves it, with
  // these settings: a start opens only the overlay.
  void returning_user(const std::string& settings_json) const {
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / ".welcomed") << "0";
    std::ofstream(data_dir() / "settings.json") << settings_json;
  }
  std::filesystem::path output_path() const { return home_ / ("out-" + std::to_string(starts_) + ".log"); }
  pid_t pid() const { return pid_; }
  // The working folder of later starts; empty: the test's own.
  void set_working_folder(std::filesystem::path dir) { cwd_ = std::move(dir); }

  // Starts the program; false when it could not be started at all.
  bool start(const ProgramOptions& o) {
    ++starts_;
    std::string script_path;
    if (!o.page_script.empty()) {
      script_path = (home_ / ("page-script-" + std::to_string(starts_) + ".js")).string();
      std::ofstream(script_path) << o.page_script;
    }
    const std::string out = output_path().string();
    const std::string exe = executable().string();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::setenv("DISPLAY", o.display.c_str(), 1);
      ::setenv("HOME", home_.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
      ::setenv("TMPDIR", home_.c_str(), 1);
      // Never the developer's own session bus, keyring or tray.
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("WAYLAND_DISPLAY");
      if (!script_path.empty()) {
        ::setenv("CV_PAGE_SCRIPT", script_path.c_str(), 1);
        ::setenv("CV_PAGE_CONSOLE", "1", 1);
      }
      for (const auto& [k, v] : o.env) ::setenv(k.c_str(), v.c_str(), 1);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::setpgid(0, 0);
      if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    exited_.reset();
    return true;
  }

  std::string output() const {
    std::ifstream in(output_path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits until the output holds the text; false at the time limit or when
  // the program ended first (its output is then complete).
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (output().find(needle) != std::string::npos) return true;
      if (!running() || std::chrono::steady_clock::now() >= end) return output().find(needle) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The text after `marker` up to the end of that line, from the first line
  // holding it, once it is there.
  std::optional<std::string> wait_for_line(const std::string& marker, std::chrono::milliseconds limit) {
    if (!wait_for_output(marker, limit)) return std::nullopt;
    const std::string all = output();
    const size_t at = all.find(marker) + marker.size();
    const size_t nl = all.find('\n', at);
    return all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
  }

  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = status;
      return false;
    }
    return true;
  }

  // The raw wait status once the program ended within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exited_;
  }

  // SIGTERM, then the wait status (killed after the limit: then nullopt).
  std::optional<int> terminate(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!running()) return exited_;
    ::kill(pid_, SIGTERM);
    auto status = wait_exit(limit);
    if (!status) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return status;
  }

 private:
  std::filesystem::path home_;
  std::filesystem::path cwd_;
  int starts_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exited_;
};

// How often the needle stands in the text (a program's output, say), not
// counting overlaps.
inline size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace cv::test
