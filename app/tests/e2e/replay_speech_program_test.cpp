// A stored game replayed through the real program under Xvfb, with a window
// manager and a compositor: the overlay page starts the replay itself, hears
// the tips as cv:speak events, has them rendered by tts:synth into real speech
// and shows the caption, which a picture of the screen then shows too.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "shell/overlay.h"
#include "support/x_desktop.h"
#include "support/json_lines.h"
#include "support/program.h"
#include "test_util.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Fast enough that the first spoken tip comes a few seconds in; the caption
// then holds for its speech plus nine seconds, time enough to look at it.
constexpr double kReplaySpeed = 32;

// Drives the overlay page: lists the log's games, replays the last one, and
// logs what the page hears, the first speech it plays and each caption.
std::string page_script(const std::string& log_file) {
  return "const FILE = " + json(log_file).dump() + ";\nconst SPEED = " + std::to_string(kReplaySpeed) + ";\n" +
         R"js(
const log = (s) => window.webkit.messageHandlers.cv_page_log.postMessage(s);
if (location.pathname.indexOf('overlay') >= 0) {
  const rectOf = (el) => {
    const r = el.getBoundingClientRect();
    return {x: r.left, y: r.top, w: r.width, h: r.height};
  };
  const caption = document.getElementById('caption');
  const words = document.getElementById('capText');
  const play = HTMLMediaElement.prototype.play;
  let played = 0;
  HTMLMediaElement.prototype.play = function () {
    if (played++ === 0) log('E2E audio ' + this.src);
    return play.apply(this, arguments);
  };
  // Speech played through the page's audio context: what its buffer holds.
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function () {
    if (played++ === 0) {
      const b = this.buffer;
      const data = b.getChannelData(0);
      let peak = 0;
      for (let i = 0; i < data.length; i++) peak = Math.max(peak, Math.abs(data[i]));
      log('E2E audio ' + JSON.stringify({rate: b.sampleRate, channels: b.numberOfChannels, seconds: b.duration,
                                         peak: peak, running: this.context.state === 'running'}));
    }
    return start.apply(this, arguments);
  };
  cv.on('speak', (item) => log('E2E speak ' + JSON.stringify(item)));
  let shown = '';
  setInterval(() => {
    const text = words.textContent;
    if (!caption.classList.contains('show') || text === shown) return;
    shown = text;
    log('E2E caption ' + JSON.stringify({text: text, card: rectOf(document.getElementById('mate')),
                                         words: rectOf(words)}));
  }, 100);
  cv.invoke('replay:list', FILE)
    .then((games) => cv.invoke('replay:start', {file: FILE, index: games[games.length - 1].index, speed: SPEED}))
    .then((ok) => log('E2E started ' + JSON.stringify(ok)), (e) => log('E2E failed ' + String(e && e.message)));
}
)js";
}

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t le16(const std::string& b, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// A RIFF/WAVE file of 16-bit mono PCM, `seconds` long at least, not silent.
void expect_speech(const std::string& url, double seconds) {
  const std::string prefix = "data:audio/wav;base64,";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  const std::optional<std::string> wav = base64_decode(std::string_view(url).substr(prefix.size()));
  ASSERT_TRUE(wav) << "not Base64";
  ASSERT_GE(wav->size(), 44u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(le32(*wav, 4), wav->size() - 8);
  EXPECT_EQ(wav->substr(8, 4), "WAVE");
  // Chunks after the header: fmt first, then data.
  size_t at = 12;
  std::optional<size_t> fmt, data;
  uint32_t data_len = 0;
  while (at + 8 <= wav->size()) {
    const std::string id = wav->substr(at, 4);
    const uint32_t len = le32(*wav, at + 4);
    if (id == "fmt ") fmt = at + 8;
    if (id == "data") {
      data = at + 8;
      data_len = len;
      break;
    }
    at += 8 + len + (len & 1);
  }
  ASSERT_TRUE(fmt && data) << "no fmt or data chunk";
  EXPECT_EQ(le16(*wav, *fmt), 1) << "not PCM";
  EXPECT_EQ(le16(*wav, *fmt + 2), 1) << "not mono";
  const uint32_t rate = le32(*wav, *fmt + 4);
  EXPECT_EQ(le16(*wav, *fmt + 14), 16) << "not 16-bit";
  ASSERT_LE(*data + data_len, wav->size());
  EXPECT_GE(data_len, static_cast<uint32_t>(seconds * rate * 2)) << "too short for the sentence";
  int peak = 0;
  for (size_t i = *data; i + 1 < *data + data_len; i += 2) {
    peak = std::max(peak, std::abs(static_cast<int>(static_cast<int16_t>(le16(*wav, i)))));
  }
  EXPECT_GT(peak, 2000) << "silence";
}

struct Shot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// The screen as it is shown: the compositor paints onto the root window.
Shot grab_root(Display* d, int x, int y, int w, int h) {
  Shot s;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, w, h, AllPlanes, ZPixmap);
  if (img == nullptr) return s;
  s.width = w;
  s.height = h;
  s.rgb.resize(static_cast<size_t>(w) * h * 3);
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      const unsigned long p = XGetPixel(img, col, row);
      uint8_t* o = &s.rgb[(static_cast<size_t>(row) * w + col) * 3];
      o[0] = (p >> 16) & 0xFF;
      o[1] = (p >> 8) & 0xFF;
      o[2] = p & 0xFF;
    }
  }
  XDestroyImage(img);
  return s;
}

struct Area {
  int x = 0, y = 0, w = 0, h = 0;
  size_t pixels() const { return w > 0 && h > 0 ? static_cast<size_t>(w) * h : 0; }
};

// A page rectangle in whole pixels (the overlay's scale is 1 here).
Area area_of(const json& r) {
  return Area{static_cast<int>(r["x"].get<double>()), static_cast<int>(r["y"].get<double>()),
              static_cast<int>(r["w"].get<double>()), static_cast<int>(r["h"].get<double>())};
}

// Pixels in the area that stand out from the card's dark background: the
// glyphs of the caption.
size_t bright_pixels(const Shot& s, const Area& a) {
  size_t n = 0;
  for (int row = std::max(0, a.y); row < std::min(s.height, a.y + a.h); ++row) {
    for (int col = std::max(0, a.x); col < std::min(s.width, a.x + a.w); ++col) {
      const uint8_t* p = s.at(col, row);
      if (std::max({p[0], p[1], p[2]}) > 100) ++n;
    }
  }
  return n;
}

// Pixels in the area farther than `tolerance` from the colour `ground`.
size_t other_pixels(const Shot& s, const Area& a, const uint8_t* ground, int tolerance) {
  size_t n = 0;
  for (int row = std::max(0, a.y); row < std::min(s.height, a.y + a.h); ++row) {
    for (int col = std::max(0, a.x); col < std::min(s.width, a.x + a.w); ++col) {
      const uint8_t* p = s.at(col, row);
      for (int c = 0; c < 3; ++c) {
        if (std::abs(p[c] - ground[c]) > tolerance) {
          ++n;
          break;
        }
      }
    }
  }
  return n;
}

TEST(ReplayEndToEnd, OverlaySpeaksAndShowsTheReplayedTips) {
  CV_REQUIRE_SHARED_DATA(log_file, "bg-partial-enus.Power.log");
  if (!std::filesystem::exists(test::Program::executable())) GTEST_SKIP() << "no program built";
  std::string why;
  const std::string display = test::start_xvfb({true, true}, &why);
  if (display.empty()) GTEST_SKIP() << "no display: " << why;

  TempDir home;
  test::Program program(home.path());
  // Not a first run: no settings window opens over the screen. No model
  // requests either: their thinking caption would take the tip's place.
  program.returning_user(
      json{{"features", {{"heroPick", false}, {"combatPlan", false}, {"review", false}, {"detectGames", false}}}}
          .dump());
  ASSERT_TRUE(program.start({display, {}, {}, page_script(log_file.string())}));

  const auto started = program.wait_for_line("PAGE E2E started ", 30s);
  ASSERT_TRUE(started) << program.output();
  EXPECT_EQ(*started, "true");

  // The first tip the gate lets speak, as the page heard it.
  std::optional<json> tip;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!tip && std::chrono::steady_clock::now() < until && program.running()) {
    for (const json& item : test::json_lines_after(program.output(), "PAGE E2E speak ")) {
      if (item.value("speak", false)) {
        tip = item;
        break;
      }
    }
    if (!tip) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(tip) << "no spoken tip reached the page:\n" << program.output();
  const std::string text = tip->value("text", "");
  ASSERT_FALSE(text.empty());

  // Its caption, with where the card and the words are on the page.
  std::optional<json> caption;
  const auto shown_by = std::chrono::steady_clock::now() + 10s;
  while (!caption && std::chrono::steady_clock::now() < shown_by) {
    for (const json& c : test::json_lines_after(program.output(), "PAGE E2E caption ")) {
      if (c.value("text", "") == text) caption = c;
    }
    if (!caption) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(caption) << "the caption never showed " << text << ":\n" << program.output();

  // The overlay on the screen while the caption shows. Painting can lag the
  // page: wait for the caption's words.
  const json& words = (*caption)["words"];
  const Area text_area = area_of(words);
  ASSERT_GT(text_area.pixels(), 0u);
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  // Where the overlay stands on a 1920 × 1080 screen with no saved place.
  const int ox = 1920 - 392;
  const int oy = 72;
  Shot shot;
  size_t glyphs = 0;
  const auto painted_by = std::chrono::steady_clock::now() + 8s;
  do {
    shot = grab_root(d, ox, oy, kOverlayWidth, kOverlayHeight);
    if (shot.width != kOverlayWidth) break;
    glyphs = bright_pixels(shot, text_area);
    if (glyphs > 600) break;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < painted_by);
  XCloseDisplay(d);
  ASSERT_EQ(shot.width, kOverlayWidth) << "no picture of the screen";
  // CV_E2E_SHOT=FILE.ppm keeps the picture, to look at by eye.
  if (const char* keep = std::getenv("CV_E2E_SHOT")) {
    std::ofstream out(keep, std::ios::binary);
    out << "P6 " << shot.width << " " << shot.height << " 255\n";
    out.write(reinterpret_cast<const char*>(shot.rgb.data()), static_cast<std::streamsize>(shot.rgb.size()));
  }
  // A line of Chinese at 14.5 px lights many hundred pixels; an empty or
  // unpainted caption lights none.
  EXPECT_GT(glyphs, 600u) << "caption words not on the screen";
  // The page still shows that caption: the picture was taken while it did.
  for (const json& c : test::json_lines_after(program.output(), "PAGE E2E caption ")) {
    EXPECT_EQ(c.value("text", ""), text) << "another caption came before the picture";
  }

  // Below the card and its shadow the overlay is transparent: the desktop
  // shows through, one colour, as in the overlay's bottom corner.
  const json& card = (*caption)["card"];
  const int below = static_cast<int>(card["y"].get<double>() + card["h"].get<double>()) + 50;
  ASSERT_LT(below, kOverlayHeight) << "the card fills the overlay";
  EXPECT_EQ(other_pixels(shot, Area{0, below, kOverlayWidth, kOverlayHeight - below},
                         shot.at(kOverlayWidth - 1, kOverlayHeight - 1), 8),
            0u);

  // The speech the page played for it: real speech, a second or more, as a
  // WAV for an audio element or as samples in the page's audio context.
  // The line is long: read it once it has been written whole.
  const std::string marker = "PAGE E2E audio ";
  std::string audio;
  const auto written_by = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const std::string all = program.output();
    const size_t at = all.find(marker);
    const size_t nl = at == std::string::npos ? std::string::npos : all.find('\n', at);
    if (nl != std::string::npos) {
      audio = all.substr(at + marker.size(), nl - at - marker.size());
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), written_by) << "no speech played:\n" << all.substr(0, 4000);
    std::this_thread::sleep_for(100ms);
  }
  if (audio.rfind("data:", 0) == 0) {
    expect_speech(audio, 1.0);
  } else {
    const json played = json::parse(audio, nullptr, false);
    ASSERT_TRUE(played.is_object()) << audio;
    EXPECT_EQ(played["channels"], 1) << audio;
    EXPECT_GE(played["seconds"].get<double>(), 1.0) << "too short for the sentence: " << audio;
    EXPECT_GT(played["peak"].get<double>(), 2000.0 / 32768) << "silence: " << audio;
    EXPECT_TRUE(played["running"].get<bool>()) << "started on a context that does not run: " << audio;
  }

  EXPECT_EQ(program.output().find("PAGE E2E failed"), std::string::npos) << program.output();
  const auto code = program.terminate();
  ASSERT_TRUE(code);
  EXPECT_TRUE(WIFEXITED(*code) && WEXITSTATUS(*code) == 0) << "wait status " << *code;
}

}  // namespace
}  // namespace cv
