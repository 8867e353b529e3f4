// The data folder refusing writes (read-only, or the disk full): a settings
// change is refused with its text, what the pages and the engine see stays as
// stored, nothing half-written is left behind, and the next start reads the
// old settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "channels/dispatcher.h"
#include "engine/engine_fixture.h"
#include "settings/settings_store.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether a new file can be made in the folder right now.
bool can_create_in(const fs::path& dir) {
  const fs::path probe = dir / ".probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// A fault put on the folder; lifted when it goes. skip says why it could not
// be made here.
struct FolderFault {
  std::function<void()> lift;
  std::string skip;
  ~FolderFault() {
    if (lift) lift();
  }
};

bool set_immutable(const fs::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Read-only: the folder's write bits off; where that binds no one (root),
// the folder marked immutable, which binds root too.
void make_read_only(const fs::path& dir, FolderFault& f) {
  ::chmod(dir.c_str(), 0555);
  f.lift = [dir] { ::chmod(dir.c_str(), 0755); };
  if (!can_create_in(dir)) return;
  if (set_immutable(dir, true)) {
    f.lift = [dir] {
      set_immutable(dir, false);
      ::chmod(dir.c_str(), 0755);
    };
    if (!can_create_in(dir)) return;
  }
  f.skip = "the data folder stays writable here (neither its mode nor the immutable flag binds this user)";
}

// Full: no file of this process may grow past a few bytes; the write fails
// with EFBIG instead of the signal ending the process.
void make_full(const fs::path&, FolderFault& f) {
  rlimit old{};
  if (::getrlimit(RLIMIT_FSIZE, &old) != 0) {
    f.skip = "the file size limit cannot be read";
    return;
  }
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &before);
  rlimit tiny = old;
  tiny.rlim_cur = 64;
  if (::setrlimit(RLIMIT_FSIZE, &tiny) != 0) {
    ::sigaction(SIGXFSZ, &before, nullptr);
    f.skip = "the file size limit cannot be lowered";
    return;
  }
  f.lift = [old, before] {
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &before, nullptr);
  };
}

// The one check, under whichever fault apply puts on the folder.
void refused_and_nothing_lost(void (*apply)(const fs::path&, FolderFault&)) {
  test::World w(R"({"volume": 0.7, "verbosity": "quiet"})");
  const fs::path dir = w.shared->data_dir;
  const fs::path file = dir / "settings.json";
  // A change that is stored, so the file is the program's own.
  ASSERT_TRUE(dispatch_invoke(nullptr, w.shared, "settings:set", Json::parse(R"([{"muted": true}])")).ok());
  ASSERT_TRUE(w.next().has_value());
  const std::string stored = slurp(file);
  const auto names = names_in(dir);

  Result<Json> refused = Result<Json>::err("");
  {
    FolderFault fault;
    apply(dir, fault);
    if (!fault.skip.empty()) GTEST_SKIP() << fault.skip;
    refused = dispatch_invoke(nullptr, w.shared, "settings:set",
                              Json::parse(R"([{"volume": 0.2, "muted": false, "llm": {"apiKey": "sk-new"}}])"));
  }
  ASSERT_FALSE(refused.ok()) << "the change was reported as saved";
  EXPECT_THAT(refused.error(), StartsWith("保存设置失败："));
  EXPECT_GT(refused.error().size(), std::string("保存设置失败：").size());
  EXPECT_EQ(refused.error().find('\n'), std::string::npos);

  // The pages and the engine see what is stored; the engine was not told.
  auto view = dispatch_invoke(nullptr, w.shared, "settings:get", Json::array());
  ASSERT_TRUE(view.ok());
  EXPECT_EQ((*view)["volume"], 0.7);
  EXPECT_EQ((*view)["muted"], true);
  EXPECT_EQ((*view)["llm"]["hasKey"], false);
  EXPECT_FALSE(w.next(200ms).has_value());

  // Nothing half-written, the file as it was.
  EXPECT_EQ(names_in(dir), names);
  EXPECT_EQ(slurp(file), stored);

  // The next start reads the old settings.
  auto again = SettingsStore::load(file, test::memory_protector());
  EXPECT_EQ(again.data.volume, 0.7);
  EXPECT_TRUE(again.data.muted);
  EXPECT_EQ(again.data.verbosity, Verbosity::Quiet);

  // With room again, the same change is stored.
  auto saved = dispatch_invoke(nullptr, w.shared, "settings:set", Json::parse(R"([{"volume": 0.2}])"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(SettingsStore::load(file, test::memory_protector()).data.volume, 0.2);
}

TEST(DataFolderFault, ReadOnlyFolderRefusesTheChangeAndLosesNothing) { refused_and_nothing_lost(make_read_only); }

TEST(DataFolderFault, FullDiskRefusesTheChangeAndLosesNothing) { refused_and_nothing_lost(make_full); }

}  // namespace
}  // namespace cv
