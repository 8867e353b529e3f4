// A page at a larger text size keeps one CSS pixel per logical pixel: from
// its first script on (no frame drawn zoomed and shrunk a moment later), and
// again when something zooms it by less than the resolution says.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/app_fixture.h"
#include "shell/web_view_page.h"

namespace cv {
namespace {

constexpr const char* kLabel = "zoom";

// What the page measures when its first script runs, at its first frame and now.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Corvenna</title>
<script src="zoom.js"></script></head>
<body><p>字号放大时一像素对一像素</p></body></html>)";
constexpr const char* kScript = R"(
window.zoomSeen = {script: innerWidth, frame: null};
requestAnimationFrame(function () { window.zoomSeen.frame = innerWidth; });
)";

class PageZoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static test::TestAssets assets;
    static bool added = false;
    if (!added) {
      assets.add("/zoom.html", kPage);
      assets.add("/zoom.js", kScript);
      added = true;
    }
    std::string why;
    app_ = test::test_app(&assets, &why);
    if (app_ == nullptr) GTEST_SKIP() << "no display: " << why;
    settings_ = gtk_settings_get_default();
    g_object_get(settings_, "gtk-xft-dpi", &xft_dpi_, nullptr);
  }
  void TearDown() override {
    if (app_ == nullptr) return;
    if (app_->has_window(kLabel)) (void)app_->close(kLabel);
    g_object_set(settings_, "gtk-xft-dpi", xft_dpi_, nullptr);
    test::pump_for(std::chrono::milliseconds(50));
  }

  // The text size a desktop sets (Xft/DPI through its settings daemon).
  void set_text_dpi(int dpi) {
    g_object_set(settings_, "gtk-xft-dpi", dpi * 1024, nullptr);
    test::pump_for(std::chrono::milliseconds(50));
  }

  void open(int width) {
    WindowSpec spec;
    spec.label = kLabel;
    spec.page = "zoom.html";
    spec.decorations = false;
    spec.width = width;
    spec.height = 200;
    spec.focus = false;
    ASSERT_TRUE(app_->create_window(spec).ok());
    view_ = find_view();
    ASSERT_NE(view_, nullptr);
  }

  WebKitWebView* find_view() { return test::web_view_of(*app_, kLabel); }

  nlohmann::json page_value(const char* js) { return test::page_value(view_, js); }

  // The page's first script and first frame, once both have run.
  nlohmann::json seen() {
    nlohmann::json s;
    test::pump_until([&] {
      s = page_value("JSON.stringify(window.zoomSeen || null)");
      if (s.is_string()) s = nlohmann::json::parse(s.get<std::string>(), nullptr, false);
      return s.is_object() && s["frame"].is_number();
    });
    return s;
  }

  int inner_width() {
    const nlohmann::json w = page_value("innerWidth");
    return w.is_number() ? static_cast<int>(std::lround(w.get<double>())) : -1;
  }

  App* app_ = nullptr;
  GtkSettings* settings_ = nullptr;
  int xft_dpi_ = -1;
  WebKitWebView* view_ = nullptr;
};

TEST_F(PageZoomTest, FirstScriptAndFrameAtOnePixelPerPixel) {
  for (int dpi : {144, 120, 192}) {
    SCOPED_TRACE(dpi);
    set_text_dpi(dpi);
    open(400);
    const nlohmann::json s = seen();
    EXPECT_EQ(s["script"], 400) << s.dump() << " at zoom " << webkit_web_view_get_zoom_level(view_);
    EXPECT_EQ(s["frame"], 400) << s.dump();
    ASSERT_TRUE(app_->close(kLabel).ok());
    test::pump_for(std::chrono::milliseconds(50));
  }
}

// Zoomed by a factor the resolution does not give (here by hand): the page
// measures itself at the next size change and comes back.
TEST_F(PageZoomTest, OtherZoomCorrectedByWhatThePageMeasures) {
  set_text_dpi(144);
  open(400);
  ASSERT_TRUE(test::pump_until([&] { return inner_width() == 400; })) << inner_width();
  const double right = webkit_web_view_get_zoom_level(view_);
  int width = 400;
  for (double off : {1.1, 1.35, 0.75}) {
    SCOPED_TRACE(off);
    webkit_web_view_set_zoom_level(view_, right * off);
    width += 20;  // a new width is measured anew
    ASSERT_TRUE(app_->call([&] {
      gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view_))), width, 200);
      return true;
    }));
    // Measured in whole CSS pixels: one off is as near as it gets.
    EXPECT_TRUE(test::pump_until([&] { return std::abs(inner_width() - width) <= 1; }))
        << "the page is " << inner_width() << " CSS pixels in a view " << width << " wide";
  }
}

}  // namespace
}  // namespace cv
