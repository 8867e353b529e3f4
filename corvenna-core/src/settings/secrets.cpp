/*
 * Turns secrets into prefixed Base64 text and back, and seals them with AES-256-GCM under a key
 * from a SecretKeySource. protect_secret and unprotect_secret handle the text form through
 * whatever protector they are given, while AesGcmProtector makes and opens the binary blob inside
 * it. Its protect and unprotect first pass through ensure_key, which fetches the key on first use.
 * fetch_mu_ admits one thread at a time to the source and mu_ guards the key and its state; where
 * both are needed, fetch_mu_ is taken first.
 */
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

// These three fix the blob's layout: 1 + 12 + text + 16 bytes, so a 5-byte secret takes 34.
// unprotect accepts this version only, so changing a value makes stored blobs unreadable.
constexpr unsigned char kBlobVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Frees the context on every return path. p is null when the allocation failed, so users test it
// first; freeing null does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

AesGcmProtector::AesGcmProtector(std::unique_ptr<SecretKeySource> keys) : keys_(std::move(keys)) {}

AesGcmProtector::~AesGcmProtector() {
  // OPENSSL_cleanse is used because a plain fill just before the memory is released may be
  // optimised away.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

void AesGcmProtector::fetch_from_source(std::optional<int64_t> now_ms) {
  // Outside mu_: the source may take seconds, and other threads keep going
  // (without the key) meanwhile.
  KeyState outcome = KeyState::Retry;
  // Stays empty unless the outcome becomes Ready. Retry stands when the source gives no answer, no
  // random bytes come, or the new key is not stored.
  std::string key;
  if (!keys_) {
    outcome = KeyState::Broken;
  } else if (auto found = keys_->load(); found.state == SecretKeySource::State::Found) {
    // A key of the wrong size is damage we cannot repair without losing the
    // secrets sealed under it: stay unavailable rather than replace it.
    if (found.key.size() == kKeySize) {
      key = std::move(found.key);
      outcome = KeyState::Ready;
    } else {
      OPENSSL_cleanse(found.key.data(), found.key.size());
      outcome = KeyState::Broken;
    }
  } else if (found.state == SecretKeySource::State::Missing) {
    auto fresh = random_bytes(kKeySize);
    if (fresh && keys_->store(*fresh)) {
      key = std::move(*fresh);
      outcome = KeyState::Ready;
    } else if (fresh) {
      // Nothing was sealed under this key, so it can be wiped and a new one made at the next try.
      OPENSSL_cleanse(fresh->data(), fresh->size());
    }
  }
  // State, key and retry time change under one lock, so no thread sees Ready without its key.
  std::lock_guard lock(mu_);
  state_ = outcome;
  key_ = std::move(key);
  // A failure on first use has no clock: the next fetch_key may try again.
  retry_at_ = now_ms ? *now_ms + kRetryMs : 0;
}

bool AesGcmProtector::ensure_key() {
  {
    std::lock_guard lock(mu_);
    // Retry and Broken answer false at once; only an untried key leads on to the source.
    if (state_ != KeyState::Untried) return state_ == KeyState::Ready;
  }
  // A first use needs an answer, so it waits here for a fetch in progress, where fetch_key would
  // give up.
  std::lock_guard fetching(fetch_mu_);
  {
    std::lock_guard lock(mu_);
    if (state_ != KeyState::Untried) return state_ == KeyState::Ready;  // another thread fetched it
  }
  fetch_from_source(std::nullopt);
  std::lock_guard lock(mu_);
  return state_ == KeyState::Ready;
}

// After a failure at 100000 the next try is due at 130000; calls before that return without
// touching the source.
void AesGcmProtector::fetch_key(int64_t now_ms) {
  const auto due = [&] {
    std::lock_guard lock(mu_);
    return state_ == KeyState::Untried || (state_ == KeyState::Retry && now_ms >= retry_at_);
  };
  if (!due()) return;
  // Someone else is asking the source already: theirs is the try.
  std::unique_lock fetching(fetch_mu_, std::try_to_lock);
  // Checked again under the lock, since another thread may have finished its fetch after the first
  // check.
  if (!fetching.owns_lock() || !due()) return;
  fetch_from_source(now_ms);
}

bool AesGcmProtector::available() { return ensure_key(); }

std::optional<std::string> AesGcmProtector::protect(std::string_view plain) {
  if (!ensure_key()) return std::nullopt;
  // Held to the end because OpenSSL reads key_ through a pointer.
  std::lock_guard lock(mu_);
  auto nonce = random_bytes(kNonceSize);
  if (!nonce) return std::nullopt;
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  out[0] = static_cast<char>(kBlobVersion);
  out.replace(1, kNonceSize, *nonce);
  // Points into out, so out must not be resized from here on. The cipher text starts at offset 13.
  unsigned char* ct = u8(out) + 1 + kNonceSize;

  CipherCtx ctx;
  // The call order matters: cipher, nonce length, key and nonce, version byte, text, final, tag.
  // GCM does not pad, so the cipher text is as long as the plain text and the tag follows it
  // directly.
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
  std::lock_guard lock(mu_);
  // The shortest blob is 29 bytes, an empty secret. The size test also keeps the subtractions
  // below from wrapping.
  if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(blob[0]) != kBlobVersion)
    return std::nullopt;
  const std::string_view nonce = blob.substr(1, kNonceSize);
  const std::string_view ct = blob.substr(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize);
  // Copied because OpenSSL takes the tag through a pointer that is not const.
  std::string tag(blob.substr(blob.size() - kTagSize));
  std::string plain(ct.size(), '\0');

  CipherCtx ctx;
  int len = 0;
  // Mirrors protect: the version byte must be fed in as authenticated data again, and the tag must
  // be set before the final call.
  if (!ctx.p || EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, u8(key_), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.p, nullptr, &len, u8(blob), 1) != 1 ||
      EVP_DecryptUpdate(ctx.p, u8(plain), &len, u8(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagSize, u8(tag)) != 1)
    return std::nullopt;
  // The tag check happens here: a changed byte anywhere fails it.
  if (EVP_DecryptFinal_ex(ctx.p, u8(plain) + len, &len) != 1) {
    // Decryption has already written text that failed its check, so it is wiped and not returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace cv
