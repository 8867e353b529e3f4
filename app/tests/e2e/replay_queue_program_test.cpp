// The shared whole game replayed at 32 times real time through the real
// program: its tips come far faster than they can be said. What the overlay
// says must keep up with the replay, and stop when the replay is stopped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/json_lines.h"
#include "support/program.h"
#include "support/program_test.h"
#include "test_util.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// How long a replayed tip may wait to be said (the overlay's bound), and
// the margin a busy machine gets on top.
constexpr double kStaleMs = 5000;
constexpr double kMarginMs = 3000;
constexpr const char* kEndLine = "回放结束，已切回实时监听。";

// In the overlay: replays the log's last game at 32×, logs each tip heard,
// each caption shown and each change of the card's state, with the page's
// clock. With STOP_AFTER set, stops the replay once that many spoken tips
// have come.
std::string page_script(const std::string& log_file, int stop_after) {
  return "const FILE = " + json(log_file).dump() + ";\nconst STOP_AFTER = " + std::to_string(stop_after) + ";\n" +
         R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  const caption = document.getElementById('caption');
  const words = document.getElementById('capText');
  const card = document.getElementById('mate');
  let spoken = 0;
  cv.on('speak', (item) => {
    log('RQ speak ' + JSON.stringify({text: item.text, turn: item.turn, speak: item.speak, t: performance.now()}));
    if (item.speak === true && ++spoken === STOP_AFTER) {
      const asked = performance.now();
      cv.invoke('replay:stop').then(() => log('RQ stopped ' + JSON.stringify({t: asked})));
    }
  });
  let shown = '';
  let state = '';
  setInterval(() => {
    const text = caption.classList.contains('show') ? words.textContent : '';
    if (text !== shown && text !== '') log('RQ caption ' + JSON.stringify({text: text, t: performance.now()}));
    shown = text;
    if (card.dataset.state !== state) {
      state = card.dataset.state;
      log('RQ state ' + JSON.stringify({state: state, t: performance.now()}));
    }
  }, 50);
  cv.invoke('replay:list', FILE)
    .then((games) => cv.invoke('replay:start', {file: FILE, index: games[games.length - 1].index, speed: 32}))
    .then((ok) => log('RQ started ' + JSON.stringify(ok)), (e) => log('RQ failed ' + String(e && e.message)));
}
)js";
}

// The page's own lines of the output, to read when a check fails.
std::string page_lines(const std::string& output) {
  std::string out;
  size_t at = 0;
  while (at < output.size()) {
    const size_t nl = output.find('\n', at);
    const std::string line = output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.find("PAGE RQ ") != std::string::npos) out += line + "\n";
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

class ReplayQueueProgram : public test::ProgramTest {
 protected:
  ReplayQueueProgram() : ProgramTest({true, false}) {}

  // Starts the program on the replay; false (with the test failed) when the
  // replay did not start.
  bool start(const std::string& log_file, int stop_after) {
    // No model requests: their thinking caption would stand in for tips.
    program_.returning_user(
        json{{"features", {{"heroPick", false}, {"combatPlan", false}, {"review", false}, {"detectGames", false}}}}
            .dump());
    if (!program_.start({display_, {}, {}, page_script(log_file, stop_after)})) return false;
    const auto started = program_.wait_for_line("PAGE RQ started ", 60s);
    EXPECT_EQ(started.value_or("none"), "true") << program_.output();
    return started && *started == "true";
  }

  // Waits until the card has been out of the speaking states for `quiet`
  // (page time), or the limit passes.
  void wait_quiet(std::chrono::milliseconds quiet, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto states = test::json_lines_after(program_.output(), "PAGE RQ state ");
      const auto heard = test::json_lines_after(program_.output(), "PAGE RQ speak ");
      if (!states.empty() && !heard.empty()) {
        const json& last = states.back();
        const bool talking = last["state"] == "speaking" || last["state"] == "alert";
        // Quiet for long enough since the card last changed or a tip last came.
        const double since = std::max(last["t"].get<double>(), heard.back()["t"].get<double>());
        if (!talking && page_now() - since > static_cast<double>(quiet.count())) return;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  // The page's clock now, by a line it logs every 50 ms at least while it
  // changes; good enough to the tenth of a second for the waits above.
  double page_now() {
    double t = 0;
    for (const char* m : {"PAGE RQ state ", "PAGE RQ caption ", "PAGE RQ speak "})
      for (const json& j : test::json_lines_after(program_.output(), m)) t = std::max(t, j["t"].get<double>());
    const auto now = std::chrono::steady_clock::now();
    if (t != last_page_t_) {
      last_page_t_ = t;
      last_seen_ = now;
    }
    return t + std::chrono::duration<double, std::milli>(now - last_seen_).count();
  }

  test::Program program_{home_.path()};
  double last_page_t_ = -1;
  std::chrono::steady_clock::time_point last_seen_ = std::chrono::steady_clock::now();
};

// Each spoken tip and the first caption of its text after it came.
struct Said {
  json tip;
  std::optional<double> shown_at;
};

std::vector<Said> captions_of_tips(const std::string& output) {
  const auto captions = test::json_lines_after(output, "PAGE RQ caption ");
  std::vector<Said> out;
  for (const json& tip : test::json_lines_after(output, "PAGE RQ speak ")) {
    if (tip["speak"] != true) continue;
    Said s{tip, std::nullopt};
    for (const json& c : captions) {
      if (c["text"] == tip["text"] && c["t"].get<double>() >= tip["t"].get<double>()) {
        s.shown_at = c["t"].get<double>();
        break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

TEST_F(ReplayQueueProgram, AFastReplayNeverShowsATipLongAfterItCameAndIsQuietSoonAfterItsEnd) {
  CV_REQUIRE_SHARED_DATA(log_file, "bg-whole-game-converted.Power.log");
  if (IsSkipped()) return;
  ASSERT_TRUE(start(log_file.string(), 0));
  // The game takes about 25 s at 32×; its end line comes 1.5 s after the last.
  ASSERT_TRUE(program_.wait_for_output(kEndLine, 180s));
  wait_quiet(2s, 120s);

  const std::string out = program_.output();
  double end_at = 0;
  for (const json& tip : test::json_lines_after(out, "PAGE RQ speak "))
    if (tip["text"] == kEndLine) end_at = tip["t"].get<double>();
  const std::vector<Said> said = captions_of_tips(out);
  ASSERT_GE(said.size(), 5u) << "the game has a spoken tip for most turns:\n" << out;
  int64_t last_turn = 0;
  for (const Said& s : said) last_turn = std::max<int64_t>(last_turn, s.tip.value("turn", int64_t{0}));
  size_t shown = 0;
  for (const Said& s : said) {
    if (!s.shown_at) continue;  // dropped as stale: fine
    ++shown;
    // The last turn's tips and the review are said however long they
    // waited once the replay ends (each behind the one before it): only an
    // earlier turn's tip must never come late.
    const double waited = *s.shown_at - s.tip["t"].get<double>();
    if (s.tip.value("turn", int64_t{0}) < last_turn) {
      EXPECT_LE(waited, kStaleMs + kMarginMs) << s.tip["text"] << " (turn " << s.tip.value("turn", 0) << ") shown "
                                              << waited << " ms after it came";
    }
    if (*s.shown_at > end_at) {
      EXPECT_EQ(s.tip.value("turn", int64_t{0}), last_turn)
          << s.tip["text"] << " was said after the replay ended, about an earlier turn";
    }
  }
  EXPECT_GE(shown, 2u) << "a fast replay still says some of its tips:\n" << out;
  // Its last tip is the review; the replay's end lets it be said.
  ASSERT_FALSE(said.empty());
  EXPECT_TRUE(said.back().shown_at) << said.back().tip["text"] << " never shown\n" << page_lines(out);
  EXPECT_TRUE(program_.terminate());
}

TEST_F(ReplayQueueProgram, AStopSilencesTheReplayWithinASecond) {
  CV_REQUIRE_SHARED_DATA(log_file, "bg-whole-game-converted.Power.log");
  if (IsSkipped()) return;
  // Stopped once its third spoken tip came: two are then still to be said.
  ASSERT_TRUE(start(log_file.string(), 3));
  const auto stopped = program_.wait_for_line("PAGE RQ stopped ", 120s);
  ASSERT_TRUE(stopped) << program_.output();
  const double stop_at = json::parse(*stopped)["t"].get<double>();
  // Long enough for everything queued to be said had the stop not cleared it.
  wait_quiet(12s, 90s);

  const std::string out = program_.output();
  for (const json& c : test::json_lines_after(out, "PAGE RQ caption "))
    EXPECT_LE(c["t"].get<double>(), stop_at + 1000 + kMarginMs)
        << "\"" << c["text"] << "\" shown " << c["t"].get<double>() - stop_at << " ms after the stop";
  // The tip being said when the stop came is cut, not said to its end.
  std::optional<double> quiet_at;
  for (const json& s : test::json_lines_after(out, "PAGE RQ state ")) {
    const bool talking = s["state"] == "speaking" || s["state"] == "alert";
    const double t = s["t"].get<double>();
    if (t <= stop_at) {
      quiet_at = talking ? std::nullopt : std::optional<double>(stop_at);
    } else if (!quiet_at && !talking) {
      quiet_at = t;
    }
  }
  ASSERT_TRUE(quiet_at) << out;
  EXPECT_LE(*quiet_at - stop_at, 1000 + kMarginMs) << "still speaking " << *quiet_at - stop_at << " ms after the stop\n"
                                                  << page_lines(out);
  EXPECT_TRUE(program_.terminate());
}

}  // namespace
}  // namespace cv
