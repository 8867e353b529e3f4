/*
 * Tests fetching the speech model archive at three depths: ensure_neural_model as a whole,
 * download_model_archive for one attempt, and unpack_model_task for the extraction. The first
 * fixture runs a local server whose two routes call the replaceable handlers `official` and
 * `mirror`; a test swaps them, makes the call, then compares the result, the log lines, the paths
 * asked for and the files on disk. The expected digest is that of good_archive(), so a test that
 * needs another archive unpacked must put that archive's digest in its config. The second fixture
 * builds archives on disk and needs no server.
 */
#include "speech/model_download.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "base/crypto.h"
#include "neural_test_util.h"
#include "support/tls_server.h"
#include "test_util.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_neural::Entry;
using test_neural::LoopbackServer;

// Built on the first call and kept, so the handlers and config() all speak of the same bytes and
// the digest matches what is served.
const std::string& good_archive() {
  static const std::string a = test_neural::make_tar_bz2(test_neural::model_entries());
  return a;
}

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// set_content announces the body's length, which the progress lines and the size checks before a
// download depend on.
Handler serve(std::string body) {
  return [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  };
}

// Sent in pieces without an announced length.
Handler serve_chunked(std::string body) {
  return [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
    // The provider is called after this handler has returned, so it holds its own copy of the
    // body.
    res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      // 1,000,000 bytes go out as 15 pieces of 65,536 and a last one of 16,960. An empty body ends
      // at the first call, before this subtraction.
      const size_t n = std::min<size_t>(65536, body.size() - offset);
      return sink.write(body.data() + offset, n);
    });
  };
}

// toupper is undefined for negative values, and a plain char may be negative, hence the step
// through unsigned char.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Handler redirect_to(std::string url) {
  return [url = std::move(url)](const httplib::Request&, httplib::Response& res) { res.set_redirect(url); };
}

Handler status(int code) {
  return [code](const httplib::Request&, httplib::Response& res) { res.status = code; };
}

// One server plays both sources: the official one at kModelReleasePath, the mirror at anything
// below /mirror/. Cache, models and downloaded archives all live under tmp.
class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback takes the same lock as log_lines(), so a line logged on another thread cannot
    // race with a test reading them.
    state = make_tts_state(tmp.path() / "cache", tmp.path() / "data" / "models", [this](std::string l) {
      std::lock_guard<std::mutex> lock(log_mu);
      logs.push_back(std::move(l));
    });
    // Takes a pointer to the member, not the handler itself, so the slot is looked up at each
    // request. A test can therefore assign `official` or `mirror` after SetUp and have it served.
    // The path is recorded before the handler runs, so failed requests count as well.
    auto route = [this](Handler ModelDownload::*slot) {
      return [this, slot](const httplib::Request& req, httplib::Response& res) {
        server.record(req.path);
        (this->*slot)(req, res);
      };
    };
    server.http().Get(std::string(kModelReleasePath), route(&ModelDownload::official));
    server.http().Get("/mirror/.*", route(&ModelDownload::mirror));
  }

  ModelFetchConfig config() const {
    ModelFetchConfig c;
    // The second argument is a prefix to which the whole official address is appended, which is
    // why the mirror route matches any path below it.
    c.sources = model_sources(server_base(), server_base() + "/mirror/");
    c.expected_sha256 = sha256_hex(good_archive());
    c.connect_timeout = 10s;  // a TLS handshake under the sanitizers on a busy machine takes seconds
    c.total_timeout = 20s;
    return c;
  }
  // The cast lets the const config() ask the server for its address.
  std::string server_base() const { return const_cast<LoopbackServer&>(server).base(); }
  ModelPaths paths() const { return model_paths(state->models_dir); }
  std::vector<std::string> log_lines() {
    std::lock_guard<std::mutex> lock(log_mu);
    return logs;
  }
  // Which percentages get logged depends on how the body happens to arrive, so tests that compare
  // exact lines leave the progress out.
  std::vector<std::string> lines_without_progress() {
    std::vector<std::string> out;
    for (auto& l : log_lines())
      if (!l.starts_with("神经语音下载 ")) out.push_back(l);
    return out;
  }
  // Holds after success and failure alike: neither the downloaded archive nor the extraction
  // folder may outlive a call of ensure_neural_model.
  void expect_no_leftovers() {
    EXPECT_FALSE(fs::exists(paths().archive));
    EXPECT_FALSE(fs::exists(paths().extract));
  }

  TempDir tmp;
  LoopbackServer server;
  // Both sources are good by default, so a test replaces only the one whose failure it is about.
  Handler official = serve(good_archive());
  Handler mirror = serve(good_archive());
  std::shared_ptr<TtsState> state;
  std::mutex log_mu;
  std::vector<std::string> logs;
};

// --- the whole operation ---------------------------------------------------

TEST_F(ModelDownload, CompleteFolderIsTakenWithoutAnyRequest) {
  tmp.write("data/models/sherpa-onnx-vits-zh-ll/model.onnx", "x");  // other files missing: still complete
  const auto got = ensure_neural_model(state, config());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, paths().folder);
  EXPECT_TRUE(server.paths().empty());
  EXPECT_TRUE(log_lines().empty());
  // Still Idle: a folder that is already complete is returned before the status is touched.
  EXPECT_EQ(state->neural_status(), NeuralStatus::Idle);
}

TEST_F(ModelDownload, OfficialFirstAndUnpackedIntoPlace) {
  const auto got = ensure_neural_model(state, config());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, paths().folder);
  EXPECT_EQ(slurp(paths().folder / "tokens.txt"), "a 0\n");
  EXPECT_TRUE(fs::is_regular_file(paths().folder / "dict" / "jieba.dict.utf8"));
  // One request in all: after a good official download the mirror is not asked.
  EXPECT_EQ(server.paths(), std::vector<std::string>{std::string(kModelReleasePath)});
  EXPECT_EQ(lines_without_progress(), (std::vector<std::string>{"正在下载本地神经语音…", "正在解压神经语音模型…"}));
  // Success does not move the status on from Downloading; a caller that wants another state has to
  // set it.
  EXPECT_EQ(state->neural_status(), NeuralStatus::Downloading);
  expect_no_leftovers();
}

TEST_F(ModelDownload, NotFoundAtTheOfficialSourceFallsToTheMirror) {
  official = status(404);
  const auto got = ensure_neural_model(state, config());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(lines_without_progress(),
            (std::vector<std::string>{"正在下载本地神经语音…", "官方地址下载神经语音模型失败（服务器返回 404：下载地址上没有这个文件），改从镜像下载…",
                                      "正在解压神经语音模型…"}));
  const auto asked = server.paths();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "/mirror/" + server.base() + std::string(kModelReleasePath));
  EXPECT_TRUE(fs::exists(paths().folder / "model.onnx"));
  expect_no_leftovers();
}

TEST_F(ModelDownload, DigestMismatchIsRefusedFromEitherSourceNamingBothDigests) {
  // Eight bytes after the end of a well-formed archive change the digest but not the contents in
  // front, so only the digest check can be what refuses it.
  const std::string other = test_neural::make_tar_bz2(test_neural::model_entries()) + "tampered";
  official = serve(other);
  mirror = serve(other);
  const auto got = ensure_neural_model(state, config());
  ASSERT_FALSE(got.ok());
  const std::string found = sha256_hex(other), expected = sha256_hex(good_archive());
  const std::string digests = "（得到 " + found + "，应为 " + expected + "），已丢弃";
  // The mirror was tried last, so its failure is the returned error; the official source's failure
  // shows only in the log line below.
  EXPECT_EQ(got.error(), "神经语音模型下载失败（镜像下载的文件校验不通过" + digests + "）");
  EXPECT_EQ(lines_without_progress(),
            (std::vector<std::string>{"正在下载本地神经语音…",
                                      "官方地址下载神经语音模型失败（官方下载的文件校验不通过" + digests + "），改从镜像下载…"}));
  EXPECT_FALSE(fs::exists(paths().folder));
  expect_no_leftovers();

  // A good mirror after a tampered official archive still serves.
  mirror = serve(good_archive());
  logs.clear();
  EXPECT_TRUE(ensure_neural_model(state, config()).ok());
}

TEST_F(ModelDownload, WithoutAKnownDigestNothingIsDownloaded) {
  // Empty, too short, the right digest in capitals, and one digit too many. Only 64 lowercase
  // digits pass, so capitals are refused even though they name the same value; default_model_fetch
  // lowers the case of its setting beforehand.
  for (const std::string& digest : {std::string(), std::string("abc"), upper(sha256_hex(good_archive())),
                                   sha256_hex(good_archive()) + "0"}) {
    ModelFetchConfig c = config();
    c.expected_sha256 = digest;
    const auto got = ensure_neural_model(state, c);
    ASSERT_FALSE(got.ok()) << digest;
    EXPECT_EQ(got.error(), "没有记录模型包的校验值，不下载") << digest;
  }
  // The refusal comes before any effect: no request, no log line, no change of status.
  EXPECT_TRUE(server.paths().empty());
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(state->neural_status(), NeuralStatus::Idle);
  EXPECT_FALSE(fs::exists(paths().folder));
  expect_no_leftovers();
}

TEST(ModelFetchDefaults, TheRealArchivesDigestIsBuiltInAndItsSizeBoundsTheDownload) {
  ::unsetenv("CORVENNA_MODEL_SHA256");
  const ModelFetchConfig c = default_model_fetch();
  EXPECT_EQ(c.expected_sha256, "f7393d1bbc59709d5f52ea76cd5bceeec62f6a29f9c1f79ff64b4c15ec841f3a");
  EXPECT_GE(c.max_archive_bytes, uint64_t{118'810'709});
  // Five percent above at most: 118,810,709 * 21 / 20 is 124,751,244 in whole numbers. The product
  // is taken first, because 21 / 20 alone would be 1.
  EXPECT_LE(c.max_archive_bytes, uint64_t{118'810'709} * 21 / 20) << "a little above the real archive";
  ASSERT_EQ(c.sources.size(), 2u);
  for (const auto& s : c.sources) EXPECT_TRUE(s.url.starts_with("https://")) << s.url;

  EXPECT_EQ(c.expected_archive_bytes, kModelArchiveBytes);
  EXPECT_EQ(c.low_speed_time, 60s);

  // Another digest is another archive: its size is not known.
  ::setenv("CORVENNA_MODEL_SHA256", "ABCDEF", 1);
  // The setting is lowercased but its length is not checked here; a digest this short is turned
  // away later by ensure_neural_model.
  EXPECT_EQ(default_model_fetch().expected_sha256, "abcdef");
  // Zero stands for an unknown size.
  EXPECT_EQ(default_model_fetch().expected_archive_bytes, 0u);
  ::setenv("CORVENNA_MODEL_SHA256", "F7393D1BBC59709D5F52EA76CD5BCEEEC62F6A29F9C1F79FF64B4C15EC841F3A", 1);
  // The built-in digest written in capitals is still recognised, so the known size stays in force.
  EXPECT_EQ(default_model_fetch().expected_archive_bytes, kModelArchiveBytes);
  ::unsetenv("CORVENNA_MODEL_SHA256");
}

TEST_F(ModelDownload, TruncatedBodyFailsTheAttempt) {
  official = [](const httplib::Request&, httplib::Response& res) {
    const std::string body = good_archive();
    // Announces the whole archive, then hangs up halfway.
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Returning false makes httplib drop the connection, so fewer bytes
                               // arrive than were announced. Half is tested only before a piece,
                               // so the last piece may pass it by up to 65,535 bytes; an archive
                               // of a million bytes or more is still cut well short.
                               if (offset >= body.size() / 2) return false;
                               return sink.write(body.data() + offset, std::min<size_t>(length, 65536));
                             });
  };
  mirror = status(503);
  const auto got = ensure_neural_model(state, config());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "神经语音模型下载失败（服务器返回 503：下载服务器出错了，请稍后再试）");
  const auto lines = lines_without_progress();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("官方地址下载神经语音模型失败（")) << lines[1];
  // The cause's wording is left open. A line longer than the same sentence with empty brackets
  // shows that some cause was named.
  EXPECT_GT(lines[1].size(), std::string("官方地址下载神经语音模型失败（），改从镜像下载…").size());
  expect_no_leftovers();
}

TEST_F(ModelDownload, StaleExtractionFolderGoesFirst) {
  // This is where the archive gets unpacked. Were the old folder kept, stale.txt would move into
  // place along with the new files.
  tmp.write("data/models/.sherpa-onnx-vits-zh-ll.extract/sherpa-onnx-vits-zh-ll/stale.txt", "old");
  ASSERT_TRUE(ensure_neural_model(state, config()).ok());
  EXPECT_FALSE(fs::exists(paths().folder / "stale.txt"));
  EXPECT_TRUE(fs::exists(paths().folder / "model.onnx"));
  expect_no_leftovers();
}

TEST_F(ModelDownload, ArchiveWithoutTheModelFileLeavesTheFolderAlone) {
  // An earlier incomplete folder stays as it was.
  tmp.write("data/models/sherpa-onnx-vits-zh-ll/tokens.txt", "earlier");
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  auto no_model = test_neural::model_entries();
  // Relies on the model file being the second of model_entries(); if that order changes, this
  // removes something else.
  no_model.erase(no_model.begin() + 1);
  // Random bytes hardly compress, so the padding keeps the archive above 1,000,000 bytes. A
  // smaller one would fail as an incomplete download and never be unpacked.
  no_model.push_back({"sherpa-onnx-vits-zh-ll/padding.bin", Entry::File, test_neural::random_bytes(1'100'000, 3)});
  const Case cases[] = {
      {"model file missing", no_model},
      {"another top folder", test_neural::model_entries("some-other-model")},
  };
  for (const Case& c : cases) {
    const std::string archive = test_neural::make_tar_bz2(c.entries);
    official = serve(archive);
    ModelFetchConfig cfg = config();
    // The digest of this very archive, so that the call gets past the check and fails only after
    // unpacking.
    cfg.expected_sha256 = sha256_hex(archive);
    const auto got = ensure_neural_model(state, cfg);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), "模型解压后不完整") << c.what;
    // The existing folder may be replaced only once the unpacked one is known to be complete.
    EXPECT_EQ(slurp(paths().folder / "tokens.txt"), "earlier") << c.what;
    EXPECT_FALSE(fs::exists(paths().folder / "model.onnx")) << c.what;
    expect_no_leftovers();
  }
}

TEST_F(ModelDownload, UnsafeArchiveIsDroppedWhole) {
  struct Case {
    const char* what;
    Entry bad;
  };
  const std::string outside = (tmp.path() / "data" / "planted").string();
  // Where the paths lead: entries are unpacked in a folder directly under data/models. The first
  // row therefore lands at data/models/planted, and the symlink's three steps up from the model's
  // folder reach data/planted, which is `outside`. Both places are checked below.
  const Case cases[] = {
      {"../ entry", {"sherpa-onnx-vits-zh-ll/../../planted", Entry::File, "x"}},
      {"absolute entry", {outside, Entry::File, "x"}},
      {"escaping symlink", {"sherpa-onnx-vits-zh-ll/link", Entry::Symlink, "../../../planted"}},
      // The link stays inside where it is; its hard-linked copy one folder up
      // leads out of the model folder.
      {"hard link to an inside link", {"sherpa-onnx-vits-zh-ll/up", Entry::Hardlink, "sherpa-onnx-vits-zh-ll/dict/up"}},
      // 2 GiB declared, a few bytes in the archive.
      {"sparse bomb", {"sherpa-onnx-vits-zh-ll/big.bin", Entry::File, "boom", int64_t{2} << 30}},
  };
  for (const Case& c : cases) {
    auto entries = test_neural::model_entries();
    // Goes in ahead of the bad entry because the hard link row needs its target to exist. Read
    // from the dict folder, ../.. is the extraction folder; read one folder higher, the same text
    // names the folder above it.
    entries.push_back({"sherpa-onnx-vits-zh-ll/dict/up", Entry::Symlink, "../.."});
    entries.push_back(c.bad);
    const std::string archive = test_neural::make_tar_bz2(entries);
    official = serve(archive);
    ModelFetchConfig cfg = config();
    cfg.expected_sha256 = sha256_hex(archive);
    const auto got = ensure_neural_model(state, cfg);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_TRUE(got.error().starts_with("解压失败：")) << c.what << ": " << got.error();
    // The good entries of the same archive are not kept either.
    EXPECT_FALSE(fs::exists(paths().folder)) << c.what;
    EXPECT_FALSE(fs::exists(outside)) << c.what;
    EXPECT_FALSE(fs::exists(state->models_dir / "planted")) << c.what;
    EXPECT_FALSE(fs::exists(paths().folder / "big.bin")) << c.what;
    expect_no_leftovers();
  }
}

// The last attempt decides the returned error: the official source's 500 must not hide the
// mirror's 404.
TEST_F(ModelDownload, BothSourcesDownGiveTheMirrorsError) {
  official = status(500);
  mirror = status(404);
  const auto got = ensure_neural_model(state, config());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "神经语音模型下载失败（服务器返回 404：下载地址上没有这个文件）");
  EXPECT_EQ(state->neural_status(), NeuralStatus::Downloading);
  expect_no_leftovers();
}

// --- one download attempt -----------------------------------------------------

TEST_F(ModelDownload, SizeLimitAndProgressLines) {
  struct Case {
    const char* what;
    size_t bytes;
    bool chunked;
    bool ok;
  };
  // The lower limit is inclusive: 999,999 bytes are too few and 1,000,000 are enough, with or
  // without an announced length.
  const Case cases[] = {
      {"999,999 bytes", 999'999, false, false},
      {"1,000,000 bytes", 1'000'000, false, true},
      {"1,000,000 bytes without a length", 1'000'000, true, true},
      {"empty body", 0, false, false},
  };
  for (const Case& c : cases) {
    const std::string body = test_neural::random_bytes(c.bytes);
    official = c.chunked ? serve_chunked(body) : serve(body);
    logs.clear();
    const fs::path archive = tmp.path() / "a.tar.bz2";
    // The bodies are random and do not match the digest in config(), yet the big ones succeed:
    // comparing digests is the work of ensure_neural_model, not of this call.
    const Status got = download_model_archive(server.base() + std::string(kModelReleasePath), archive, state->log, config());
    EXPECT_EQ(got.ok(), c.ok) << c.what << ": " << (got.ok() ? "" : got.error());
    if (!c.ok) {
      EXPECT_EQ(got.error(), "下载不完整") << c.what;
    } else {
      EXPECT_EQ(slurp(archive), body) << c.what;
    }

    const auto lines = log_lines();
    // Without a total there is no percentage to log. The 999,999 byte row does go on to the checks
    // below, since it logs progress before it fails.
    if (c.chunked || c.bytes == 0) {
      EXPECT_TRUE(lines.empty()) << c.what;
      continue;
    }
    // Rising by at least 20 points each time, the first at 20 or more.
    ASSERT_FALSE(lines.empty()) << c.what;
    uint64_t last = 0;
    for (const auto& l : lines) {
      ASSERT_TRUE(l.starts_with("神经语音下载 ") && l.ends_with("%")) << l;
      // stoull stops at the percent sign.
      const uint64_t pct = std::stoull(l.substr(std::string("神经语音下载 ").size()));
      EXPECT_GE(pct, last + 20) << c.what;
      EXPECT_LE(pct, 100u);
      last = pct;
    }
    // A final 100 is not certain: after a line at 81 it would be only 19 points further and is
    // left out. A last line below 80 would mean that the end of the download went unreported.
    EXPECT_GE(last, 80u) << c.what;
  }
}

// Sends a byte every 50 ms until the client goes.
Handler trickle(const LoopbackServer& server) {
  // The handler keeps a reference, so the server must outlive it. Asking stopping() lets the
  // endless reply finish when the server shuts down.
  return [&server](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&server](size_t, httplib::DataSink& sink) {
      // At most 20 bytes a second, against the 4096 the download demands. Since data does keep
      // coming, a limit on silence alone would not end it.
      std::this_thread::sleep_for(50ms);
      return !server.stopping() && sink.write("x", 1);
    });
  };
}

// A redirect whose body never ends (until the client goes).
Handler endless_redirect(std::string to) {
  return [to = std::move(to)](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", to);
    res.set_chunked_content_provider("text/html", [](size_t, httplib::DataSink& sink) {
      static const std::string block(65536, 'r');
      // write fails once the client has gone, and that false result is what ends the reply.
      return sink.write(block.data(), block.size());
    });
  };
}

TEST_F(ModelDownload, ASourceThatSendsTooMuchOrTooSlowlyIsStopped) {
  ModelFetchConfig capped = config();
  // A low cap lets bodies of two and three million bytes test both sides of it.
  capped.max_archive_bytes = 2'000'000;
  ModelFetchConfig slow = capped;
  slow.low_speed_time = 1s;
  // Far above the one second allowed for low speed, so the slow row is ended by the speed rule and
  // not by the overall time-out.
  slow.total_timeout = 30s;
  const std::string big = test_neural::random_bytes(3'000'000);
  const std::string exact = test_neural::random_bytes(2'000'000);
  const struct {
    const char* what;
    Handler handler;
    const ModelFetchConfig* config;
    std::string error;  // empty: the download succeeds
    std::string body;   // what arrives when it does
  } cases[] = {
      {"announced above the cap", serve(big), &capped, "模型包有 3000000 字节，超过上限 2000000 字节，不下载", ""},
      {"streamed past the cap", serve_chunked(big), &capped, "下载超过上限 2000000 字节，已停止", ""},
      {"exactly the cap", serve_chunked(exact), &capped, "", exact},
      {"a redirect whose body never ends", endless_redirect(server.base() + "/mirror/x"), &capped,
       "转向回复的内容超过 8192 字节，已停止", ""},
      {"a trickle", trickle(server), &slow, "下载太慢（连续 1 秒每秒不到 4096 字节），已停止", ""},
  };
  for (const auto& k : cases) {
    official = k.handler;
    const fs::path archive = tmp.path() / "cap.tar.bz2";
    // The rows share one file name; a file left by an earlier row would spoil the size check
    // below.
    fs::remove(archive);
    const auto start = std::chrono::steady_clock::now();
    const Status got =
        download_model_archive(server.base() + std::string(kModelReleasePath), archive, state->log, *k.config);
    // 15 seconds is less than either config's overall time-out of 20 or 30, so a pass means that
    // the rule under test stopped the transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << k.what;
    if (k.error.empty()) {
      ASSERT_TRUE(got.ok()) << k.what << ": " << got.error();
      EXPECT_EQ(slurp(archive), k.body) << k.what;
      continue;
    }
    ASSERT_FALSE(got.ok()) << k.what;
    EXPECT_EQ(got.error(), k.error) << k.what;
    // A failed attempt may leave part of a file here, but never more than the cap.
    if (fs::exists(archive)) EXPECT_LE(fs::file_size(archive), k.config->max_archive_bytes) << k.what;
  }
}

// While the built-in digest is in use, so is the built-in size: a source
// announcing another length is not downloaded.
TEST_F(ModelDownload, AnAnnouncedLengthOtherThanTheKnownSizeIsRefusedUnread) {
  ModelFetchConfig c = config();
  c.expected_archive_bytes = good_archive().size();
  const std::string n = std::to_string(good_archive().size());
  // Only an announced length can be compared, so the reply without one goes through. The size must
  // be equal, not just within a limit: one byte less is refused like one byte more.
  const struct {
    const char* what;
    Handler handler;
    std::string error;
  } cases[] = {
      {"the known size", serve(good_archive()), ""},
      {"no length announced", serve_chunked(good_archive()), ""},
      {"one byte more", serve(good_archive() + "x"),
       "模型包有 " + std::to_string(good_archive().size() + 1) + " 字节，应为 " + n + " 字节，不下载"},
      {"one byte less", serve(good_archive().substr(1)),
       "模型包有 " + std::to_string(good_archive().size() - 1) + " 字节，应为 " + n + " 字节，不下载"},
  };
  for (const auto& k : cases) {
    official = k.handler;
    const fs::path archive = tmp.path() / "sized.tar.bz2";
    fs::remove(archive);
    const Status got = download_model_archive(server.base() + std::string(kModelReleasePath), archive, state->log, c);
    if (k.error.empty()) {
      EXPECT_TRUE(got.ok()) << k.what << ": " << got.error();
    } else {
      ASSERT_FALSE(got.ok()) << k.what;
      EXPECT_EQ(got.error(), k.error) << k.what;
      EXPECT_FALSE(fs::exists(archive)) << k.what << ": nothing is written";
    }
  }
}

TEST_F(ModelDownload, RedirectsLeadOnlyToHttpsAndTheCertificateIsChecked) {
  test::TlsServer tls;
  tls.http().Get("/archive", serve(good_archive()));
  // The fixture's mirror would serve a good archive here, so following the redirect would succeed
  // and be recorded. That makes a wrongly taken hop visible.
  const std::string plain = server.base() + "/mirror/plain";
  tls.http().Get("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain); });
  tls.start();
  ModelFetchConfig trusting = config();
  // With this bundle the test server's certificate is accepted; the config without it must refuse
  // the same server.
  trusting.ca_bundle = tmp.write("ca.pem", tls.cert_pem()).string();
  const std::string release = server.base() + std::string(kModelReleasePath);
  const std::string refused = "下载被转到不是 https:// 的地址，已停止";

  // The rule looks at where a redirect leads, not at how the download began: a plain http start
  // may move on to https, while http to http is refused just like a step down from https. A null
  // config stands for `untrusting`, which is made after the table.
  const struct {
    const char* what;
    std::string url;
    Handler official;
    const ModelFetchConfig* config;
    std::string error;  // empty: the archive arrives; "certificate": a TLS refusal
  } cases[] = {
      {"on to https", release, redirect_to(tls.url("/archive")), &trusting, ""},
      {"https steps down to http", tls.url("/down"), status(500), &trusting, refused},
      {"http on to http", release, redirect_to(plain), &trusting, refused},
      {"a certificate nobody vouches for", tls.url("/archive"), status(500), nullptr, "certificate"},
  };
  const ModelFetchConfig untrusting = config();
  for (const auto& k : cases) {
    official = k.official;
    const fs::path archive = tmp.path() / "r.tar.bz2";
    fs::remove(archive);
    const Status got = download_model_archive(k.url, archive, state->log, k.config ? *k.config : untrusting);
    if (k.error.empty()) {
      ASSERT_TRUE(got.ok()) << k.what << ": " << got.error();
      EXPECT_EQ(slurp(archive), good_archive()) << k.what;
    } else if (k.error == "certificate") {
      ASSERT_FALSE(got.ok()) << k.what;
      // Only the fixed part of the message is compared; the row's "certificate" is a mark for this
      // branch, not the expected text.
      EXPECT_NE(got.error().find("安全证书验证不通过"), std::string::npos) << k.what << ": " << got.error();
    } else {
      ASSERT_FALSE(got.ok()) << k.what;
      EXPECT_EQ(got.error(), k.error) << k.what;
    }
  }
  // The fixture records every request it routes, so a missing path shows the hop was refused
  // before it was asked for, not after its reply.
  for (const auto& asked : server.paths()) EXPECT_NE(asked, "/mirror/plain") << "a refused hop was not asked";
}

TEST(DownloadProgress, EveryTwentyPointsFromTheLastLine) {
  struct Case {
    uint64_t written, expected, last;
    std::optional<uint64_t> logged;
  };
  // The percentage is rounded down and must be at least 20 above the last one logged. 199 of 1000
  // gives 19, so no line; 390 after 20 gives 39, one short; 410 gives 41, and 41 itself is logged,
  // not 40. A jump from 0 to the end gives a single 100. An expected size of zero gives no line,
  // as there is nothing to divide by.
  const Case cases[] = {
      {199, 1000, 0, std::nullopt}, {200, 1000, 0, 20},  {390, 1000, 20, std::nullopt},
      {410, 1000, 20, 41},          {1000, 1000, 81, std::nullopt}, {1000, 1000, 80, 100},
      {500, 0, 0, std::nullopt},    {1000, 1000, 0, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_progress_step(c.written, c.expected, c.last), c.logged)
        << c.written << "/" << c.expected << " after " << c.last;
  }
}

TEST_F(ModelDownload, OverallTimeOutEndsAStalledBody) {
  official = [this](const httplib::Request&, httplib::Response& res) {
    // One byte arrives and then nothing for up to 1500 * 20 ms, or 30 seconds. Checking stopping()
    // lets this worker leave early when the server shuts down.
    res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      // Stalled until the test ends (or half a minute): only the overall
      // time-out ends the download before then.
      for (int i = 0; i < 1500 && !server.stopping(); ++i) std::this_thread::sleep_for(20ms);
      return false;
    });
  };
  ModelFetchConfig c = config();
  c.total_timeout = 400ms;
  const auto start = std::chrono::steady_clock::now();
  const Status got = download_model_archive(server.base() + std::string(kModelReleasePath), tmp.path() / "a", state->log, c);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().empty());
  // The limit is 5.4 seconds: generous for a busy machine, yet far below the 30 second stall, so
  // waiting for the server to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, c.total_timeout + 5s);
}

TEST_F(ModelDownload, UnreachableSourceNamesTheCause) {
  // Nothing is expected to listen on port 1, so the connection is refused at once instead of
  // timing out.
  const Status got = download_model_archive("http://127.0.0.1:1/x", tmp.path() / "a", state->log, config());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "连不上下载服务器：连接被拒绝，地址或端口不对，或服务没有启动");
  // Only http and https are spoken, whatever an address says.
  const Status file = download_model_archive("file:///etc/passwd", tmp.path() / "b", state->log, config());
  // The named file exists on Linux and is readable, so the failure comes from the kind of address
  // and not from a missing file.
  EXPECT_FALSE(file.ok());
  EXPECT_FALSE(fs::exists(tmp.path() / "b"));
}

// --- unpacking -------------------------------------------------------------

class Unpack : public ::testing::Test {
 protected:
  // Creates the destination first, as unpacking is given an existing folder. The archive itself
  // lies outside that folder.
  Status unpack(const std::vector<Entry>& entries) {
    const fs::path archive = tmp.write("a.tar.bz2", test_neural::make_tar_bz2(entries));
    fs::create_directories(dest);
    return unpack_model_task(archive, dest);
  }
  TempDir tmp;
  // Reads tmp, so it must stay declared after it. Two folders of depth keep the ../ and ../../
  // escapes inside tmp, where the tests can look for them.
  fs::path dest = tmp.path() / "models" / ".x.extract";
};

TEST_F(Unpack, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  const std::string outside = (tmp.path() / "outside").string();
  // The chains show why cleaning up a path's text is not enough. As text, ../here/.. seen from m
  // is the destination itself, but `here` is a link to the destination, so the step up from it
  // leaves. Likewise m/root/../.. reads as the destination, while m/root leads there first and two
  // steps up then reach tmp, where outside/secret.txt really exists.
  const Case cases[] = {
      {"dot-dot entry", {{"m/", Entry::Dir, ""}, {"../escaped.txt", Entry::File, "x"}}},
      {"dot-dot inside a path", {{"m/../../escaped.txt", Entry::File, "x"}}},
      {"absolute entry", {{outside + "/escaped.txt", Entry::File, "x"}}},
      {"symlink out by dot-dot", {{"m/", Entry::Dir, ""}, {"m/out", Entry::Symlink, "../../outside"}}},
      {"symlink to an absolute path", {{"m/out", Entry::Symlink, outside}}},
      {"symlink chain out", {{"m/", Entry::Dir, ""}, {"here", Entry::Symlink, "."}, {"m/up", Entry::Symlink, "../here/.."}}},
      {"hard link out", {{"m/out", Entry::Hardlink, "../outside/secret.txt"}}},
      {"hard link to an absolute path", {{"m/out", Entry::Hardlink, outside + "/secret.txt"}}},
      {"hard link to an inside link",
       {{"m/a/", Entry::Dir, ""}, {"m/a/up", Entry::Symlink, "../.."}, {"m/up", Entry::Hardlink, "m/a/up"}}},
      {"hard link to a folder", {{"m/", Entry::Dir, ""}, {"m/d", Entry::Hardlink, "m"}}},
      {"hard link through an inside link",
       {{"m/", Entry::Dir, ""}, {"m/root", Entry::Symlink, ".."}, {"here", Entry::Symlink, "m/root/../.."},
        {"m/out", Entry::Hardlink, "here/outside/secret.txt"}}},
      {"fifo", {{"m/pipe", Entry::Fifo, ""}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp.path() / "models");
    fs::remove_all(tmp.path() / "outside");
    // The secret is written anew for each row, so that the hard link rows have a real file to
    // reach for.
    tmp.write("outside/secret.txt", "secret");
    const Status got = unpack(c.entries);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_TRUE(got.error().starts_with("解压失败：")) << c.what << ": " << got.error();
    EXPECT_FALSE(fs::exists(tmp.path() / "escaped.txt")) << c.what;
    EXPECT_FALSE(fs::exists(tmp.path() / "models" / "escaped.txt")) << c.what;
    EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "escaped.txt")) << c.what;
    // A hard link shares its contents with the target, so a write through one that got out would
    // show up here.
    EXPECT_EQ(slurp(tmp.path() / "outside" / "secret.txt"), "secret") << c.what;
  }
}

TEST_F(Unpack, KeepsFilesFoldersAndLinksThatStayInside) {
  // The two links name their targets differently: the symlink's path starts from its own folder
  // m/sub, the hard link's from the top of the archive.
  const Status got = unpack({{"m/", Entry::Dir, ""},
                             {"m/model.onnx", Entry::File, "net"},
                             {"m/sub/", Entry::Dir, ""},
                             {"m/sub/alias.onnx", Entry::Symlink, "../model.onnx"},
                             {"m/copy.onnx", Entry::Hardlink, "m/model.onnx"}});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(slurp(dest / "m" / "sub" / "alias.onnx"), "net");
  // is_symlink looks at the link itself, so this tells a kept link from a copy of its target.
  EXPECT_TRUE(fs::is_symlink(dest / "m" / "sub" / "alias.onnx"));
  EXPECT_EQ(slurp(dest / "m" / "copy.onnx"), "net");
}

TEST_F(Unpack, FilesMayDeclareNoMoreThanTheCapTogether) {
  const std::string cap_text = "解压失败：解压后的内容超过上限 " + std::to_string(kMaxModelUnpackedBytes) + " 字节";
  // The header declares 2 GiB though only four bytes follow, so the declared size must be what
  // counts, and the refusal must come before the file is created.
  const Status bomb = unpack({{"m/", Entry::Dir, ""}, {"m/model.onnx", Entry::File, "boom", int64_t{2} << 30}});
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.error(), cap_text);
  EXPECT_FALSE(fs::exists(dest / "m" / "model.onnx"));

  // The sizes are added up over the whole archive and the cap is inclusive: 600 + 400 is exactly
  // 1000 and fits, 600 + 401 does not. Empty files add nothing.
  const struct {
    std::vector<size_t> sizes;
    bool fits;
  } cases[] = {{{600, 400}, true}, {{600, 401}, false}, {{1001}, false}, {{0, 1000, 0}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes));
    fs::remove_all(tmp.path() / "models");
    std::vector<Entry> entries;
    for (size_t i = 0; i < c.sizes.size(); ++i)
      entries.push_back({"f" + std::to_string(i), Entry::File, std::string(c.sizes[i], 'x')});
    const fs::path archive = tmp.write("a.tar.bz2", test_neural::make_tar_bz2(entries));
    fs::create_directories(dest);
    // The third argument replaces the default cap, so small files are enough to reach it.
    const Status got = unpack_model_task(archive, dest, 1000);
    EXPECT_EQ(got.ok(), c.fits) << (got.ok() ? "" : got.error());
    if (!c.fits) {
      EXPECT_EQ(got.error(), "解压失败：解压后的内容超过上限 1000 字节");
    }
  }
}

TEST_F(Unpack, DamagedArchiveOrMissingFile) {
  // Opens with the marks of a bzip2 file but holds no valid data after them.
  const fs::path bad = tmp.write("bad.tar.bz2", "BZh91AY&SY not really");
  fs::create_directories(dest);
  const Status damaged = unpack_model_task(bad, dest);
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(damaged.error().starts_with("解压失败：")) << damaged.error();

  const Status missing = unpack_model_task(tmp.path() / "nothing.tar.bz2", dest);
  ASSERT_FALSE(missing.ok());
  // An archive that is not there gets another message than one with bad contents, so the two can
  // be told apart.
  EXPECT_FALSE(missing.error().starts_with("解压失败")) << missing.error();
}

}  // namespace
}  // namespace cv
