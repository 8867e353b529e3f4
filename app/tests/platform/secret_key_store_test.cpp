#include "platform/secret_key_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "settings/settings_store.h"
#include "test_util.h"

namespace cv {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SecretKeyStore, NoKeyringMeansSecretsStayInMemory) {
  for (const char* bus : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/cv-bus"}) {
    SCOPED_TRACE(bus ? bus : "no bus");
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus);
    const auto start = std::chrono::steady_clock::now();
    constexpr std::chrono::milliseconds kWait{2000};
    auto source = make_secret_key_store(kWait);
    EXPECT_EQ(source->load().state, SecretKeySource::State::Unreachable);
    EXPECT_FALSE(source->store(std::string(32, 'k')));
    // Each of the two calls within its wait, with a margin a busy machine does not eat.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kWait + std::chrono::seconds(3));

    TempDir dir;
    auto store = SettingsStore::load(dir.path() / "settings.json", make_secret_protector());
    ASSERT_TRUE(store.update(Json::parse(R"({"llm": {"apiKey": "sk-live"}})")).ok());
    EXPECT_EQ(store.data.llm.apiKeyEnc, "");
    EXPECT_EQ(store.api_key(), "sk-live");
    EXPECT_EQ(slurp(dir.path() / "settings.json").find("sk-live"), std::string::npos);
  }
}

// Inside a private session bus with an unlocked keyring (started by the
// outer test below): the key is created once and found again by a new store.
void keyring_round_trip(const std::filesystem::path& folder) {
  const auto file = folder / "settings.json";
  {
    auto source = make_secret_key_store();
    ASSERT_EQ(source->load().state, SecretKeySource::State::Missing);
    auto store = SettingsStore::load(file, make_secret_protector());
    ASSERT_TRUE(store.update(Json::parse(R"({"llm": {"apiKey": "sk-keyring"}})")).ok());
    ASSERT_EQ(store.data.llm.apiKeyEnc.rfind("dpapi:", 0), 0u);
    EXPECT_TRUE(store.set_user("u", "n", "user-token").ok());
  }
  auto found = make_secret_key_store()->load();
  ASSERT_EQ(found.state, SecretKeySource::State::Found);
  EXPECT_EQ(found.key.size(), AesGcmProtector::kKeySize);
  auto again = SettingsStore::load(file, make_secret_protector());
  EXPECT_EQ(again.api_key(), "sk-keyring");
  EXPECT_EQ(again.user_token(), "user-token");
  EXPECT_EQ(slurp(file).find("sk-keyring"), std::string::npos);
}

TEST(SecretKeyStore, KeyLivesInTheKeyring) {
  if (const char* inner = std::getenv("CV_KEYRING_FOLDER")) {
    keyring_round_trip(inner);
    return;
  }
  if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0)
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon not installed";
  TempDir home;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::filesystem::create_directories(home.path() / "run");
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  const std::string h = home.path().string();
  // A private bus, keyring folder and runtime folder: the user's own keyring
  // is never touched.
  const std::string cmd =
      "cd '" + h + "' && env HOME='" + h + "' XDG_DATA_HOME='" + h + "/data' XDG_RUNTIME_DIR='" + h +
      "/run' CV_KEYRING_FOLDER='" + h + "' timeout 60 dbus-run-session -- sh -c " +
      "'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && exec \"$0\" "
      "--gtest_filter=SecretKeyStore.KeyLivesInTheKeyring' '" + self + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string output;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  // The inner run never started: the bus or the keyring daemon is unusable here.
  if (output.find("[ RUN") == std::string::npos) GTEST_SKIP() << "no session keyring could be started:\n" << output;
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace cv
