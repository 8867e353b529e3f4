/*
 * Loads the card list from a cache file or the network and hands it to the engine as a finished
 * CardDb. A cache that parses is sent at once whatever its age, and only a fresh one ends the load
 * there. Otherwise the list is downloaded, parsed, stored and then sent, so an old cache serves
 * the engine while the request runs. Failures end in the log, not at the caller.
 */
#include "cards/card_loader.h"

#include <cstdio>
#include <system_error>

#include "base/fs_util.h"
#include "engine/runtime.h"
#include "hearthstone/card_db.h"
#include "net/http_client.h"
#include "net/http_failure.h"

namespace cv {

namespace fs = std::filesystem;

std::optional<int64_t> card_cache_age_ms(const fs::path& file, fs::file_time_type now) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  const auto diff = now - mtime;
  // A future modification time counts as no age at all, so the caller passes over the cache
  // without reading it; otherwise a wrong clock could keep a list fresh indefinitely.
  if (diff.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(diff).count();
}

// For example 12582912 bytes / 1048576 gives "12.0".
std::string card_update_line(size_t body_bytes) {
  char mb[32];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(body_bytes) / 1048576.0);
  return std::string("卡牌数据已更新（") + mb + " MB）";
}

namespace {

void say(const LogLine& log, std::string line) {
  if (log) log(std::move(line));
}

void send_cards(const LogLine& log, const Shared& shared, CardDb db) {
  // The count is logged before db is moved into the message.
  say(log, "卡牌数据 " + std::to_string(db.len()) + " 张");
  shared.engine_tx.send(engine_msg::Cards{std::make_shared<const CardDb>(std::move(db))});
}

// The downloaded and stored list, or the reason the download path failed
// (for the log only: the other side's own words may end it).
Result<std::vector<RawCard>> download(const fs::path& file, HttpClient& http, const CardLoaderOptions& opt,
                                      const LogLine& log) {
  HttpRequest req;
  req.method = "GET";
  req.url = opt.service_base + kCardListPath;
  req.timeout_ms = opt.timeout_ms;
  req.max_body_bytes = kCardListMaxBytes;
  HttpResult r = http.send(req);
  if (!r) {
    const HttpError& e = r.error();
    const std::string cause = transfer_cause(e);
    // The raw cause is added only when it differs from the worded one, so the log does not say the
    // same thing twice.
    return Result<std::vector<RawCard>>::err("连不上卡牌数据服务器（" + cause + "）" +
                                             detail_tail(e.cause == cause ? std::string() : e.cause));
  }
  const HttpResponse& res = r.response();
  if (res.status < 200 || res.status > 299) {
    const FailureWords w = status_failure("服务器返回", res.status, res.text(), HttpPeer::Download);
    return Result<std::vector<RawCard>>::err(w.text + detail_tail(w.detail));
  }
  // Parsing comes before storing, so a body that is refused here leaves the existing cache file
  // untouched.
  auto cards = parse_card_list(res.body, kMinDownloadedCards);
  if (!cards) return Result<std::vector<RawCard>>::err(cards.error());
  // The error is dropped because a missing folder makes the write below fail, and that failure is
  // reported.
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  // A list that cannot be stored is not used either.
  if (const std::error_code ec = write_atomic(file, res.body)) return Result<std::vector<RawCard>>::err(ec.message());
  say(log, card_update_line(res.body.size()));
  return cards;
}

}  // namespace

void load_card_db(const fs::path& cache_dir, std::shared_ptr<HttpClient> http, LogLine log, SharedRef shared,
                  CardLoaderOptions options) {
  const fs::path file = cache_dir / kCardCacheFile;
  const auto age = card_cache_age_ms(file, options.now ? options.now() : fs::file_time_type::clock::now());
  bool sent_cache = false;
  if (age) {
    std::optional<CardDb> cached;
    std::error_code read_ec;
    if (auto bytes = read_regular_file(file, kCardListMaxBytes, &read_ec)) {
      // One card is enough as the minimum here, against 1000 for a download.
      if (auto list = parse_card_list(*bytes, 1)) cached = CardDb::build(std::move(list).value());
    }
    if (read_ec) {
      say(log, "本地卡牌缓存读不出来（" + read_ec.message() + "），重新下载");
    } else if (!cached) {
      say(log, "本地卡牌缓存损坏，重新下载");
    } else {
      send_cards(log, *shared, std::move(*cached));
      sent_cache = true;
      // Exactly seven days is still fresh. An eight-day-old file (691,200,000 ms) has been sent
      // already and is followed by a download, which can bring a second message.
      if (*age <= kCardCacheMaxAgeMs) return;
    }
  }

  Result<std::vector<RawCard>> got = http ? download(file, *http, options, log)
                                          : Result<std::vector<RawCard>>::err("没有可用的网络客户端");
  if (got) {
    send_cards(log, *shared, CardDb::build(std::move(got).value()));
    return;
  }
  // An old list already sent stays in use, and the log line says so; without one the engine gets
  // no message.
  say(log, std::string("卡牌数据下载失败") + (sent_cache ? "，继续使用本地缓存" : "") + "：" + got.error());
}

std::function<void()> card_loader_task(SharedRef shared) {
  LogLine log = shared->log ? make_log_line(shared->log) : LogLine{};
  const fs::path cache = shared->data_dir / "cache";
  // The captures are copies, so the task holds its own reference to the shared state until it
  // runs.
  return [cache, http = shared->http, log, shared] { load_card_db(cache, http, log, shared); };
}

}  // namespace cv
