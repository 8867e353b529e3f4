// The compiled-in pages decode to the bytes of their source files.
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace cv {
namespace {

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, not
// an error, so the caller checks that it exists first.
std::string read_source(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AssetStore, EveryEntryRoundTripsToItsSourceFile) {
  AssetStore store;
  const auto keys = store.keys();
  // With no keys both loops below would pass without checking a thing.
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(store.contains("/cv.js"));
  EXPECT_TRUE(store.contains("/overlay.html"));
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // The next step drops this first character: "/cv.js" becomes "cv.js" under CV_UI_DIR. Joined
    // with its slash, the key would be an absolute path and replace the folder.
    ASSERT_EQ(key.front(), '/');
    const auto source = std::filesystem::path(CV_UI_DIR) / key.substr(1);
    ASSERT_TRUE(std::filesystem::exists(source));
    auto bytes = store.read(key);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(bytes.value(), read_source(source));
  }
  // Tests and tooling of the pages stay out of the program.
  for (const std::string& key : keys) {
    // Searching back from position 0 can match only at the start, so this is a prefix test.
    EXPECT_NE(key.rfind("/tests/", 0), 0u) << key;
    EXPECT_NE(key, "/CMakeLists.txt");
  }
}

TEST(AssetStore, UnknownKeysAndDamagedStreamsFail) {
  AssetStore store;
  // Keys match exactly: a lost leading slash, an added trailing one or other letter case finds
  // nothing.
  for (const char* key : {"/nope.html", "overlay.html", "/", "", "/overlay.html/", "/OVERLAY.HTML"}) {
    auto r = store.read(key);
    EXPECT_FALSE(r.ok()) << key;
  }
  const unsigned char junk[] = {1, 2, 3, 4};
  // Four packed bytes that claim to unpack to 10.
  const AssetEntry entries[] = {{"/bad.js", junk, sizeof junk, 10}};
  AssetStore bad(entries);
  auto r = bad.read("/bad.js");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "页面文件损坏：/bad.js");
}

TEST(AssetStore, ContentTypesAndRequestKeys) {
  EXPECT_EQ(asset_content_type("/overlay.html"), "text/html; charset=utf-8");
  EXPECT_EQ(asset_content_type("/cv.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(asset_content_type("/settings.css"), "text/css; charset=utf-8");
  EXPECT_EQ(asset_content_type("/assets/corvenna-icon.png"), "image/png");
  EXPECT_EQ(asset_content_type("/x.bin"), "application/octet-stream");

  // Fragment and query are cut off, and an address without a path still gives "/".
  EXPECT_EQ(asset_key_of_uri("corvenna://app/settings.html#llm"), "/settings.html");
  EXPECT_EQ(asset_key_of_uri("corvenna://app/assets/corvenna-icon.png?v=2"), "/assets/corvenna-icon.png");
  EXPECT_EQ(asset_key_of_uri("corvenna://app"), "/");
  EXPECT_EQ(asset_key_of_uri("corvenna://app/"), "/");
}

}  // namespace
}  // namespace cv
