// The pages compiled into the program: a table of brotli streams keyed by
// their path under the application origin ("/overlay.html"), decoded when
// served.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv {

struct AssetEntry {
  const char* key;             // "/cv.js"
  const unsigned char* data;   // one brotli stream
  size_t packed_size;
  size_t size;                 // bytes once decoded
};

// The table the build step generates from ui/.
std::span<const AssetEntry> compiled_assets();

class AssetStore {
 public:
  explicit AssetStore(std::span<const AssetEntry> entries = compiled_assets()) : entries_(entries) {}

  // The decoded bytes of the entry; an error for an unknown key or a stream
  // that does not decode to its recorded size.
  Result<std::string> read(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::vector<std::string> keys() const;

 private:
  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries_;
};

// The content type a page file is served with; text types carry the UTF-8
// charset, since WebKit would otherwise guess windows-1252 for Chinese text.
std::string asset_content_type(std::string_view key);

// The asset key of a request address: its path, without query or fragment
// ("corvenna://app/settings.html#llm" -> "/settings.html").
std::string asset_key_of_uri(std::string_view uri);

}  // namespace cv
