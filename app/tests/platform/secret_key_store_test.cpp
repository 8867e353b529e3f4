#include "platform/secret_key_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "settings/settings_store.h"
#include "support/fake_secret_service.h"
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
    std::vector<std::string> lines;
    auto source = make_secret_key_store(kWait, [&](std::string line) { lines.push_back(std::move(line)); });
    constexpr int kRetries = 3;
    for (int retry = 0; retry < kRetries; ++retry) {
      EXPECT_EQ(source->load().state, SecretKeySource::State::Unreachable);
      EXPECT_FALSE(source->store(std::string(32, 'k')));
    }
    // Each call within its wait, with a margin a busy machine does not eat.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kRetries * kWait + std::chrono::seconds(3));
    // Said once, however often the program asks again.
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("只在本次运行中保存在内存里"), std::string::npos) << lines[0];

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

// The lines a key store logs, from whichever thread.
class LogSink {
 public:
  std::function<void(std::string)> fn() {
    return [this](std::string line) {
      {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
        threads_.push_back(::gettid());
      }
      changed_.notify_all();
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The thread that logged the first line has ended (a keyring call's thread
  // logs the dismissal just before it finishes).
  bool wait_first_thread_gone(std::chrono::seconds bound) {
    pid_t tid = 0;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return false;
      tid = threads_.front();
    }
    const auto task = std::filesystem::path("/proc/self/task") / std::to_string(tid);
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::filesystem::exists(task)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  bool wait_for_line(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return !lines_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<pid_t> threads_;
};

// Runs the current test again in a fresh copy of this binary and checks its
// outcome; true inside that copy. GLib keeps one session bus connection per
// process, which would outlive the bus of the test that opened it.
bool in_fresh_copy(std::string* skipped) {
  if (std::getenv("CV_FRESH_COPY")) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = "CV_FRESH_COPY=1 timeout 150 '" + self + "' --gtest_filter='" + name + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  EXPECT_TRUE(pipe);
  if (!pipe) return false;
  std::string output;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  if (output.find("[  SKIPPED ] 1 test") != std::string::npos) {
    *skipped = output;
    return false;
  }
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  return false;
}

// A keyring with no default collection yet, whose prompt (the "choose a
// password for the new keyring" dialog) stays open until the test answers.
// Each test runs in a fresh copy of the binary (in_fresh_copy).
class SecretKeyPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skipped;
    outer_ = !in_fresh_copy(&skipped);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (outer_) return;
    if (std::system("command -v dbus-daemon >/dev/null") != 0) GTEST_SKIP() << "dbus-daemon not installed";
    bus_.emplace(dir_.path());
    if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    keyring_.emplace(bus_->address());
    ASSERT_EQ(keyring_->problem(), "");
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str());
  }

  // The start-up's protector, timed.
  std::unique_ptr<SecretProtector> start_up() {
    const auto start = std::chrono::steady_clock::now();
    auto p = make_secret_protector(log_.fn());
    const auto took = std::chrono::steady_clock::now() - start;
    // The store's calls give up after 5 s; a prompt must not hold start-up.
    EXPECT_LT(took, std::chrono::seconds(3)) << "start-up waited on the keyring's prompt";
    // The dialog's request reaches the keyring just after the call returns.
    EXPECT_TRUE(keyring_->wait_for([](const auto& c) { return c.prompts == 1; }));
    EXPECT_FALSE(p->available());
    return p;
  }

  // Three minutes of the program's retries, every 30 s of the key clock.
  static void retry_for_three_minutes(SecretProtector& p) {
    const int64_t t0 = key_clock_ms();
    for (int i = 1; i <= 6; ++i) p.fetch_key(t0 + i * AesGcmProtector::kRetryMs);
  }

  bool outer_ = false;
  TempDir dir_;
  std::optional<test::PrivateSessionBus> bus_;
  std::optional<test::FakeSecretService> keyring_;
  std::optional<ScopedEnv> env_;
  LogSink log_;
};

TEST_F(SecretKeyPrompt, OnePromptLeftOpenWhileTheProgramRuns) {
  if (outer_) return;
  auto protector = start_up();
  // Longer than a call's 5 s limit: nothing closes the prompt for the user.
  EXPECT_FALSE(keyring_->wait_for([](const auto& c) { return c.dismissals > 0; }, std::chrono::seconds(6)))
      << "the prompt was dismissed before anyone could answer it";
  retry_for_three_minutes(*protector);
  const auto c = keyring_->counts();
  EXPECT_EQ(c.prompts, 1);
  EXPECT_EQ(c.create_collection, 1);
  EXPECT_EQ(c.dismissals, 0);
  EXPECT_FALSE(protector->available());

  // Meanwhile a key set on the page lives in memory, and the page is told so.
  const auto file = dir_.path() / "settings.json";
  auto store = SettingsStore::load(file, std::move(protector));
  auto view = store.update(Json::parse(R"({"llm": {"apiKey": "sk-open"}})"));
  ASSERT_TRUE(view.ok());
  EXPECT_EQ((*view)["llm"]["keyVolatile"], true);
  EXPECT_EQ(store.api_key(), "sk-open");
  EXPECT_EQ(slurp(file).find("sk-open"), std::string::npos);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SecretKeyPrompt, CancelledPromptMeansMemoryForTheRunSaidOnce) {
  if (outer_) return;
  auto protector = start_up();
  keyring_->answer_prompt(/*cancel=*/true);
  ASSERT_TRUE(log_.wait_for_line(std::chrono::seconds(30)));
  // A retry while the cancelled call may still be open, then retries once it
  // has ended: the cancel is remembered and nothing is asked again.
  protector->fetch_key(key_clock_ms() + AesGcmProtector::kRetryMs);
  ASSERT_TRUE(log_.wait_first_thread_gone(std::chrono::seconds(30))) << "the cancelled call never ended";
  retry_for_three_minutes(*protector);
  const auto c = keyring_->counts();
  EXPECT_EQ(c.prompts, 1) << "asked again after the user said no";
  EXPECT_EQ(c.create_collection, 1);
  EXPECT_FALSE(protector->available());
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("只在本次运行中保存在内存里"), std::string::npos) << lines[0];

  const auto file = dir_.path() / "settings.json";
  auto store = SettingsStore::load(file, std::move(protector));
  ASSERT_TRUE(store.update(Json::parse(R"({"llm": {"apiKey": "sk-cancel"}})")).ok());
  EXPECT_EQ(store.data.llm.apiKeyEnc, "");
  EXPECT_EQ(store.api_key(), "sk-cancel");
}

TEST_F(SecretKeyPrompt, AnsweredPromptKeepsTheKeyWithoutASecondPrompt) {
  if (outer_) return;
  auto protector = start_up();
  keyring_->answer_prompt(/*cancel=*/false);
  ASSERT_TRUE(keyring_->wait_for([](const auto& c) { return c.stored == 1; }));
  // A later retry finds the key that the answered prompt let through (the
  // store's own thread may still be reading the keyring's last reply).
  int64_t now = key_clock_ms();
  for (int i = 0; i < 200 && !protector->available(); ++i) {
    protector->fetch_key(now += AesGcmProtector::kRetryMs);
    if (!protector->available()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(protector->available());
  const auto c = keyring_->counts();
  EXPECT_EQ(c.prompts, 1);
  EXPECT_EQ(c.dismissals, 0);
  EXPECT_EQ(c.stored, 1);

  const auto file = dir_.path() / "settings.json";
  {
    auto store = SettingsStore::load(file, std::move(protector));
    ASSERT_TRUE(store.update(Json::parse(R"({"llm": {"apiKey": "sk-kept"}})")).ok());
    EXPECT_EQ(store.data.llm.apiKeyEnc.rfind("dpapi:", 0), 0u);
  }
  // And a later run opens it with the stored key, asking nothing.
  auto again = SettingsStore::load(file, make_secret_protector(log_.fn()));
  EXPECT_EQ(again.api_key(), "sk-kept");
  EXPECT_EQ(keyring_->counts().prompts, 1);
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace cv
