/*
 * Checks how secrets are sealed for storage and opened again. protect_secret turns plain text into
 * "dpapi:" plus the Base64 of the protector's blob, or nullopt when the protector refuses;
 * unprotect_secret reverses that and gives an empty string for a form that does not open.
 * AesGcmProtector gets its key from a key source, and the tests' sources count loads and stores or
 * play a keyring that fails. The key is fetched at first use or by fetch_key, whose time argument
 * decides when a failed fetch may be repeated.
 */
#include "settings/secrets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "secrets_test_util.h"

namespace cv {
namespace {

// Counts calls, so tests can tell the protector was never asked.
class CountingProtector : public SecretProtector {
 public:
  explicit CountingProtector(bool avail) : avail_(avail) {}
  bool available() override {
    ++calls;
    return avail_;
  }
  std::optional<std::string> protect(std::string_view p) override {
    ++calls;
    return std::string(p);
  }
  std::optional<std::string> unprotect(std::string_view b) override {
    ++calls;
    return std::string(b);
  }
  int calls = 0;

 private:
  bool avail_;
};

TEST(ProtectSecret, EmptyAndRefused) {
  for (bool avail : {true, false}) {
    CountingProtector p(avail);
    // An empty secret is stored as an empty string without asking the protector, so clearing a
    // secret works even where no keyring answers.
    EXPECT_EQ(protect_secret("", p), std::string());
    EXPECT_EQ(p.calls, 0);
  }
  CountingProtector off(false);
  // Refusal is nullopt, which callers can tell from the empty form above.
  EXPECT_EQ(protect_secret("sk-1", off), std::nullopt);
  NoSecretProtector none;
  EXPECT_EQ(protect_secret("sk-1", none), std::nullopt);
  EXPECT_EQ(unprotect_secret("dpapi:c2stMQ==", none), "");
}

TEST(AesGcmProtector, RoundTripWithFreshNonces) {
  // The protector owns what handle() returns, while the test keeps `source` to inspect or change
  // the same key state.
  auto source = std::make_shared<MemoryKeySource>();
  AesGcmProtector p(source->handle());
  const std::string secret = "sk-测试-\x01-key";
  auto a = protect_secret(secret, p);
  auto b = protect_secret(secret, p);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("dpapi:"));
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  auto blob = base64_decode(a->substr(6));
  ASSERT_TRUE(blob);
  // The blob is a version byte, a 12-byte nonce, cipher text as long as the plain text and a
  // 16-byte tag. The secret has 15 bytes in UTF-8, so 1 + 12 + 15 + 16 = 44.
  EXPECT_EQ(blob->size(), 1 + 12 + secret.size() + 16);
  EXPECT_EQ(blob->find(secret), std::string::npos);
  EXPECT_EQ(unprotect_secret(*a, p), secret);
  EXPECT_EQ(unprotect_secret(*b, p), secret);

  // White space inside the Base64 part is skipped.
  std::string wrapped = *a;
  // Offset 10 lies four characters past the six-character prefix, so the break falls inside the
  // Base64 part.
  wrapped.insert(10, "\r\n");
  wrapped.insert(20, "\n");
  EXPECT_EQ(unprotect_secret(wrapped, p), secret);
}

TEST(AesGcmProtector, DamagedOrForeignFormsReadAsAbsent) {
  auto source = std::make_shared<MemoryKeySource>();
  AesGcmProtector p(source->handle());
  const std::string good = *protect_secret("sk-secret", p);
  const std::string b64 = good.substr(6);
  const std::string blob = *base64_decode(b64);

  // Flips one bit and encodes again, so the Base64 stays valid and the refusal must come from
  // opening the blob.
  auto flipped = [&](size_t at) {
    std::string b = blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return "dpapi:" + base64_encode(b);
  };
  // The 9-byte secret gives a 38-byte blob: version at 0, nonce at 1 to 12, cipher text at 13 to
  // 21, tag at 22 to 37. The flipped offsets 0, 5, 14 and 37 hit one part each, and 20 bytes are
  // fewer than the 29 an empty secret would need.
  const std::pair<std::string, const char*> cases[] = {
      {"dpapi:", "prefix alone"},
      {"dpapi" + b64, "prefix without colon"},
      {"DPAPI:" + b64, "prefix in capitals"},
      {"sk-secret", "plain key without prefix"},
      {"dpapi:!!!!", "not Base64"},
      {"dpapi:" + b64.substr(1), "Base64 of the wrong length"},
      {flipped(0), "version byte"},
      {flipped(5), "nonce"},
      {flipped(14), "cipher text"},
      {flipped(blob.size() - 1), "tag"},
      {"dpapi:" + base64_encode(blob.substr(0, blob.size() - 1)), "truncated"},
      {"dpapi:" + base64_encode(blob.substr(0, 20)), "shorter than nonce and tag"},
  };
  for (const auto& [stored, what] : cases) EXPECT_EQ(unprotect_secret(stored, p), "") << what;

  // Sealed under another user's key.
  auto other = std::make_shared<MemoryKeySource>();
  AesGcmProtector q(other->handle());
  EXPECT_EQ(unprotect_secret(good, q), "");

  // Plain bytes that are not UTF-8 are refused even when the blob opens.
  const std::string raw = *p.protect("\xff\xfe");
  EXPECT_EQ(unprotect_secret("dpapi:" + base64_encode(raw), p), "");
}

TEST(AesGcmProtector, KeyIsCreatedOnceAndSurvivesARestart) {
  auto source = std::make_shared<MemoryKeySource>();
  std::string stored;
  {
    // The inner scope ends the first protector, as a program exit would; the key lives on in
    // `source`.
    AesGcmProtector p(source->handle());
    EXPECT_TRUE(p.available());
    EXPECT_TRUE(p.available());
    stored = *protect_secret("token", p);
  }
  // Two availability checks and one seal share a single load, because the key is kept once
  // fetched.
  EXPECT_EQ(source->loads, 1);
  EXPECT_EQ(source->stores, 1);
  ASSERT_EQ(source->key.size(), AesGcmProtector::kKeySize);
  AesGcmProtector again(source->handle());
  EXPECT_EQ(unprotect_secret(stored, again), "token");
  EXPECT_EQ(source->stores, 1);
}

TEST(AesGcmProtector, UnavailableWithoutADurableKeyAndAskedAgainLater) {
  struct Case {
    const char* what;
    SecretKeySource::State state;
    std::string key;
    bool store_ok;
    int want_stores;
    bool transient;  // asked again once a retry is due
  };
  // An unreachable keyring or a failed store may pass, so both are tried again. A key of the wrong
  // size was read properly and would read the same next time, so it is neither fetched again nor
  // replaced.
  const Case cases[] = {
      {"keyring does not answer", SecretKeySource::State::Unreachable, "", true, 0, true},
      {"new key cannot be stored", SecretKeySource::State::Missing, "", false, 1, true},
      {"stored key has the wrong size", SecretKeySource::State::Found, "short", true, 0, false},
  };
  // The retry is due at exactly t0 + kRetryMs; one millisecond earlier the fetch must not touch
  // the source.
  constexpr int64_t t0 = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = std::make_shared<MemoryKeySource>();
    source->state = c.state;
    source->key = c.key;
    source->store_ok = c.store_ok;
    AesGcmProtector p(source->handle());
    p.fetch_key(t0);
    EXPECT_EQ(source->loads, 1);
    EXPECT_FALSE(p.available());
    EXPECT_EQ(protect_secret("sk-1", p), std::nullopt);
    EXPECT_EQ(p.protect("sk-1"), std::nullopt);
    EXPECT_EQ(source->stores, c.want_stores);
    // A key we could not read is never replaced.
    EXPECT_EQ(source->key, c.key);

    // Using the protector never goes back to the source; neither does a
    // fetch before the retry is due.
    p.fetch_key(t0 + AesGcmProtector::kRetryMs - 1);
    EXPECT_EQ(source->loads, 1);

    // The keyring comes back (or can store now): the next due fetch gets it.
    source->store_ok = true;
    // The source that could not store stays Missing, so its second fetch makes a new key and this
    // time stores it.
    if (c.state == SecretKeySource::State::Unreachable) {
      source->state = SecretKeySource::State::Found;
      source->key = std::string(AesGcmProtector::kKeySize, 'k');
    }
    p.fetch_key(t0 + AesGcmProtector::kRetryMs);
    EXPECT_EQ(source->loads, c.transient ? 2 : 1);
    EXPECT_EQ(p.available(), c.transient);
    if (c.transient) {
      const auto sealed = protect_secret("sk-1", p);
      ASSERT_TRUE(sealed);
      EXPECT_EQ(unprotect_secret(*sealed, p), "sk-1");
    }
  }
  AesGcmProtector no_source(nullptr);
  EXPECT_FALSE(no_source.available());
}

// A keyring that takes its time, so that threads meet inside the fetch.
class SlowKeySource : public SecretKeySource {
 public:
  // The counter belongs to the test, since the protector owns the source.
  explicit SlowKeySource(std::atomic<int>* loads) : loads_(loads) {}
  Lookup load() override {
    ++*loads_;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return {State::Found, std::string(AesGcmProtector::kKeySize, 'k')};
  }
  bool store(std::string_view) override { return false; }

 private:
  std::atomic<int>* loads_;
};

TEST(AesGcmProtector, SharedByThreadsWithOneFetch) {
  std::atomic<int> loads{0};
  // The 30 ms load gives the other threads time to arrive while the first is still fetching. They
  // must wait for that result, or `loads` would pass 1.
  AesGcmProtector p(std::make_unique<SlowKeySource>(&loads));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Half of them fetch up front as the program does, half only use it.
      if (t % 2) p.fetch_key(0);
      for (int i = 0; i < 50; ++i) {
        const std::string plain = "sk-" + std::to_string(t) + "-" + std::to_string(i);
        const auto sealed = protect_secret(plain, p);
        // Failures are counted here and judged after the join, when the threads have finished.
        if (!sealed || unprotect_secret(*sealed, p) != plain) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(loads.load(), 1);
}

}  // namespace
}  // namespace cv
