// Reading a foreground window: does a pack recognise it, does it look like a
// game at all, what is the game called and under which key its layouts live.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "generic/frame.h"

namespace cv {

struct Pack;

// The foreground window as the detection thread reports it.
struct ForegroundInfo {
  std::string exe;        // lower case, without path and ".exe"
  std::string exe_path;
  std::string title;
  std::string class_name;
  uint64_t hwnd = 0;
  std::optional<ScreenRect> window_rect;
  std::optional<ScreenRect> monitor_rect;
  bool minimized = false;
  bool operator==(const ForegroundInfo&) const = default;
};

std::string normalize_exe_name(std::string_view name);
bool pack_matches(const Pack& pack, const ForegroundInfo& fg);
bool looks_like_game(const ForegroundInfo* fg);
inline bool looks_like_game(const std::optional<ForegroundInfo>& fg) { return looks_like_game(fg ? &*fg : nullptr); }
bool is_game_install_path(std::string_view path);
bool covers_monitor(const ForegroundInfo& fg);
std::string game_key(std::string_view exe);
std::string game_display_name(const ForegroundInfo* fg);
inline std::string game_display_name(const std::optional<ForegroundInfo>& fg) {
  return game_display_name(fg ? &*fg : nullptr);
}

// Normalised names of everyday programs that never count as games.
std::span<const std::string_view> everyday_programs();
bool is_everyday_program(std::string_view exe_norm);

}  // namespace cv
