// The real program as a child process: built next to the test binary, run on
// a temporary home with its own runtime, data and config folders, its output
// kept in a file the test can wait on. A page script (run in every page after
// it loaded) lets a test drive the real pages; its console lines land in the
// output.
#pragma once

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lone_fork.h"
#include "shell/app_config.h"

namespace cv::test {

// Read by the process list of the program under test only (desktop_x11.cpp).
inline constexpr const char* kProcRootEnv = "CV_TEST_PROC_ROOT";

// The locale the program runs in under test (scripts/install-deps makes it).
inline constexpr const char* kUsersLocale = "zh_CN.UTF-8";

// Whether the C library has that locale.
inline bool users_locale_installed() {
  locale_t l = ::newlocale(LC_ALL_MASK, kUsersLocale, static_cast<locale_t>(0));
  if (l == static_cast<locale_t>(0)) return false;
  ::freelocale(l);
  return true;
}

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
    std::filesystem::create_directories(process_list_dir());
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
  // The folder the program reads as its process list (one folder per pid,
  // as in /proc); empty unless a test puts processes there.
  std::filesystem::path process_list_dir() const { return home_ / "proc"; }
  // A process in that list as /proc shows one: its command line (a Windows
  // program under Wine names its .exe first) and a stat file whose field 22
  // is its start, in clock ticks after the boot time in the list's own stat.
  void list_process(uint32_t pid, const std::string& exe,
                    std::chrono::system_clock::time_point started = std::chrono::system_clock::now()) const {
    constexpr long long kBoot = 1'700'000'000;  // seconds since 1970
    std::ofstream(process_list_dir() / "stat") << "cpu  0 0 0 0\nbtime " << kBoot << "\n";
    const auto entry = process_list_dir() / std::to_string(pid);
    std::filesystem::create_directories(entry);
    std::ofstream(entry / "cmdline", std::ios::binary) << exe << '\0';
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count();
    const long long ticks = (ms - kBoot * 1000) * ::sysconf(_SC_CLK_TCK) / 1000;
    const std::string name = exe.substr(exe.find_last_of("\\/") + 1);  // npos + 1: the whole
    std::ofstream(entry / "stat") << pid << " (" << name
                                  << ") S 1 " << pid << ' ' << pid << " 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 "
                                  << ticks << " 0 0\n";
  }
  void unlist_process(uint32_t pid) const { std::filesystem::remove_all(process_list_dir() / std::to_string(pid)); }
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
    // Everything the child needs is made before the fork: the test process
    // may run other threads, and after the fork the child only calls what is
    // safe there (no setenv, no allocation) until it execs.
    std::vector<std::pair<std::string, std::string>> set = {
        {"DISPLAY", o.display},
        {"HOME", home_.string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"XDG_CACHE_HOME", (home_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (home_ / "run").string()},
        {"TMPDIR", home_.string()},
        // The program sees the processes of this folder, not the machine's:
        // another process named like a game must not start a session here.
        {kProcRootEnv, process_list_dir().string()},
        // Where its users are: a Chinese locale, no input method named
        // (GTK then picks XIM). A test that wants one sets it in o.env.
        {"LANG", kUsersLocale},
    };
    if (!script_path.empty()) {
      set.emplace_back("CV_PAGE_SCRIPT", script_path);
      set.emplace_back("CV_PAGE_CONSOLE", "1");
    }
    for (const auto& kv : o.env) set.push_back(kv);
    // Never the developer's own session bus, keyring or tray.
    std::vector<std::string> env = environment_with(
        set, {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANGUAGE",
              "GTK_IM_MODULE", "XMODIFIERS", "IBUS_ADDRESS"});
    std::vector<std::string> args{exe};
    args.insert(args.end(), o.args.begin(), o.args.end());
    const std::vector<char*> envp = pointers(env), argv = pointers(args);
    const std::string cwd = cwd_.string();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::setpgid(0, 0);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(exe.c_str(), argv.data(), envp.data());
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
    return wait_for([&](const std::string& out) { return out.find(needle) != std::string::npos; }, limit,
                    "\"" + needle + "\"");
  }

  // Waits until seen(output) holds, as wait_for_output. Giving up, it says on
  // stderr what it waited for, how long, whether the program still ran, and
  // the end of what the program had printed: the test's own message may not.
  template <class Seen>
  bool wait_for(Seen seen, std::chrono::milliseconds limit, const std::string& what = "its line") {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (seen(output())) return true;
      const bool ran = running();
      if (!ran || std::chrono::steady_clock::now() - start >= limit) {
        const std::string out = output();
        if (seen(out)) return true;
        report_giving_up(what, std::chrono::steady_clock::now() - start, ran, out);
        return false;
      }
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
  void report_giving_up(const std::string& what, std::chrono::steady_clock::duration waited, bool ran,
                        const std::string& out) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    std::string state = "still running";
    if (!ran) {
      const int st = exited_.value_or(0);
      state = WIFEXITED(st) ? "ended with exit code " + std::to_string(WEXITSTATUS(st))
                            : "ended by signal " + std::to_string(WTERMSIG(st));
    }
    constexpr size_t kTail = 4000;
    const std::string tail = out.size() > kTail ? "…" + out.substr(out.size() - kTail) : out;
    std::fprintf(stderr, "[program %d] gave up waiting for %s after %lld ms (%s); its output so far:\n%s\n[end of output]\n",
                 static_cast<int>(pid_), what.c_str(), static_cast<long long>(ms), state.c_str(), tail.c_str());
  }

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
