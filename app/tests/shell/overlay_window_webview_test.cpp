// The overlay window on a private X server: made at its place,
// click-through, hidden and shown with the flag saved once, and left out of
// our own screen captures.
#include "shell/overlay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/emitter.h"
#include "engine/shared.h"
#include "platform/screen_source.h"
#include "shell/app_fixture.h"
#include "shell/shell_emitter.h"
#include "settings/secrets.h"
#include "test_util.h"

// After our headers: Xlib defines Status as int.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace cv {
namespace {

class OverlayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static test::TestAssets assets;
    std::string why;
    app_ = test::test_app(&assets, &why);
    if (app_ == nullptr) GTEST_SKIP() << "no display: " << why;
  }
  void TearDown() override {
    if (app_ != nullptr && app_->has_window(kOverlayLabel)) (void)app_->close(kOverlayLabel);
    if (app_ != nullptr) app_->set_state(nullptr);
  }

  std::shared_ptr<Shared> make_shared_state(const Json& settings) {
    auto shared = std::make_shared<Shared>();
    shared->settings = std::make_shared<SettingsCell>(
        SettingsStore::load(dir_.path() / "settings.json", std::make_unique<NoSecretProtector>()));
    {
      std::lock_guard<std::mutex> lock(shared->settings->mu);
      EXPECT_TRUE(shared->settings->store.update(settings).ok());
    }
    shared->emitter = recorder_;
    app_->set_state(shared);
    return shared;
  }

  // The X window of the overlay and what the server says of it.
  static Window find_x_window(Display* d, const char* title) {
    Window root = DefaultRootWindow(d);
    Window parent;
    Window* kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && found == 0; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
      char* name = nullptr;
      if (XFetchName(d, kids[i], &name) && name != nullptr) {
        if (std::string(name) == title) found = kids[i];
        XFree(name);
      }
    }
    if (kids) XFree(kids);
    return found;
  }

  App* app_ = nullptr;
  TempDir dir_;
  std::shared_ptr<RecordingEmitter> recorder_ = std::make_shared<RecordingEmitter>();
};

TEST_F(OverlayWindowTest, MadeAtItsPlaceClickThroughAndOffTheTaskbar) {
  auto shared = make_shared_state(Json::object());
  ASSERT_TRUE(create_overlay_window(*app_, *shared).ok());
  auto prim = app_->primary_monitor();
  ASSERT_TRUE(prim.has_value());
  const auto want = place_overlay(std::nullopt, std::nullopt, app_->monitors(), prim->work_area, prim->scale);
  ASSERT_TRUE(want.has_value());
  ASSERT_TRUE(test::pump_until([&] { return app_->outer_position(kOverlayLabel) == std::make_pair(want->x, want->y); }))
      << "overlay not at its place";
  EXPECT_EQ(app_->is_visible(kOverlayLabel), std::optional<bool>(true));

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = 0;
  ASSERT_TRUE(test::pump_until([&] { return (w = find_x_window(d, "Corvenna")) != 0; }));
  // An empty input shape: every click passes to what lies below.
  int count = -1;
  int ordering = 0;
  test::pump_for(std::chrono::milliseconds(100));
  XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
  EXPECT_EQ(count, 0);
  if (rects) XFree(rects);
  // Asked to stay off the taskbar and above others.
  Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  Atom type;
  int format;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> states;
  if (XGetWindowProperty(d, w, state, 0, 64, False, XA_ATOM, &type, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < items; ++i) {
      char* n = XGetAtomName(d, atoms[i]);
      states.emplace_back(n);
      XFree(n);
    }
    XFree(data);
  }
  XCloseDisplay(d);
  EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_SKIP_TASKBAR"), states.end());
  EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());
}

TEST_F(OverlayWindowTest, TogglesSaveTheHiddenFlagOnceEachAndStartHiddenStaysHidden) {
  auto shared = make_shared_state(Json{{"overlay", {{"hidden", true}, {"x", 300}, {"y", 200}}}});
  app_->set_state(shared);
  ASSERT_TRUE(create_overlay_window(*app_, *shared).ok());
  test::pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(app_->is_visible(kOverlayLabel), std::optional<bool>(false));
  int tray_refreshes = 0;
  app_->set_tray_refresher([&] { ++tray_refreshes; });

  // Hidden until shown, then at the saved corner.
  toggle_overlay(*app_);
  EXPECT_EQ(app_->is_visible(kOverlayLabel), std::optional<bool>(true));
  ASSERT_TRUE(test::pump_until([&] { return app_->outer_position(kOverlayLabel) == std::make_pair(300, 200); }));
  toggle_overlay(*app_);
  EXPECT_EQ(app_->is_visible(kOverlayLabel), std::optional<bool>(false));
  {
    std::lock_guard<std::mutex> lock(shared->settings->mu);
    EXPECT_TRUE(shared->settings->store.data.overlay.hidden);
  }
  // Showing twice writes once; each show still refreshes the tray.
  show_overlay(*app_, false);
  show_overlay(*app_, false);
  EXPECT_EQ(tray_refreshes, 4);
  EXPECT_EQ(recorder_->payloads("cv:settings").size(), 3u) << "shown, hidden, shown";
  {
    std::lock_guard<std::mutex> lock(shared->settings->mu);
    EXPECT_FALSE(shared->settings->store.data.overlay.hidden);
  }
  app_->set_tray_refresher(nullptr);
}

TEST_F(OverlayWindowTest, HiddenFlagIsSavedAndAnnouncedOnlyWhenItChanges) {
  auto shared = make_shared_state(Json::object());
  save_overlay_hidden(*app_, false);
  save_overlay_hidden(*app_, true);
  save_overlay_hidden(*app_, true);
  save_overlay_hidden(*app_, false);
  const auto views = recorder_->payloads("cv:settings");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(Json::parse(views[0])["overlay"]["hidden"], true);
  EXPECT_EQ(Json::parse(views[1])["overlay"]["hidden"], false);
  EXPECT_EQ(Json::parse(slurp(dir_.path() / "settings.json"))["overlay"]["hidden"], false);
}

// BGRX pixels of a rectangle of the root window as the X server has them.
std::vector<uint8_t> root_pixels(Display* d, const ScreenRect& r) {
  std::vector<uint8_t> out(static_cast<size_t>(r.w) * r.h * 4, 0);
  XImage* img = XGetImage(d, DefaultRootWindow(d), r.x, r.y, r.w, r.h, AllPlanes, ZPixmap);
  if (img == nullptr) return out;
  for (int y = 0; y < r.h; ++y) {
    for (int x = 0; x < r.w; ++x) {
      const unsigned long px = XGetPixel(img, x, y);
      uint8_t* o = &out[(static_cast<size_t>(y) * r.w + x) * 4];
      o[0] = px & 0xFF;
      o[1] = (px >> 8) & 0xFF;
      o[2] = (px >> 16) & 0xFF;
    }
  }
  XDestroyImage(img);
  return out;
}

// Pixels of the area that are not black (the card itself is nearly so), in a
// BGRX picture `width` wide.
size_t lit_pixels(const std::vector<uint8_t>& bgrx, int32_t width, PixelRect area) {
  size_t n = 0;
  for (int32_t y = area.y; y < area.y + area.h; ++y) {
    for (int32_t x = area.x; x < area.x + area.w; ++x) {
      const uint8_t* p = &bgrx[(static_cast<size_t>(y) * width + x) * 4];
      if (p[0] > 4 || p[1] > 4 || p[2] > 4) ++n;
    }
  }
  return n;
}

TEST_F(OverlayWindowTest, OurOwnCapturesLeaveTheShownOverlayOut) {
  auto shared = make_shared_state(Json::object());
  ASSERT_TRUE(create_overlay_window(*app_, *shared).ok());
  auto prim = app_->primary_monitor();
  ASSERT_TRUE(prim.has_value());
  const auto at = place_overlay(std::nullopt, std::nullopt, app_->monitors(), prim->work_area, prim->scale);
  ASSERT_TRUE(at.has_value());
  ASSERT_TRUE(test::pump_until([&] { return app_->outer_position(kOverlayLabel) == std::make_pair(at->x, at->y); }));
  // The overlay and a strip of desktop left of it, where a window of ours
  // stands in for whatever the user has there.
  const ScreenRect around{at->x - 40, at->y, kOverlayWidth + 40, kOverlayHeight};
  const PixelRect inside{40, 0, kOverlayWidth, kOverlayHeight};
  const PixelRect beside{0, 0, 40, kOverlayHeight};

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSetWindowAttributes wa{};
  wa.override_redirect = True;
  wa.background_pixel = WhitePixel(d, DefaultScreen(d));
  const Window desk = XCreateWindow(d, DefaultRootWindow(d), around.x, around.y, 40, around.h, 0, CopyFromParent,
                                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &wa);
  XMapWindow(d, desk);
  XSync(d, False);
  // The server's own picture shows the card once the page has drawn it.
  ASSERT_TRUE(test::pump_until([&] { return lit_pixels(root_pixels(d, around), around.w, inside) > 2000; }))
      << "the overlay page never drew its card";

  std::unique_ptr<ScreenSource> source = make_screen_source();
  ASSERT_NE(source, nullptr);
  const std::optional<Frame> ours = source->grab(around);
  ASSERT_TRUE(ours);
  EXPECT_EQ(lit_pixels(ours->pixels, around.w, inside), 0u) << "the overlay shows in our own capture";
  // Only the overlay is left out: the desktop around it is as the server has it.
  EXPECT_EQ(lit_pixels(ours->pixels, around.w, beside), static_cast<size_t>(beside.w) * beside.h);
  XDestroyWindow(d, desk);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace cv
