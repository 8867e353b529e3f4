/*
 * Checks how a screen picture is taken, shrunk and encoded as a JPEG data URL, first without a
 * display and then against a real X server. The first half gives made-up frames and a fake screen
 * source to the free functions, so sizes, colours and the rectangles asked for are known exactly.
 * The second half draws plain windows in an Xvfb desktop over its own X connection and reads them
 * back through DesktopScreenCapture. Encoded pictures are decoded again before they are judged,
 * and the desktop tests skip themselves where the server cannot start or define monitors.
 */
#include "capture/screen_capture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <future>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "support/x_desktop.h"

namespace cv {
namespace {

// --- pure parts -------------------------------------------------------------

TEST(ScaledSize, ShrinksToTheWidthNeverEnlargesNeverBelowEight) {
  // The height follows the width and is rounded: 768 * 1280 / 1366 is 719.6 and becomes 720. 3000
  // x 20 at 640 would be 4 high and is raised to 8.
  struct Case {
    int32_t w, h;
    uint32_t max;
    PixelSize want;
  } cases[] = {
      {8, 8, 640, {8, 8}},          {640, 360, 640, {640, 360}},  {640, 360, 1280, {640, 360}},
      {3000, 20, 640, {640, 8}},    {2560, 1440, 960, {960, 540}}, {1366, 768, 1280, {1280, 720}},
      {1920, 1080, 640, {640, 360}}, {1281, 3, 1280, {1280, 8}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaled_size(c.w, c.h, c.max), c.want) << c.w << "x" << c.h << "@" << c.max;
  }
}

// Pixels are four bytes in the order blue, green, red, and a zero, row after row with no padding.
Frame solid(uint64_t w, uint64_t h, uint8_t b, uint8_t g, uint8_t r) {
  Frame f;
  f.width = w;
  f.height = h;
  for (uint64_t i = 0; i < w * h; ++i) f.pixels.insert(f.pixels.end(), {b, g, r, 0});
  return f;
}

// c picks the byte within the pixel: 0 blue, 1 green, 2 red.
uint8_t at(const Frame& f, uint64_t x, uint64_t y, int c) { return f.pixels[(y * f.width + x) * 4 + c]; }

TEST(DownscaleArea, EachPixelIsTheMeanOfTheAreaItCovers) {
  // Halving: two columns of 0 and two of 200 become 0 and 200.
  Frame f = solid(4, 2, 0, 0, 0);
  for (uint64_t y = 0; y < 2; ++y) {
    // Sets only the blue byte, in columns 2 and 3.
    for (uint64_t x = 2; x < 4; ++x) f.pixels[(y * 4 + x) * 4] = 200;
  }
  Frame half = downscale_area(f, 2, 1);
  EXPECT_EQ(half.width, 2u);
  EXPECT_EQ(half.height, 1u);
  EXPECT_EQ(at(half, 0, 0, 0), 0);
  EXPECT_EQ(at(half, 1, 0, 0), 200);

  // Three into two: the middle pixel is shared half and half.
  Frame row = solid(3, 1, 0, 0, 0);
  // Bytes 0, 4 and 8 are the blue of the three pixels. Each output pixel covers 1.5 input pixels,
  // so the 90 in the middle gives 45 to either side.
  row.pixels[0] = 30;
  row.pixels[4] = 90;
  row.pixels[8] = 150;
  Frame two = downscale_area(row, 2, 1);
  EXPECT_EQ(at(two, 0, 0, 0), 50);   // (30 + 45) / 1.5
  EXPECT_EQ(at(two, 1, 0, 0), 130);  // (45 + 150) / 1.5

  // The same size is a copy; the fourth byte is not carried.
  Frame same = downscale_area(solid(9, 9, 1, 2, 3), 9, 9);
  EXPECT_EQ(same.pixels, solid(9, 9, 1, 2, 3).pixels);
}

// A desktop made up by the test: one monitor, a fixed picture.
class FakeSource : public ScreenSource {
 public:
  // Lies left of the origin, so a lost or clamped negative x would show in the recorded
  // rectangles.
  std::optional<ScreenRect> monitor = ScreenRect{-1920, 0, 1920, 1080};
  bool grabs_fail = false;
  std::vector<ScreenRect> grabbed;

  std::optional<ScreenRect> cursor_monitor() override { return monitor; }
  std::optional<Frame> grab(const ScreenRect& r) override {
    // Recorded before the failure is decided, so that failed attempts can be checked too.
    grabbed.push_back(r);
    if (grabs_fail) return std::nullopt;
    return solid(static_cast<uint64_t>(r.w), static_cast<uint64_t>(r.h), 40, 120, 200);
  }
};

// subsampling starts at -1 because 0 is a real value, TJSAMP_444, and an unread header must not
// look like one.
struct Decoded {
  int w = 0, h = 0, subsampling = -1;
  std::vector<uint8_t> bgrx;
};

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. When the base64
// is bad it returns the empty result, so callers see a size of 0 x 0.
Decoded decode(const CapturedImage& img) {
  Decoded d;
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(img.data_url.substr(0, prefix.size()), prefix);
  auto bytes = base64_decode(std::string_view(img.data_url).substr(prefix.size()));
  EXPECT_TRUE(bytes);
  if (!bytes) return d;
  // jpeg_bytes counts the JPEG itself, not the longer base64 text.
  EXPECT_EQ(bytes->size(), img.jpeg_bytes);
  // FF D8 is the marker that begins every JPEG.
  EXPECT_EQ(bytes->substr(0, 2), "\xFF\xD8");
  tjhandle h = tjInitDecompress();
  auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
  int colorspace = 0;
  // The header has to be read first, as its size determines the buffer for the pixels.
  EXPECT_EQ(tjDecompressHeader3(h, data, bytes->size(), &d.w, &d.h, &d.subsampling, &colorspace), 0);
  d.bgrx.resize(static_cast<size_t>(d.w) * d.h * 4);
  // A pitch of 0 means rows without padding, and TJPF_BGRX gives the same byte order as a Frame,
  // so both can be indexed alike.
  EXPECT_EQ(tjDecompress2(h, data, bytes->size(), d.bgrx.data(), d.w, 0, d.h, TJPF_BGRX, 0), 0);
  tjDestroy(h);
  return d;
}

TEST(EncodeCapture, BaselineJpegOfTheFramesSizeAndColours) {
  auto img = encode_capture(solid(64, 40, 40, 120, 200));
  ASSERT_TRUE(img) << img.error();
  const Decoded d = decode(*img);
  EXPECT_EQ(d.w, 64);
  EXPECT_EQ(d.h, 40);
  EXPECT_EQ(d.subsampling, TJSAMP_420);
  // JPEG is lossy, so even a plain colour may come back a few steps off.
  EXPECT_NEAR(d.bgrx[0], 40, 4);
  EXPECT_NEAR(d.bgrx[1], 120, 4);
  EXPECT_NEAR(d.bgrx[2], 200, 4);

  Frame short_frame = solid(64, 40, 0, 0, 0);
  // 64 x 40 needs 10240 bytes; with 100 left the encoder must refuse instead of reading past the
  // end.
  short_frame.pixels.resize(100);
  Frame empty;
  for (Frame* f : {&short_frame, &empty}) {
    auto r = encode_capture(*f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("截图编码失败：")) << r.error();
    // Something must follow the prefix, so an error without a reason fails here.
    EXPECT_GT(r.error().size(), std::string("截图编码失败：").size());
  }
}

TEST(CaptureForTask, WindowMonitorAndTheirFallbacks) {
  const ScreenRect window{100, 50, 1366, 768};
  // fallback allows the cursor's monitor in place of a window that cannot be taken. A window 7
  // wide is never grabbed, so only the monitor appears in grabbed; a failed window grab leaves
  // both rectangles there, in the order tried. Monitor pictures scale from 1920 x 1080, so a limit
  // of 960 gives 960 x 540.
  struct Case {
    const char* name;
    CaptureSpec what;
    bool fallback;
    bool grabs_fail;
    bool no_monitor;
    std::string error;  // empty: a picture of want
    PixelSize want;
    std::vector<ScreenRect> grabbed;
  } cases[] = {
      {"window", CaptureWindow{window, 1280}, false, false, false, "", {1280, 720}, {window}},
      {"tiny window, asked", CaptureWindow{ScreenRect{0, 0, 7, 500}, 640}, true, false, false, "", {640, 360},
       {ScreenRect{-1920, 0, 1920, 1080}}},
      {"tiny window, unasked", CaptureWindow{ScreenRect{0, 0, 7, 500}, 640}, false, false, false, "截图失败", {}, {}},
      {"no rect, asked", CaptureWindow{std::nullopt, 960}, true, false, false, "", {960, 540},
       {ScreenRect{-1920, 0, 1920, 1080}}},
      {"no rect, unasked", CaptureWindow{std::nullopt, 960}, false, false, false, "截图失败", {}, {}},
      {"window grab fails, unasked", CaptureWindow{window, 960}, false, true, false, "截图失败", {}, {window}},
      {"window grab fails, asked", CaptureWindow{window, 960}, true, true, false, "截图失败", {},
       {window, ScreenRect{-1920, 0, 1920, 1080}}},
      {"monitor", CaptureCursorMonitor{1280}, false, false, false, "", {1280, 720}, {ScreenRect{-1920, 0, 1920, 1080}}},
      {"no monitor", CaptureCursorMonitor{1280}, false, false, true, "找不到显示器", {}, {}},
  };
  for (const auto& c : cases) {
    FakeSource src;
    src.grabs_fail = c.grabs_fail;
    if (c.no_monitor) src.monitor.reset();
    auto r = capture_for_task(src, c.what, c.fallback);
    // Compared before the error branch, which leaves the loop early, so failing cases are held to
    // their list of grabs as well.
    EXPECT_EQ(src.grabbed, c.grabbed) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    const Decoded d = decode(*r);
    EXPECT_EQ(d.w, static_cast<int>(c.want.w)) << c.name;
    EXPECT_EQ(d.h, static_cast<int>(c.want.h)) << c.name;
  }
}

TEST(GrabScreenRect, TooSmallIsNotAsked) {
  FakeSource src;
  // The height of 500 is fine; the width of 7 alone rules it out. 8 x 8 below is the smallest size
  // accepted.
  EXPECT_FALSE(grab_screen_rect(src, ScreenRect{0, 0, 7, 500}, 640));
  EXPECT_TRUE(src.grabbed.empty());
  auto f = grab_screen_rect(src, ScreenRect{0, 0, 8, 8}, 640);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 8u);
  EXPECT_EQ(f->height, 8u);
  EXPECT_FALSE(f->rgb_order);
}

// --- the real desktop under Xvfb -------------------------------------------

constexpr unsigned long kRed = 0xFF0000, kBlue = 0x0000FF, kGreen = 0x00FF00, kWhite = 0xFFFFFF;

// The server paints the background itself, so no drawing or event loop is needed.
// override_redirect keeps a window manager from moving or framing the window, and x and y count
// from the parent's corner.
Window solid_window(Display* d, Window parent, int x, int y, unsigned w, unsigned h, unsigned long colour) {
  XSetWindowAttributes a{};
  a.background_pixel = colour;
  a.override_redirect = True;
  Window win = XCreateWindow(d, parent, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWOverrideRedirect, &a);
  XMapWindow(d, win);
  return win;
}

// Colour of a frame or decoded picture at a point, as 0xRRGGBB, with each
// channel rounded to 0 or 255 (JPEG blurs edges and shifts colours a little).
unsigned long rough(const uint8_t* bgrx) {
  // Splits at 127, so blue 60, green 10, red 240 reads as 0xFF0000 and compares equal to kRed.
  auto bit = [](uint8_t v) { return v > 127 ? 0xFFul : 0ul; };
  return bit(bgrx[2]) << 16 | bit(bgrx[1]) << 8 | bit(bgrx[0]);
}

// Each test gets an X server of its own. The connection is closed in TearDown, before the member x
// goes away with the fixture.
class DesktopCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "Xvfb cannot start here";
    d = XOpenDisplay(x.display().c_str());
    ASSERT_NE(d, nullptr);
    root = DefaultRootWindow(d);
  }
  void TearDown() override {
    // gtest runs TearDown after a skipped SetUp too, when d is still null.
    if (d) XCloseDisplay(d);
  }
  void settle() {
    // XSync returns once the server has handled the requests sent so far; the pause leaves time
    // for the screen to settle after that.
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  test::XDesktop x{test::XDesktopOptions{}};
  Display* d = nullptr;
  Window root = 0;
};

TEST_F(DesktopCapture, WindowPatternIsScaledAndAnExcludedWindowIsBlack) {
  // A 400 x 200 window at (100, 100): left half red, right half blue; a green
  // window of ours overlaps its lower right and must not be in the picture.
  Window pattern = solid_window(d, root, 100, 100, 400, 200, kRed);
  // A child of the red window, so 200, 0 is 300, 100 on the screen.
  solid_window(d, pattern, 200, 0, 200, 200, kBlue);
  // Mapped last and therefore on top, which means black in its place comes from the exclusion and
  // not from the stacking.
  Window ours = solid_window(d, root, 350, 200, 100, 100, kGreen);
  settle();
  set_excluded_from_capture(ours, true);

  DesktopScreenCapture capture;
  auto frame = capture.grab_screen_rect(ScreenRect{100, 100, 400, 200}, 200);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 200u);
  EXPECT_EQ(frame->height, 100u);
  EXPECT_FALSE(frame->rgb_order);
  auto px = [&](uint64_t fx, uint64_t fy) { return rough(frame->pixels.data() + (fy * frame->width + fx) * 4); };
  // The picture is at half scale: 50, 50 is 200, 200 on the screen, in the red half.
  EXPECT_EQ(px(50, 50), kRed);
  EXPECT_EQ(px(110, 20), kBlue);
  // ours covers (350..450, 200..300) on screen: (125..175, 50..100) here.
  EXPECT_EQ(px(150, 75), 0ul);
  // 460, 250 on the screen, just right of our window, so the black must end at its edge.
  EXPECT_EQ(px(180, 75), kBlue);

  // The same rectangle through the encoding path, to show that the exclusion reaches the JPEG. The
  // points sampled keep away from colour edges, where JPEG blurs.
  auto img = capture.capture_for_task(CaptureWindow{ScreenRect{100, 100, 400, 200}, 200}, false);
  ASSERT_TRUE(img) << img.error();
  const Decoded dec = decode(*img);
  ASSERT_EQ(dec.w, 200);
  ASSERT_EQ(dec.h, 100);
  auto jpx = [&](int fx, int fy) { return rough(dec.bgrx.data() + (static_cast<size_t>(fy) * dec.w + fx) * 4); };
  EXPECT_EQ(jpx(40, 50), kRed);
  EXPECT_EQ(jpx(110, 20), kBlue);
  EXPECT_EQ(jpx(150, 80), 0ul);

  // Once it is no longer excluded our window shows like any other.
  set_excluded_from_capture(ours, false);
  // Taken at full width, so 300, 150 in the frame is 400, 250 on the screen, inside our window.
  // The same capture object has to notice the change.
  frame = capture.grab_screen_rect(ScreenRect{100, 100, 400, 200}, 400);
  ASSERT_TRUE(frame);
  EXPECT_EQ(rough(frame->pixels.data() + (150 * frame->width + 300) * 4), kGreen);
}

TEST_F(DesktopCapture, RectangleIsClippedToTheScreenBlackOutside) {
  solid_window(d, root, 0, 0, 100, 100, kWhite);
  settle();
  DesktopScreenCapture capture;
  // Only the lower right quarter lies on the screen, yet the frame keeps its full 100 x 100. Frame
  // point 75, 75 is 25, 25 on the screen and white; 80, 20 is 30, -30, above the top edge.
  auto frame = capture.grab_screen_rect(ScreenRect{-50, -50, 100, 100}, 100);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->width, 100u);
  auto px = [&](uint64_t fx, uint64_t fy) { return rough(frame->pixels.data() + (fy * frame->width + fx) * 4); };
  EXPECT_EQ(px(10, 10), 0ul);
  EXPECT_EQ(px(80, 20), 0ul);
  EXPECT_EQ(px(75, 75), kWhite);
  // Wholly off the screen: nothing to take.
  EXPECT_FALSE(capture.grab_screen_rect(ScreenRect{-500, -500, 100, 100}, 100));
}

TEST_F(DesktopCapture, TheMonitorUnderTheCursorFromSeveralThreads) {
  // Two monitors side by side on the one 1280 x 800 screen.
  bool two = false;
  int n = 0;
  if (XRRMonitorInfo* mons = XRRGetMonitors(d, root, True, &n)) {
    XRRFreeMonitors(mons);
    XRRMonitorInfo* left = XRRAllocateMonitor(d, 0);
    XRRMonitorInfo* right = XRRAllocateMonitor(d, 0);
    left->name = XInternAtom(d, "LEFT", False);
    left->x = 0, left->y = 0, left->width = 400, left->height = 800, left->mwidth = 100, left->mheight = 200;
    right->name = XInternAtom(d, "RIGHT", False);
    right->x = 400, right->y = 0, right->width = 880, right->height = 800, right->mwidth = 200, right->mheight = 200;
    XRRSetMonitor(d, root, left);
    XRRSetMonitor(d, root, right);
    XFree(left);
    XFree(right);
    XSync(d, False);
    XRRMonitorInfo* now = XRRGetMonitors(d, root, True, &n);
    // Looks for the 880 width to learn whether the server took the new monitors, since the
    // requests alone do not tell.
    for (int i = 0; i < n; ++i) two = two || now[i].width == 880;
    if (now) XRRFreeMonitors(now);
  }
  if (!two) GTEST_SKIP() << "this X server cannot define monitors";
  // With root as the destination the position is absolute; 1000, 300 falls in the right monitor,
  // which spans 400 to 1280.
  XWarpPointer(d, None, root, 0, 0, 0, 0, 1000, 300);
  settle();

  DesktopScreenCapture capture;
  std::vector<std::future<Result<CapturedImage>>> shots;
  for (int i = 0; i < 3; ++i) {
    // launch::async gives each capture its own thread, all sharing one object. shots is declared
    // after capture, so on an early return its futures are destroyed first and wait for their
    // threads while capture still exists.
    shots.push_back(std::async(std::launch::async, [&] { return capture.capture_cursor_monitor(); }));
  }
  for (auto& s : shots) {
    auto img = s.get();
    ASSERT_TRUE(img) << img.error();
    const Decoded dec = decode(*img);
    // The right monitor, 880 x 800, shrunk to 640 wide; not the whole screen.
    EXPECT_EQ(dec.w, 640);
    // 800 * 640 / 880 is 581.8, rounded to 582; the whole 1280 x 800 screen would have given 400.
    EXPECT_EQ(dec.h, 582);
  }
}

}  // namespace
}  // namespace cv
