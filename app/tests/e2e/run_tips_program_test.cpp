// The settings window opened after a game, in the real program: the game's
// tips were given while no settings window was open, and its history, its
// recent tips and its game counters must still show them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "support/json_lines.h"
#include "support/program.h"
#include "support/program_test.h"
#include "test_util.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kEndLine = "回放结束，已切回实时监听。";

// The overlay replays the log's last game at 32× and, once the replay has
// ended, reports the reasons its history shows and opens the settings window. The settings page, once its own status
// read has been answered, reports what it shows.
std::string page_script(const std::string& log_file) {
  return "const FILE = " + json(log_file).dump() + ";\nconst END = " + json(kEndLine).dump() + ";\n" +
         R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
const texts = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
if (location.pathname.indexOf('overlay') >= 0) {
  cv.on('speak', (item) => {
    log('RT speak ' + JSON.stringify({text: item.text}));
    if (item.text !== END) return;
    setTimeout(() => {
      log('RT card ' + JSON.stringify({skips: texts('#history .h-skip')}));
      cv.invoke('open-settings');
    }, 300);
  });
  cv.invoke('replay:list', FILE)
    .then((games) => cv.invoke('replay:start', {file: FILE, index: games[games.length - 1].index, speed: 32}))
    .then((ok) => log('RT started ' + JSON.stringify(ok)), (e) => log('RT failed ' + String(e && e.message)));
}
if (location.pathname.indexOf('settings') >= 0) {
  // Asked after the page's own read, so answered after it too.
  cv.invoke('status:get').then(() => setTimeout(() => log('RT shown ' + JSON.stringify({
    rows: texts('#hsList .h-text'),
    recent: texts('#hmRecent .h-text'),
    counters: texts('.counter .num'),
    skips: texts('#hsList .h-item.skipped .h-meta'),
  })), 0));
}
)js";
}

class RunTipsProgram : public test::ProgramTest {
 protected:
  RunTipsProgram() : ProgramTest({true, false}) {}
  test::Program program_{home_.path()};
};

TEST_F(RunTipsProgram, ASettingsWindowOpenedAfterAGameShowsItsTipsAndCounts) {
  CV_REQUIRE_SHARED_DATA(log_file, "bg-whole-game-converted.Power.log");
  if (IsSkipped()) return;
  // No model requests: a game's tips come from the local rules alone.
  program_.returning_user(
      json{{"features", {{"heroPick", false}, {"combatPlan", false}, {"review", false}, {"detectGames", false}}}}
          .dump());
  ASSERT_TRUE(program_.start({display_, {}, {}, page_script(log_file.string())}));
  const auto started = program_.wait_for_line("PAGE RT started ", 60s);
  ASSERT_EQ(started.value_or("none"), "true") << program_.output();
  // The game takes about 25 s at 32×.
  const auto shown_line = program_.wait_for_line("PAGE RT shown ", 180s);
  ASSERT_TRUE(shown_line) << program_.output();
  const json shown = json::parse(*shown_line);

  std::vector<std::string> heard;
  for (const json& s : test::json_lines_after(program_.output(), "PAGE RT speak ")) heard.push_back(s["text"]);
  ASSERT_GE(heard.size(), 10u) << "a whole game gives tips";
  const size_t kept = std::min<size_t>(heard.size(), 200);
  ASSERT_EQ(shown["rows"].size(), kept) << shown.dump();
  // Newest first, as the overlay heard them.
  for (size_t i = 0; i < kept; ++i) EXPECT_EQ(shown["rows"][i], heard[heard.size() - 1 - i]) << "row " << i;
  EXPECT_EQ(shown["recent"], json(std::vector<std::string>{heard.rbegin(), heard.rbegin() + 3}));
  // The game's own count: the tips since it went live, most of the replay's.
  ASSERT_EQ(shown["counters"].size(), 4u) << shown.dump();
  const size_t tips = std::stoul(shown["counters"][0].get<std::string>());
  EXPECT_GE(tips, heard.size() / 2) << shown.dump();
  EXPECT_LE(tips, heard.size()) << shown.dump();
  // What the card dropped unsaid at 32× the pages show so, with the card's
  // reasons, rather than as heard.
  const auto card = program_.wait_for_line("PAGE RT card ", 1s);
  ASSERT_TRUE(card) << program_.output();
  const auto dropped_by_card = [](const json& reasons) {
    size_t n = 0;
    for (const json& r : reasons) {
      const std::string t = r;
      for (const char* why : {"回放太快，没来得及播", "回放已到第", "被紧急提示顶掉", "被打断"}) {
        if (t.find(why) != std::string::npos) {
          ++n;
          break;
        }
      }
    }
    return n;
  };
  const size_t dropped = dropped_by_card(json::parse(*card)["skips"]);
  EXPECT_GT(dropped, 0u) << "at 32× the card drops some tips: " << *card;
  EXPECT_EQ(dropped_by_card(shown["skips"]), dropped) << shown.dump();
  EXPECT_TRUE(program_.terminate());
}

}  // namespace
}  // namespace cv
