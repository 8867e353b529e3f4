// SHA-256, hex, Base64, PEM and Ed25519 key ids.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace cv {

using Digest = std::array<uint8_t, 32>;

// Streaming SHA-256 (OpenSSL underneath).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// Error text is the file system's own message.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

std::string hex_encode(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> pem_decode(std::string_view text);
std::optional<std::string> ed25519_key_id(std::string_view pem);

// Ed25519 signature check of a message with a raw 32-byte public key or the
// 44-byte DER form of one.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Cryptographically strong random bytes; nothing when the generator fails.
std::optional<std::string> random_bytes(size_t n);

}  // namespace cv
