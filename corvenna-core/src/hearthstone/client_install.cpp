/*
 * Maps the path of the running client's .exe to a host folder that holds Hearthstone.exe, trying
 * the dosdevices folders in order when the path is a Windows one.
 */
#include "hearthstone/client_install.h"

#include "hearthstone/hs_locator.h"

namespace cv {

namespace fs = std::filesystem;

std::optional<fs::path> install_of_client_path(std::string_view exe_path, const std::vector<fs::path>& dosdevices) {
  const size_t cut = exe_path.find_last_of("\\/");
  // A cut at 0 would leave an empty folder, on which front() below must not be called.
  if (cut == std::string_view::npos || cut == 0 || exe_path.size() > kMaxWindowsPath) return std::nullopt;
  const std::string_view folder = exe_path.substr(0, cut);
  if (folder.front() == '/') {
    fs::path host{std::string(folder)};
    return has_hearthstone_exe(host) ? std::optional<fs::path>(host) : std::nullopt;
  }
  for (const auto& dd : dosdevices) {
    const auto host = host_path_of_windows_path(folder, dd);
    if (!host) continue;
    if (has_hearthstone_exe(*host)) return host;
    // Drive C is the prefix's own drive_c, linked or not.
    if (folder[0] == 'C' || folder[0] == 'c') {
      // For C:\Games\Hearthstone this gives drive_c/Games/Hearthstone under the prefix, the parent
      // of dd.
      const fs::path in_drive_c = dd.parent_path() / "drive_c" / host->lexically_relative(dd / "c:");
      if (has_hearthstone_exe(in_drive_c)) return in_drive_c;
    }
  }
  return std::nullopt;
}

}  // namespace cv
