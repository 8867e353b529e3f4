// The card cache and the stored packs given a FIFO (or a link to one), a link
// to /dev/zero, a socket, a folder, a far too large file or one that grows
// past its cap while it is read: read at once as unusable, with the reason in
// the log, never waited on or read without end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs_util.h"
#include "cards/card_loader.h"
#include "engine/shared.h"
#include "special_files.h"
#include "support/pack_fixture.h"
#include "test_util.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using test::Special;

// A growing file may be read to its end before it grows: then it is a
// broken file like any other, and only its name is sure to be in the log.
std::string reason_for(Special kind) {
  if (kind == Special::Growing) return "";
  return kind == Special::Oversize ? "大得不正常" : "不是普通文件";
}

bool any_has(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "[" + l + "]";
  return out;
}

// This binary links the web view, whose allocator starts a thread as it
// loads: each case's reader runs in a fresh copy of the binary (one of the
// DISABLED_ tests below), told its folder and kind through the environment.
constexpr const char* kDirEnv = "CV_SPECIAL_DIR";
constexpr const char* kKindEnv = "CV_SPECIAL_KIND";
constexpr const char* kWhichEnv = "CV_SPECIAL_WHICH";

std::vector<std::pair<std::string, std::string>> case_env(const fs::path& dir, size_t kind) {
  return {{kDirEnv, dir.string()}, {kKindEnv, std::to_string(kind)}};
}

// The case a copy was started for; none when run by hand.
struct CopyCase {
  fs::path dir;
  Special kind;
};
std::optional<CopyCase> copy_case() {
  const char* dir = std::getenv(kDirEnv);
  const char* kind = std::getenv(kKindEnv);
  if (dir == nullptr || kind == nullptr) return std::nullopt;
  return CopyCase{dir, test::special_files().at(std::stoul(kind)).kind};
}

TEST(SpecialFiles, DISABLED_CardCacheChild) {
  const auto c = copy_case();
  if (!c) GTEST_SKIP();
  auto shared = std::make_shared<Shared>();
  auto [tx, rx] = EngineChannel::make();
  shared->engine_tx = std::move(tx);
  std::vector<std::string> lines;
  load_card_db(c->dir, nullptr, [&](std::string l) { lines.push_back(std::move(l)); }, shared);
  if (rx.try_recv()) test::guarded_copy_done("cards were sent");
  if (!any_has(lines, "本地卡牌缓存") || !any_has(lines, reason_for(c->kind)))
    test::guarded_copy_done("no line about the cache and why: " + joined(lines));
  test::guarded_copy_done("");
}

TEST(SpecialFiles, CardCacheIsRefusedAndLoggedWithTheReason) {
  const auto& all = test::special_files();
  for (size_t k = 0; k < all.size(); ++k) {
    SCOPED_TRACE(all[k].name);
    TempDir dir;
    const fs::path cache = dir.path() / "cache";
    const auto placed = test::place_special(cache / kCardCacheFile, all[k].kind, kCardListMaxBytes);
    ASSERT_EQ(placed.error, "");
    EXPECT_EQ(test::run_guarded_copy("SpecialFiles.DISABLED_CardCacheChild", case_env(cache, k)), "");
  }
}

// The copy's store reads the folder and settings (the pinned key) the test
// left, as a start after a restart would.
TEST(SpecialFiles, DISABLED_StoredPackChild) {
  const auto c = copy_case();
  if (!c) GTEST_SKIP();
  const std::string which = std::getenv(kWhichEnv);
  auto settings = std::make_shared<SettingsCell>(
      SettingsStore::load(c->dir / "settings.json", std::make_unique<NoSecretProtector>()));
  test::LogSink logs;
  auto store = make_pack_store(c->dir / "packs", settings, nullptr, logs.fn());
  load_stored_packs(*store);
  std::vector<std::string> ids;
  const Json state = packs_state_json(*store);
  for (const auto& p : state["packs"]) ids.push_back(p["id"]);
  if (ids != std::vector<std::string>{"generic", "hearthstone", "good"}) {
    std::string listed;
    for (const auto& id : ids) listed += " " + id;
    test::guarded_copy_done("other packs listed:" + listed);
  }
  const auto lines = logs.all();
  if (!any_has(lines, "demo") || !any_has(lines, reason_for(c->kind)))
    test::guarded_copy_done("no line about the pack and why: " + joined(lines));
  test::guarded_copy_done("");
}

TEST(SpecialFiles, StoredPackFilesAreRefusedAndLoggedWithTheReason) {
  for (const char* which : {".json", ".sig"}) {
    const auto& all = test::special_files();
    for (size_t k = 0; k < all.size(); ++k) {
      SCOPED_TRACE(std::string(which) + " as " + all[k].name);
      test::PackFixture f;
      test::PackSigner key;
      f.pin(key);
      {
        std::lock_guard<std::mutex> lock(f.settings->mu);
        ASSERT_TRUE(f.settings->store.save().ok());  // the copy reads the pinned key from the file
      }
      f.put_signed("demo", test::pack_doc("demo"), key);
      f.put_signed("good", test::pack_doc("good"), key);
      const uint64_t cap = std::string(which) == ".json" ? kPackFileMaxBytes : kPackSignatureMaxBytes;
      const auto placed = test::place_special(f.packs_dir() / (std::string("demo") + which), all[k].kind, cap);
      ASSERT_EQ(placed.error, "");
      auto env = case_env(f.data.path(), k);
      env.emplace_back(kWhichEnv, which);
      EXPECT_EQ(test::run_guarded_copy("SpecialFiles.DISABLED_StoredPackChild", env), "");
    }
  }
}

}  // namespace
}  // namespace cv
