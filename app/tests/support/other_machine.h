// Another machine for a test: a network namespace of the test's own, with its
// loopback up and 192.0.2.2 added to it. 192.0.2.2 is not loopback to the
// program, so a server bound there is reached as one across the network
// would be; yet nothing the test sends can leave the namespace, and the test
// runs alike on every machine, whatever addresses it has.
//
// The namespace is the calling thread's: servers and client threads started
// after it live there too. As root the thread goes back to its own network
// when the object goes, so later tests in the same process are untouched.
// Without root the test runs again in a child process inside a user
// namespace, and only when it is the one test the process runs (as under
// ctest, one process per test).
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lone_fork.h"

namespace cv::test {

inline constexpr const char* kOtherMachineIp = "192.0.2.2";

class OtherMachine {
 public:
  OtherMachine() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ >= 0 && ::unshare(CLONE_NEWNET) == 0) {
      entered_ = true;
    } else if (!enter_through_user_namespace()) {
      return;
    }
    if (const std::string e = bring_up(); !e.empty()) {
      why_ = e;
      ready_ = false;
    } else {
      ready_ = true;
    }
  }
  ~OtherMachine() {
    if (entered_ && home_ >= 0) {
      // Failing to return would leave later tests on a network of their own.
      if (::setns(home_, CLONE_NEWNET) != 0) std::abort();
    }
    if (home_ >= 0) ::close(home_);
  }
  OtherMachine(const OtherMachine&) = delete;
  OtherMachine& operator=(const OtherMachine&) = delete;

  // Loopback up and 192.0.2.2 on it; when false, why() says what failed.
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }

 private:
  // The process already runs threads (WebKit's start at load), and only a
  // single-threaded one may enter a user namespace: a forked child, which is,
  // enters one and runs this test again there as the root it maps to; its
  // result is this process's.
  bool enter_through_user_namespace() {
    const std::string refused = "no network namespace: " + std::string(std::strerror(errno));
    const auto* unit = ::testing::UnitTest::GetInstance();
    if (std::getenv("CV_OTHER_MACHINE_CHILD")) {
      why_ = refused + ", even inside the user namespace made for it";
      return false;
    }
    if (unit->test_to_run_count() != 1) {
      why_ = refused + "; without root only a process running this one test alone makes one";
      return false;
    }
    const auto* info = unit->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
    auto put = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    // Made before the fork: the child only makes its namespace and execs.
    std::vector<std::string> env = environment_with({{"CV_OTHER_MACHINE_CHILD", "1"}});
    std::vector<std::string> args = {"/proc/self/exe", filter};
    const std::vector<char*> envp = pointers(env), argv = pointers(args);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      why_ = refused + "; fork: " + std::strerror(errno);
      return false;
    }
    if (pid == 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(kNoUserNamespace);
      if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid_map) ||
          !put("/proc/self/gid_map", gid_map))
        ::_exit(kNoUserNamespace);
      ::execve("/proc/self/exe", argv.data(), envp.data());
      ::_exit(kNoUserNamespace);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoUserNamespace) {
      why_ = refused + "; no user namespace either";
      return false;
    }
    std::fflush(nullptr);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }

  static constexpr int kNoUserNamespace = 86;

  static std::string bring_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("socket: ") + std::strerror(errno);
    std::string err;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
      err = std::string("reading lo: ") + std::strerror(errno);
    } else {
      ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
      if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = std::string("bringing lo up: ") + std::strerror(errno);
    }
    if (err.empty()) {
      // An alias of lo, /32: the one address of the other machine.
      ifreq addr{};
      std::strncpy(addr.ifr_name, "lo:1", IFNAMSIZ - 1);
      auto* in = reinterpret_cast<sockaddr_in*>(&addr.ifr_addr);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, kOtherMachineIp, &in->sin_addr);
      if (::ioctl(s, SIOCSIFADDR, &addr) != 0) {
        err = std::string("adding ") + kOtherMachineIp + ": " + std::strerror(errno);
      } else {
        ::inet_pton(AF_INET, "255.255.255.255", &in->sin_addr);
        if (::ioctl(s, SIOCSIFNETMASK, &addr) != 0) err = std::string("netmask: ") + std::strerror(errno);
      }
    }
    ::close(s);
    return err;
  }

  int home_ = -1;
  bool entered_ = false;  // as root: setns back on the way out
  bool ready_ = false;
  std::string why_;
};

// A fixture whose test runs on a network of its own: the namespace is made
// before the fixture's members (its servers, its clients) and left after
// they are gone.
template <class Fixture>
class OnOtherMachine : protected OtherMachine, public Fixture {};

}  // namespace cv::test
