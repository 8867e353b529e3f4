// Base64, PEM and key ids come from the server (pack signatures, signing key).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = cv::base64_decode(text)) {
    // What decodes must encode back to the same bytes.
    auto again = cv::base64_decode(cv::base64_encode(*bytes));
    if (!again || *again != *bytes) __builtin_trap();
  }
  (void)cv::pem_decode(text);
  (void)cv::ed25519_key_id(text);
  return 0;
}
