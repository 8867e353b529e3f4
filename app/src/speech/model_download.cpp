/*
 * Fetches the speech model's archive over HTTP, checks its SHA-256 digest and unpacks it into the
 * models folder. ensure_neural_model drives the rest: it tries the configured sources in order,
 * lets libcurl feed each reply to a Sink that enforces size limits while writing, and hashes the
 * finished file before libarchive opens it. Unpacking goes to a scratch folder, which is checked
 * for model.onnx and then renamed into place, so a half-unpacked model does not end up under the
 * final name. Failures travel back as text for the user, and the shared TtsState receives status
 * changes and a shortened reason.
 */
#include "speech/model_download.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/crypto.h"
#include "base/fs_util.h"
#include "base/text.h"
#include "net/http_failure.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUserAgent = "Corvenna/0.2.0";

// Lower case only, because the digest is later compared as plain text. default_model_fetch lowers
// the environment's value first; a config built elsewhere has to do the same.
bool is_sha256_hex(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// An empty LogLine is allowed and means no logging.
void log_to(const LogLine& log, std::string line) {
  if (log) log(std::move(line));
}

// For clean-up where a failure changes nothing for the caller; a missing path is not an error
// either.
void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// --- download ---------------------------------------------------------------

// What went wrong in words the user reads.
std::string transfer_error_text(CURLcode rc) {
  // Codes without a case below keep this general wording; the detailed cause is appended after the
  // colon either way.
  const char* what = "下载出错";
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: what = "连不上下载服务器"; break;
    case CURLE_OPERATION_TIMEDOUT: what = "下载超时"; break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE: what = "下载服务器的安全连接建立不了"; break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: what = "下载中途断了"; break;
    default: break;
  }
  // No brackets here: the text goes inside the caller's.
  return std::string(what) + "：" + transfer_cause(rc, false);
}

// The head of an error text, without its details: for the pages.
std::string reason_head(const std::string& text) {
  // Cuts at the first full-width bracket or colon, whichever comes first. "下载超时：…" becomes "下载超时",
  // and a digest mismatch loses the bracket holding both digests. With neither mark, find gives
  // npos twice and the whole text is kept. Error texts that reach this must put their details
  // behind one of those marks.
  return text.substr(0, std::min(text.find("（"), text.find("：")));
}

// Receives one reply, so each redirect hop gets a fresh one. path and log point at the caller's
// objects, which must outlive the transfer. A refusal is left in error, since libcurl itself can
// only report that the write callback failed.
struct Sink {
  CURL* curl = nullptr;
  const fs::path* path = nullptr;
  const LogLine* log = nullptr;
  uint64_t max_bytes = 0;
  uint64_t known_size = 0;  // 0: not known
  int fd = -1;
  bool started = false;
  bool redirecting = false;  // a 3xx: its body is dropped, the next hop follows
  // The length the server announced, or 0 when it gave none; with 0 there is no progress and no
  // check against an announced length.
  uint64_t expected = 0;
  uint64_t written = 0;
  uint64_t redirect_bytes = 0;
  uint64_t last_pct = 0;
  std::string error;  // ours: a refused status, a size or a file error

  // Closes the file on the early returns. On success the descriptor has been taken out first,
  // leaving -1 here.
  ~Sink() {
    if (fd >= 0) ::close(fd);
  }

  bool open_file() {
    // O_TRUNC drops what an earlier attempt left under this name, O_NOFOLLOW makes the open fail
    // if the name is a symbolic link, and 0600 keeps the file to the current user.
    fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) error = errno_text(errno);
    return fd >= 0;
  }

  // The status is known once the first bytes of the response arrive.
  bool start() {
    // Set before any check, so the decision is made once per reply even when it ends in a refusal.
    started = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status <= 399) {
      // No file is opened for a redirect, so fd stays -1 and write() must take its redirecting
      // branch before touching it.
      redirecting = true;
      return true;
    }
    if (status < 200 || status > 299) {
      error = status_failure("服务器返回", static_cast<int>(status), "", HttpPeer::Download).text;
      return false;
    }
    // libcurl reports -1 when the length is unknown; that and 0 both become expected = 0, and the
    // limit in write() then does the work alone.
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    expected = length > 0 ? static_cast<uint64_t>(length) : 0;
    if (expected > max_bytes) {
      error = "模型包有 " + std::to_string(expected) + " 字节，超过上限 " + std::to_string(max_bytes) + " 字节，不下载";
      return false;
    }
    // Compared only when both sizes are known, which turns down a wrong archive before any of it
    // is stored.
    if (known_size != 0 && expected != 0 && expected != known_size) {
      error = "模型包有 " + std::to_string(expected) + " 字节，应为 " + std::to_string(known_size) + " 字节，不下载";
      return false;
    }
    return open_file();
  }

  // Returns false with error set to stop the transfer. Both size checks come before the file is
  // touched, so a chunk that would cross a limit is refused whole: with a limit of 1000 and 990
  // written, a chunk of 20 adds nothing to the file.
  bool write(const char* data, size_t len) {
    if (redirecting) {
      // Dropped, but counted: a redirect whose body never ends would
      // otherwise stream past every cap.
      redirect_bytes += len;
      if (redirect_bytes <= kMaxRedirectBodyBytes) return true;
      error = "转向回复的内容超过 " + std::to_string(kMaxRedirectBodyBytes) + " 字节，已停止";
      return false;
    }
    if (written + len > max_bytes) {
      error = "下载超过上限 " + std::to_string(max_bytes) + " 字节，已停止";
      return false;
    }
    if (expected != 0 && written + len > expected) {
      error = "收到的数据比服务器报出的 " + std::to_string(expected) + " 字节多，已停止";
      return false;
    }
    size_t done = 0;
    // One ::write may take fewer bytes than asked or be interrupted by a signal, so it goes on
    // from done until the chunk is stored.
    while (done < len) {
      const ssize_t n = ::write(fd, data + done, len - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno_text(errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    written += len;
    if (const auto pct = download_progress_step(written, expected, last_pct)) {
      last_pct = *pct;
      log_to(*log, "神经语音下载 " + std::to_string(*pct) + "%");
    }
    return true;
  }
};

// The libcurl write callback. libcurl goes on only if the returned count equals len; len + 1
// differs from it even when len is 0, where returning 0 would pass as success.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  Sink& s = *static_cast<Sink*>(user);
  const size_t len = size * count;
  if (!s.started && !s.start()) return len + 1;  // any other count aborts the transfer
  if (len != 0 && !s.write(data, len)) return len + 1;
  return len;
}

// Owns one easy handle. h is null when libcurl could not create it, so it must be tested before
// use.
struct CurlHandle {
  CURL* h = curl_easy_init();
  ~CurlHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

// --- unpacking --------------------------------------------------------------

// Lexical walk of a relative path from a starting folder (both as parts under
// the extraction root); false when it climbs above the root.
bool stays_inside(std::vector<std::string> at, const fs::path& rel) {
  // For a link at a/b/l the walk starts from [a, b]. Target ../../c pops both and ends at [c],
  // which is allowed; ../../../c finds the list empty at the third step and is refused. Only names
  // are looked at, not what lies on disk.
  for (const auto& part : rel) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.push_back(s);
    }
  }
  return true;
}

// Stricter than stays_inside: even a/../b counts, although it would end up inside.
bool has_dotdot(const fs::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

// Why the entry may not be unpacked, or empty when it may.
std::string refuse_entry(archive_entry* e) {
  // Judges the names as stored in the archive, so it has to run before unpack_model_task rewrites
  // them to full paths.
  const char* raw = archive_entry_pathname(e);
  if (!raw || !*raw) return "条目没有名字";
  // Archive names are arbitrary bytes. The cleaned copy is for messages only; the path is built
  // from the raw name.
  const std::string name = sanitize_utf8(raw);
  const fs::path rel(raw);
  // Joining an absolute path to extract_dir with operator/ would discard extract_dir altogether.
  if (rel.is_absolute()) return "条目使用绝对路径 " + name;
  if (has_dotdot(rel)) return "条目路径越出解压文件夹 " + name;

  // Handled before the file type. A hard link's target is named from the archive's root, not from
  // the entry's own folder as a symbolic link's is, so no starting folder is needed and ".." is
  // refused outright.
  if (const char* hard = archive_entry_hardlink(e)) {
    const fs::path target(hard);
    if (!*hard || target.is_absolute() || has_dotdot(target))
      return "硬链接指向解压文件夹之外 " + name + " -> " + sanitize_utf8(hard);
    return {};
  }
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
    case AE_IFDIR:
      return {};
    case AE_IFLNK: {
      const char* link = archive_entry_symlink(e);
      const fs::path target(link ? link : "");
      std::vector<std::string> from;
      for (const auto& part : rel.parent_path())
        if (part != "." && !part.empty()) from.push_back(part.string());
      if (!link || !*link || target.is_absolute() || !stays_inside(from, target))
        return "链接指向解压文件夹之外 " + name + " -> " + sanitize_utf8(link ? link : "");
      return {};
    }
    // Devices, FIFOs, sockets and other special entries end the unpacking instead of being
    // skipped.
    default:
      return "不支持的条目类型 " + name;
  }
}

// The reader and the disk writer of one unpacking. Freeing them also closes them, but the result
// is lost, so the success path closes out explicitly first.
struct ArchivePair {
  archive* in = archive_read_new();
  archive* out = archive_write_disk_new();
  ~ArchivePair() {
    archive_read_free(in);
    archive_write_free(out);
  }
};

// libarchive may have no message for a failure and return null.
std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? sanitize_utf8(s) : "未知错误";
}

std::string too_big_text(uint64_t max_bytes) {
  return "解压后的内容超过上限 " + std::to_string(max_bytes) + " 字节";
}

// Data beyond `room` bytes of the entry is refused, whatever its header said.
Status copy_data(archive* in, archive* out, uint64_t room, uint64_t max_bytes) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return Status::success();
    // libarchive's codes are negative and grow more severe downwards: a warning passes, anything
    // below it fails. The same test is used for the other calls.
    if (r < ARCHIVE_WARN) return Status::err(archive_text(in));
    // The order matters: offset is tested against room first, so the unsigned subtraction cannot
    // wrap. With room 100, a block of 20 bytes at offset 90 exceeds the remaining 10 and is
    // refused.
    if (offset < 0 || static_cast<uint64_t>(offset) > room || size > room - static_cast<uint64_t>(offset))
      return Status::err(too_big_text(max_bytes));
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return Status::err(archive_text(out));
  }
}

bool is_inside(const fs::path& root, const fs::path& real) {
  // Compares whole path parts, not characters: /m/ab is not inside /m/a, though the text starts
  // alike. The root itself counts as inside. Both paths must already be resolved.
  const auto [end, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  return end == root.end();
}

// A hard link copies what its target is: a link of its own, copied into
// another folder, would point somewhere else from there.
std::string refuse_hard_link_target(const fs::path& extract_dir, const char* hard) {
  const fs::path target = extract_dir / hard;
  std::error_code ec;
  // symlink_status does not follow a link at the target, so a symbolic link fails the regular-file
  // test below, and so does a target not yet unpacked. Links in the folders above it are resolved
  // by weakly_canonical.
  const fs::file_status st = fs::symlink_status(target, ec);
  const fs::path root = fs::canonical(extract_dir, ec);
  const fs::path real = ec ? fs::path() : fs::weakly_canonical(target, ec);
  if (ec || !fs::is_regular_file(st) || !is_inside(root, real))
    return "硬链接只能指向解压出的普通文件 " + sanitize_utf8(hard);
  return {};
}

}  // namespace

// Reports a percentage once it is at least 20 points past the last one reported. For 1000 expected
// bytes, 199 written gives 19 and nothing, 200 gives 20. A jump to 45 is reported as 45, and the
// next report then waits for 65. An unknown size gives none.
std::optional<uint64_t> download_progress_step(uint64_t written, uint64_t expected, uint64_t last_pct) {
  if (expected == 0) return std::nullopt;
  const uint64_t pct = written * 100 / expected;
  if (pct < last_pct + 20) return std::nullopt;
  return pct;
}

// The mirror's address is its prefix followed by the complete official address. The order is the
// order of attempts: official first.
std::vector<ModelSource> model_sources(std::string_view release_host, std::string_view mirror_prefix) {
  const std::string official = std::string(release_host) + std::string(kModelReleasePath);
  return {{official, true}, {std::string(mirror_prefix) + official, false}};
}

ModelFetchConfig default_model_fetch() {
  ModelFetchConfig c;
  c.sources = model_sources();
  c.expected_sha256 = std::string(kModelArchiveSha256);
  // An empty variable counts as unset. A malformed value is kept as it is and makes
  // ensure_neural_model refuse to download.
  if (const char* env = std::getenv("CORVENNA_MODEL_SHA256"); env && *env) c.expected_sha256 = to_lower_ascii(env);
  // The size belongs to the built-in archive; a replaced digest is another one.
  if (c.expected_sha256 == kModelArchiveSha256) c.expected_archive_bytes = kModelArchiveBytes;
  return c;
}

// All three lie directly in models_dir, so moving the unpacked model into place is a rename
// between neighbours and normally stays on one filesystem.
ModelPaths model_paths(const fs::path& models_dir) {
  const std::string name(kModelName);
  return {models_dir / name, models_dir / (name + ".tar.bz2"), models_dir / ("." + name + ".extract")};
}

Status download_model_archive(const std::string& url, const fs::path& archive, const LogLine& log,
                              const ModelFetchConfig& limits) {
  using Clock = std::chrono::steady_clock;
  // One deadline for the whole chain of redirects: with 600 s in total and 10 s spent on the first
  // hop, the second gets at most 590 s.
  const auto deadline = Clock::now() + limits.total_timeout;
  std::string at = url;
  // Redirects are followed here, one hop at a time: every hop after the
  // first may only be https, so a release host cannot hand the download on
  // to plain http. The digest is checked later; this keeps the road honest.
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Status::err("下载超时");

    CurlHandle curl;
    if (!curl.h) return Status::err("网络库初始化失败");
    char errbuf[CURL_ERROR_SIZE] = {0};
    Sink sink;
    sink.curl = curl.h;
    sink.path = &archive;
    sink.log = &log;
    sink.max_bytes = limits.max_archive_bytes;
    sink.known_size = limits.expected_archive_bytes;
    curl_easy_setopt(curl.h, CURLOPT_URL, at.c_str());
    curl_easy_setopt(curl.h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl.h, CURLOPT_FOLLOWLOCATION, 0L);
    // The first address may be plain http because the caller chose it. On later hops libcurl
    // itself rejects other schemes, which comes back as CURLE_UNSUPPORTED_PROTOCOL below.
    curl_easy_setopt(curl.h, CURLOPT_PROTOCOLS_STR, hop == 0 ? "http,https" : "https");
    curl_easy_setopt(curl.h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!limits.ca_bundle.empty()) curl_easy_setopt(curl.h, CURLOPT_CAINFO, limits.ca_bundle.c_str());
    curl_easy_setopt(curl.h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(limits.connect_timeout, left).count()));
    curl_easy_setopt(curl.h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(curl.h, CURLOPT_LOW_SPEED_LIMIT, kModelLowSpeedBytes);
    curl_easy_setopt(curl.h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    // Keeps libcurl from using signals for its timeouts, which does not suit a program with
    // several threads.
    curl_easy_setopt(curl.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.h, CURLOPT_WRITEDATA, &sink);
    const auto hop_start = Clock::now();
    const CURLcode rc = curl_easy_perform(curl.h);
    // Looked at before rc, which would only say that writing failed and hide the real reason.
    if (!sink.error.empty()) return Status::err(sink.error);
    // Timed out with time to spare, once connected: the low-speed limit.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(curl.h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // libcurl uses one code for both limits, so the elapsed time tells them apart. With 600 s
    // left, stopping after 60 s means the speed limit; stopping at 600 s fails this test and is
    // reported as an ordinary timeout. The 500 ms absorb timer inaccuracy.
    const bool time_to_spare = Clock::now() - hop_start + std::chrono::milliseconds(500) < left;
    if (rc == CURLE_OPERATION_TIMEDOUT && pretransfer > 0 && time_to_spare)
      return Status::err("下载太慢（连续 " + std::to_string(limits.low_speed_time.count()) + " 秒每秒不到 " +
                         std::to_string(kModelLowSpeedBytes) + " 字节），已停止");
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && hop > 0) return Status::err("下载被转到不是 https:// 的地址，已停止");
    if (rc != CURLE_OK) return Status::err(transfer_error_text(rc));
    // A reply without a body never reached the sink.
    if (!sink.started && !sink.start()) return Status::err(sink.error);
    if (sink.redirecting) {
      char* next = nullptr;
      curl_easy_getinfo(curl.h, CURLINFO_REDIRECT_URL, &next);
      long status = 0;
      curl_easy_getinfo(curl.h, CURLINFO_RESPONSE_CODE, &status);
      // A 3xx reply without a Location, such as 304, leads nowhere and is reported as a refused
      // status.
      if (!next || !*next) return Status::err(status_failure("服务器返回", static_cast<int>(status), "", HttpPeer::Download).text);
      // hop counts from 0, so kMaxModelRedirects redirects are followed and the next one is
      // refused.
      if (hop == kMaxModelRedirects) return Status::err("下载地址转向太多次，已停止");
      // Copied into the string now, because next belongs to the curl handle that is freed at the
      // end of this round.
      at = next;
      continue;
    }
    if (sink.written < kMinModelArchiveBytes) return Status::err("下载不完整");
    // Taken from the sink so that its destructor does not close the descriptor a second time. The
    // close is checked because some filesystems report a failed write only here.
    const int fd = std::exchange(sink.fd, -1);
    if (::close(fd) != 0) return Status::err(errno_text(errno));
    return Status::success();
  }
}

Result<std::string> model_archive_hash_task(const fs::path& archive) { return sha256_file_hex(archive); }

Status unpack_model_task(const fs::path& archive, const fs::path& extract_dir, uint64_t max_bytes) {
  std::error_code open_ec;
  const int fd = open_regular_file(archive, open_ec);
  if (fd < 0) return Status::err(open_ec.message());
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  // Declared after closer and so destroyed before it: the reader is freed while its descriptor is
  // still open. archive_read_open_fd leaves closing the descriptor to its caller.
  ArchivePair a;
  auto fail = [](const std::string& why) { return Status::err("解压失败：" + why); };
  archive_read_support_filter_bzip2(a.in);
  archive_read_support_format_tar(a.in);
  // No owners, no special permission bits; never write through a link.
  archive_write_disk_set_options(a.out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_fd(a.in, fd, 8192) != ARCHIVE_OK) return fail(archive_text(a.in));

  // Symbolic links are collected here and resolved once everything is on disk, since a target may
  // come later in the archive than its link.
  std::vector<fs::path> links;
  // What the files declare, sparse ones at their full size: a tiny archive
  // may describe gigabytes.
  uint64_t declared = 0;
  while (true) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.in, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_text(a.in));
    if (const std::string why = refuse_entry(e); !why.empty()) return fail(why);
    const fs::path rel(archive_entry_pathname(e));
    // The writer would otherwise unpack relative to the working directory. rel is a copy, so it
    // stays valid after the entry's name is replaced.
    archive_entry_set_pathname(e, (extract_dir / rel).c_str());
    const char* hard = archive_entry_hardlink(e);
    if (hard) {
      // Runs as the entry is reached, so the target must have come earlier in the archive.
      if (const std::string why = refuse_hard_link_target(extract_dir, hard); !why.empty()) return fail(why);
      archive_entry_set_hardlink(e, (extract_dir / hard).c_str());
    } else if (archive_entry_filetype(e) == AE_IFLNK) {
      links.push_back(extract_dir / rel);
    }
    const la_int64_t size = archive_entry_size(e);
    uint64_t room = 0;
    if (size > 0) {
      // declared never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 1000 and
      // 900 declared, an entry of 200 is refused before its file is created.
      if (static_cast<uint64_t>(size) > max_bytes - declared) return fail(too_big_text(max_bytes));
      room = static_cast<uint64_t>(size);
      declared += room;
    }
    if (archive_write_header(a.out, e) < ARCHIVE_WARN) return fail(archive_text(a.out));
    if (size > 0) {
      if (auto s = copy_data(a.in, a.out, room, max_bytes); !s.ok()) return fail(s.error());
    }
    if (archive_write_finish_entry(a.out) < ARCHIVE_WARN) return fail(archive_text(a.out));
  }
  // Finishes work libarchive puts off until the end, such as folder times. Left to the destructor,
  // an error here would go unnoticed.
  if (archive_write_close(a.out) < ARCHIVE_WARN) return fail(archive_text(a.out));

  // Each link was checked alone; a chain of them can still lead out.
  std::error_code ec;
  const fs::path root = fs::canonical(extract_dir, ec);
  if (ec) return fail(ec.message());
  // For example, a/b/s -> ../.. is the root itself and passes, and q -> a/b/s/.. reads as a/b by
  // name, yet on disk it resolves to the root's parent. Resolving the real path catches this; a
  // loop of links fails through ec.
  for (const auto& link : links) {
    const fs::path real = fs::weakly_canonical(link, ec);
    if (ec || !is_inside(root, real))
      return fail("链接指向解压文件夹之外 " + sanitize_utf8(link.lexically_relative(extract_dir).native()));
  }
  return Status::success();
}

// Returns the model's folder, fetching it when needed. It blocks for the download and the
// unpacking.
Result<fs::path> ensure_neural_model(const std::shared_ptr<TtsState>& state, const ModelFetchConfig& config) {
  using R = Result<fs::path>;
  const ModelPaths paths = model_paths(state->models_dir);
  std::error_code ec;
  // model.onnx stands for the whole model. That works because the folder is put in place by a
  // single rename after unpacking has succeeded.
  if (fs::exists(paths.folder / "model.onnx", ec)) return paths.folder;
  // An archive that cannot be checked is never unpacked: do not fetch it.
  if (!is_sha256_hex(config.expected_sha256)) return R::err("没有记录模型包的校验值，不下载");

  // Set only after the early exits, so an installed model or an unusable digest does not show as
  // downloading.
  state->set_neural_status(NeuralStatus::Downloading);
  fs::create_directories(state->models_dir, ec);
  if (ec) return R::err(ec.message());

  const LogLine log = state->log;
  // Remains the reported reason when the source list is empty.
  std::string last_error = "没有可用的下载地址";
  bool accepted = false;
  const auto where = [](const ModelSource& s) { return s.official ? "官方地址" : "镜像"; };
  for (size_t i = 0; i < config.sources.size(); ++i) {
    const ModelSource& src = config.sources[i];
    if (i == 0) log_to(log, src.official ? "正在下载本地神经语音…" : "正在从镜像下载本地神经语音…");
    std::string failure;
    // Three steps, each run only if the one before succeeded: download, hash the file, compare.
    // Any failure moves on to the next source.
    if (Status got = download_model_archive(src.url, paths.archive, log, config); !got.ok()) {
      failure = got.error();
    } else if (auto digest = model_archive_hash_task(paths.archive); !digest.ok()) {
      failure = digest.error();
    } else if (*digest != config.expected_sha256) {
      // Both digests in the line, so a re-published archive is recognisable.
      failure = std::string(src.official ? "官方" : "镜像") + "下载的文件校验不通过（得到 " + *digest + "，应为 " +
                config.expected_sha256 + "），已丢弃";
    } else {
      accepted = true;
      break;
    }
    // A rejected file must not stay for a later step to pick up. It may not exist at all, so the
    // error is ignored.
    fs::remove(paths.archive, ec);
    // One line per failed source that says which and what comes next; the
    // last failure is told once, with the voice that speaks instead.
    if (i + 1 < config.sources.size())
      log_to(log, std::string(where(src)) + "下载神经语音模型失败（" + failure + "），改从" +
                      where(config.sources[i + 1]) + "下载…");
    last_error = std::move(failure);
  }
  if (!accepted) {
    // The state gets the short reason, the returned error the full one.
    state->note_neural_failure("下载失败：" + reason_head(last_error));
    return R::err("神经语音模型下载失败（" + last_error + "）");
  }

  log_to(log, "正在解压神经语音模型…");
  // An interrupted earlier run may have left files here; unpacking has to start from an empty
  // folder.
  remove_all_quietly(paths.extract);
  fs::create_directories(paths.extract, ec);
  if (ec) return R::err(ec.message());

  Status result = unpack_model_task(paths.archive, paths.extract, config.max_unpacked_bytes);
  if (result.ok()) {
    const fs::path unpacked = paths.extract / std::string(kModelName);
    if (!fs::exists(unpacked / "model.onnx", ec)) {
      result = Status::err("模型解压后不完整");
    } else {
      // A rename onto a folder with content fails. What is removed had no model.onnx, or the
      // function would have returned at its start.
      remove_all_quietly(paths.folder);
      fs::rename(unpacked, paths.folder, ec);
      if (ec) result = Status::err(ec.message());
    }
  }
  // Done on success and failure alike. After a success the scratch folder may still hold whatever
  // the archive had beside the model's folder.
  remove_all_quietly(paths.extract);
  fs::remove(paths.archive, ec);
  if (!result.ok()) {
    state->note_neural_failure("解压失败");
    return R::err(result.error());
  }
  return paths.folder;
}

}  // namespace cv
