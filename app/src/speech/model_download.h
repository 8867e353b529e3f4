// Fetching the neural voice model on first use: a streamed download from the
// official release, then the mirror, a size and SHA-256 check, and unpacking
// of the .tar.bz2 through a hidden extraction folder into models/.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/state.h"
#include "speech/tts.h"

namespace cv {

inline constexpr std::string_view kModelName = "sherpa-onnx-vits-zh-ll";
inline constexpr std::string_view kModelReleaseHost = "https://github.com";
inline constexpr std::string_view kModelReleasePath =
    "/k2-fsa/sherpa-onnx/releases/download/tts-models/sherpa-onnx-vits-zh-ll.tar.bz2";
// A public download proxy; the whole official address follows it.
inline constexpr std::string_view kModelMirrorPrefix = "https://ghfast.top/";
// The archive the sources serve: its SHA-256 and its size. CORVENNA_MODEL_SHA256
// replaces the digest for a re-published archive.
inline constexpr std::string_view kModelArchiveSha256 =
    "f7393d1bbc59709d5f52ea76cd5bceeec62f6a29f9c1f79ff64b4c15ec841f3a";
inline constexpr uint64_t kModelArchiveBytes = 118'810'709;
// A download stops here, a little above the real archive: a source that
// streams on and on fills neither the disk nor the half hour.
inline constexpr uint64_t kMaxModelArchiveBytes = 120'000'000;
// Unpacked, the model takes a little more room than its archive: anything
// far past that is not this model, and would fill the disk.
inline constexpr uint64_t kMaxModelUnpackedBytes = 4 * kMaxModelArchiveBytes;
// A body shorter than this is a failed download, whatever was announced.
inline constexpr uint64_t kMinModelArchiveBytes = 1'000'000;
// A redirect's body is of no use: a source may send this much of one.
inline constexpr uint64_t kMaxRedirectBodyBytes = 8192;
// Below this many bytes a second for low_speed_time, a download fails: a
// source that trickles would otherwise hold it for the whole half hour.
inline constexpr long kModelLowSpeedBytes = 4096;
// Redirects followed per attempt (release hosts send one or two).
inline constexpr int kMaxModelRedirects = 10;

struct ModelSource {
  std::string url;
  bool official = false;
};

struct ModelFetchConfig {
  std::vector<ModelSource> sources;
  std::string expected_sha256;  // 64 lower-case hex; anything else: no download
  // The archive's size when known (the built-in digest's): a source announcing
  // any other length is not downloaded. 0: not known.
  uint64_t expected_archive_bytes = 0;
  uint64_t max_archive_bytes = kMaxModelArchiveBytes;
  uint64_t max_unpacked_bytes = kMaxModelUnpackedBytes;
  // Certificates trusted in place of the system's (empty: the system's).
  std::string ca_bundle;
  std::chrono::milliseconds connect_timeout{20'000};
  // The whole exchange, body included.
  std::chrono::milliseconds total_timeout{1'800'000};
  // A source slower than kModelLowSpeedBytes a second for this long is dropped.
  std::chrono::seconds low_speed_time{60};
};

// Official first, then the mirror: the prefix and the whole official address.
std::vector<ModelSource> model_sources(std::string_view release_host = kModelReleaseHost,
                                       std::string_view mirror_prefix = kModelMirrorPrefix);
// The built-in sources and digest; CORVENNA_MODEL_SHA256 replaces the digest.
ModelFetchConfig default_model_fetch();

struct ModelPaths {
  std::filesystem::path folder;   // models/sherpa-onnx-vits-zh-ll
  std::filesystem::path archive;  // models/sherpa-onnx-vits-zh-ll.tar.bz2
  std::filesystem::path extract;  // models/.sherpa-onnx-vits-zh-ll.extract
};
ModelPaths model_paths(const std::filesystem::path& models_dir);

// The percentage to log after `written` bytes of `expected` (0: unknown),
// when it is at least 20 points above the last one logged.
std::optional<uint64_t> download_progress_step(uint64_t written, uint64_t expected, uint64_t last_pct);

// One attempt: GET the address and stream the body into the archive file.
// Logs "神经语音下载 {}%" every 20 points when a length is announced. Every
// redirect must lead to https, and its body may not pass
// kMaxRedirectBodyBytes; the body may pass neither the cap nor the announced
// length, which must be the known size when there is one. A source below the
// low-speed limit fails with a line saying so.
Status download_model_archive(const std::string& url, const std::filesystem::path& archive, const LogLine& log,
                              const ModelFetchConfig& limits);

// The archive's SHA-256 in lower-case hex, or the read error.
Result<std::string> model_archive_hash_task(const std::filesystem::path& archive);

// Unpacks the bzip2 tar into the extraction folder. Every entry must stay
// inside it: absolute paths, ".." parts, links that lead out, hard links to
// anything but a file unpacked before, any entry other than a file, folder
// or such a link, and files that together declare more than max_bytes fail
// with "解压失败：…".
Status unpack_model_task(const std::filesystem::path& archive, const std::filesystem::path& extract_dir,
                         uint64_t max_bytes = kMaxModelUnpackedBytes);

// The complete model folder, downloading, checking and unpacking it first
// when model.onnx is missing. Sets the status to Downloading only then.
Result<std::filesystem::path> ensure_neural_model(const std::shared_ptr<TtsState>& state,
                                                  const ModelFetchConfig& config);

}  // namespace cv
