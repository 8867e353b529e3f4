// Folders that only the current user may enter, for data kept under the
// shared temporary folder.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace cv {

// Makes sure `path` is a real folder of ours with mode 0700, creating it when
// absent. Whatever else stands there (another user's folder, a link, a file,
// a folder of ours others could write to) is removed and replaced; when it
// cannot be removed the call fails.
Result<std::filesystem::path> ensure_private_dir(const std::filesystem::path& path);

// The system's temporary folder: $TMPDIR when it names an existing folder by
// an absolute path, else /tmp. Never a relative path, so nothing meant for it
// lands in the working folder.
std::filesystem::path system_temp_dir();

// A fresh private folder beside `near`, named after it with a random suffix.
Result<std::filesystem::path> make_unique_private_dir(const std::filesystem::path& near);

}  // namespace cv
