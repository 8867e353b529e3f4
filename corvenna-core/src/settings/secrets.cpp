#include "settings/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/text.h"

namespace cv {

std::optional<std::string> protect_secret(std::string_view plain, SecretProtector& protector) {
  if (plain.empty()) return std::string();
  if (!protector.available()) return std::nullopt;
  auto blob = protector.protect(plain);
  if (!blob) return std::nullopt;
  return std::string(kSecretPrefix) + base64_encode(*blob);
}

std::string unprotect_secret(std::string_view stored, SecretProtector& protector) {
  // A value without the prefix is never taken as the secret itself.
  if (stored.size() <= 5 || !starts_with(stored, kSecretPrefix)) return {};
  if (!protector.available()) return {};
  auto blob = base64_decode(stored.substr(kSecretPrefix.size()));
  if (!blob) return {};
  auto plain = protector.unprotect(*blob);
  if (!plain || !is_valid_utf8(*plain)) return {};
  return std::move(*plain);
}

namespace {

constexpr unsigned char kBlobVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

AesGcmProtector::AesGcmProtector(std::unique_ptr<SecretKeySource> keys) : keys_(std::move(keys)) {}

AesGcmProtector::~AesGcmProtector() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

bool AesGcmProtector::ensure_key() {
  if (tried_) return !key_.empty();
  tried_ = true;
  if (!keys_) return false;
  auto found = keys_->load();
  if (found.state == SecretKeySource::State::Found) {
    // A key of the wrong size is damage we cannot repair without losing the
    // secrets sealed under it: stay unavailable rather than replace it.
    if (found.key.size() == kKeySize) key_ = std::move(found.key);
    return !key_.empty();
  }
  if (found.state != SecretKeySource::State::Missing) return false;
  auto fresh = random_bytes(kKeySize);
  if (!fresh) return false;
  if (keys_->store(*fresh)) key_ = std::move(*fresh);
  else OPENSSL_cleanse(fresh->data(), fresh->size());
  return !key_.empty();
}

bool AesGcmProtector::available() { return ensure_key(); }

std::optional<std::string> AesGcmProtector::protect(std::string_view plain) {
  if (!ensure_key()) return std::nullopt;
  auto nonce = random_bytes(kNonceSize);
  if (!nonce) return std::nullopt;
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  out[0] = static_cast<char>(kBlobVersion);
  out.replace(1, kNonceSize, *nonce);
  unsigned char* ct = u8(out) + 1 + kNonceSize;

  CipherCtx ctx;
  int len = 0;
  // The version byte is authenticated with the cipher text.
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, u8(key_), u8(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.p, nullptr, &len, u8(out), 1) != 1 ||
      EVP_EncryptUpdate(ctx.p, ct, &len, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plain.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> AesGcmProtector::unprotect(std::string_view blob) {
  if (!ensure_key()) return std::nullopt;
  if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(blob[0]) != kBlobVersion)
    return std::nullopt;
  const std::string_view nonce = blob.substr(1, kNonceSize);
  const std::string_view ct = blob.substr(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize);
  std::string tag(blob.substr(blob.size() - kTagSize));
  std::string plain(ct.size(), '\0');

  CipherCtx ctx;
  int len = 0;
  if (!ctx.p || EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, u8(key_), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.p, nullptr, &len, u8(blob), 1) != 1 ||
      EVP_DecryptUpdate(ctx.p, u8(plain), &len, u8(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagSize, u8(tag)) != 1)
    return std::nullopt;
  // The tag check happens here: a changed byte anywhere fails it.
  if (EVP_DecryptFinal_ex(ctx.p, u8(plain) + len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace cv
