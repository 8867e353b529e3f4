// A session bus of the test's own: a real dbus-daemon on a socket in a temp
// folder, which starts no services, so no keyring or other helper is woken up.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/x_server.h"

namespace cv::test {

// Started on a socket in `dir`; ready (listening) once constructed.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::filesystem::path& dir) {
    const auto config = dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = x_server_detail::spawn(
        {"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address=" + std::to_string(fds[1])},
        fds[1]);
    ::close(fds[1]);
    // The address is printed once the bus listens.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
  }
  ~PrivateSessionBus() { x_server_detail::stop(pid_); }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace cv::test
