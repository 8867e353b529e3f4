// A real HTTP server on 127.0.0.1 at a free port, for tests of code that
// speaks HTTP. Routes are cpp-httplib handlers; the server runs on its own
// thread from start() until the object goes. Destroy the clients first: a
// connection a client keeps open holds the server's shutdown for up to the
// keep-alive time-out.
#pragma once

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace cv::test {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return server_; }

  // Binds a free port and serves until stop(); routes may be added before.
  // Another host than loopback lets a test reach it by a non-loopback address.
  void start(const std::string& host = "127.0.0.1") {
    host_ = host;
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string base() const { return "http://" + host_ + ":" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
};

// A port nothing listens on: bound once, then closed.
inline int dead_port() {
  LoopbackServer s;
  s.start();
  return s.port();
}

}  // namespace cv::test
