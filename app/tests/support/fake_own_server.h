// A scriptable stand-in for the program's own server, on 127.0.0.1.
//
// Tests register routes (method, path pattern after /api/v1, credential)
// with a handler that answers each call. The fake checks what every real
// request must carry (the /api/v1 prefix, Accept, a JSON Content-Type and a
// parsable body with every body, the credential the route needs) and keeps
// each breach in problems(), so a test ends with EXPECT_THAT(problems(),
// IsEmpty()). Device enrolment (POST /devices with the user token) is built
// in: each enrolment issues a fresh device token, and device routes answer
// 401 to any token that is not the newest issued.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace cv::test {

enum class Cred { None, User, Device };

struct FakeCall {
  std::string method;
  std::string path;    // after /api/v1, still percent-encoded
  std::string target;  // the whole request target as sent
  std::string body;
  httplib::Headers headers;
  std::string bearer;  // the Authorization token, empty when none
  std::vector<std::string> groups;  // the route pattern's captured groups

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  nlohmann::json json() const {
    return body.empty() ? nlohmann::json() : nlohmann::json::parse(body, nullptr, false);
  }
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;  // answer this late (for time-outs)
  // Promise the whole body, send only this many bytes of it, then drop the
  // connection; npos sends it all.
  size_t cut_after = std::string::npos;

  static FakeReply json(const nlohmann::json& v, int status = 200) {
    return text(status, v.dump(), "application/json");
  }
  static FakeReply text(int status, std::string body, std::string type = "text/html") {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
  }
  static FakeReply message(int status, const std::string& text) {
    return json(nlohmann::json{{"message", text}}, status);
  }
};

// Answers held back until the test lets them go: a server that has the
// question and takes its time. Goes before the server it holds (the server's
// stop waits for its handlers): letting go ends every wait.
class AnswerHold {
 public:
  AnswerHold() = default;
  ~AnswerHold() {
    std::unique_lock lock(mu_);
    held_ = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return waiting_ == 0; });
  }
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // In a handler: returns once the answer may go.
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
    changed_.notify_all();
  }
  // Handlers holding an answer now.
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
};

class FakeOwnServer {
 public:
  using Handler = std::function<FakeReply(const FakeCall&)>;

  explicit FakeOwnServer(const std::string& host = "127.0.0.1") {
    auto any = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_.http().Get(".*", any);
    server_.http().Post(".*", any);
    server_.http().Put(".*", any);
    server_.http().Delete(".*", any);
    server_.start(host);
  }
  // The server's thread reads the routes and the log: it ends before they go.
  ~FakeOwnServer() { stop(); }
  // For fakes that add routes over members of their own, which go first.
  void stop() {
    hold_.release();
    server_.stop();
  }

  // Answers to calls on this path (after /api/v1) wait, the call kept,
  // until release() or the end.
  void hold(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      held_path_ = path;
    }
    hold_.hold();
  }
  void release() { hold_.release(); }
  int held() { return hold_.waiting(); }

  // What goes into server.url.
  std::string base() const { return server_.base(); }

  // pattern: a regular expression over the path after /api/v1, whole match.
  void route(const std::string& method, const std::string& pattern, Cred cred, Handler handler) {
    std::lock_guard lock(mu_);
    routes_.push_back({method, std::regex(pattern), cred, std::move(handler)});
  }

  // The token that user routes (and the enrolment) accept.
  void set_user_token(std::string token) {
    std::lock_guard lock(mu_);
    user_token_ = std::move(token);
  }
  // Replaces the enrolment's answer; the default issues "dev-N"/"device-token-N".
  void on_enrol(Handler handler) {
    std::lock_guard lock(mu_);
    enrol_ = std::move(handler);
  }
  // Answers every call it returns a reply for ahead of the routes and the
  // enrolment (faults on one road); none clears it.
  void intercept(std::function<std::optional<FakeReply>(const FakeCall&)> fault) {
    std::lock_guard lock(mu_);
    intercept_ = std::move(fault);
  }
  // Every device token issued so far stops being accepted.
  void revoke_devices() {
    std::lock_guard lock(mu_);
    valid_device_token_.clear();
  }
  // Accept this token on device routes, as if enrolled earlier.
  void accept_device_token(std::string token) {
    std::lock_guard lock(mu_);
    valid_device_token_ = std::move(token);
  }

  int enrolments() const {
    std::lock_guard lock(mu_);
    return enrolments_;
  }
  std::vector<FakeCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<FakeCall> calls_to(const std::string& method, const std::string& path) const {
    std::vector<FakeCall> out;
    for (auto& c : calls()) {
      if (c.method == method && c.path == path) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Cred cred;
    Handler handler;
  };

  void problem(const FakeCall& c, const std::string& what) {
    problems_.push_back(c.method + " " + c.target + ": " + what);
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    FakeCall call;
    call.method = req.method;
    call.target = req.target.empty() ? req.path : req.target;
    call.body = req.body;
    call.headers = req.headers;
    const std::string auth = call.header("Authorization");
    if (auth.starts_with("Bearer ")) call.bearer = auth.substr(7);

    FakeReply reply;
    bool held = false;
    {
      std::lock_guard lock(mu_);
      static const std::string kPrefix = "/api/v1";
      std::string path = call.target.substr(0, call.target.find('?'));
      if (!path.starts_with(kPrefix)) problem(call, "path outside /api/v1");
      call.path = path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : path;
      if (call.header("Accept") != "application/json") problem(call, "Accept is not application/json");
      if (!call.body.empty()) {
        if (call.header("Content-Type") != "application/json") problem(call, "body without JSON Content-Type");
        if (nlohmann::json::parse(call.body, nullptr, false).is_discarded()) problem(call, "body is not JSON");
      } else if (call.has_header("Content-Type")) {
        problem(call, "Content-Type without a body");
      }
      if (!auth.empty() && call.bearer.empty()) problem(call, "Authorization is not a Bearer token");
      calls_.push_back(call);
      reply = answer_locked(call);
      held = !held_path_.empty() && call.path == held_path_;
    }
    if (held) hold_.wait();
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    res.status = reply.status;
    for (auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    if (reply.cut_after != std::string::npos) {
      auto body = std::make_shared<std::string>(reply.body);
      const size_t cut = std::min(reply.cut_after, body->size());
      res.set_content_provider(body->size(), reply.content_type.c_str(),
                               [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < cut) sink.write(body->data() + offset, cut - offset);
                                 return false;
                               });
      return;
    }
    if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.content_type.c_str());
  }

  FakeReply answer_locked(FakeCall& call) {
    if (intercept_) {
      if (auto r = intercept_(call)) return *r;
    }
    if (call.method == "POST" && call.path == "/devices") {
      if (call.bearer != user_token_) {
        problem(call, "enrolment without the user token");
        return FakeReply::message(401, "请先登录");
      }
      ++enrolments_;
      if (enrol_) {
        FakeReply r = enrol_(call);
        auto v = nlohmann::json::parse(r.body, nullptr, false);
        if (r.status / 100 == 2 && v.is_object() && v.contains("token") && v["token"].is_string()) {
          valid_device_token_ = v["token"].get<std::string>();
        }
        return r;
      }
      valid_device_token_ = "device-token-" + std::to_string(enrolments_);
      return FakeReply::json({{"deviceId", "dev-" + std::to_string(enrolments_)}, {"token", valid_device_token_}});
    }
    for (const auto& r : routes_) {
      std::smatch m;
      if (r.method != call.method || !std::regex_match(call.path, m, r.pattern)) continue;
      for (size_t i = 1; i < m.size(); ++i) call.groups.push_back(m[i].str());
      switch (r.cred) {
        case Cred::None:
          if (!call.bearer.empty()) problem(call, "credential sent to a public route");
          break;
        case Cred::User:
          if (call.bearer != user_token_) return FakeReply::message(401, "登录已失效");
          break;
        case Cred::Device:
          if (call.bearer.empty()) problem(call, "device route without a token");
          if (call.bearer == user_token_) problem(call, "user token sent to a device route");
          if (call.bearer.empty() || call.bearer != valid_device_token_) return FakeReply::message(401, "设备未注册");
          break;
      }
      return r.handler(call);
    }
    problem(call, "no such route");
    return FakeReply::message(404, "没有这个接口");
  }

  LoopbackServer server_;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  std::vector<FakeCall> calls_;
  std::vector<std::string> problems_;
  std::string user_token_ = "user-token";
  std::string valid_device_token_;
  Handler enrol_;
  std::function<std::optional<FakeReply>(const FakeCall&)> intercept_;
  int enrolments_ = 0;
  std::string held_path_;
  AnswerHold hold_;
};

}  // namespace cv::test
