// Protection of the secrets kept in settings.json (API key, device and login
// tokens): the protector interface, the stored form, and the AES-256-GCM
// protector under a per-user key that lives outside the settings file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // Not const: a protector may fetch its key on first use.
  virtual bool available() = 0;
  virtual std::optional<std::string> protect(std::string_view plain) = 0;
  virtual std::optional<std::string> unprotect(std::string_view blob) = 0;
};

// The stored form is this prefix followed by the Base64 of the protector's blob.
inline constexpr std::string_view kSecretPrefix = "dpapi:";

// Empty text for an empty secret (the protector is not asked); nothing when
// protection is refused.
std::optional<std::string> protect_secret(std::string_view plain, SecretProtector& protector);
// The plain secret, or empty text on any failure: no prefix, bad Base64,
// no protector, a blob that does not open, plain bytes that are not UTF-8.
std::string unprotect_secret(std::string_view stored, SecretProtector& protector);

// Where the protector's 32-byte key is kept (the desktop keyring in the
// program; a plain variable in tests).
class SecretKeySource {
 public:
  enum class State {
    Found,       // key holds the stored key
    Missing,     // the store answered and holds no key yet
    Unreachable  // no answer: never replace a key we could not read
  };
  struct Lookup {
    State state = State::Unreachable;
    std::string key;
  };
  virtual ~SecretKeySource() = default;
  virtual Lookup load() = 0;
  // True only when the key is durably stored.
  virtual bool store(std::string_view key) = 0;
};

// AES-256-GCM with a fresh 96-bit nonce per secret; the blob is a version
// byte, the nonce, the cipher text and the 16-byte tag. The key is fetched
// once, on first use; a missing key is created at random and used only after
// the source has stored it, so no secret is ever sealed under a key that
// would be gone after a restart.
class AesGcmProtector : public SecretProtector {
 public:
  static constexpr size_t kKeySize = 32;

  explicit AesGcmProtector(std::unique_ptr<SecretKeySource> keys);
  ~AesGcmProtector() override;
  AesGcmProtector(const AesGcmProtector&) = delete;
  AesGcmProtector& operator=(const AesGcmProtector&) = delete;

  bool available() override;
  std::optional<std::string> protect(std::string_view plain) override;
  std::optional<std::string> unprotect(std::string_view blob) override;

 private:
  bool ensure_key();

  std::unique_ptr<SecretKeySource> keys_;
  bool tried_ = false;
  std::string key_;  // empty while unavailable
};

// Refuses everything, so every secret lives in memory for the run only.
class NoSecretProtector : public SecretProtector {
 public:
  bool available() override { return false; }
  std::optional<std::string> protect(std::string_view) override { return std::nullopt; }
  std::optional<std::string> unprotect(std::string_view) override { return std::nullopt; }
};

}  // namespace cv
