// The real program's settings window left open on the games page while the
// game appears on the disk: its install, then its logging switch, then its
// log file show up on the page without reopening the window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "hearthstone/hs_locator.h"
#include "support/program.h"
#include "support/program_test.h"
#include "test_util.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// In the settings window: what the games page shows, each time it changes.
constexpr const char* kWatch = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('settings') >= 0) {
  const text = (id) => document.getElementById(id).textContent;
  let last = '';
  setInterval(() => {
    const page = document.querySelector('section.page[data-page="games"]');
    const now = JSON.stringify({shown: !!page && !page.hidden, dir: text('hsDir'), log: text('hsLog'),
                                latest: text('hsLatest')});
    if (now === last) return;
    last = now;
    log('GAMES ' + now);
  }, 100);
}
)js";

constexpr const char* kNotFound = "没找到，请手动选择包含 Hearthstone.exe 的文件夹";

class GamesPageProgram : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    // A Wine prefix with drive C and nothing of the game yet.
    prefix_ = home_.path() / "prefix";
    fs::create_directories(prefix_ / "dosdevices");
    fs::create_directories(prefix_ / "drive_c/ProgramData");
    fs::create_directory_symlink("../drive_c", prefix_ / "dosdevices" / "c:");
  }

  fs::path local_app_data() const { return prefix_ / "drive_c/users/me/AppData/Local"; }
  test::ProgramOptions options() const {
    return {display_,
            {},
            {{"WINEPREFIX", prefix_.string()},
             {"ProgramData", (prefix_ / "drive_c/ProgramData").string()},
             {"LOCALAPPDATA", local_app_data().string()},
             {"USER", "me"}},
            kWatch};
  }

  // The page's latest report once `want` holds for it; the latest report
  // (or none) when the time ran out first.
  static std::optional<json> wait_page(test::Program& p, const std::function<bool(const json&)>& want,
                                       std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::optional<json> last;
    for (;;) {
      const std::string out = p.output();
      const std::string marker = "PAGE GAMES ";
      const size_t at = out.rfind(marker);
      if (at != std::string::npos) {
        const size_t from = at + marker.size();
        const size_t nl = out.find('\n', from);
        json v = json::parse(out.substr(from, nl == std::string::npos ? std::string::npos : nl - from), nullptr, false);
        if (!v.is_discarded()) last = std::move(v);
      }
      if (last && want(*last)) return last;
      if (!p.running() || std::chrono::steady_clock::now() >= end) return last;
      std::this_thread::sleep_for(100ms);
    }
  }

  fs::path prefix_;
};

TEST_F(GamesPageProgram, ShowsTheInstallItsLoggingAndItsLogAsTheyAppear) {
  test::Program program(home_.path());
  ASSERT_TRUE(program.start(options()));
  // A first start with logging off opens the window on the games page.
  auto seen = wait_page(program, [](const json& j) { return j["shown"] == true && j["dir"] == kNotFound; }, 60s);
  ASSERT_TRUE(seen && (*seen)["dir"] == kNotFound) << (seen ? seen->dump() : "no page") << "\n" << program.output();
  ASSERT_EQ((*seen)["shown"], true) << seen->dump();

  // The launcher's database names the folder, as Battle.net leaves it.
  const fs::path install = prefix_ / "drive_c/Program Files (x86)/Hearthstone";
  fs::create_directories(install);
  std::ofstream(install / "Hearthstone.exe") << "MZ";
  fs::create_directories(prefix_ / "drive_c/ProgramData/Battle.net/Agent");
  std::ofstream(prefix_ / "drive_c/ProgramData/Battle.net/Agent/product.db")
      << "\x12hs\x12\"C:/Program Files (x86)/Hearthstone\x1a";
  auto is_install = [&](const json& j) {
    std::error_code ec;
    return j["dir"].is_string() && fs::equivalent(j["dir"].get<std::string>(), install, ec);
  };
  seen = wait_page(program, is_install, 60s);
  ASSERT_TRUE(seen && is_install(*seen)) << "the page still shows " << (seen ? seen->dump() : "nothing") << "\n"
                                         << program.output();

  // Logging turned on outside the program (by hand, or by another tool).
  const fs::path config = log_config_path_in(local_app_data());
  fs::create_directories(config.parent_path());
  ASSERT_TRUE(enable_power_log(config).ok());
  // The page names the file it read: "已开启：<file>".
  auto is_on = [&](const json& j) {
    const std::string on = "已开启：";
    if (!j["log"].is_string() || j["log"].get<std::string>().rfind(on, 0) != 0) return false;
    std::error_code ec;
    return fs::equivalent(j["log"].get<std::string>().substr(on.size()), config, ec);
  };
  seen = wait_page(program, is_on, 60s);
  ASSERT_TRUE(seen && is_on(*seen)) << "the page still shows " << (seen ? seen->dump() : "nothing");

  // The game starts and writes its log.
  const fs::path power_log = install / "Logs" / "Power.log";
  fs::create_directories(power_log.parent_path());
  std::ofstream(power_log) << "D 00:00:00.0000000 GameState.DebugPrintPower() - CREATE_GAME\n";
  auto is_log = [&](const json& j) {
    std::error_code ec;
    return j["latest"].is_string() && fs::equivalent(j["latest"].get<std::string>(), power_log, ec);
  };
  seen = wait_page(program, is_log, 60s);
  ASSERT_TRUE(seen && is_log(*seen)) << "the page still shows " << (seen ? seen->dump() : "nothing");
  EXPECT_EQ((*seen)["shown"], true) << "the window left the games page";
  EXPECT_TRUE(program.terminate());
}

}  // namespace
}  // namespace cv
