// Protection of the secrets kept in settings.json (API key, device and login
// tokens): the protector interface, the stored form, and the AES-256-GCM
// protector under a per-user key that lives outside the settings file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

// Safe to use from several threads.
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // Not const: a protector may fetch its key on first use.
  virtual bool available() = 0;
  virtual std::optional<std::string> protect(std::string_view plain) = 0;
  virtual std::optional<std::string> unprotect(std::string_view blob) = 0;
  // Fetches a key that is not there yet, when a try is due at now_ms (a
  // steady clock). May wait on the key's store: call it holding no lock that
  // others wait for.
  virtual void fetch_key(int64_t now_ms) { (void)now_ms; }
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
// byte, the nonce, the cipher text and the 16-byte tag. A missing key is
// created at random and used only after the source has stored it, so no
// secret is ever sealed under a key that would be gone after a restart.
//
// The key is read once, by fetch_key (or by the first use when nobody
// fetched it). A source that did not answer, or did not store a new key, is
// asked again by a fetch_key at least kRetryMs later; until then the
// protector is unavailable without waiting on the source. A stored key of the
// wrong size is damage and is never asked again.
class AesGcmProtector : public SecretProtector {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr int64_t kRetryMs = 30'000;

  explicit AesGcmProtector(std::unique_ptr<SecretKeySource> keys);
  ~AesGcmProtector() override;
  AesGcmProtector(const AesGcmProtector&) = delete;
  AesGcmProtector& operator=(const AesGcmProtector&) = delete;

  bool available() override;
  std::optional<std::string> protect(std::string_view plain) override;
  std::optional<std::string> unprotect(std::string_view blob) override;
  void fetch_key(int64_t now_ms) override;

 private:
  enum class KeyState { Untried, Ready, Retry, Broken };
  bool ensure_key();
  // With fetch_mu_ held: one round trip to the source, then the outcome.
  void fetch_from_source(std::optional<int64_t> now_ms);

  std::unique_ptr<SecretKeySource> keys_;
  std::mutex fetch_mu_;  // one round trip at a time; never held with mu_ waited for
  std::mutex mu_;        // what follows
  KeyState state_ = KeyState::Untried;
  int64_t retry_at_ = 0;
  std::string key_;  // empty unless Ready
};

// Refuses everything, so every secret lives in memory for the run only.
class NoSecretProtector : public SecretProtector {
 public:
  bool available() override { return false; }
  std::optional<std::string> protect(std::string_view) override { return std::nullopt; }
  std::optional<std::string> unprotect(std::string_view) override { return std::nullopt; }
};

}  // namespace cv
