// The roads to the own server (login, pack synchronisation, layouts) under
// faults of the far side: each call gets its one failure text, nothing held
// before is lost, and the next call on the same client works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/tasks.h"
#include "net/account.h"
#include "net/backend.h"
#include "packs/pack_store.h"
#include "packs/pack_sync.h"
#include "support/fake_own_server.h"
#include "support/fake_pack_server.h"
#include "support/pack_fixture.h"

namespace cv {
namespace {

using test::Cred;
using test::FakeCall;
using test::FakeReply;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

using test::dead_port;

// How the far side fails.
enum class Fault { Refused, NeverAnswers, CutMidBody, HtmlError };

struct FaultCase {
  const char* name;
  Fault fault;
};

const FaultCase kFaults[] = {
    {"refused", Fault::Refused},
    {"never answers", Fault::NeverAnswers},
    {"cut mid-body", Fault::CutMidBody},
    {"500 html", Fault::HtmlError},
};

// One road: the call, what its failure reads for each fault, and the check
// that a call after the fault works.
struct Road {
  const char* name;
  std::string method, path;           // the request the fault strikes
  std::string timeout_text;           // the road's own time-out in seconds
  std::function<std::optional<std::string>()> call;  // the failure text, none on success
  std::function<void()> after_good;   // what a working call leaves
};

class OwnServerFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The roads' time-outs are 8 to 15 s; the client cuts every wait to
    // 400 ms, and each road still reports its own.
    HttpClient::Options o;
    o.max_timeout_ms = 400;
    backend = std::make_shared<Backend>("0.2.0", f.settings, std::make_shared<HttpClient>(o), f.logs.fn());
    point_at(own.base());
    f.open(backend);

    own.route("POST", "/auth/login", Cred::None, [](const FakeCall& c) {
      const auto body = c.json();
      if (body.value("password", "") != "right") return FakeReply::message(401, "用户名或密码不对");
      return FakeReply::json({{"userId", "u1"}, {"username", body.value("username", "")}, {"token", "user-token"}});
    });
    own.route("GET", "/layouts/([^/]+)/([^/]+)", Cred::Device, [](const FakeCall&) {
      return FakeReply::json(kLayout);
    });
    // Logged in, the key pinned and one pack stored: what a fault must keep.
    ASSERT_TRUE(auth_login(*backend, "alice", "right").ok());
    pack_server.publish("alpha", test::pack_doc("alpha"));
    const Json first = sync_packs(*f.store);
    ASSERT_TRUE(first["error"].is_null()) << first.dump();
    ASSERT_THAT(f.listed_ids(), ::testing::Contains("alpha"));
  }
  void TearDown() override {
    EXPECT_THAT(own.problems(), IsEmpty());
    f.store.reset();
    backend.reset();
  }

  void point_at(const std::string& url) {
    std::lock_guard lock(f.settings->mu);
    f.settings->store.data.server.url = url;
  }

  // The fault on one request of the road; the others are served normally.
  void arrange(Fault fault, const Road& road) {
    const std::string whole = kLayout.dump();
    std::optional<FakeReply> reply;
    switch (fault) {
      case Fault::Refused:
        point_at("http://127.0.0.1:" + std::to_string(dead_port()));
        return;
      case Fault::NeverAnswers:
        reply = FakeReply::json(kLayout);
        reply->delay_ms = 1200;
        break;
      case Fault::CutMidBody:
        reply = FakeReply::json(kLayout);
        reply->cut_after = whole.size() / 2;
        break;
      case Fault::HtmlError:
        reply = FakeReply::text(500, "<html><body><h1>500 Internal Server Error</h1></body></html>");
        break;
    }
    own.intercept([method = road.method, path = road.path, reply](const FakeCall& c) -> std::optional<FakeReply> {
      if (c.method == method && c.path == path) return reply;
      return std::nullopt;
    });
  }
  void heal() {
    own.intercept(nullptr);
    point_at(own.base());
  }

  Matcher<std::string> expected(Fault fault, const Road& road) {
    switch (fault) {
      case Fault::Refused: return AllOf(StartsWith("连不上服务器（"), Not(HasSubstr("（）")));
      case Fault::NeverAnswers: return ::testing::Eq(road.timeout_text);
      case Fault::CutMidBody: return AllOf(StartsWith("读取服务器回复失败："), Not(HasSubstr("失败：\n")));
      case Fault::HtmlError: return ::testing::Eq("服务器返回 500：服务器出错了，请稍后再试");
    }
    return ::testing::_;
  }

  static inline const nlohmann::json kLayout = {
      {"layout", {{"hp_bar", {{"x", 0.1}, {"y", 0.2}, {"w", 0.3}, {"h", 0.05}, {"color", "red"}}}}}};

  // Servers first: the client and its open connections go before them.
  test::FakeOwnServer own;
  test::FakePackServer pack_server{own};
  test::PackFixture f;
  std::shared_ptr<Backend> backend;
};

TEST_F(OwnServerFaultsTest, EveryRoadReportsEachFaultAndTheNextCallWorks) {
  int next_pack = 0;
  const Road roads[] = {
      {"login", "POST", "/auth/login", "服务器 15 秒没响应",
       [&]() -> std::optional<std::string> {
         auto r = auth_login(*backend, "alice", "right");
         if (r) return std::nullopt;
         return r.error();
       },
       [&] {
         std::lock_guard lock(f.settings->mu);
         EXPECT_TRUE(f.settings->store.is_logged_in());
       }},
      {"pack sync", "GET", "/packs", "服务器 10 秒没响应",
       [&]() -> std::optional<std::string> {
         const Json st = sync_packs(*f.store);
         EXPECT_FALSE(st["syncing"].get<bool>());
         if (st["error"].is_null()) return std::nullopt;
         return st["error"].get<std::string>();
       },
       [&] {
         // What was stored stays; the new pack came.
         const auto ids = f.listed_ids();
         EXPECT_THAT(ids, ::testing::Contains("alpha"));
         EXPECT_THAT(ids, ::testing::Contains("beta" + std::to_string(next_pack)));
       }},
      {"layouts", "GET", "/layouts/%E7%82%89%E7%9F%B3/1920x1080", "服务器 8 秒没响应",
       [&]() -> std::optional<std::string> {
         BackendServerClient client(backend);
         auto r = client.call_json(HttpMethod::Get, layout_path("炉石", "1920x1080"), nullptr, 8000, true);
         if (!r) return r.error();
         EXPECT_EQ(*r, kLayout);
         return std::nullopt;
       },
       [] {}},
  };
  for (const Road& road : roads) {
    for (const FaultCase& fc : kFaults) {
      SCOPED_TRACE(std::string(road.name) + " / " + fc.name);
      // Something new on the server, so the next run has work to do.
      const std::string id = "beta" + std::to_string(++next_pack);
      pack_server.publish(id, test::pack_doc(id));

      arrange(fc.fault, road);
      const auto failed = road.call();
      ASSERT_TRUE(failed.has_value()) << "the fault went unnoticed";
      EXPECT_THAT(*failed, expected(fc.fault, road));
      EXPECT_THAT(f.listed_ids(), ::testing::Contains("alpha"));
      {
        std::lock_guard lock(f.settings->mu);
        EXPECT_TRUE(f.settings->store.is_logged_in()) << "a failed call logged the user out";
      }

      heal();
      const auto next = road.call();
      EXPECT_FALSE(next.has_value()) << *next;
      road.after_good();
    }
  }
}

}  // namespace
}  // namespace cv
