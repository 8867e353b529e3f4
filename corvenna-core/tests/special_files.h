// Special files put where a reader expects a regular one, and a guard that
// runs the reader in a child process: a reader that blocks on a FIFO or
// reads /dev/zero without end then fails its test instead of stopping (or
// swamping) the whole run.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
// on. The grower runs in this process, the reader usually in a child.
class GrowingFile {
 public:
  static constexpr uint64_t kGrowth = uint64_t{4} << 30;

  GrowingFile(const std::filesystem::path& p, uint64_t cap) : path_(p), cap_(cap) {}
  ~GrowingFile() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (inotify_ >= 0) ::close(inotify_);
    if (fd_ >= 0) ::close(fd_);
  }
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  std::string start() {
    std::ofstream(path_, std::ios::binary) << "{";
    std::error_code ec;
    std::filesystem::resize_file(path_, cap_, ec);
    if (ec) return "resize failed: " + ec.message();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_ < 0) return "open or inotify failed";
    if (::inotify_add_watch(inotify_, path_.c_str(), IN_ACCESS) < 0) return "inotify watch failed";
    thread_ = std::thread([this] { grow_once_read(); });
    return "";
  }

 private:
  void grow_once_read() {
    while (!stop_) {
      pollfd pfd{inotify_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      char buf[4096];
      if (::read(inotify_, buf, sizeof buf) <= 0) continue;
      (void)::ftruncate(fd_, static_cast<off_t>(cap_ + kGrowth));
      return;
    }
  }

  std::filesystem::path path_;
  uint64_t cap_;
  int fd_ = -1;
  int inotify_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
