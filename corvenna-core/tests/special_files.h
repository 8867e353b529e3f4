// Special files put where a reader expects a regular one, and a guard that
// runs the reader in a child process: a reader that blocks on a FIFO or
// reads /dev/zero without end then fails its test instead of stopping (or
// swamping) the whole run.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace cv::test {

enum class Special { Fifo, DevZeroLink, Folder, Oversize };

struct SpecialFile {
  const char* name;
  Special kind;
};

inline const std::vector<SpecialFile>& special_files() {
  static const std::vector<SpecialFile> all = {
      {"fifo", Special::Fifo},
      {"link to /dev/zero", Special::DevZeroLink},
      {"folder", Special::Folder},
      {"oversize", Special::Oversize},
  };
  return all;
}

// Puts the special file at p; an oversize file is sparse (no disk used) and
// oversize_bytes long. Empty on success, else why not.
inline std::string make_special(const std::filesystem::path& p, Special kind, uint64_t oversize_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::filesystem::remove_all(p, ec);
  switch (kind) {
    case Special::Fifo:
      if (::mkfifo(p.c_str(), 0600) != 0) return "mkfifo failed";
      return "";
    case Special::DevZeroLink:
      std::filesystem::create_symlink("/dev/zero", p, ec);
      return ec ? "symlink failed: " + ec.message() : "";
    case Special::Folder:
      std::filesystem::create_directories(p / "inside", ec);
      return ec ? "mkdir failed: " + ec.message() : "";
    case Special::Oversize: {
      std::ofstream(p, std::ios::binary) << "{";
      std::filesystem::resize_file(p, oversize_bytes, ec);
      return ec ? "resize failed: " + ec.message() : "";
    }
  }
  return "unknown kind";
}

inline uint64_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs fn in a child process. fn returns an empty text when the reader did
// what it should, else what went wrong. The result is empty or the reason
// the case failed: fn's text, "hung", "memory grew past ..." or a crash.
inline std::string run_guarded(const std::function<std::string()>& fn,
                               std::chrono::milliseconds limit = std::chrono::seconds(10),
                               uint64_t memory_limit = uint64_t{768} << 20) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const uint64_t base = resident_bytes(::getpid());
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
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
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  std::string verdict;
  while (true) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      verdict = "hung (still reading after " + std::to_string(limit.count()) + " ms)";
    } else if (const uint64_t rss = resident_bytes(child); rss > base + memory_limit) {
      verdict = "memory grew past " + std::to_string(memory_limit >> 20) + " MiB";
    }
    if (!verdict.empty()) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(fds[0]);
      return verdict;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (WIFSIGNALED(status)) return "crashed with signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return msg.empty() ? "exit " + std::to_string(WEXITSTATUS(status)) : msg;
  return "";
}

}  // namespace cv::test
