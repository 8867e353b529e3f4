// File helpers: the atomic replace every stored file goes through, and whole
// file reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace cv {

// Writes bytes to a temporary file beside the target, flushes it to disk and
// renames it over the target. On failure the old target stays as it was and
// the temporary file is removed. Returns the system's error, empty on success.
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The whole file, or the system's error.
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code* ec = nullptr);

}  // namespace cv
