// Every file a compiled-in page refers to is compiled in too: a missing one
// is a failed request in the running program, which no page test notices.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "shell/assets.h"

namespace cv {
namespace {

// The key a reference of the page `page_key` names; empty for what is not
// one of our files (other schemes, data, fragments).
std::string referenced_key(const std::string& page_key, std::string ref) {
  if (ref.size() >= 2 && (ref.front() == '\'' || ref.front() == '"')) ref = ref.substr(1, ref.size() - 2);
  if (ref.empty() || ref.front() == '#' || ref.find(':') != std::string::npos) return {};
  ref = ref.substr(0, ref.find_first_of("?#"));
  if (ref.front() == '/') return ref;
  return page_key.substr(0, page_key.rfind('/') + 1) + ref;
}

TEST(PageReferences, EveryLocalFileAPageNamesIsServed) {
  AssetStore store;
  const std::regex ref(R"re((?:src|href)\s*=\s*"([^"]*)"|url\(\s*([^)]*?)\s*\))re");
  int checked = 0;
  for (const std::string& key : store.keys()) {
    if (!key.ends_with(".html") && !key.ends_with(".css")) continue;
    const auto text = store.read(key);
    ASSERT_TRUE(text.ok()) << text.error();
    const std::string& s = text.value();
    for (auto it = std::sregex_iterator(s.begin(), s.end(), ref); it != std::sregex_iterator(); ++it) {
      const std::string raw = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      const std::string target = referenced_key(key, raw);
      if (target.empty()) continue;
      ++checked;
      EXPECT_TRUE(store.contains(target)) << key << " names " << raw << ", which is not compiled in";
    }
  }
  EXPECT_GE(checked, 7) << "the pages' own scripts and styles were not found as references";
}

TEST(PageReferences, TheLogoIsA256PixelRgbaPng) {
  AssetStore store;
  const auto png = store.read("/assets/corvenna-icon.png");
  ASSERT_TRUE(png.ok()) << png.error();
  const std::string& b = png.value();
  ASSERT_GT(b.size(), 33u);
  EXPECT_EQ(b.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(b.substr(12, 4), "IHDR");
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  EXPECT_EQ(uint8_t(b[24]), 8) << "bit depth";
  EXPECT_EQ(uint8_t(b[25]), 6) << "colour type (RGBA)";
  EXPECT_EQ(asset_content_type("/assets/corvenna-icon.png"), "image/png");
}

}  // namespace
}  // namespace cv
