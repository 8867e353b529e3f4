// A scriptable OpenAI-compatible model provider on 127.0.0.1: answers each
// POST with the reply the test scripts, and keeps what it received.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_own_server.h"
#include "support/loopback_server.h"

namespace cv::test {

class FakeProvider {
 public:
  explicit FakeProvider(const std::string& host = "127.0.0.1") {
    server_.http().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      FakeReply r;
      size_t cut_at;
      {
        std::lock_guard lock(mu_);
        paths_.push_back(req.path);
        bodies_.push_back(req.body);
        auth_ = req.get_header_value("Authorization");
        content_type_ = req.get_header_value("Content-Type");
        r = reply_;
        cut_at = cut_at_;
      }
      hold_.wait();
      if (r.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
      res.status = r.status;
      if (cut_at == kNoCut) {
        res.set_content(r.body, r.content_type.c_str());
        return;
      }
      // Promise the whole body, send the first cut_at bytes, then drop the
      // connection.
      auto body = std::make_shared<std::string>(r.body);
      res.set_content_provider(body->size(), r.content_type.c_str(),
                               [body, cut_at](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < cut_at) sink.write(body->data() + offset, cut_at - offset);
                                 return false;
                               });
    });
    server_.start(host);
  }
  // The server's thread reads the reply and the log: it ends before they go.
  ~FakeProvider() {
    hold_.release();
    server_.stop();
  }

  // Each answer waits (its request kept) until release(), or the end.
  void hold() { hold_.hold(); }
  void release() { hold_.release(); }
  int held() { return hold_.waiting(); }

  void reply(FakeReply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
    cut_at_ = kNoCut;
  }
  // The reply's headers and its first `at` body bytes, then the connection
  // closes mid-body.
  void reply_cut(FakeReply r, size_t at) {
    std::lock_guard lock(mu_);
    cut_at_ = std::min(at, r.body.size());
    reply_ = std::move(r);
  }
  void content(const nlohmann::json& c) {
    reply(FakeReply::json({{"choices", {{{"message", {{"role", "assistant"}, {"content", c}}}}}}}));
  }
  std::string base() const { return server_.base(); }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  nlohmann::json last_body() {
    std::lock_guard lock(mu_);
    return bodies_.empty() ? nlohmann::json() : nlohmann::json::parse(bodies_.back());
  }
  std::string auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::string content_type() {
    std::lock_guard lock(mu_);
    return content_type_;
  }

 private:
  static constexpr size_t kNoCut = static_cast<size_t>(-1);

  LoopbackServer server_;
  AnswerHold hold_;
  std::mutex mu_;
  FakeReply reply_;
  size_t cut_at_ = kNoCut;
  std::vector<std::string> paths_, bodies_;
  std::string auth_, content_type_;
};

}  // namespace cv::test
