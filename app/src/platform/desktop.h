// What the detection thread reads of the desktop: the foreground window and
// the running processes. Linux reads X11 (EWMH) and /proc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "generic/frame.h"

namespace cv {

struct WindowSnapshot {
  uint64_t hwnd = 0;
  uint32_t pid = 0;  // 0 when the window does not say
  std::string title;
  std::string class_name;
  std::optional<ScreenRect> window_rect;   // outer rectangle, frame included
  std::optional<ScreenRect> monitor_rect;  // whole monitor holding it, or the nearest
  bool minimized = false;
};

struct ProcessEntry {
  uint32_t pid = 0;
  std::string exe_file;  // the executable's file name, as a process list shows it
  std::optional<int64_t> started_ms;  // when it started, ms since 1970; none when the list does not say
  // The program's path as its command line names it (a Windows path under
  // Wine); empty when the list does not say.
  std::string exe_path;
};

class DesktopProbe {
 public:
  virtual ~DesktopProbe() = default;
  // None when the process list cannot be read at all.
  virtual std::optional<std::vector<ProcessEntry>> process_snapshot() = 0;
  // None when no window is in the foreground (or the desktop cannot be read).
  virtual std::optional<WindowSnapshot> foreground_window() = 0;
  // The process's executable path; empty when it cannot be read.
  virtual std::string process_image_path(uint32_t pid) = 0;
};

// The probe of this desktop, with its own display connection; none when no
// display can be opened.
std::unique_ptr<DesktopProbe> make_desktop_probe();
// Processes only, no windows: for a session without a display. The process
// folder is /proc (or CV_TEST_PROC_ROOT, for tests of the whole program);
// tests of the probe pass their own.
std::unique_ptr<DesktopProbe> make_process_probe(const std::filesystem::path& proc_root = {});

}  // namespace cv
