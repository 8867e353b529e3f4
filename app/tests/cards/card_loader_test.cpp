// The card loader against a loopback card service and a temp cache folder.
#include "cards/card_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "engine/shared.h"
#include "hearthstone/card_db.h"
#include "net/http_client.h"
#include "support/loopback_server.h"
#include "test_util.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string card_list(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ",";
    s += "{\"id\":\"C" + std::to_string(i) + "\",\"name\":\"卡" + std::to_string(i) + "\"}";
  }
  return s + "]";
}

struct Loader : ::testing::Test {
  TempDir dir;
  test::LoopbackServer server;
  std::atomic<int> requests{0};
  int status = 200;
  std::string body = card_list(1200);
  std::vector<std::string> lines;
  SharedRef shared = std::make_shared<Shared>();
  std::optional<EngineReceiver> rx;

  void SetUp() override {
    server.http().Get(kCardListPath, [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.start();
    auto [tx, r] = EngineChannel::make();
    shared->engine_tx = std::move(tx);
    rx.emplace(std::move(r));
  }

  fs::path cache_file() const { return dir.path() / "cache" / kCardCacheFile; }
  void write_cache(const std::string& bytes, std::chrono::milliseconds age) {
    dir.write(fs::path("cache") / kCardCacheFile, bytes);
    fs::last_write_time(cache_file(), fs::file_time_type::clock::now() - age);
  }
  // The card counts sent to the engine, in order.
  std::function<fs::file_time_type()> clock;  // empty: the real one
  std::vector<size_t> run(const fs::path& cache_dir) {
    {
      auto http = std::make_shared<HttpClient>();
      load_card_db(cache_dir, http, [this](std::string l) { lines.push_back(std::move(l)); }, shared,
                   CardLoaderOptions{server.base(), 5000, clock});
    }
    std::vector<size_t> sent;
    while (auto m = rx->try_recv()) sent.push_back(std::get<engine_msg::Cards>(*m).db->len());
    return sent;
  }
  std::vector<size_t> run() { return run(dir.path() / "cache"); }
};

TEST_F(Loader, NoCacheDownloadsAndStoresTheBodyAsReceived) {
  EXPECT_EQ(run(), (std::vector<size_t>{1200}));
  EXPECT_EQ(lines, (std::vector<std::string>{card_update_line(body.size()), "卡牌数据 1200 张"}));
  EXPECT_EQ(slurp(cache_file()), body);
}

TEST_F(Loader, FreshCacheIsUsedWithoutTheNetwork) {
  write_cache(card_list(1), 7 * 24h - 1s);
  EXPECT_EQ(run(), (std::vector<size_t>{1}));
  EXPECT_EQ(lines, (std::vector<std::string>{"卡牌数据 1 张"}));
  EXPECT_EQ(requests, 0);
}

TEST_F(Loader, SevenDaysToTheMillisecondIsStillFresh) {
  struct Case {
    std::chrono::milliseconds age;
    std::vector<size_t> sent;
    int requests;
  } cases[] = {
      {std::chrono::milliseconds(kCardCacheMaxAgeMs), {1}, 0},
      {std::chrono::milliseconds(kCardCacheMaxAgeMs + 1), {1, 1200}, 1},
  };
  for (const auto& c : cases) {
    const auto at = fs::file_time_type::clock::now();
    dir.write(fs::path("cache") / kCardCacheFile, card_list(1));
    fs::last_write_time(cache_file(), at - c.age);
    clock = [at] { return at; };
    requests = 0;
    EXPECT_EQ(run(), c.sent) << c.age.count();
    EXPECT_EQ(requests, c.requests) << c.age.count();
  }
}

TEST_F(Loader, StaleCacheIsSentThenReplaced) {
  write_cache(card_list(3), 7 * 24h + 1s);
  EXPECT_EQ(run(), (std::vector<size_t>{3, 1200}));
  EXPECT_EQ(lines, (std::vector<std::string>{"卡牌数据 3 张", card_update_line(body.size()), "卡牌数据 1200 张"}));
  EXPECT_EQ(slurp(cache_file()), body);
}

TEST_F(Loader, ServerErrorKeepsTheOldCache) {
  write_cache(card_list(3), 30 * 24h);
  status = 500;
  EXPECT_EQ(run(), (std::vector<size_t>{3}));
  EXPECT_EQ(lines, (std::vector<std::string>{"卡牌数据 3 张", "卡牌数据下载失败，继续使用本地缓存：服务器返回 500：下载服务器出错了，请稍后再试"}));
  EXPECT_EQ(slurp(cache_file()), card_list(3));
}

TEST_F(Loader, BodyThatIsNotACardList) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {{"999 cards", card_list(999)}, {"not JSON", "<html>维护中</html>"}, {"an object", "{\"cards\":[]}"}};
  for (const auto& c : cases) {
    lines.clear();
    body = c.body;
    EXPECT_TRUE(run().empty()) << c.name;
    // Tips never show card ids: no line says they will.
    EXPECT_EQ(lines, (std::vector<std::string>{"卡牌数据下载失败：返回的内容不像卡牌库"})) << c.name;
    EXPECT_FALSE(fs::exists(cache_file())) << c.name;
  }
}

TEST_F(Loader, BrokenYoungCacheIsDownloadedAgain) {
  write_cache("[]", 1h);
  EXPECT_EQ(run(), (std::vector<size_t>{1200}));
  EXPECT_EQ(lines.front(), "本地卡牌缓存损坏，重新下载");
  EXPECT_EQ(requests, 1);
}

TEST_F(Loader, UnreadableCacheAndNoServer) {
  write_cache("[{\"id\":", 1h);
  server.stop();
  EXPECT_TRUE(run().empty());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "本地卡牌缓存损坏，重新下载");
  // The cause in Chinese; the library's English only at the line's end.
  EXPECT_EQ(lines[1].rfind("卡牌数据下载失败：连不上卡牌数据服务器（连接被拒绝，", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("）；原文：Failed to connect"), std::string::npos) << lines[1];
}

TEST_F(Loader, ListThatCannotBeStoredIsNotUsed) {
  dir.write("blocker", "a file where the cache folder should be");
  EXPECT_TRUE(run(dir.path() / "blocker").empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("卡牌数据下载失败：", 0), 0u) << lines[0];
}

TEST(CardLoaderText, SizeLineAndCacheAge) {
  EXPECT_EQ(card_update_line(12582912), "卡牌数据已更新（12.0 MB）");
  EXPECT_EQ(card_update_line(1100000), "卡牌数据已更新（1.0 MB）");
  TempDir dir;
  const auto f = dir.write("c.json", "[]");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(f, now - std::chrono::milliseconds(kCardCacheMaxAgeMs));
  EXPECT_EQ(card_cache_age_ms(f, now), kCardCacheMaxAgeMs);
  fs::last_write_time(f, now + 1h);
  EXPECT_EQ(card_cache_age_ms(f, now), std::nullopt);
  EXPECT_EQ(card_cache_age_ms(dir.path() / "missing", now), std::nullopt);
}

}  // namespace
}  // namespace cv
