// The real program on one data folder, started again from another session's
// runtime folder and from none (the guard alone: data_folder_lock_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/program.h"
#include "support/program_test.h"
#include "test_util.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real program, a settings change made, then started again on the same
// data folder from another session's runtime folder and from none: each
// later start hands over and ends without a page, a start-up or a save; the
// first copy's change is what stays stored.
constexpr const char* kVolumeProbe = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  cv.invoke('settings:set', {volume: 0.3}).then((v) => log('PROBE volume ' + v.volume),
                                                (e) => log('PROBE refused ' + String(e && e.message)));
} else if (location.pathname.indexOf('settings') >= 0) {
  log('PROBE settings');
}
)js";

class DataFolderProgram : public test::ProgramTest {};

TEST_F(DataFolderProgram, ASecondStartFromAnotherRuntimeFolderOrNoneHandsOverAndTheFirstsChangeStays) {
  test::Program first(home_.path());
  first.returning_user("{}");
  ASSERT_TRUE(first.start({display_, {}, {}, kVolumeProbe}));
  ASSERT_TRUE(first.wait_for_output("PAGE PROBE volume 0.3", 90s)) << first.output();
  const fs::path settings = first.data_dir() / "settings.json";
  const std::string stored = slurp(settings);
  ASSERT_NE(stored.find("\"volume\": 0.3"), std::string::npos) << stored;

  const fs::path other_run = home_.path() / "run-other";
  fs::create_directories(other_run);
  ::chmod(other_run.c_str(), 0700);
  const struct {
    const char* name;
    std::string run;  // empty: a terminal without a session
  } starts[] = {{"another session's runtime folder", other_run.string()}, {"no runtime folder", ""}};
  for (const auto& s : starts) {
    SCOPED_TRACE(s.name);
    // A home of its own (its own output and temporary folder), the same data.
    TempDir later_home;
    test::Program later(later_home.path());
    ASSERT_TRUE(later.start({display_,
                             {},
                             {{"XDG_DATA_HOME", (home_.path() / "data").string()}, {"XDG_RUNTIME_DIR", s.run}},
                             kVolumeProbe}));
    const auto status = later.wait_exit(30s);
    ASSERT_TRUE(status) << "it runs beside the first copy\n" << later.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << later.output();
    EXPECT_EQ(later.output().find("PAGE "), std::string::npos) << later.output();
    EXPECT_EQ(later.output().find("没能交给它"), std::string::npos) << later.output();
  }
  EXPECT_TRUE(first.wait_for_output("PAGE PROBE settings", 30s)) << "the first copy heard of no later start\n"
                                                                 << first.output();
  EXPECT_TRUE(first.running());
  EXPECT_EQ(slurp(settings), stored) << "a later start saved its own record";
  const auto ended = first.terminate();
  EXPECT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
}

}  // namespace
}  // namespace cv
