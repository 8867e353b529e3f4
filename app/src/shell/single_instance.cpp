#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/crypto.h"
#include "engine/loop_guard.h"
#include "platform/thread_name.h"
#include "platform/private_dir.h"
#include "shell/shell.h"

namespace fs = std::filesystem;

namespace cv {

namespace {

// Leads every hand-over, so a stray connection is not taken for a launch.
constexpr std::string_view kMagic = "corvenna-launch-1";
// Leads the lock file's record of who holds it and where it listens.
constexpr std::string_view kRecordMagic = "corvenna-instance-1";
constexpr std::string_view kAck = "ok";
// Arguments and a working folder fit easily; anything larger is not ours.
constexpr size_t kMaxMessage = 256 * 1024;
// Connections served at once; real launches come one at a time.
constexpr size_t kMaxPeers = 16;

std::string sys_error(std::string_view what) { return std::string(what) + "：" + std::strerror(errno); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool make_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

void set_timeout(int fd, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; false on a timeout, an error or more
// than `limit` bytes.
bool read_all(int fd, std::string& out, size_t limit) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (out.size() + static_cast<size_t>(n) > limit) return false;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool private_folder_of_ours(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// What the copy holding the lock wrote into it: its process, its socket
// (empty when it has none) and why it has none.
struct Holder {
  long pid = 0;
  std::string socket;
  std::string no_socket;
};

std::string one_line(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

void write_record(int lock_fd, const Holder& h) {
  std::string rec(kRecordMagic);
  rec += "\n" + std::to_string(h.pid) + "\n" + one_line(h.socket) + "\n" + one_line(h.no_socket) + "\n";
  // Written whole after the truncation at the claim: a reader that meets
  // it half-made reads nothing and looks again.
  size_t done = 0;
  while (done < rec.size()) {
    const ssize_t n = ::pwrite(lock_fd, rec.data() + done, rec.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The record of a holder that is alive; none while it has not written it
// yet, when it was cut short, or when a copy that has ended left it.
std::optional<Holder> read_record(int lock_fd) {
  char buf[8192];
  const ssize_t n = ::pread(lock_fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  std::string_view v(buf, static_cast<size_t>(n));
  std::vector<std::string_view> lines;
  while (!v.empty() && lines.size() < 4) {
    const size_t nl = v.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    lines.push_back(v.substr(0, nl));
    v.remove_prefix(nl + 1);
  }
  if (lines.size() < 4 || lines[0] != kRecordMagic) return std::nullopt;
  Holder h;
  try {
    h.pid = std::stol(std::string(lines[1]));
  } catch (...) {
    return std::nullopt;
  }
  if (h.pid <= 0 || (::kill(static_cast<pid_t>(h.pid), 0) != 0 && errno == ESRCH)) return std::nullopt;
  h.socket = std::string(lines[2]);
  h.no_socket = std::string(lines[3]);
  return h;
}

// Hands `mine` to the copy that holds the lock, found through its record;
// empty on success.
std::string forward_launch(int lock_fd, const LaunchInfo& mine, InstanceTimeouts timeouts) {
  const auto deadline = std::chrono::steady_clock::now() + timeouts.connect;
  int fd = -1;
  std::string last_error = "正在运行的 Corvenna 没有留下它在哪里收启动请求";
  for (;;) {
    if (const auto h = read_record(lock_fd)) {
      const std::string who = "正在运行的 Corvenna（进程 " + std::to_string(h->pid) + "）";
      if (h->socket.empty()) return who + "收不了启动请求：" + h->no_socket;
      sockaddr_un addr{};
      if (!make_address(h->socket, addr)) return who + "的套接字路径太长：" + h->socket;
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return sys_error("无法创建套接字");
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
      last_error = sys_error("连不上" + who);
      close_fd(fd);
    }
    // The running copy takes the lock before it binds: give it a moment.
    if (std::chrono::steady_clock::now() >= deadline) return last_error;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  set_timeout(fd, timeouts.io);
  std::string reply;
  const bool sent = write_all(fd, encode_launch(mine)) && ::shutdown(fd, SHUT_WR) == 0;
  const bool answered = sent && read_all(fd, reply, 64);
  close_fd(fd);
  if (!sent) return "正在运行的 Corvenna 没有收下这次启动";
  if (!answered || reply != kAck) return "正在运行的 Corvenna 没有应答";
  return {};
}

}  // namespace

std::string encode_launch(const LaunchInfo& launch) {
  // NUL cannot occur inside an argument or a path, so it separates fields.
  std::string out(kMagic);
  out += '\0';
  out += launch.cwd;
  out += '\0';
  for (const auto& a : launch.args) {
    out += a;
    out += '\0';
  }
  return out;
}

std::optional<LaunchInfo> decode_launch(std::string_view bytes) {
  std::vector<std::string_view> fields;
  while (!bytes.empty()) {
    const size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;  // cut short
    fields.push_back(bytes.substr(0, nul));
    bytes.remove_prefix(nul + 1);
  }
  if (fields.size() < 2 || fields[0] != kMagic) return std::nullopt;
  LaunchInfo l;
  l.cwd = std::string(fields[1]);
  for (size_t i = 2; i < fields.size(); ++i) l.args.emplace_back(fields[i]);
  return l;
}

Result<fs::path> instance_runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    const fs::path p(xdg);
    if (p.is_absolute() && private_folder_of_ours(p)) return p;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return ensure_private_dir(tmp / ("corvenna-run-" + std::to_string(::getuid())));
}

std::string instance_socket_name(const fs::path& data_dir, std::string_view app_id) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(data_dir, ec);
  if (ec) p = data_dir.lexically_normal();
  return std::string(app_id) + "-" + sha256_hex(p.string()).substr(0, 16) + ".sock";
}

InstancePlaces instance_places(const fs::path& data_dir, std::string_view app_id) {
  InstancePlaces places;
  places.lock = data_dir / "instance.lock";
  const std::string name = instance_socket_name(data_dir, app_id);
  sockaddr_un addr{};
  auto run = instance_runtime_dir();
  if (!run) {
    places.no_socket = run.error();
    return places;
  }
  if (make_address(*run / name, addr)) {
    places.socket = *run / name;
    return places;
  }
  // A deep runtime folder: our own private one under the temporary folder
  // has a short name.
  places.no_socket = "单实例套接字路径太长：" + (*run / name).string();
  auto tmp = ensure_private_dir(system_temp_dir() / ("corvenna-run-" + std::to_string(::getuid())));
  if (!tmp) {
    places.no_socket += "；" + tmp.error();
  } else if (make_address(*tmp / name, addr)) {
    places.socket = *tmp / name;
    places.no_socket.clear();
  } else {
    places.no_socket += "；" + (*tmp / name).string();
  }
  return places;
}

struct SingleInstance::Thread {
  std::thread t;
};

SingleInstance::~SingleInstance() {
  if (thread_ && thread_->t.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
    thread_->t.join();
  }
  // The socket is only removed while we still hold the lock, so it never
  // takes away a newer copy's socket.
  if (listen_fd_ >= 0) ::unlink(socket_path_.c_str());
  close_fd(listen_fd_);
  close_fd(stop_fd_);
  close_fd(lock_fd_);
}

Result<InstanceClaim> claim_single_instance(const InstancePlaces& places, const LaunchInfo& mine,
                                            InstanceTimeouts timeouts) {
  using R = Result<InstanceClaim>;
  const fs::path& lock_path = places.lock;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A lock file we may not write still locks; only its record stays unwritten.
  if (lock_fd < 0 && (errno == EACCES || errno == EROFS))
    lock_fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lock_fd < 0) return R::err(sys_error("无法打开单实例锁 " + lock_path.string()));
  struct stat st {};
  if (::fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(lock_fd);
    return R::err("单实例锁 " + lock_path.string() + " 不是普通文件");
  }
  int rc;
  do {
    rc = ::flock(lock_fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(lock_fd);
      errno = err;
      return R::err(sys_error("无法加单实例锁"));
    }
    InstanceClaim claim;
    claim.forward_error = forward_launch(lock_fd, mine, timeouts);
    ::close(lock_fd);
    return claim;
  }

  std::unique_ptr<SingleInstance> inst(new SingleInstance());
  inst->lock_fd_ = lock_fd;
  inst->timeouts_ = timeouts;
  // What a copy that has ended wrote is not ours.
  [[maybe_unused]] const int cut = ::ftruncate(lock_fd, 0);
  Holder me{static_cast<long>(::getpid()), {}, places.no_socket};
  InstanceClaim claim;
  auto no_listener = [&](std::string why) {
    inst->listen_error_ = why;
    me.no_socket = std::move(why);
    write_record(lock_fd, me);
    claim.primary = std::move(inst);
    return R(std::move(claim));
  };
  if (places.socket.empty()) return no_listener(places.no_socket.empty() ? "没有套接字的位置" : places.no_socket);
  sockaddr_un addr{};
  if (!make_address(places.socket, addr)) return no_listener("单实例套接字路径太长：" + places.socket.string());
  inst->socket_path_ = places.socket;
  // Whatever stands at the socket's name was left by a copy that has ended:
  // we hold the lock now.
  ::unlink(places.socket.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return no_listener(sys_error("无法创建套接字"));
  inst->listen_fd_ = fd;
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 64) != 0) {
    const std::string why = sys_error("无法监听单实例套接字 " + places.socket.string());
    close_fd(inst->listen_fd_);
    return no_listener(why);
  }
  inst->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (inst->stop_fd_ < 0) {
    const std::string why = sys_error("无法创建事件");
    ::unlink(places.socket.c_str());
    close_fd(inst->listen_fd_);
    return no_listener(why);
  }
  me.socket = places.socket.string();
  me.no_socket.clear();
  write_record(lock_fd, me);
  claim.primary = std::move(inst);
  return claim;
}

Result<InstanceClaim> claim_single_instance(const fs::path& runtime_dir, std::string_view app_id,
                                            const LaunchInfo& mine, InstanceTimeouts timeouts) {
  InstancePlaces places;
  places.lock = runtime_dir / (std::string(app_id) + ".lock");
  places.socket = runtime_dir / (std::string(app_id) + ".sock");
  return claim_single_instance(places, mine, timeouts);
}

Status SingleInstance::serve(OnLaunch on_launch, std::function<void(std::string)> log) {
  if (thread_) return Status::err("单实例已在监听");
  if (listen_fd_ < 0) return Status::err("单实例监听没有建起来：" + listen_error_);
  on_launch_ = std::move(on_launch);
  log_ = std::move(log);
  auto th = std::make_unique<Thread>();
  try {
    th->t = std::thread([this] {
      name_this_thread("corvenna-instance");
      listen_loop();
    });
  } catch (const std::system_error& e) {
    return Status::err(std::string("单实例线程启动失败：") + e.what());
  }
  thread_ = std::move(th);
  return {};
}

namespace {

// Peers that have connected and not yet sent a whole launch. Each has its own
// deadline, so a silent or slow one costs a slot, never another's turn.
struct Peer {
  int fd = -1;
  std::string bytes;
  std::chrono::steady_clock::time_point deadline;
};

// accept() failing for want of a descriptor or of memory leaves the
// connection queued. A spare descriptor, given up for a moment, lets us take
// it off the queue and close it (that launch hears no answer and says so);
// without one, accepting pauses. Either way one line per spell, not one a turn.
class AcceptFailures {
 public:
  static constexpr std::chrono::milliseconds kRest{1000};
  std::chrono::steady_clock::time_point rest_until{};

  AcceptFailures(int listen_fd, const std::function<void(std::string)>& log) : listen_fd_(listen_fd), log_(log) {
    spare_ = open_spare();
  }
  ~AcceptFailures() { close_fd(spare_); }
  AcceptFailures(const AcceptFailures&) = delete;
  AcceptFailures& operator=(const AcceptFailures&) = delete;

  bool resting(std::chrono::steady_clock::time_point now) const { return now < rest_until; }

  void accepted() {
    told_ = false;
    if (spare_ < 0) spare_ = open_spare();
  }

  void failed(int err) {
    const auto now = std::chrono::steady_clock::now();
    // One line a spell, and spells that come and go at most one a minute.
    if (!told_ && (!last_told_ || now - *last_told_ >= std::chrono::minutes(1))) {
      told_ = true;
      last_told_ = now;
      say("单实例监听接不了新的启动：" + std::string(std::strerror(err)) +
          "；这期间再次启动 Corvenna 不会打开设置窗口");
    }
    if ((err == EMFILE || err == ENFILE) && spare_ >= 0) {
      close_fd(spare_);
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) ::close(conn);
      spare_ = open_spare();
      if (conn >= 0 && spare_ >= 0) return;
    }
    rest_until = now + kRest;
  }

 private:
  static int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  void say(std::string line) {
    if (log_) {
      log_(std::move(line));
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  int listen_fd_;
  const std::function<void(std::string)>& log_;
  int spare_ = -1;
  bool told_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_told_;
};

}  // namespace

void SingleInstance::listen_loop() {
  using Clock = std::chrono::steady_clock;
  const int flags = ::fcntl(listen_fd_, F_GETFL);
  if (flags >= 0) ::fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK);
  std::vector<Peer> peers;
  auto drop = [&](size_t i) {
    ::close(peers[i].fd);
    peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
  };
  LoopGuard guard("单实例监听线程", log_);
  AcceptFailures refused(listen_fd_, log_);
  for (;;) {
    bool stop = false;
    guard.run([&] {
      std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      auto now = Clock::now();
      int wait_ms = -1;
      for (const Peer& p : peers) {
        fds.push_back({p.fd, POLLIN, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
        if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
      }
      // While accepting is failing the listening socket sits out a pause:
      // its waiting connection would keep poll ready.
      if (refused.resting(Clock::now())) {
        fds[0].fd = -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(refused.rest_until - Clock::now()).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
        if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
      }
      const int n = ::poll(fds.data(), fds.size(), wait_ms);
      if (n < 0) {
        if (errno != EINTR) stop = true;
        return;
      }
      if (fds[1].revents != 0) {
        stop = true;
        return;
      }
      // Peers first, from the back, so that indices stay valid as they go.
      for (size_t i = peers.size(); i-- > 0;) {
        const short ev = fds[i + 2].revents;
        if (ev == 0) continue;
        if (read_peer(peers[i].fd, peers[i].bytes)) {
          const int fd = peers[i].fd;
          std::string bytes = std::move(peers[i].bytes);
          peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
          finish_peer(fd, bytes);
        } else if (peers[i].fd < 0) {
          peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      now = Clock::now();
      for (size_t i = peers.size(); i-- > 0;)
        if (now >= peers[i].deadline) drop(i);
      if ((fds[0].revents & POLLIN) == 0) return;
      for (;;) {
        const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) {
          if (errno == EINTR) continue;
          // The peer went or failed before we took it: it is off the queue.
          if (errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) refused.failed(errno);
          break;
        }
        refused.accepted();
        // Only this user's processes may bring the window forward.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
          ::close(conn);
          continue;
        }
        // Full: the peer waiting longest makes room, so a flood of idle
        // connections cannot keep a real launch out.
        if (peers.size() >= kMaxPeers) drop(0);
        peers.push_back({conn, {}, Clock::now() + timeouts_.io});
      }
    });
    if (stop) break;
  }
  for (const Peer& p : peers) ::close(p.fd);
}

// Reads what the peer has sent so far. True once it closed its side (the
// message is whole); false while more may come. A failed read or an
// oversized message closes the peer and sets its fd to -1.
bool SingleInstance::read_peer(int& fd, std::string& bytes) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      break;
    }
    if (bytes.size() + static_cast<size_t>(n) > kMaxMessage) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  fd = -1;
  return false;
}

void SingleInstance::finish_peer(int fd, const std::string& bytes) {
  auto launch = decode_launch(bytes);
  if (launch) write_all(fd, kAck);  // two bytes into an empty socket buffer: never waits
  ::close(fd);
  if (launch && on_launch_) on_launch_(std::move(*launch));
}

Status serve_second_launches(SingleInstance& guard, std::shared_ptr<App> app) {
  return guard.serve([app](LaunchInfo) { app->post([app] { app->open_settings(std::nullopt); }); });
}

}  // namespace cv
