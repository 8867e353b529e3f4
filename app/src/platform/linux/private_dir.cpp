#include "platform/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace cv {

namespace {
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

bool is_ours_and_private(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0 && (st.st_mode & 0700) == 0700;
}
}  // namespace

Result<std::filesystem::path> ensure_private_dir(const std::filesystem::path& path) {
  using R = Result<std::filesystem::path>;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (::mkdir(path.c_str(), 0700) == 0) {
      // The umask can only take bits away; make sure the owner has all three.
      if (::chmod(path.c_str(), 0700) != 0) return R::err(path.string() + ": " + errno_text());
      return path;
    }
    if (errno != EEXIST) return R::err(path.string() + ": " + errno_text());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: try again
      return R::err(path.string() + ": " + errno_text());
    }
    if (is_ours_and_private(st)) return path;
    // Not to be trusted: files others could have planted inside a folder of
    // ours with loose permissions go with it. remove_all never follows links.
    std::error_code ec;
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      std::filesystem::remove_all(path, ec);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec) return R::err(path.string() + ": " + ec.message());
  }
  return R::err(path.string() + ": " + std::error_code(EEXIST, std::generic_category()).message());
}

std::filesystem::path system_temp_dir() {
  if (const char* env = std::getenv("TMPDIR"); env != nullptr && env[0] == '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(env, ec)) return env;
  }
  return "/tmp";
}

Result<std::filesystem::path> make_unique_private_dir(const std::filesystem::path& near) {
  std::string tmpl = near.string() + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return Result<std::filesystem::path>::err(near.string() + ": " + errno_text());
  }
  return std::filesystem::path(buf.data());
}

}  // namespace cv
