// The install folder of the client that runs, from the path its process
// runs (an updated client may run from a new folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace cv {

// The folder holding the .exe of exe_path (as its command line gives it: a
// Windows path under Wine, or a host path), under the first of the
// dosdevices folders where it holds Hearthstone.exe; drive C falls back to
// the prefix's drive_c. None when none does.
std::optional<std::filesystem::path> install_of_client_path(std::string_view exe_path,
                                                            const std::vector<std::filesystem::path>& dosdevices);

}  // namespace cv
