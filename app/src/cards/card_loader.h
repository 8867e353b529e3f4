// The card library: read from the cache under the data folder, downloaded
// from the public card-data service when the cache is older than seven days
// or unusable, and handed to the engine whole as a CardDb.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/shared.h"

namespace cv {

class HttpClient;

inline constexpr const char* kCardServiceBase = "https://api.hearthstonejson.com";
inline constexpr const char* kCardListPath = "/v1/latest/zhCN/cards.json";
inline constexpr const char* kCardCacheFile = "cards.zhCN.json";
inline constexpr int64_t kCardCacheMaxAgeMs = 604'800'000;
inline constexpr size_t kMinDownloadedCards = 1000;
inline constexpr uint64_t kCardDownloadTimeoutMs = 60'000;

struct CardLoaderOptions {
  std::string service_base = kCardServiceBase;  // tests point it at a loopback server
  uint64_t timeout_ms = kCardDownloadTimeoutMs;
  // The clock the cache's age is read against; empty: the file system's.
  std::function<std::filesystem::file_time_type()> now;
};

// The cache file's age in whole milliseconds; none without a file or with a
// modification time in the future.
std::optional<int64_t> card_cache_age_ms(const std::filesystem::path& file,
                                         std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// "卡牌数据已更新（12.0 MB）": the size in MiB with one decimal.
std::string card_update_line(size_t body_bytes);

// The whole load, blocking: zero, one or two Cards messages on the engine
// channel, and its progress in the run log.
void load_card_db(const std::filesystem::path& cache_dir, std::shared_ptr<HttpClient> http, LogLine log,
                  SharedRef shared, CardLoaderOptions options = {});

// load_card_db with the data folder's cache, the shared client and log, to
// run later.
std::function<void()> card_loader_task(SharedRef shared);

}  // namespace cv
