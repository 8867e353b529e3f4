// Health-bar layouts: their JSON form, the cut out of a model's free-text
// answer, the check against a real frame, and the per-game cache file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "generic/frame.h"

namespace cv {

std::optional<HpColor> parse_hp_color(std::string_view name);
const char* hp_color_name(HpColor color);

// {"x", "y", "w", "h", "color"}; a number that is not finite becomes null.
nlohmann::json hp_bar_to_json(const HpBarRegion& region);

// The region of the one JSON object in a model's answer, prose and code
// fences around it allowed.
std::optional<HpBarRegion> parse_layout_answer(std::string_view text);

struct HpColorCheck {
  bool ok = false;
  double fill = 0;
  std::string reason;  // empty when ok
};

// Whether a candidate region looks like a health bar on this frame.
HpColorCheck check_hp_bar_region(const Frame& frame, const HpBarRegion& region, HpColor color);

// Learned layouts by "{game}|{W}x{H}"; each entry {"at": ms, "layout": {"hp_bar": ...}}.
class LayoutCache {
 public:
  static constexpr size_t kMaxEntries = 200;

  LayoutCache();
  explicit LayoutCache(std::optional<std::filesystem::path> path);
  LayoutCache(const LayoutCache& other);
  LayoutCache& operator=(const LayoutCache& other);
  LayoutCache(LayoutCache&&) noexcept;
  LayoutCache& operator=(LayoutCache&&) noexcept;
  ~LayoutCache();

  std::optional<HpBarRegion> lookup(std::string_view game, std::string_view size) const;
  // Records the region and saves the whole cache; a failed save is ignored
  // and retried with the next store.
  void store(std::string_view game, std::string_view size, const HpBarRegion& region, int64_t now_ms);

  const std::optional<std::filesystem::path>& path() const { return path_; }
  const nlohmann::json& entries() const { return *entries_; }
  nlohmann::json& entries() { return *entries_; }

 private:
  std::optional<std::filesystem::path> path_;
  std::unique_ptr<nlohmann::json> entries_;  // always an object
};

// Loads a cache file; a missing, broken or non-object file gives an empty
// cache that keeps the path for later saves. Never writes.
LayoutCache load_json_object_file(const std::filesystem::path& path);

}  // namespace cv
