/*
 * Runs show_welcome_if_first_run on temporary data folders and checks which page the callback gets
 * and what then stands at the marker path. Each table row prepares a log.config, a settings patch
 * and perhaps something at the marker, then makes a first start. A row that expects a page checks
 * the marker's text and starts again with the same store, which must stay quiet; the other rows
 * end after the first start. Two plain tests cover a folder that cannot be written and the choice
 * of page by itself.
 */
#include "shell/welcome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "base/json_util.h"
#include "secrets_test_util.h"
#include "settings/settings_store.h"
#include "test_util.h"

namespace cv {
namespace {

// No string here may be null: the test reads the first character to see whether one is empty. The
// name becomes part of the test's name, so it must be unique and made of letters and digits.
struct Case {
  const char* name;
  bool log_on;
  const char* patch;  // settings patch applied before the start, "" for defaults
  const char* marker;  // "", "file" or "dir": what stands at .welcomed before
  const char* opened;  // page expected, "" for none
};

class Welcome : public ::testing::TestWithParam<Case> {};

// A new folder holds no settings.json, so the store starts from the defaults and a row's patch is
// the only difference.
SettingsStore make_store(const std::filesystem::path& dir) {
  auto keys = std::make_shared<MemoryKeySource>();
  return SettingsStore::load(dir / "settings.json", std::make_unique<AesGcmProtector>(keys->handle()));
}

TEST_P(Welcome, OpensOncePerDataFolderOnThePageThatIsMissing) {
  const Case c = GetParam();
  TempDir data, local;
  const auto cfg = local.path() / "Blizzard" / "Hearthstone" / "log.config";
  std::filesystem::create_directories(cfg.parent_path());
  if (c.log_on) {
    ASSERT_TRUE(enable_power_log(cfg));
  } else {
    local.write("Blizzard/Hearthstone/log.config", "[Zone]\nLogLevel=1\n");  // no Power section
  }
  auto store = make_store(data.path());
  if (*c.patch) {
    ASSERT_TRUE(store.update(parse_json_bounded(c.patch)));
  }
  const auto marker = data.path() / kWelcomedMarker;
  if (std::string(c.marker) == "file") data.write(kWelcomedMarker, "1");
  // A folder at the marker path has to count as welcomed too, although it cannot be read as a
  // file.
  if (std::string(c.marker) == "dir") std::filesystem::create_directory(marker);

  std::mutex mu;
  std::vector<std::string> opened;
  const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  show_welcome_if_first_run(data.path(), mu, store, [&](const std::string& p) { opened.push_back(p); }, cfg);

  if (!*c.opened) {
    EXPECT_TRUE(opened.empty());
    // Only rows that planted nothing can show that no marker was written.
    if (!*c.marker) {
      EXPECT_FALSE(std::filesystem::exists(marker)) << "a ready start writes no marker";
    }
    return;
  }
  ASSERT_EQ(opened, std::vector<std::string>{c.opened});
  const std::string text = slurp(marker);
  // Milliseconds since 1970 have 13 digits until the year 2286. The whole text must match, so even
  // a trailing newline would fail.
  ASSERT_TRUE(std::regex_match(text, std::regex("[0-9]{13}"))) << text;
  EXPECT_GE(std::stoll(text), before_ms);

  // The next start with the marker in place stays quiet.
  opened.clear();
  show_welcome_if_first_run(data.path(), mu, store, [&](const std::string& p) { opened.push_back(p); }, cfg);
  EXPECT_TRUE(opened.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Welcome,
    ::testing::Values(
        // Defaults count as a ready model (the own server), so the log decides.
        Case{"DefaultsLogOff", false, "", "", "game"},
        Case{"DefaultsLogOn", true, "", "", ""},
        Case{"DirectWithoutKey", true, R"({"llm":{"mode":"direct"}})", "", "llm"},
        Case{"ServerAddressNotHttp", true, R"({"server":{"url":"ftp://example.com"}})", "", "llm"},
        Case{"NothingReady", false, R"({"llm":{"mode":"direct"}})", "", "game"},
        Case{"MarkerFile", false, "", "file", ""},
        Case{"MarkerFolder", true, R"({"llm":{"mode":"direct"}})", "dir", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WelcomeMisc, MissingLogConfigCountsAsOffAndAnUnwritableMarkerStillOpens) {
  TempDir data, local;
  auto store = make_store(data.path());
  std::mutex mu;
  std::vector<std::string> opened;
  const auto ro = data.path() / "ro";
  std::filesystem::create_directories(ro);
  ::chmod(ro.c_str(), 0500);
  // Mode 0500 lets the folder be searched but not written, so saving the marker fails while the
  // page must still open.
  show_welcome_if_first_run(ro, mu, store, [&](const std::string& p) { opened.push_back(p); },
                            local.path() / "nothing" / "log.config");
  ::chmod(ro.c_str(), 0700);
  EXPECT_EQ(opened, std::vector<std::string>{"game"});
  // As root the folder is writable anyway; otherwise nothing was written.
  if (::geteuid() != 0) {
    EXPECT_FALSE(std::filesystem::exists(ro / kWelcomedMarker));
  }
}

TEST(WelcomeMisc, PageFollowsWhatIsMissing) {
  // The first argument is looked at first: with both false the answer is "game", and "llm" comes
  // only once the log is on.
  EXPECT_EQ(welcome_page(true, true), std::nullopt);
  EXPECT_EQ(welcome_page(true, false), "llm");
  EXPECT_EQ(welcome_page(false, true), "game");
  EXPECT_EQ(welcome_page(false, false), "game");
}

}  // namespace
}  // namespace cv
