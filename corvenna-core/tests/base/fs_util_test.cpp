#include "base/fs_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_util.h"

namespace cv {
namespace {

size_t entries(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteAtomic, CreatesFolderChainAndReplacesWhole) {
  TempDir dir;
  const auto target = dir.path() / "a" / "b" / "settings.json";
  ASSERT_FALSE(write_atomic(target, "first version, longer"));
  EXPECT_EQ(slurp(target), "first version, longer");
  ASSERT_FALSE(write_atomic(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(entries(target.parent_path()), 1u);  // no temporary file left
  ASSERT_FALSE(write_atomic(target, ""));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST(WriteAtomic, FailedRenameKeepsOldTargetAndRemovesTemp) {
  TempDir dir;
  const auto target = dir.path() / "folder";
  std::filesystem::create_directories(target / "inside");
  const auto ec = write_atomic(target, "bytes");
  EXPECT_TRUE(ec);
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteAtomic, ParentThatIsAFileFails) {
  TempDir dir;
  dir.write("plain", "x");
  EXPECT_TRUE(write_atomic(dir.path() / "plain" / "child.json", "y"));
  EXPECT_EQ(slurp(dir.path() / "plain"), "x");
}

TEST(ReadFile, WholeFileAndErrors) {
  TempDir dir;
  std::string big(200000, 'q');
  big[123456] = '\0';
  const auto p = dir.write("big", big);
  EXPECT_EQ(read_file(p), big);
  std::error_code ec;
  EXPECT_FALSE(read_file(dir.path() / "nope", &ec).has_value());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(read_file(dir.path(), &ec).has_value());  // a folder is not a file
}

}  // namespace
}  // namespace cv
