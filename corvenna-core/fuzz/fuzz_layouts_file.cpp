// layouts.json is ours but lives in the user's folder, where anything can end
// up in it: loading must give a usable cache, and lookups and stores on top
// of whatever it held must work.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json_writer.h"
#include "generic/layouts.h"

namespace {
const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path = [] {
    // In memory where there is such a folder: a disk file rewritten each run
    // is flushed each time.
    const bool shm = std::filesystem::is_directory("/dev/shm");
    std::string tmpl = std::string(shm ? "/dev/shm" : "/tmp") + "/cv-fuzz-layouts-XXXXXX";
    const char* dir = ::mkdtemp(tmpl.data());
    if (!dir) std::abort();
    static const std::filesystem::path folder(dir);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    return folder / "layouts.json";
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& path = scratch_file();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
  const cv::LayoutCache loaded = cv::load_json_object_file(path);
  if (!loaded.entries().is_object()) __builtin_trap();

  cv::LayoutCache cache(std::nullopt);
  cache.entries() = loaded.entries();
  size_t looked = 0;
  for (auto it = cache.entries().begin(); it != cache.entries().end() && looked < 64; ++it, ++looked) {
    const std::string& key = it.key();
    const size_t bar = key.find('|');
    if (bar == std::string::npos) continue;
    if (const auto r = cache.lookup(key.substr(0, bar), key.substr(bar + 1))) {
      for (double v : {r->x, r->y, r->w, r->h})
        if (!std::isfinite(v)) __builtin_trap();
    }
  }
  const size_t before = cache.entries().size();
  const cv::HpBarRegion region{0.1, 0.9, 0.3, 0.02, cv::HpColor::Red};
  cache.store("fuzz", "8x8", region, 1'000);
  if (cache.lookup("fuzz", "8x8") != region && before < cv::LayoutCache::kMaxEntries) __builtin_trap();
  if (cache.entries().size() > std::max(before, cv::LayoutCache::kMaxEntries)) __builtin_trap();
  (void)cv::dump_json(cache.entries());
  return 0;
}
