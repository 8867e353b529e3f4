/*
 * Replaces files atomically, reads regular files under a size cap, and tightens permissions to the
 * owner. A write goes to a temporary file named after the target and the process id, is flushed,
 * renamed into place, and then the folder is flushed. The cleanup of leftovers depends on that
 * same naming scheme to tell whose file it is looking at. Reads share one opener that turns away
 * anything but a regular file, and errors travel as error codes, either the system's or one of
 * this module's own.
 */
#include "base/fs_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace cv {

namespace {
// Reads errno, so it must run before any other call that could change it; the failure paths below
// therefore take the error first and close afterwards.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

class FileErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "cv-file"; }
  std::string message(int e) const override {
    switch (static_cast<FileError>(e)) {
      case FileError::NotRegular:
        return "不是普通文件";
      case FileError::TooLarge:
        return "文件大得不正常";
    }
    return "文件读取失败";
  }
};

// Returns at the first step that fails and may leave a partial file behind; write_atomic is the
// one that unlinks it.
std::error_code write_all_and_sync(const std::string& path, std::string_view bytes, unsigned mode) {
  // A file left by an earlier run (or put there as a link) is removed, not
  // written through: the new one is always ours, with our mode.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  // O_EXCL makes the open fail if the name has reappeared since the unlink, instead of writing
  // into a file somebody else made.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return ec;
    }
    // write may take fewer bytes than offered, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Without the flush a power loss after the rename can leave an empty file.
  if (::fsync(fd) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return ec;
  }
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(fd) != 0) return last_error();
  return {};
}

// The rename is a change to the folder, and flushing the file alone does not make it durable.
// Failures are ignored, since the new content is already in place by then.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}
}  // namespace

const std::error_category& file_error_category() {
  // Error categories are compared by address, so there has to be exactly one instance.
  static const FileErrorCategory category;
  return category;
}

std::error_code make_error_code(FileError e) { return std::error_code(static_cast<int>(e), file_error_category()); }

std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
  }
  // Kept in the target's own folder because rename cannot cross file systems. Process 4321 saving
  // "a.json" writes "a.json.4321.tmp", the pattern remove_stale_temp_files parses.
  const std::string tmp = target.string() + "." + std::to_string(::getpid()) + ".tmp";
  std::error_code ec = write_all_and_sync(tmp, bytes, mode);
  // Reached only with a complete, flushed file, so readers of the target see either the old
  // content or the new, never a part.
  if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  sync_folder(parent);
  return {};
}

int open_regular_file(const std::filesystem::path& path, std::error_code& ec, uint64_t* size) {
  // Looked at before the open, so no device is opened at all; checked again
  // on the descriptor, since the name may have been swapped in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ec = last_error();
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ec = FileError::NotRegular;
    return -1;
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the check; O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    ec = last_error();
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = S_ISREG(st.st_mode) ? last_error() : std::error_code(FileError::NotRegular);
    ::close(fd);
    return -1;
  }
  ec.clear();
  // Taken from the descriptor's own fstat, so it describes the file actually opened.
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes,
                                             std::error_code* ec) {
  std::error_code err;
  uint64_t size = 0;
  const int fd = open_regular_file(path, err, &size);
  if (fd < 0) {
    if (ec) *ec = err;
    return std::nullopt;
  }
  // Checked before the reserve, so an oversized file costs no memory. A file of exactly max_bytes
  // is accepted.
  if (size > max_bytes) {
    ::close(fd);
    if (ec) *ec = FileError::TooLarge;
    return std::nullopt;
  }
  // Its size never exceeds max_bytes, so the subtraction in the loop cannot wrap around.
  std::string out;
  out.reserve(static_cast<size_t>(size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (ec) *ec = last_error();
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same cap.
    if (static_cast<size_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      if (ec) *ec = FileError::TooLarge;
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (ec) ec->clear();
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code* ec) {
  return read_regular_file(path, kDefaultFileMaxBytes, ec);
}

std::error_code ensure_owner_only_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (const auto parent = dir.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
  }
  // mkdir itself is the existence test, which leaves no gap between looking and creating; only
  // EEXIST leads on to the checks of an existing folder.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return last_error();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // The mask drops group and other bits but keeps the owner's and the special ones: 0755 becomes
  // 0700, 02775 becomes 02700.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 07700) != 0)
    return last_error();
  return {};
}

void restrict_to_owner(const std::filesystem::path& file) {
  // Never through a link: the file it leads to is someone else's business.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // Both the test and the mode change use the descriptor, so they apply to the same file even if
  // the name is moved meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 07700);
  ::close(fd);
}

size_t remove_stale_temp_files(const std::filesystem::path& target) {
  const std::string prefix = target.filename().string() + ".";
  const std::string suffix = ".tmp";
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  size_t removed = 0;
  std::error_code ec;
  // An iteration error, a missing folder included, ends the loop, and the count so far is
  // returned.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name must be longer than prefix and suffix together, so at least one character is left
    // between them and stol never gets an empty string.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Nine digits at most keep the number within a 32-bit pid.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone proves it
    // gone; a refusal for lack of permission means it is alive, so its file stays.
    const long pid = std::stol(digits);
    // A save of a process that still runs may be under way.
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace cv
