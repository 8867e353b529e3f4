// The real program under Xvfb on a home that someone tampered with: FIFOs
// where its files should be, a corrupt settings file with a save's leftover
// beside it, and a page that tries to write the fields only the program may.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// From the overlay: a patch of internal fields, then what the pages see.
constexpr const char* kProbe = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  const said = (p) => p.then((v) => ({ok: v}), (e) => ({err: String(e && e.message || e)}));
  (async () => {
    const set = await said(cv.invoke('settings:set',
        {server: {keyPem: '-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n', keyId: '0123456789abcdef'}}));
    log('PROBE set ' + JSON.stringify(set.err !== undefined ? set : {ok: true}));
    const get = await said(cv.invoke('settings:get'));
    log('PROBE get ' + JSON.stringify(get.ok ? {trusted: get.ok.server.trusted, notice: get.ok.notice || ''} : get));
    const st = await said(cv.invoke('status:get'));
    log('PROBE status ' + JSON.stringify(st.ok ? {ok: true} : st));
  })();
}
)js";

// Follows links. A failed stat gives 0xFFFF, which a mode masked with 07777 can never equal, so a
// missing file fails a comparison such as with 0600 instead of passing.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

// Uses lstat, so a link that leads to a FIFO does not count, and neither does a missing path.
bool stands_as_fifo(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A process id that no process has now.
pid_t ended_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output the child inherited from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The wait has reaped the child, so not even a zombie holds the number. The system may hand it
  // out again later.
  return child;
}

class HostileHomeProgram : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    local_ = home_.path() / "local";
    // The folder starts at 0755, so the 0700 that both tests expect at the end has to come from
    // the program's run.
    fs::create_directories(data_dir());
    ::chmod(data_dir().c_str(), 0755);
    std::ofstream(data_dir() / ".welcomed") << "1700000000000";
  }
  fs::path data_dir() const { return home_.path() / "data" / std::string(app_config().identifier); }
  test::ProgramOptions options() const { return {display_, {}, {{"LOCALAPPDATA", local_.string()}}, kProbe}; }

  // None means no such line came within 60 s. Text that is not JSON gives a discarded value rather
  // than an exception, so a filled result alone does not prove that it parsed.
  std::optional<json> line(test::Program& p, const std::string& what) {
    const auto text = p.wait_for_line("PAGE PROBE " + what + " ", 60s);
    if (!text) return std::nullopt;
    return json::parse(*text, nullptr, false);
  }

  fs::path local_;
};

TEST_F(HostileHomeProgram, FifosInPlaceOfItsFilesAndAPagesInternalPatchAreRefusedAtOnce) {
  const fs::path settings = data_dir() / "settings.json";
  const fs::path layouts = data_dir() / "layouts.json";
  const fs::path log_config = log_config_path_in(local_);
  fs::create_directories(log_config.parent_path());
  // Opening a FIFO to read normally blocks until a writer comes, and none comes here: a plain open
  // of one of these would hang the program.
  for (const fs::path& p : {settings, layouts, log_config}) ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;

  test::Program program(home_.path());
  ASSERT_TRUE(program.start(options()));
  const auto set = line(program, "set");
  ASSERT_TRUE(set) << "the pages never answered\n" << program.output();
  // Must stop the test here, because the next line indexes a const json, where a missing key is
  // undefined behaviour.
  ASSERT_TRUE(set->contains("err")) << *set;
  // The text ends in "server.key", the common start of keyPem and keyId, so a refusal naming
  // either field passes.
  EXPECT_NE((*set)["err"].get<std::string>().find("页面不能修改设置项 server.key"), std::string::npos) << *set;
  const auto get = line(program, "get");
  ASSERT_TRUE(get) << program.output();
  EXPECT_EQ((*get)["trusted"], false) << *get;
  // The engine runs too: it read layouts.json and log.config at its start.
  const auto status = line(program, "status");
  ASSERT_TRUE(status) << program.output();
  EXPECT_EQ((*status)["ok"], true) << *status;

  EXPECT_NE(program.output().find("settings.json"), std::string::npos) << program.output();
  EXPECT_NE(program.output().find("不是普通文件"), std::string::npos) << program.output();
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  // Still being FIFOs shows that the program neither removed them nor saved regular files over
  // them.
  for (const fs::path& p : {settings, layouts, log_config}) EXPECT_TRUE(stands_as_fifo(p)) << p << " was replaced";
  EXPECT_TRUE(program.terminate());
}

TEST_F(HostileHomeProgram, CorruptSettingsAreSetAsideAndToldAndAKilledSavesLeftoverGoes) {
  const fs::path settings = data_dir() / "settings.json";
  // Well-formed JSON with a wrong type: rate is a string. The same bytes must turn up in
  // settings.json.bad below.
  std::ofstream(settings) << R"({"volume": 0.5, "rate": "fast"})";
  ::chmod(settings.c_str(), 0644);
  // Gives a name like settings.json.4242.tmp, whose number belongs to no running process: a save
  // that nobody will finish.
  const fs::path leftover = data_dir() / ("settings.json." + std::to_string(ended_pid()) + ".tmp");
  std::ofstream(leftover) << R"({"volume": 0.)";

  test::Program program(home_.path());
  ASSERT_TRUE(program.start(options()));
  const auto get = line(program, "get");
  ASSERT_TRUE(get) << program.output();
  const std::string notice = (*get)["notice"].get<std::string>();
  EXPECT_NE(notice.find("settings.json.bad"), std::string::npos) << *get;
  // The log says why, with the reader's own words.
  EXPECT_NE(program.output().find("invalid type"), std::string::npos) << program.output();

  EXPECT_EQ(slurp(data_dir() / "settings.json.bad"), R"({"volume": 0.5, "rate": "fast"})");
  EXPECT_EQ(mode_of(data_dir() / "settings.json.bad"), 0600u);
  // Also proves that a settings.json stands here again after the bad one was set aside, since a
  // missing file would read as 0xFFFF.
  EXPECT_EQ(mode_of(settings), 0600u);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(program.terminate());
}

}  // namespace
}  // namespace cv
