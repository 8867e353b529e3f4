// The card cache and the stored packs given a FIFO (or a link to one), a link
// to /dev/zero, a socket, a folder, a far too large file or one that grows
// past its cap while it is read: read at once as unusable, with the reason in
// the log, never waited on or read without end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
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

TEST(SpecialFiles, CardCacheIsRefusedAndLoggedWithTheReason) {
  for (const auto& special : test::special_files()) {
    SCOPED_TRACE(special.name);
    TempDir dir;
    const fs::path cache = dir.path() / "cache";
    const auto placed = test::place_special(cache / kCardCacheFile, special.kind, kCardListMaxBytes);
    ASSERT_EQ(placed.error, "");
    auto shared = std::make_shared<Shared>();
    auto [tx, rx] = EngineChannel::make();
    shared->engine_tx = std::move(tx);
    const std::string verdict = test::run_guarded([&]() -> std::string {
      std::vector<std::string> lines;
      load_card_db(cache, nullptr, [&](std::string l) { lines.push_back(std::move(l)); }, shared);
      if (rx.try_recv()) return "cards were sent";
      if (!any_has(lines, "本地卡牌缓存") || !any_has(lines, reason_for(special.kind)))
        return "no line about the cache and why: " + joined(lines);
      return "";
    });
    EXPECT_EQ(verdict, "");
  }
}

TEST(SpecialFiles, StoredPackFilesAreRefusedAndLoggedWithTheReason) {
  for (const char* which : {".json", ".sig"}) {
    for (const auto& special : test::special_files()) {
      SCOPED_TRACE(std::string(which) + " as " + special.name);
      test::PackFixture f;
      test::PackSigner key;
      f.pin(key);
      f.put_signed("demo", test::pack_doc("demo"), key);
      f.put_signed("good", test::pack_doc("good"), key);
      const uint64_t cap = std::string(which) == ".json" ? kPackFileMaxBytes : kPackSignatureMaxBytes;
      const auto placed = test::place_special(f.packs_dir() / (std::string("demo") + which), special.kind, cap);
      ASSERT_EQ(placed.error, "");
      const std::string verdict = test::run_guarded([&]() -> std::string {
        f.open();
        if (f.listed_ids() != std::vector<std::string>{"generic", "hearthstone", "good"}) return "other packs listed";
        const auto lines = f.logs.all();
        if (!any_has(lines, "demo") || !any_has(lines, reason_for(special.kind)))
          return "no line about the pack and why: " + joined(lines);
        return "";
      });
      EXPECT_EQ(verdict, "");
    }
  }
}

}  // namespace
}  // namespace cv
