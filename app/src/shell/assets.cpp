/*
 * Finds page files in a table by exact key and decodes them anew on each read, caching nothing. A
 * request address is first reduced to the path form the keys use, and the content type follows
 * from the key's suffix. The store holds only a span, so the table must outlive it.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <cstring>

namespace cv {

const AssetEntry* AssetStore::find(std::string_view key) const {
  // The first of duplicate keys wins; an entry with a null key can never match.
  for (const AssetEntry& e : entries_) {
    if (e.key != nullptr && key == e.key) return &e;
  }
  return nullptr;
}

bool AssetStore::contains(std::string_view key) const { return find(key) != nullptr; }

Result<std::string> AssetStore::read(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (e == nullptr) return Result<std::string>::err("没有这个页面文件：" + std::string(key));
  std::string out(e->size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written: a stream longer than
  // recorded fails to decode, a shorter one fails the comparison.
  size_t n = e->size;
  const BrotliDecoderResult r =
      BrotliDecoderDecompress(e->packed_size, e->data, &n, reinterpret_cast<uint8_t*>(out.data()));
  // An empty file still compresses to a short stream; n must match exactly.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || n != e->size) {
    return Result<std::string>::err("页面文件损坏：" + std::string(key));
  }
  return out;
}

std::vector<std::string> AssetStore::keys() const {
  std::vector<std::string> out;
  for (const AssetEntry& e : entries_) {
    if (e.key != nullptr) out.emplace_back(e.key);
  }
  return out;
}

namespace {
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

std::string asset_content_type(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html; charset=utf-8";
  if (ends_with(key, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(key, ".css")) return "text/css; charset=utf-8";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".json")) return "application/json; charset=utf-8";
  return "application/octet-stream";
}

std::string asset_key_of_uri(std::string_view uri) {
  std::string_view rest = uri;
  const size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  const size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.empty()) return "/";
  return std::string(rest);
}

}  // namespace cv
