// The real program on a desktop with a larger text size (GDK_DPI_SCALE, or
// Xft.dpi in the X resources), with and without a compositor: the overlay's
// card lies whole inside its window, each of its buttons takes a click where
// the screen shows it, and the settings page gets the room it is laid out for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/overlay_program.h"
#include "support/x_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The overlay's layout (its viewport, the card, its buttons) whenever it
// changes, and each click a button of it gets; the settings page's viewport.
constexpr const char* kLayoutProbe = R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
const rect = (el) => {
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return {x: r.left, y: r.top, w: r.width, h: r.height};
};
if (location.pathname.indexOf('overlay') >= 0) {
  const still = document.createElement('style');
  still.textContent = '*, *::before, *::after { transition: none !important; animation: none !important; }';
  document.head.appendChild(still);
  log('PROBE card ' + JSON.stringify(rect(document.getElementById('mate'))));
  document.addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (b) log('PROBE clicked ' + (b.id || b.className));
  }, true);
  let last = '';
  setInterval(() => {
    const q = (s) => rect(document.querySelector(s));
    const now = JSON.stringify({inner: [innerWidth, innerHeight], card: q('#mate'), mute: q('#btnMute'),
        expand: q('#btnExpand'), send: q('.ask-btn'), settings: q('#btnSettings'), hide: q('#btnHide'),
        keys: q('.keys')});
    if (now !== last) log('PROBE layout ' + (last = now));
  }, 100);
} else if (location.pathname.indexOf('settings') >= 0) {
  let last = '';
  setInterval(() => {
    const now = JSON.stringify([innerWidth, innerHeight]);
    if (now !== last) log('PROBE settings ' + (last = now));
  }, 100);
}
)js";

std::optional<std::string> last_line(const std::string& output, const std::string& marker) {
  const size_t at = output.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = output.find('\n', at);
  return output.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size());
}

nlohmann::json last_json(const std::string& output, const std::string& marker) {
  const auto line = last_line(output, marker);
  return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
}

struct Case {
  const char* name;
  const char* dpi_scale;  // GDK_DPI_SCALE, or null
  int xft_dpi;            // Xft.dpi in the X resources, or 0
  bool compositor;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TextScaleProgram : public testing::TestWithParam<Case> {};

TEST_P(TextScaleProgram, CardWholeButtonsClickableSettingsRoomy) {
  const Case& c = GetParam();
  Running r("openbox");
  SKIP_WITHOUT_DESKTOP(r);
  if (c.compositor) ASSERT_TRUE(r.x.start_compositor()) << "xcompmgr did not start";
  ASSERT_TRUE(r.open());
  if (c.xft_dpi > 0) {
    // What xrdb -merge leaves on the root window; GDK reads it at start.
    const std::string resources = "Xft.dpi:\t" + std::to_string(c.xft_dpi) + "\n";
    XChangeProperty(r.d, DefaultRootWindow(r.d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    XSync(r.d, False);
  }
  std::vector<std::pair<std::string, std::string>> env;
  if (c.dpi_scale != nullptr) env.emplace_back("GDK_DPI_SCALE", c.dpi_scale);
  std::filesystem::create_directories(r.program.data_dir());
  std::ofstream(r.program.data_dir() / ".welcomed") << "";
  ASSERT_TRUE(r.program.start({r.x.display(), {}, env, kLayoutProbe}));
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;
  const Rect overlay = shown->overlay;

  // One CSS pixel per pixel of the window: the page fills the 380 x 640 window.
  const std::string layout = "PAGE PROBE layout ";
  auto inner_is = [&](const std::string& out) {
    const nlohmann::json l = last_json(out, layout);
    return l.is_object() && l["inner"] == nlohmann::json::array({overlay.w, overlay.h});
  };
  ASSERT_TRUE(r.program.wait_for(inner_is, 20s, "the page as wide as its window"))
      << "the overlay is " << overlay.w << "x" << overlay.h << ", its page "
      << last_json(r.program.output(), layout).value("inner", nlohmann::json()).dump();

  // Where the screen shows a part, as the page last reported it.
  auto on_screen = [&](const char* part) -> std::optional<std::pair<int, int>> {
    const nlohmann::json p = last_json(r.program.output(), layout)[part];
    if (!p.is_object() || p["w"].get<double>() <= 0) return std::nullopt;
    return std::make_pair(overlay.x + static_cast<int>(p["x"].get<double>() + p["w"].get<double>() / 2),
                          overlay.y + static_cast<int>(p["y"].get<double>() + p["h"].get<double>() / 2));
  };
  // The layout at rest (an empty question puts a note into the panel for a
  // while): no new report for a second.
  auto settle = [&] {
    const auto end = std::chrono::steady_clock::now() + 15s;
    size_t seen = occurrences(r.program.output(), layout);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end && std::chrono::steady_clock::now() - since < 1s) {
      std::this_thread::sleep_for(100ms);
      const size_t now = occurrences(r.program.output(), layout);
      if (now != seen) seen = now, since = std::chrono::steady_clock::now();
    }
  };
  auto click = [&](const char* part, const std::string& name) {
    SCOPED_TRACE(name);
    settle();
    const auto at = on_screen(part);
    ASSERT_TRUE(at) << part << " is not laid out";
    const size_t before = occurrences(r.program.output(), "PAGE PROBE clicked " + name + "\n");
    click_at(r.d, at->first, at->second);
    EXPECT_TRUE(r.program.wait_for(
        [&](const std::string& out) { return occurrences(out, "PAGE PROBE clicked " + name + "\n") > before; }, 10s,
        "a click on " + name))
        << "clicked at " << at->first << "," << at->second;
  };

  click("mute", "btnMute");
  click("expand", "btnExpand");
  // The open panel, whole inside the window, its hotkey row included.
  ASSERT_TRUE(r.program.wait_for(
      [&](const std::string& out) {
        const nlohmann::json l = last_json(out, layout);
        return l.is_object() && l["keys"].is_object() && l["keys"]["h"].get<double>() > 0 &&
               l["card"]["h"].get<double>() > 200;
      },
      10s, "the panel open"));
  const nlohmann::json open = last_json(r.program.output(), layout);
  for (const char* part : {"card", "mute", "expand", "send", "settings", "hide", "keys"}) {
    const nlohmann::json p = open[part];
    EXPECT_GE(p["x"].get<double>(), 0) << part << " " << p.dump();
    EXPECT_GE(p["y"].get<double>(), 0) << part << " " << p.dump();
    EXPECT_LE(p["x"].get<double>() + p["w"].get<double>(), overlay.w) << part << " " << p.dump();
    EXPECT_LE(p["y"].get<double>() + p["h"].get<double>(), overlay.h) << part << " " << p.dump();
  }
  click("send", "ask-btn");
  click("hide", "btnHide");
  const auto gone_by = std::chrono::steady_clock::now() + 10s;
  while (find_overlay(r.d, r.program.pid()) && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(find_overlay(r.d, r.program.pid())) << "隐藏 left the overlay on the screen";

  // Back with the toggle hotkey; 设置 opens the settings window, whose page
  // has at least the room its layout is made for.
  press_toggle(r.d);
  ASSERT_TRUE(wait_overlay(r.d, r.program.pid(), 10s)) << "Alt+H did not bring the overlay back";
  click("settings", "btnSettings");
  const std::string settings = "PAGE PROBE settings ";
  EXPECT_TRUE(r.program.wait_for(
      [&](const std::string& out) {
        const nlohmann::json s = last_json(out, settings);
        return s.is_array() && s[0].get<int>() >= 860 && s[1].get<int>() >= 560;
      },
      30s, "the settings page at 860 x 560 or more"))
      << "the settings page is " << last_json(r.program.output(), settings).dump();
}

INSTANTIATE_TEST_SUITE_P(Desktops, TextScaleProgram,
                         testing::Values(Case{"DpiScale125", "1.25", 0, false}, Case{"DpiScale2Composited", "2", 0, true},
                                         Case{"XftDpi144Composited", nullptr, 144, true},
                                         Case{"XftDpi192", nullptr, 192, false}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cv
