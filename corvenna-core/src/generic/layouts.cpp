/*
 * Takes a health-bar region from model text or a cache entry, checks it and keeps it for later.
 * Both sources end in HpBarRegion::from_json, so a region read back from disk meets the same rules
 * as a fresh answer. check_hp_bar_region then tests a region against real pixels. It is a separate
 * step that store does not run, so a caller who wants only confirmed regions has to call it first.
 */
#include "generic/layouts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs_util.h"
#include "base/json_util.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace cv {
namespace {

// Sums are compared in double precision, so 0.9 + 0.101 is already too far.
constexpr double kEdgeSlack = 1.001;

// A missing key gives NaN, so the caller's one isfinite check rejects absent and non-finite
// numbers alike.
double region_number(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::numeric_limits<double>::quiet_NaN();
  return lenient_json_number(*it);
}

Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

std::string cache_key(std::string_view game, std::string_view size) {
  std::string key(game);
  key += '|';
  key += size;
  return key;
}

// Any time that cannot be read counts as 0, which puts the entry ahead of those with positive
// times when store evicts. The unsigned case is tested first because is_number_integer is also
// true for unsigned values, and one above the int64 maximum would otherwise turn negative.
int64_t entry_time(const Json& entry) {
  if (!entry.is_object()) return 0;
  const auto it = entry.find("at");
  if (it == entry.end()) return 0;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

}  // namespace

std::optional<HpColor> parse_hp_color(std::string_view name) {
  const std::string lower = to_lower(name);
  if (lower == "red") return HpColor::Red;
  if (lower == "green") return HpColor::Green;
  if (lower == "yellow") return HpColor::Yellow;
  if (lower == "blue") return HpColor::Blue;
  if (lower == "white") return HpColor::White;
  return std::nullopt;
}

// The names are those parse_hp_color accepts, so a saved colour reads back as the same value. The
// last return serves only values outside the enum.
const char* hp_color_name(HpColor color) {
  switch (color) {
    case HpColor::Red: return "red";
    case HpColor::Green: return "green";
    case HpColor::Yellow: return "yellow";
    case HpColor::Blue: return "blue";
    case HpColor::White: return "white";
  }
  return "red";
}

std::optional<HpBarRegion> HpBarRegion::from_json(const nlohmann::json& layout) {
  if (!layout.is_object()) return std::nullopt;
  const auto bar = layout.find("hp_bar");
  if (bar == layout.end() || !bar->is_object()) return std::nullopt;
  HpBarRegion r;
  // The two arrays are paired by index and must keep the same order.
  double* fields[] = {&r.x, &r.y, &r.w, &r.h};
  const char* names[] = {"x", "y", "w", "h"};
  for (size_t i = 0; i < 4; ++i) {
    const double v = region_number(*bar, names[i]);
    if (!std::isfinite(v) || v < 0 || v > 1) return std::nullopt;
    *fields[i] = v;
  }
  // Each number is already within 0 to 1, but position plus size can still leave the frame. The
  // slack forgives rounding: x 0.9 with w 0.1005 ends at 1.0005 and passes.
  if (r.x + r.w > kEdgeSlack || r.y + r.h > kEdgeSlack || r.w <= 0 || r.h <= 0) return std::nullopt;
  const auto c = bar->find("color");
  const std::string name = (c != bar->end() && c->is_string()) ? c->get<std::string>() : std::string();
  const auto color = parse_hp_color(name);
  if (!color) return std::nullopt;
  r.color = *color;
  return r;
}

nlohmann::json hp_bar_to_json(const HpBarRegion& region) {
  Json j = Json::object();
  j["x"] = number_or_null(region.x);
  j["y"] = number_or_null(region.y);
  j["w"] = number_or_null(region.w);
  j["h"] = number_or_null(region.h);
  j["color"] = hp_color_name(region.color);
  return j;
}

// Cuts from the first opening brace to the last closing one, so nested objects stay whole. Two
// separate objects would be cut as one span, with the text between them included.
std::optional<HpBarRegion> parse_layout_answer(std::string_view text) {
  const size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = text.rfind('}');
  if (end == std::string_view::npos || end <= start) return std::nullopt;
  const Json value = parse_json_bounded(text.substr(start, end - start + 1));
  if (value.is_discarded()) return std::nullopt;
  return HpBarRegion::from_json(value);
}

// Runs the cheap size test before measuring any pixels, then requires the colour inside the
// region, then looks at its surroundings. The fill is reported on later failures too, but is 0
// when the size is refused.
HpColorCheck check_hp_bar_region(const Frame& frame, const HpBarRegion& region, HpColor color) {
  if (region.w <= 0 || region.h > 0.12 || region.w > 0.9 || region.h <= 0) {
    return {false, 0, "尺寸不像血条"};
  }
  const double fill = measure_hp_fill(frame, region, color);
  if (fill < 0.1) return {false, fill, "区域里几乎没有血条颜色"};
  // A bar stands out from what is drawn just above and below it.
  const double pad = std::max(region.h, 2.0 / static_cast<double>(frame.height));
  // The strips have the bar's own size and leave a gap of at least one pad. With y 0.5 and h 0.02
  // in a frame 1080 high, pad is 0.02, so above starts at 0.46 and below at 0.54. A very thin bar
  // still gets a pad of two pixel rows.
  HpBarRegion above = region;
  above.y = std::max(0.0, region.y - 2 * pad);
  HpBarRegion below = region;
  below.y = std::min(1 - region.h, region.y + region.h + pad);
  // Both sides must be filled for a refusal, so a bar that touches a like-coloured area on one
  // side still passes.
  if (measure_hp_fill(frame, above, color) > 0.6 && measure_hp_fill(frame, below, color) > 0.6) {
    return {false, fill, "周围也是同样的颜色"};
  }
  return {true, fill, ""};
}

// Without a path the cache lives in memory only, and store skips the save.
LayoutCache::LayoutCache() : LayoutCache(std::nullopt) {}
LayoutCache::LayoutCache(std::optional<std::filesystem::path> path)
    : path_(std::move(path)), entries_(std::make_unique<Json>(Json::object())) {}
LayoutCache::LayoutCache(const LayoutCache& other)
    : path_(other.path_), entries_(std::make_unique<Json>(*other.entries_)) {}
LayoutCache& LayoutCache::operator=(const LayoutCache& other) {
  if (this != &other) {
    path_ = other.path_;
    *entries_ = *other.entries_;
  }
  return *this;
}
// The source gets a fresh empty object rather than a null pointer, so it can still be used after
// the move.
LayoutCache::LayoutCache(LayoutCache&& other) noexcept
    : path_(std::move(other.path_)), entries_(std::exchange(other.entries_, std::make_unique<Json>(Json::object()))) {}
LayoutCache& LayoutCache::operator=(LayoutCache&& other) noexcept {
  path_ = std::move(other.path_);
  std::swap(entries_, other.entries_);
  return *this;
}
LayoutCache::~LayoutCache() = default;

// Entries are validated on each lookup because loading checks only the outermost type; a damaged
// entry reads as no layout.
std::optional<HpBarRegion> LayoutCache::lookup(std::string_view game, std::string_view size) const {
  const auto it = entries_->find(cache_key(game, size));
  if (it == entries_->end() || !it->is_object()) return std::nullopt;
  const auto layout = it->find("layout");
  if (layout == it->end()) return std::nullopt;
  return HpBarRegion::from_json(*layout);
}

void LayoutCache::store(std::string_view game, std::string_view size, const HpBarRegion& region, int64_t now_ms) {
  Json entry = Json::object();
  entry["layout"] = Json{{"hp_bar", hp_bar_to_json(region)}};
  entry["at"] = now_ms;
  (*entries_)[cache_key(game, size)] = std::move(entry);

  if (entries_->size() > kMaxEntries) {
    // Pairs sort by time and then by key, so the oldest go first and ties fall in key order. Keys
    // are collected before erasing, which keeps the loop clear of invalidated iterators. The new
    // entry competes as well, so now_ms must come from the same clock as the stored times. A
    // loaded file of 250 entries plus one new key loses 51 here.
    std::vector<std::pair<int64_t, std::string>> ages;
    ages.reserve(entries_->size());
    for (auto it = entries_->begin(); it != entries_->end(); ++it) ages.emplace_back(entry_time(*it), it.key());
    std::sort(ages.begin(), ages.end());
    const size_t excess = ages.size() - kMaxEntries;
    for (size_t i = 0; i < excess; ++i) entries_->erase(ages[i].second);
  }

  if (path_) (void)write_atomic(*path_, dump_json(*entries_));
}

LayoutCache load_json_object_file(const std::filesystem::path& path) {
  LayoutCache cache(path);
  const auto bytes = read_regular_file(path, kLayoutsFileMaxBytes);
  if (!bytes) return cache;
  Json value = parse_json_bounded(*bytes);
  if (!value.is_discarded() && value.is_object()) cache.entries() = std::move(value);
  return cache;
}

}  // namespace cv
