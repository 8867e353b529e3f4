/*
 * Drives HttpClient against real servers on loopback and compares what it returns with what the
 * server saw. The fixture registers its routes, starts the server, and has handlers note requests
 * in Seen, from which the tests read method, headers, ports and count after send() returns.
 * Separate tests without the fixture cover secrets in clear text, proxies named by the environment
 * and TLS certificates; they bring their own servers, a counting proxy and a scoped change of the
 * environment. The /slow handler blocks until TearDown wakes it.
 */
#include "net/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/other_machine.h"
#include "support/tls_server.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;

// What the server saw of the last request.
struct Seen {
  // Guards against handlers that record at the same time on different server threads.
  std::mutex mu;
  std::string method, path, body;
  httplib::Headers headers;
  // One client port belongs to one connection, so the size of this set counts the connections
  // used.
  std::set<int> remote_ports;
  int count = 0;

  // Method, path, body and headers show the last request, while ports and count add up over the
  // whole test.
  void record(const httplib::Request& r) {
    std::lock_guard lock(mu);
    method = r.method;
    path = r.path;
    body = r.body;
    headers = r.headers;
    remote_ports.insert(r.remote_port);
    ++count;
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mu);
    return headers.count(name) > 0;
  }
  std::string header(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.http();
    s.Get("/hello", [this](const httplib::Request& r, httplib::Response& res) {
      seen.record(r);
      res.set_header("X-Reply", "yes");
      res.set_content("hi there", "text/plain");
    });
    // Returns the body it got, with 201 instead of the default 200 so a test can see the status is
    // passed on.
    auto echo = [this](const httplib::Request& r, httplib::Response& res) {
      seen.record(r);
      res.status = 201;
      res.set_content(r.body, "application/json");
    };
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Get("/moved", [this](const httplib::Request& r, httplib::Response& res) {
      seen.record(r);
      res.status = 302;
      res.set_header("Location", "/hello");
    });
    // Answers only when the test ends (or after half a minute): a request
    // that ends before then gave up by itself.
    s.Get("/slow", [this](const httplib::Request& r, httplib::Response& res) {
      seen.record(r);
      std::unique_lock lock(slow_mu);
      // The predicate covers a TearDown that came first: the wait then ends at once, with no
      // notice missed.
      slow_cv.wait_for(lock, 30s, [&] { return test_over; });
      res.set_content("late", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    s.Get("/gbk", [](const httplib::Request&, httplib::Response& res) {
      // "中文" in GBK.
      res.set_content(std::string("\xD6\xD0\xCE\xC4"), "text/plain; charset=\"GBK\"");
    });
    s.Get("/broken-utf8", [](const httplib::Request&, httplib::Response& res) {
      // FF cannot occur in UTF-8. The literal is split because \xFFb would be read as one longer
      // hex number.
      res.set_content(std::string("a\xFF" "b"), "application/json");
    });
    s.Get("/n", [this](const httplib::Request& r, httplib::Response& res) {
      seen.record(r);
      res.set_content(r.get_param_value("i"), "text/plain");
    });
    server.start();
  }

  void TearDown() override {
    // Lets a /slow handler still waiting finish now; the server's thread could otherwise be held
    // up for the rest of its 30 s.
    std::lock_guard lock(slow_mu);
    test_over = true;
    slow_cv.notify_all();
  }

  // Members go in reverse: the client, then the server's thread, then what
  // its handlers write.
  Seen seen;
  std::mutex slow_mu;
  std::condition_variable slow_cv;
  bool test_over = false;
  LoopbackServer server;
  HttpClient client;
};

TEST_F(HttpClientTest, GetCarriesUserAgentAndHeadersAndReturnsTheReply) {
  HttpRequest req;
  req.url = server.url("/hello");
  req.headers = {{"Accept", "application/json"}};
  auto r = client.send(req);
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(r.response().status, 200);
  EXPECT_EQ(r.response().body, "hi there");
  // Header names match without regard to case: the server sent X-Reply.
  EXPECT_EQ(r.response().header("x-reply").value_or(""), "yes");
  EXPECT_FALSE(r.response().header("X-Missing"));
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header("User-Agent"), "Corvenna/0.2.0");
  EXPECT_EQ(seen.header("Accept"), "application/json");
}

TEST_F(HttpClientTest, BodiesGoAsGivenWithOnlyTheCallersContentType) {
  for (const char* method : {"POST", "PUT"}) {
    HttpRequest req;
    req.method = method;
    req.url = server.url("/echo");
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::string(200000, 'a');  // past curl's 100-continue threshold
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error().cause;
    EXPECT_EQ(r.response().status, 201);
    EXPECT_EQ(r.response().body.size(), 200000u);
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    // Expect: 100-continue would put a wait for the server's go-ahead before the body.
    EXPECT_FALSE(seen.has("Expect"));
  }
  // A POST without a body and without a type gets no invented form type.
  HttpRequest bare;
  bare.method = "POST";
  bare.url = server.url("/echo");
  ASSERT_TRUE(client.send(bare));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "");
  EXPECT_FALSE(seen.has("Content-Type"));
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  HttpRequest req;
  req.url = server.url("/moved");
  auto r = client.send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.response().status, 302);
  EXPECT_EQ(r.response().header("Location").value_or(""), "/hello");
  // /hello records its calls too, so 1 means the new address was not visited.
  EXPECT_EQ(seen.count, 1);
}

// 192.0.2.2 on a network of the test's own stands for another machine:
// reachable, and not loopback. A secret may go there only encrypted; other
// requests may. A user or password in the address is a secret as well: the
// library turns it into a Basic Authorization header by itself.
TEST(HttpClientSecrets, ASecretGoesInClearOnlyToThisMachine) {
  test::OtherMachine net;
  Seen seen;
  LoopbackServer remote, local;
  for (LoopbackServer* s : {&remote, &local})
    s->http().Post("/echo", [&](const httplib::Request& r, httplib::Response& res) {
      seen.record(r);
      res.set_content("ok", "text/plain");
    });
  // Without a namespace nothing listens there: the refusals need no server.
  if (net.ready()) remote.start(test::kOtherMachineIp);
  local.start();
  const std::string ip = test::kOtherMachineIp;
  // Port 9 serves when there is no such network; the refusals must come before connecting, so it
  // need not answer.
  const std::string far = ip + ":" + std::to_string(net.ready() ? remote.port() : 9);
  const std::string near = "127.0.0.1:" + std::to_string(local.port());
  struct Case {
    std::string url;
    bool auth_header, secret_body, sent;
    std::string basic;  // the Authorization the server saw, when sent from the address
  } cases[] = {
      {"http://" + far + "/echo", true, false, false, ""},
      {"http://" + far + "/echo", false, true, false, ""},
      {far + "/echo", true, false, false, ""},  // no scheme: curl takes it as http
      {"http:/" + far + "/echo", true, false, false, ""},
      {"http://user:secret-pw@" + far + "/echo", false, false, false, ""},
      {"http://user@" + far + "/echo", false, false, false, ""},
      {"http://:secret-pw@" + far + "/echo", false, false, false, ""},
      {"HTTP://user:secret-pw@" + far + "/echo", false, false, false, ""},
      {"http://" + far + "/echo", false, false, true, ""},  // nothing secret: goes as asked
      {"http://" + near + "/echo", true, true, true, ""},
      {near + "/echo", true, false, true, ""},
      {"http://user:secret-pw@" + near + "/echo", false, false, true, "Basic dXNlcjpzZWNyZXQtcHc="},
  };
  HttpClient client;
  for (const Case& c : cases) {
    const bool to_far = c.url.find(ip) != std::string::npos;
    if (c.sent && to_far && !net.ready()) continue;
    const int before = seen.count;
    HttpRequest req;
    req.method = "POST";
    req.url = c.url;
    // The same text in each case: carries_secret makes a body secret, not what is in it. The row
    // with nothing marked goes to the far machine unencrypted.
    req.body = "password=pw";
    req.carries_secret = c.secret_body;
    if (c.auth_header) req.headers.push_back({"Authorization", "Bearer sk-secret"});
    auto r = client.send(req);
    EXPECT_EQ(r.ok(), c.sent) << c.url << (r.ok() ? "" : ": " + r.error().cause);
    // The server's own count is the real proof, since an error alone could come after the bytes
    // had left.
    EXPECT_EQ(seen.count - before, c.sent ? 1 : 0) << c.url;
    if (!c.sent && !r.ok()) {
      EXPECT_EQ(r.error().kind, HttpErrorKind::Insecure) << c.url << ": " << r.error().cause;
      EXPECT_NE(r.error().cause.find("https://"), std::string::npos) << r.error().cause;
    } else if (!c.basic.empty()) {
      // The library made this header from the user and password in the address; the request named
      // none.
      EXPECT_EQ(seen.header("Authorization"), c.basic) << c.url;
    }
  }
  if (!net.ready()) GTEST_SKIP() << "refusals checked; nothing sent to another machine: " << net.why();
}

// A stand-in proxy on loopback: counts the connections made to it and
// closes each unanswered.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is 0 until getsockname writes the one bind received, which is why it is read
    // from there below. The conditions run left to right, so a failed step stops those after it.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
      throw std::runtime_error("cannot start the stand-in proxy");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // The wait has no time limit, so the pipe is the way to end it: a byte in wake_[0] stops the
      // loop.
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      while (::poll(p, 2, -1) >= 0 && !(p[1].revents & POLLIN)) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Counted before the close: the client's request fails on the close, and the test reads
        // the count straight after.
        ++connections_;
        ::close(c);
      }
    });
  }
  ~RecordingProxy() {
    (void)!::write(wake_[1], "x", 1);
    // The thread must be gone before its descriptors are closed, or it could poll a number the
    // system has given to something else.
    thread_.join();
    for (int f : {fd_, wake_[0], wake_[1]}) ::close(f);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Sets (or, with nullopt, removes) environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* was = std::getenv(name);
      // Copies the old value at once, as setenv on the next line may invalidate the pointer.
      // nullopt remembers that the variable was not set, and the destructor then removes it again.
      saved_.push_back({name, was ? std::optional<std::string>(was) : std::nullopt});
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }

 private:
  // Names are kept as pointers, so they must outlive the object; string literals do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// This machine is reached directly whatever proxy the environment names: a
// key for a model on loopback must not travel through a proxy.
TEST(HttpClientProxy, ThisMachineIsReachedPastTheEnvironmentsProxy) {
  RecordingProxy proxy;
  // no_proxy is removed as well: an exemption for loopback already in the environment would let
  // the test pass without the client doing anything.
  const ScopedEnv env{{"http_proxy", proxy.url()},  {"https_proxy", proxy.url()}, {"HTTPS_PROXY", proxy.url()},
                      {"ALL_PROXY", proxy.url()},   {"all_proxy", proxy.url()},   {"no_proxy", std::nullopt},
                      {"NO_PROXY", std::nullopt}};
  Seen seen;
  LoopbackServer v4, v6;
  for (LoopbackServer* s : {&v4, &v6})
    s->http().Get("/hello", [&](const httplib::Request& r, httplib::Response& res) {
      seen.record(r);
      res.set_content("hi", "text/plain");
    });
  v4.start();
  bool have_v6 = true;
  try {
    v6.start("::1");
  } catch (const std::exception&) {
    have_v6 = false;  // a kernel without IPv6
  }
  const std::string p4 = std::to_string(v4.port()), p6 = std::to_string(v6.port());
  std::vector<std::string> urls = {"http://127.0.0.1:" + p4 + "/hello", "http://localhost:" + p4 + "/hello",
                                   "127.0.0.1:" + p4 + "/hello", "http://127.1:" + p4 + "/hello"};
  if (have_v6) urls.push_back("http://[::1]:" + p6 + "/hello");
  HttpClient client;
  for (const std::string& url : urls) {
    for (const bool with_key : {false, true}) {
      const int before = seen.count;
      HttpRequest req;
      req.url = url;
      req.timeout_ms = 20000;
      if (with_key) req.headers.push_back({"Authorization", "Bearer sk-local"});
      auto r = client.send(req);
      EXPECT_TRUE(r) << url << ": " << r.error().cause;
      EXPECT_EQ(seen.count - before, 1) << url;
      EXPECT_EQ(proxy.connections(), 0) << url << (with_key ? " with a key" : "") << " went to the proxy";
    }
  }
  // The stand-in is in force: another host goes to it (and no further).
  HttpRequest elsewhere;
  // The .invalid ending is reserved and resolves nowhere, so a direct try would fail too; the
  // count below tells the two apart.
  elsewhere.url = "http://corvenna-proxy-check.invalid/hello";
  elsewhere.timeout_ms = 20000;
  EXPECT_FALSE(client.send(elsewhere));
  // Without this, zero connections above could just mean that the proxy settings had no effect.
  EXPECT_EQ(proxy.connections(), 1);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback here: [::1] not tried";
}

TEST(HttpClientTls, AServerWhoseCertificateNobodyVouchesForIsRefused) {
  test::TlsServer tls;
  int asked = 0;
  tls.http().Get("/hello", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content("hi", "text/plain");
  });
  tls.start();
  HttpClient client;
  HttpRequest req;
  req.url = tls.url("/hello");
  req.headers.push_back({"Authorization", "Bearer sk-secret"});
  auto r = client.send(req);
  ASSERT_FALSE(r);
  // Failed and not Insecure: the connection was tried, and the check of the certificate ended it.
  EXPECT_EQ(r.error().kind, HttpErrorKind::Failed);
  EXPECT_NE(r.error().cause.find("certificate"), std::string::npos) << r.error().cause;
  // The handshake broke off before the request, so the Authorization header was not sent.
  EXPECT_EQ(asked, 0);
}

TEST_F(HttpClientTest, ReusesTheConnectionForTheNextRequest) {
  for (int i = 0; i < 3; ++i) {
    HttpRequest req;
    req.url = server.url("/hello");
    ASSERT_TRUE(client.send(req));
  }
  EXPECT_EQ(seen.count, 3);
  // Three requests from one client port mean one connection was kept open and used again.
  EXPECT_EQ(seen.remote_ports.size(), 1u);
}

TEST_F(HttpClientTest, TheCallersTimeOutEndsTheRequestAsATimeOut) {
  HttpRequest req;
  req.url = server.url("/slow");
  req.timeout_ms = 200;
  const auto start = std::chrono::steady_clock::now();
  auto r = client.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
  // Its own limit plus a margin no busy machine eats; the server would answer
  // only after 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms + 5s);
}

TEST_F(HttpClientTest, FailuresCarryTheirCause) {
  // A port that was just free: nothing listens there.
  int dead_port;
  {
    LoopbackServer s;
    s.start();
    dead_port = s.port();
  }
  // The first has no listener, file and the plain words are no usable HTTP address, and the last
  // two have a header value with a line break and a name with a colon, either of which would
  // change the header block.
  struct Case {
    std::string url;
    std::vector<HttpHeader> headers;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(dead_port) + "/x", {}},
      {"file:///etc/passwd", {}},
      {"not a url", {}},
      {server.url("/hello"), {{"Authorization", "Bearer a\r\nX-Injected: 1"}}},
      {server.url("/hello"), {{"Bad:Name", "v"}}},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    req.headers = c.headers;
    auto r = client.send(req);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, HttpErrorKind::Failed) << c.url;
    EXPECT_FALSE(r.error().cause.empty()) << c.url;
    EXPECT_FALSE(r.error().while_reading) << c.url;
  }
  // The two bad headers were aimed at a live server, so they were caught before sending.
  EXPECT_EQ(seen.count, 0);
}

TEST_F(HttpClientTest, BodyLimitsStreamingAndCancel) {
  HttpRequest req;
  req.url = server.url("/big");
  // The body has 100000 bytes, a hundred times the limit, so the request stops partway through
  // reading.
  req.max_body_bytes = 1000;
  auto r = client.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::TooLarge);
  EXPECT_TRUE(r.error().while_reading);

  // Streamed bytes are not held, so the limit does not apply to them.
  size_t streamed = 0;
  uint64_t last_progress = 0;
  req.on_body = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  req.on_progress = [&](uint64_t got, uint64_t) { last_progress = got; };
  r = client.send(req);
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(streamed, 100000u);
  EXPECT_TRUE(r.response().body.empty());
  EXPECT_EQ(last_progress, 100000u);

  // Returning false from the sink ends the transfer and is reported as the caller's own doing.
  req.on_body = [](std::string_view) { return false; };
  r = client.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled);

  // Set before the request starts, so no second thread is needed to end it.
  std::atomic<bool> cancel{true};
  HttpRequest slow;
  slow.url = server.url("/slow");
  slow.cancel = &cancel;
  const auto start = std::chrono::steady_clock::now();
  r = client.send(slow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the server would answer only after 30 s";
}

TEST_F(HttpClientTest, TextFollowsTheNamedCharset) {
  HttpRequest req;
  req.url = server.url("/gbk");
  auto r = client.send(req);
  ASSERT_TRUE(r);
  // The name comes out in lower case and without the quotes of the Content-Type.
  EXPECT_EQ(r.response().charset(), "gbk");
  EXPECT_EQ(r.response().text(), "中文");

  req.url = server.url("/broken-utf8");
  r = client.send(req);
  ASSERT_TRUE(r);
  // No charset is named here, so the text is read as UTF-8, and the bad byte FF becomes U+FFFD,
  // the bytes EF BF BD.
  EXPECT_EQ(r.response().text(), "a\xEF\xBF\xBD" "b");
}

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
  constexpr int kThreads = 6, kEach = 10;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Different for each request, as i stays below 100: thread 3 at step 7 asks for 307. A
        // reply handed to the wrong thread would not match.
        const std::string want = std::to_string(t * 100 + i);
        HttpRequest req;
        req.url = server.url("/n?i=" + want);
        req.timeout_ms = 10000;
        auto r = client.send(req);
        if (r && r.response().body == want) ++right;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), kThreads * kEach);
}

}  // namespace
}  // namespace cv
