/*
 * Exercises writing files whole, reading them with and without a size cap, and making folders
 * private to their owner. Each test works in its own temporary folder and looks at what is left on
 * disk as well as at the returned error. Counting folder entries is how leftover temporary files
 * are noticed. The writing and folder functions return an error code that is true on failure, so
 * ASSERT_FALSE there means success.
 */
#include "base/fs_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_util.h"

namespace cv {
namespace {

// Counts direct children only; a folder counts as one entry whatever it holds.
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
  // Shorter than the first text, so a write over the old bytes without truncation would leave a
  // visible tail.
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
  // A plain file cannot be renamed over a folder, so the write gets as far as its last step and
  // fails there.
  std::filesystem::create_directories(target / "inside");
  const auto ec = write_atomic(target, "bytes");
  EXPECT_TRUE(ec);
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  // Only the target folder remains, which shows the temporary file was removed after the failure.
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteAtomic, ParentThatIsAFileFails) {
  TempDir dir;
  dir.write("plain", "x");
  // The parent chain cannot be created through a plain file, so this fails before the target could
  // exist.
  EXPECT_TRUE(write_atomic(dir.path() / "plain" / "child.json", "y"));
  EXPECT_EQ(slurp(dir.path() / "plain"), "x");
}

TEST(ReadFile, WholeFileAndErrors) {
  TempDir dir;
  std::string big(200000, 'q');
  // A NUL in the middle catches a reader that treats the content as a C string and stops early.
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

namespace cv {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // The fallback has bits outside 07777, so a failed stat can never equal a mode a test expects.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

TEST(ReadRegularFile, CapIsInclusiveAndRefusalsSayWhy) {
  TempDir dir;
  const auto p = dir.write("f", std::string(100, 'x'));
  std::error_code ec;
  EXPECT_EQ(read_regular_file(p, 100, &ec), std::string(100, 'x'));
  EXPECT_FALSE(ec);
  // One byte below the file's size: 100 passes with a cap of 100, while 99 gives TooLarge and no
  // partial content.
  EXPECT_FALSE(read_regular_file(p, 99, &ec).has_value());
  EXPECT_EQ(ec, FileError::TooLarge);
  EXPECT_FALSE(read_regular_file(dir.path(), 100, &ec).has_value());
  EXPECT_EQ(ec, FileError::NotRegular);
  EXPECT_EQ(ec.message(), "不是普通文件");
  EXPECT_FALSE(read_regular_file(dir.path() / "nope", 100, &ec).has_value());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// A leftover temporary file, even one that is a link to a file elsewhere,
// is replaced, never written through; the new file has the mode asked for.
TEST(WriteAtomic, LeftoverTempIsNotWrittenThroughAndModeIsKept) {
  TempDir dir;
  const auto victim = dir.write("victim", "precious");
  const auto target = dir.path() / "settings.json";
  // The name is the target's path plus the process id and .tmp. It has to match the temporary name
  // write_atomic uses, or the link is never met and the test proves nothing.
  std::filesystem::create_symlink(victim, target.string() + "." + std::to_string(::getpid()) + ".tmp");
  ASSERT_FALSE(write_atomic(target, "new", 0600));
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  // The victim and the target; the planted link is gone.
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(OwnerOnlyDir, MadeOrTightenedAndNothingElseAccepted) {
  TempDir dir;
  const auto fresh = dir.path() / "a" / "b";
  ASSERT_FALSE(ensure_owner_only_dir(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  // This folder exists beforehand and is set to 0755 explicitly, so the result does not depend on
  // the umask. Tightening it must keep its contents.
  const auto open = dir.path() / "open";
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0755);
  dir.write("open/settings.json", "{}");
  ASSERT_FALSE(ensure_owner_only_dir(open));
  EXPECT_EQ(mode_of(open), 0700u);
  EXPECT_EQ(slurp(open / "settings.json"), "{}");
  const auto file = dir.write("file", "x");
  // A plain file at the path is an error, and it is neither replaced nor changed.
  EXPECT_TRUE(ensure_owner_only_dir(file));
  EXPECT_EQ(slurp(file), "x");
}

}  // namespace
}  // namespace cv
