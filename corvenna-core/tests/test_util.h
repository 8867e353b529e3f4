// Shared test helpers: temporary folders and the real material beside the checkout.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace cv {

// Owns a fresh folder for one test and deletes it with everything inside at the end of its scope.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once, the counter separates folders within
    // one. Process ids are reused, so a leftover folder of the same name is cleared first.
    path_ = std::filesystem::temp_directory_path() /
            ("cv-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
             std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFF));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& bytes) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes this process has read through read calls so far (the kernel's count).
inline uint64_t bytes_read_so_far() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// The real material beside the checkout; empty when absent.
inline std::filesystem::path shared_data(const std::string& name) {
  const auto p = std::filesystem::path(CV_SHARED_DATA_DIR) / name;
  return std::filesystem::exists(p) ? p : std::filesystem::path();
}

// Expands to two statements and returns from the calling function on a skip, so it belongs
// directly in a test body, not under an if without braces.
#define CV_REQUIRE_SHARED_DATA(var, name)                                               \
  const auto var = ::cv::shared_data(name);                                             \
  if (var.empty()) GTEST_SKIP() << "shared data " << (name) << " not found beside the checkout"

}  // namespace cv
