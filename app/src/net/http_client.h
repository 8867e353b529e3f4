// The one HTTP(S) client of the program, over libcurl: blocking requests,
// safe to call from several threads at once, connections kept and reused.
// It follows no redirects: a 3xx comes back as the final status, so a
// request never lands anywhere but the address it was given. A request that
// carries a secret goes only where secure_route allows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cv {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD, ...
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent as is for every method but GET and HEAD
  // The body holds a password or similar. A request with an Authorization
  // header, or with a user or password in its address, counts as carrying a
  // secret by itself.
  bool carries_secret = false;
  // Bounds the whole exchange, connecting to the last byte; 0 = no bound
  // beyond the client's connect time-out.
  uint64_t timeout_ms = 0;
  // Replies larger than this fail instead of filling memory (not counted
  // when on_body takes the bytes).
  size_t max_body_bytes = size_t{64} << 20;
  // When set, the body streams here instead of into the response; returning
  // false stops the transfer with an error.
  std::function<bool(std::string_view chunk)> on_body;
  // Bytes received so far and the announced total (0 when unknown).
  std::function<void(uint64_t received, uint64_t total)> on_progress;
  // Set from another thread to abandon the request.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // in arrival order, names as sent
  std::string body;

  // The last header of that name, any letter case.
  std::optional<std::string> header(std::string_view name) const;
  // The charset parameter of Content-Type, lower-cased; empty when none.
  std::string charset() const;
  // The body as UTF-8: converted from the charset that Content-Type names
  // (UTF-8 when none or unknown), malformed sequences replaced.
  std::string text() const;
};

enum class HttpErrorKind {
  Timeout,    // the caller's time-out ran out
  Cancelled,  // the caller's cancel flag, or on_body said stop
  TooLarge,   // the body passed max_body_bytes
  Insecure,   // refused unsent: its secret would cross the network in clear
  Failed,     // anything else: address, connection, TLS, protocol
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Failed;
  // The most specific description at hand, e.g. "Failed to connect to
  // 127.0.0.1 port 9 after 0 ms: Couldn't connect to server".
  std::string cause;
  // True when the reply's status line had arrived: the failure struck while
  // the body was being read.
  bool while_reading = false;
  int status = 0;  // the reply's status when while_reading
  // libcurl's code of the failure (a CURLcode); 0 when found before sending.
  int code = 0;
};

class HttpResult {
 public:
  HttpResult(HttpResponse r) : v_(std::move(r)) {}  // NOLINT: implicit by design
  HttpResult(HttpError e) : v_(std::move(e)) {}     // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  HttpResponse& response() { return std::get<0>(v_); }
  const HttpResponse& response() const { return std::get<0>(v_); }
  const HttpError& error() const { return std::get<1>(v_); }

 private:
  std::variant<HttpResponse, HttpError> v_;
};

class HttpClient {
 public:
  struct Options {
    std::string user_agent = "Corvenna/0.2.0";
    uint64_t connect_timeout_ms = 20000;
    size_t max_idle_handles = 8;  // kept for their open connections
    // When set, no request waits longer than this, whatever it asks; a
    // request cut short by it still fails as its own time-out. Lets tests
    // meet the fixed time-outs of the callers without waiting them out.
    uint64_t max_timeout_ms = 0;
  };

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResult send(const HttpRequest& req);

  const Options& options() const { return options_; }

 private:
  void* take_handle();
  void give_back(void* handle);

  Options options_;
  std::mutex mu_;
  std::vector<void*> idle_;  // CURL easy handles, each with its connection cache
};

}  // namespace cv
