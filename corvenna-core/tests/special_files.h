// Special files put where a reader expects a regular one, and a guard that
// runs the reader in a child process: a reader that blocks on a FIFO or
// reads /dev/zero without end then fails its test instead of stopping (or
// swamping) the whole run.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lone_fork.h"

namespace cv::test {

enum class Special { Fifo, FifoLink, DevZeroLink, Socket, Folder, Oversize, Growing };

struct SpecialFile {
  const char* name;
  Special kind;
};

inline const std::vector<SpecialFile>& special_files() {
  static const std::vector<SpecialFile> all = {
      {"fifo", Special::Fifo},
      {"link to a fifo", Special::FifoLink},
      {"link to /dev/zero", Special::DevZeroLink},
      {"socket", Special::Socket},
      {"folder", Special::Folder},
      {"oversize", Special::Oversize},
      {"growing past its cap while read", Special::Growing},
  };
  return all;
}

// The kinds that only a reader with a size cap meets.
inline bool needs_cap(Special kind) { return kind == Special::Oversize || kind == Special::Growing; }

// A regular file of exactly its reader's cap that, once its first bytes are
// read, grows far past the cap (sparse: no disk used) while the reader goes
// on. The grower is a process of its own, so the reader's process can be
// forked from one that runs no other thread (lone_fork.h); after its fork it
// only waits for the read and truncates.
class GrowingFile {
 public:
  static constexpr uint64_t kGrowth = uint64_t{4} << 30;

  GrowingFile(const std::filesystem::path& p, uint64_t cap) : path_(p), cap_(cap) {}
  ~GrowingFile() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  std::string start() {
    std::ofstream(path_, std::ios::binary) << "{";
    std::error_code ec;
    std::filesystem::resize_file(path_, cap_, ec);
    if (ec) return "resize failed: " + ec.message();
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    const int inotify = ::inotify_init1(IN_CLOEXEC);
    std::string why;
    if (fd < 0 || inotify < 0) why = "open or inotify failed";
    // Watched before the fork: a read that comes before the grower runs is
    // still seen.
    if (why.empty() && ::inotify_add_watch(inotify, path_.c_str(), IN_ACCESS) < 0) why = "inotify watch failed";
    const pid_t parent = ::getpid();
    if (why.empty() && (pid_ = ::fork()) < 0) why = "fork failed";
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      char buf[4096];
      while (::read(inotify, buf, sizeof buf) < 0 && errno == EINTR) {
      }
      (void)::ftruncate(fd, static_cast<off_t>(cap_ + kGrowth));
      ::_exit(0);
    }
    if (inotify >= 0) ::close(inotify);
    if (fd >= 0) ::close(fd);
    return why;
  }

 private:
  std::filesystem::path path_;
  uint64_t cap_;
  pid_t pid_ = -1;
};

// What place_special leaves behind: empty error on success, and for a
// growing file the grower, which stops when this goes.
struct Placed {
  std::string error;
  std::unique_ptr<GrowingFile> grower;
};

// Puts the special file at p for a reader that caps its files at cap bytes:
// an oversize file is sparse (no disk used) and twice the cap. A link to a
// fifo points to one beside p under another name.
inline Placed place_special(const std::filesystem::path& p, Special kind, uint64_t cap) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::filesystem::remove_all(p, ec);
  Placed out;
  switch (kind) {
    case Special::Fifo:
      if (::mkfifo(p.c_str(), 0600) != 0) out.error = "mkfifo failed";
      return out;
    case Special::FifoLink: {
      const auto target = p.parent_path() / ("." + p.filename().string() + ".fifo");
      std::filesystem::remove_all(target, ec);
      if (::mkfifo(target.c_str(), 0600) != 0) {
        out.error = "mkfifo failed";
        return out;
      }
      std::filesystem::create_symlink(target, p, ec);
      if (ec) out.error = "symlink failed: " + ec.message();
      return out;
    }
    case Special::DevZeroLink:
      std::filesystem::create_symlink("/dev/zero", p, ec);
      if (ec) out.error = "symlink failed: " + ec.message();
      return out;
    case Special::Socket: {
      // A socket bound at p (the file stays when it is closed); a path too
      // long for an address gets the same kind of file made directly.
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (p.native().size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, p.c_str(), p.native().size() + 1);
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bound = s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        if (s >= 0) ::close(s);
        if (!bound) out.error = "bind failed";
      } else if (::mknod(p.c_str(), S_IFSOCK | 0600, 0) != 0) {
        out.error = "mknod failed";
      }
      return out;
    }
    case Special::Folder:
      std::filesystem::create_directories(p / "inside", ec);
      if (ec) out.error = "mkdir failed: " + ec.message();
      return out;
    case Special::Oversize: {
      std::ofstream(p, std::ios::binary) << "{";
      std::filesystem::resize_file(p, 2 * cap, ec);
      if (ec) out.error = "resize failed: " + ec.message();
      return out;
    }
    case Special::Growing:
      out.grower = std::make_unique<GrowingFile>(p, cap);
      out.error = out.grower->start();
      return out;
  }
  out.error = "unknown kind";
  return out;
}

inline uint64_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

namespace guarded_detail {

inline constexpr const char* kCopyDone = "ok";

// ThreadSanitizer's shadow of every page the reader touches counts in its
// resident set too: the cap judges the reader's own memory.
#if defined(__SANITIZE_THREAD__)
inline constexpr uint64_t kShadowFactor = 5;
#else
inline constexpr uint64_t kShadowFactor = 1;
#endif

// Watches the child until it ends, the limit passes or its memory grows
// past the limit (then it is killed). The result is empty or the reason the
// case failed: the child's text, "hung", "memory grew past ..." or a crash.
// A fresh copy says kCopyDone when all went well: a copy that ran no case
// at all does not pass.
inline std::string watch(pid_t child, int from, uint64_t base, std::chrono::milliseconds limit,
                         uint64_t memory_limit, bool copy) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  std::string verdict;
  while (true) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      verdict = "hung (still reading after " + std::to_string(limit.count()) + " ms)";
    } else if (const uint64_t rss = resident_bytes(child); rss > base + memory_limit * kShadowFactor) {
      verdict = "memory grew past " + std::to_string(memory_limit >> 20) + " MiB";
    }
    if (!verdict.empty()) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(from);
      return verdict;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  ::close(from);
  if (WIFSIGNALED(status)) return "crashed with signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return msg.empty() ? "exit " + std::to_string(WEXITSTATUS(status)) : msg;
  if (copy && msg != kCopyDone) return "the copy ran no case (is the child test's name right?)";
  return "";
}

}  // namespace guarded_detail

// Runs fn in a child process, forked only from a process that runs no other
// thread (else the case fails with the reason). fn returns an empty text when
// the reader did what it should, else what went wrong. The result is empty or
// the reason the case failed: fn's text, "hung", "memory grew past ..." or a
// crash.
inline std::string run_guarded(const std::function<std::string()>& fn,
                               std::chrono::milliseconds limit = std::chrono::seconds(10),
                               uint64_t memory_limit = uint64_t{768} << 20) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const uint64_t base = resident_bytes(::getpid());
  std::string refused;
  const pid_t child = fork_alone(refused);
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return refused;
  }
  if (child == 0) {
    ::close(fds[0]);
    std::string why;
    try {
      why = fn();
    } catch (const std::exception& e) {
      why = std::string("threw: ") + e.what();
    }
    if (!why.empty()) (void)!::write(fds[1], why.data(), why.size());
    ::_exit(why.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  return guarded_detail::watch(child, fds[0], base, limit, memory_limit, false);
}

// Names the verdict pipe of a guarded copy.
inline constexpr const char* kGuardedFdEnv = "CV_GUARDED_FD";

// The same guard for a process that runs other threads (a library may start
// one as it loads): the case runs in a fresh copy of this test binary, the
// DISABLED_ test `child_test`, which reads what it needs from `env` and ends
// with guarded_copy_done. The limit takes in the copy's start-up, which a
// busy machine stretches.
inline std::string run_guarded_copy(const std::string& child_test,
                                    const std::vector<std::pair<std::string, std::string>>& env,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60),
                                    uint64_t memory_limit = uint64_t{768} << 20) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const uint64_t base = resident_bytes(::getpid());
  // Made before the fork: the child only execs. The write end is moved to a
  // number of its own, open across the exec.
  constexpr int kVerdictFd = 100;
  auto all = env;
  all.emplace_back(kGuardedFdEnv, std::to_string(kVerdictFd));
  std::vector<std::string> envs = environment_with(all);
  std::vector<std::string> args = {"guarded-copy", "--gtest_filter=" + child_test, "--gtest_also_run_disabled_tests"};
  const std::vector<char*> envp = pointers(envs), argv = pointers(args);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork failed";
  }
  if (child == 0) {
    if (::dup2(fds[1], kVerdictFd) < 0) ::_exit(126);
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, 1);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return guarded_detail::watch(child, fds[0], base, limit, memory_limit, true);
}

// The end of a guarded copy's case: its verdict (empty: all went well) to
// the test that started it, and the copy ends at once.
[[noreturn]] inline void guarded_copy_done(const std::string& why) {
  const std::string said = why.empty() ? guarded_detail::kCopyDone : why;
  if (const char* fd = std::getenv(kGuardedFdEnv)) (void)!::write(std::atoi(fd), said.data(), said.size());
  ::_exit(why.empty() ? 0 : 1);
}

}  // namespace cv::test
