#include "platform/secret_key_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/crypto.h"

namespace cv {

namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.corvenna.app.SecretKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kPurpose = "settings-secrets";

// Runs a blocking keyring call with a cancellable that a watchdog cancels
// when the call takes too long.
template <class F>
auto with_deadline(std::chrono::milliseconds timeout, F&& call) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return done; })) g_cancellable_cancel(cancel);
  });
  auto result = call(cancel);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  g_object_unref(cancel);
  return result;
}

class KeyringKeySource : public SecretKeySource {
 public:
  explicit KeyringKeySource(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Lookup load() override {
    // Without a session bus GLib would try to launch one of its own.
    if (!bus_present()) return {State::Unreachable, {}};
    GError* error = nullptr;
    gchar* text = with_deadline(timeout_, [&](GCancellable* c) {
      return secret_password_lookup_sync(key_schema(), c, &error, "purpose", kPurpose, nullptr);
    });
    if (error) {
      g_error_free(error);
      if (text) secret_password_free(text);
      return {State::Unreachable, {}};
    }
    if (!text) return {State::Missing, {}};
    // A stored value that does not decode is reported as found, so the
    // protector refuses it instead of replacing it.
    auto key = base64_decode(text);
    secret_password_free(text);
    return {State::Found, key ? std::move(*key) : std::string("?")};
  }

  bool store(std::string_view key) override {
    if (!bus_present()) return false;
    const std::string text = base64_encode(key);
    GError* error = nullptr;
    const gboolean ok = with_deadline(timeout_, [&](GCancellable* c) {
      return secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Corvenna settings key",
                                        text.c_str(), c, &error, "purpose", kPurpose, nullptr);
    });
    if (error) g_error_free(error);
    return ok && !error;
  }

 private:
  static bool bus_present() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus;
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<SecretKeySource> make_secret_key_store(std::chrono::milliseconds timeout) {
  return std::make_unique<KeyringKeySource>(timeout);
}

int64_t key_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<SecretProtector> make_secret_protector() {
  auto p = std::make_unique<AesGcmProtector>(make_secret_key_store());
  p->fetch_key(key_clock_ms());
  return p;
}

}  // namespace cv
