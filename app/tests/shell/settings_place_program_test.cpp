// The real program's settings window on the common laptop screens where its
// centre lies under the overlay's card: it has no frame, so a title bar under
// the card would leave no close button to click.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

// Before the X headers: Xlib defines Status as a macro.
#include "support/overlay_program.h"
#include "support/program.h"
#include "support/x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr int kTitleBar = 38;  // the settings page's own title bar

// The program's mapped managed window 900 px wide, on the screen.
std::optional<Rect> find_settings(Display* d, pid_t pid) { return find_program_window(d, pid, client_list(d), 900); }

bool meet(const Rect& a, const Rect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

struct Case {
  const char* name;
  int width, height;
  bool first_run;  // the welcome opens it with the overlay; else a second launch, later
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SettingsPlaceProgram : public testing::TestWithParam<Case> {};

TEST_P(SettingsPlaceProgram, TheCardLeavesItsTitleBarFree) {
  const Case c = GetParam();
  Running r(XDesktopOptions{openbox(), c.width, c.height});
  SKIP_WITHOUT_DESKTOP(r);
  if (c.first_run) {
    ASSERT_TRUE(r.open());
    ASSERT_TRUE(r.program.start({r.x.display(), {}, {}, kCardProbe}));
  } else {
    ASSERT_TRUE(r.start());
  }
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const Rect card = shown->card;
  if (!c.first_run) {
    Program second(r.home.path());
    ASSERT_TRUE(second.start({r.x.display(), {}, {}, ""}));
    ASSERT_TRUE(second.wait_exit(60s)) << "the second launch did not hand over\n" << second.output();
  }

  std::optional<Rect> settings;
  for (int i = 0; i < 600 && !(settings = find_settings(r.d, r.program.pid())); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(settings) << "no settings window\n" << r.program.output();
  const Rect bar{settings->x, settings->y, settings->w, kTitleBar};
  EXPECT_FALSE(meet(bar, card)) << "the title bar " << bar.x << "," << bar.y << " " << bar.w << "x" << bar.h
                                << " lies under the card " << card.x << "," << card.y << " " << card.w << "x"
                                << card.h;
  EXPECT_GE(bar.y, 0);
  EXPECT_LE(bar.y + bar.h, c.height);
  EXPECT_GE(bar.x, 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, SettingsPlaceProgram,
                         testing::Values(Case{"first_run_1600x900", 1600, 900, true},
                                         Case{"second_launch_1440x900", 1440, 900, false}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace cv
