#include "shell/settings_window.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "engine/shared.h"
#include "shell/hit_rect.h"
#include "shell/overlay.h"

namespace cv {

WindowSpec settings_window_spec(const std::optional<std::string>& page) {
  WindowSpec s;
  s.label = "settings";
  s.page = page ? "settings.html#" + encode_path_segment(*page) : "settings.html";
  s.title = "Corvenna";
  s.width = 900;
  s.height = 760;
  s.min_size = std::make_pair(860, 560);
  s.center = true;
  s.decorations = false;
  s.visible = true;
  s.focus = true;
  s.over_above_all_while_active = true;
  return s;
}

namespace {

bool meets(int64_t x, int64_t y, int64_t w, int64_t h, const PixelRect& r) {
  return x < int64_t{r.x} + r.w && r.x < x + w && y < int64_t{r.y} + r.h && r.y < y + h;
}

}  // namespace

std::optional<std::pair<int32_t, int32_t>> place_settings_window(const PixelRect& work, int32_t width, int32_t height,
                                                                 int32_t title_bar,
                                                                 const std::optional<PixelRect>& card) {
  if (!card || card->w <= 0 || card->h <= 0) return std::nullopt;
  const int64_t cx = int64_t{work.x} + (int64_t{work.w} - width) / 2;
  const int64_t cy = int64_t{work.y} + (int64_t{work.h} - height) / 2;
  if (!meets(cx, cy, width, height, *card)) return std::nullopt;
  constexpr int64_t kGap = 12;
  const int64_t below = int64_t{card->y} + card->h + kGap;
  const int64_t work_bottom = int64_t{work.y} + work.h;
  auto at = [](int64_t x, int64_t y) {
    return std::make_pair(static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX)),
                          static_cast<int32_t>(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX)));
  };
  // Taller than the work area (a panel takes a strip), its top edge stays
  // on it: the title bar holds the close button.
  const int64_t x_max = std::max<int64_t>(work.x, int64_t{work.x} + work.w - width);
  const int64_t y_max = std::max<int64_t>(work.y, work_bottom - height);
  const int64_t side_y = std::clamp<int64_t>(cy, work.y, y_max);
  // Beside the card the whole window is free, its buttons too.
  if (const int64_t left = int64_t{card->x} - kGap - width; left >= work.x) return at(left, side_y);
  if (const int64_t right = int64_t{card->x} + card->w + kGap; right + width <= int64_t{work.x} + work.w)
    return at(right, side_y);
  // Failing that, on the screen with the title bar clear, where it covers
  // the least of the card (nearest the centre among equals). Covered area is
  // a product of two overlaps, each least at an edge of the range or where
  // the window just clears the card.
  auto overlap = [](int64_t a, int64_t len, int64_t b, int64_t blen) {
    return std::max<int64_t>(0, std::min(a + len, b + blen) - std::max(a, b));
  };
  const int64_t xs[] = {cx, work.x, x_max, int64_t{card->x} - kGap - width, int64_t{card->x} + card->w + kGap};
  const int64_t ys[] = {cy,    work.y, y_max, int64_t{card->y} - kGap - height, below,
                        int64_t{card->y} - kGap - title_bar};
  std::optional<std::pair<int64_t, int64_t>> best;
  int64_t best_cover = 0, best_distance = 0;
  for (int64_t x : xs) {
    x = std::clamp<int64_t>(x, work.x, x_max);
    for (int64_t y : ys) {
      y = std::clamp<int64_t>(y, work.y, y_max);
      if (meets(x, y, width, title_bar, *card)) continue;
      const int64_t cover = overlap(x, width, card->x, card->w) * overlap(y, height, card->y, card->h);
      const int64_t distance = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (!best || cover < best_cover || (cover == best_cover && distance < best_distance)) {
        best = std::make_pair(x, y);
        best_cover = cover;
        best_distance = distance;
      }
    }
  }
  if (best) return at(best->first, best->second);
  return at(work.x, std::min(below, work_bottom - title_bar));
}

namespace {

// The overlay's card on the screen while the overlay shows, physical px.
std::optional<PixelRect> card_on_screen(App& app) {
  if (!app.has_window(kOverlayLabel) || !app.is_visible(kOverlayLabel).value_or(false)) return std::nullopt;
  auto shared = app.state<Shared>();
  if (!shared) return std::nullopt;
  std::shared_ptr<HitRect> card;
  {
    std::lock_guard<std::mutex> lock(shared->hit_rect.mu);
    card = shared->hit_rect.value;
  }
  const auto pos = app.outer_position(kOverlayLabel);
  if (!pos) return std::nullopt;
  const double s = app.scale_factor(kOverlayLabel).value_or(1.0);
  // Not laid out yet (a first start opens both at once): all it may cover.
  if (!card) return PixelRect{pos->first, pos->second, scaled_px(kOverlayWidth, s), scaled_px(kOverlayHeight, s)};
  return PixelRect{pos->first + scaled_px(card->x, s), pos->second + scaled_px(card->y, s), scaled_px(card->width, s),
                   scaled_px(card->height, s)};
}

}  // namespace

void place_clear_of_card(WindowSpec& spec, const std::vector<MonitorInfo>& monitors,
                         const std::optional<PixelRect>& card) {
  for (const MonitorInfo& m : monitors) {
    if (!m.primary) continue;
    const double s = m.scale > 0 ? m.scale : 1.0;
    const auto at = place_settings_window(m.work_area, scaled_px(spec.width, s), scaled_px(spec.height, s),
                                          scaled_px(kSettingsTitleBarHeight, s), card);
    if (!at) return;
    spec.center = false;
    spec.position = std::make_pair(at->first / s, at->second / s);
    return;
  }
}

namespace {

void open_on_main(App& app, const std::optional<std::string>& page, const std::function<void(std::string)>& log) {
  if (app.has_window("settings")) {
    (void)app.unminimize("settings");
    (void)app.show("settings");
    (void)app.focus("settings");
    if (page) app.emit_to("settings", "cv:goto", nlohmann::json(*page));
    return;
  }
  WindowSpec spec = settings_window_spec(page);
  place_clear_of_card(spec, app.monitors(), card_on_screen(app));
  Status built = app.create_window(spec);
  if (!built.ok() && log) log("打开设置窗口失败：" + built.error());
}

}  // namespace

void open_settings_window(App& app, const std::optional<std::string>& page,
                          const std::function<void(std::string)>& log) {
  // On the main thread as one step, so two requests at once make one window.
  app.call([&] { open_on_main(app, page, log); });
}

}  // namespace cv
