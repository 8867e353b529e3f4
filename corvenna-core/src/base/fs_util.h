// File helpers: the atomic replace every stored file goes through, and the
// one bounded reader every file read from disk goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace cv {

// Reasons a read is refused before it starts; the system's own errors stay
// in the generic category.
enum class FileError {
  NotRegular = 1,  // a pipe, a device, a socket or a folder: it could block or never end
  TooLarge = 2,    // bigger than the reader's cap for this kind of file
};
const std::error_category& file_error_category();
std::error_code make_error_code(FileError e);

// Caps that fit each file's job, far above any real file of the kind.
inline constexpr size_t kSettingsFileMaxBytes = size_t{1} << 20;
inline constexpr size_t kLogConfigMaxBytes = size_t{1} << 20;
inline constexpr size_t kLayoutsFileMaxBytes = size_t{8} << 20;
inline constexpr size_t kAgentDbMaxBytes = size_t{16} << 20;
inline constexpr size_t kCardListMaxBytes = size_t{256} << 20;  // also the download's cap
inline constexpr size_t kPackFileMaxBytes = size_t{64} << 20;   // the download's cap
inline constexpr size_t kPackSignatureMaxBytes = size_t{64} << 10;
inline constexpr size_t kSpeechFileMaxBytes = size_t{64} << 20;
// For callers without a kind of their own (tests, tools).
inline constexpr size_t kDefaultFileMaxBytes = size_t{64} << 20;

// Writes bytes to a temporary file beside the target, flushes it to disk and
// renames it over the target. On failure the old target stays as it was and
// the temporary file is removed. The new file gets `mode` (less the umask).
// Returns the system's error, empty on success.
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644);

// Opens a regular file for reading. A FIFO does not block the open and is
// refused at once like any other special file (FileError::NotRegular). The
// descriptor, or -1 with the reason in ec.
int open_regular_file(const std::filesystem::path& path, std::error_code& ec, uint64_t* size = nullptr);

// The whole of a regular file of at most max_bytes, or the reason it was
// not read (the system's error, or a FileError).
std::optional<std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes,
                                             std::error_code* ec = nullptr);

// read_regular_file with the default cap.
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code* ec = nullptr);

// Makes `dir` (and missing parents) a folder only its owner may enter: a new
// one is made 0700, an existing one of ours loses its group and other bits.
// A folder of another user is left as it is; anything but a folder fails.
std::error_code ensure_owner_only_dir(const std::filesystem::path& dir);

// Takes group and other bits off an existing regular file of ours; anything
// else (a symbolic link included) is left alone. Errors are ignored: the file is readable as it was.
void restrict_to_owner(const std::filesystem::path& file);

// Removes "<target>.<pid>.tmp" files that write_atomic left behind in a
// process that no longer runs. Returns how many went.
size_t remove_stale_temp_files(const std::filesystem::path& target);

}  // namespace cv

template <>
struct std::is_error_code_enum<cv::FileError> : std::true_type {};
