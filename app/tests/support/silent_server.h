// A server on loopback that takes connections into its backlog and never
// answers; closing it resets them, so requests waiting on it end with the
// test.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace cv::test {

class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections made to it and waiting (its accept queue, as the kernel
  // lists it): how a test knows its requests are under way.
  size_t waiting() const {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    size_t n = 0;
    while (std::getline(tcp, line)) {
      unsigned local_port = 0, state = 0;
      char local_addr[64] = {0}, remote[64] = {0};
      if (std::sscanf(line.c_str(), " %*d: %63[0-9A-Fa-f]:%x %63s %x", local_addr, &local_port, remote, &state) == 4 &&
          local_port == static_cast<unsigned>(port_) && state == 1 /* established */)
        ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace cv::test
