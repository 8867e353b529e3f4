// The game's folders are worked out from the environment by the engine and
// the drive scan on their own threads; with no USER or LOGNAME set the name
// comes from the password database. scripts/tsan reports a race here if that
// lookup shares static state between threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hearthstone/hs_locator.h"

namespace cv {
namespace {

class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) value_ = v;
  }
  ~SavedEnv() {
    if (value_) ::setenv(name_, value_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

TEST(AccountName, ThreadsWorkOutTheFoldersAtOnceWithoutUserOrLogname) {
  SavedEnv user("USER"), logname("LOGNAME"), local("LOCALAPPDATA"), prefix("WINEPREFIX");
  ::unsetenv("USER");
  ::unsetenv("LOGNAME");
  ::unsetenv("LOCALAPPDATA");
  ::setenv("WINEPREFIX", "/tmp/cv-account-name-prefix", 1);
  const auto expected = hs_env_from_environment().local_app_data;
  ASSERT_FALSE(expected.empty()) << "no account name in the password database";

  std::vector<std::thread> threads;
  std::vector<std::filesystem::path> seen(4);
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 200; ++i) seen[t] = hs_env_from_environment().local_app_data;
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& p : seen) EXPECT_EQ(p, expected);
}

}  // namespace
}  // namespace cv
