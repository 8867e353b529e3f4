#include "platform/secret_key_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/crypto.h"

// A keyring service whose prompts tell the call that raised them, and whose
// dismissed prompt ends that call with an error: libsecret's own prompt
// handling gives no sign that a prompt is up, and may wait for good on a
// dismissed one.
extern "C" {
typedef struct {
  SecretService parent;
} CvPromptingService;
typedef struct {
  SecretServiceClass parent_class;
} CvPromptingServiceClass;
}

G_DEFINE_TYPE(CvPromptingService, cv_prompting_service, SECRET_TYPE_SERVICE)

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
constexpr const char* kCallKey = "cv-keyring-call";
constexpr const char* kNoKeyring = "没有可用的系统钥匙环（Secret Service）";

// One round trip to the keyring, on a thread of its own, so that a prompt it
// raises can stay open for the user while the caller goes on without the key.
// Shared by the caller and the thread; the thread owns every GLib object.
struct KeyringCall {
  std::mutex mu;
  std::condition_variable changed;
  bool done = false;
  bool prompted = false;   // the keyring put up a prompt for the user
  bool dismissed = false;  // the user (or the keyring) dismissed it
  bool failed = false;     // no answer, an error, or the prompt dismissed
  std::optional<std::string> text;  // what a lookup found
  GCancellable* cancel = g_cancellable_new();
  std::function<void()> on_dismissed;  // from the call's thread

  ~KeyringCall() { g_object_unref(cancel); }

  void mark(bool KeyringCall::*flag) {
    {
      std::lock_guard lock(mu);
      this->*flag = true;
    }
    changed.notify_all();
  }
};

KeyringCall* call_of(SecretService* self) {
  return static_cast<KeyringCall*>(g_object_get_data(G_OBJECT(self), kCallKey));
}

// A dismissed prompt comes back as a result that holds nothing: none, one
// of another type (an empty string in place of the object path), the path
// "/" or an empty list.
bool empty_result(GVariant* result, const GVariantType* type) {
  if (!result || (type && !g_variant_is_of_type(result, type))) return true;
  if (g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH)) return std::string_view(g_variant_get_string(result, nullptr)) == "/";
  if (g_variant_is_container(result)) return g_variant_n_children(result) == 0;
  return false;
}

GVariant* settle_prompt(SecretService* self, GVariant* result, const GVariantType* type, GError** error) {
  if (!empty_result(result, type)) return result;
  if (result) g_variant_unref(result);
  if (KeyringCall* call = call_of(self)) {
    call->mark(&KeyringCall::dismissed);
    if (call->on_dismissed) call->on_dismissed();
  }
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "prompt dismissed");
  return nullptr;
}

GVariant* prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancel, const GVariantType* type,
                      GError** error) {
  if (KeyringCall* call = call_of(self)) call->mark(&KeyringCall::prompted);
  GError* err = nullptr;
  GVariant* result = secret_prompt_perform_sync(prompt, nullptr, cancel, nullptr, &err);
  if (err) {
    g_propagate_error(error, err);
    return nullptr;
  }
  return settle_prompt(self, result, type, error);
}

struct PromptTask {
  SecretService* service;
  GVariantType* type;
  GTask* task;
};

void on_prompt_performed(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pt = static_cast<PromptTask*>(data);
  GError* err = nullptr;
  GVariant* value = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &err);
  if (!err) value = settle_prompt(pt->service, value, pt->type, &err);
  if (err)
    g_task_return_error(pt->task, err);
  else
    g_task_return_pointer(pt->task, value, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  g_object_unref(pt->task);
  if (pt->type) g_variant_type_free(pt->type);
  delete pt;
}

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* type, GCancellable* cancel,
                  GAsyncReadyCallback callback, gpointer user_data) {
  if (KeyringCall* call = call_of(self)) call->mark(&KeyringCall::prompted);
  auto* pt = new PromptTask{self, type ? g_variant_type_copy(type) : nullptr, g_task_new(self, cancel, callback, user_data)};
  // The result's type is checked here, so that a dismissal is told apart.
  secret_prompt_perform(prompt, nullptr, nullptr, cancel, on_prompt_performed, pt);
}

GVariant* prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace
}  // namespace cv

static void cv_prompting_service_init(CvPromptingService*) {}

static void cv_prompting_service_class_init(CvPromptingServiceClass* klass) {
  SecretServiceClass* service = reinterpret_cast<SecretServiceClass*>(klass);
  service->prompt_sync = cv::prompt_sync;
  service->prompt_async = cv::prompt_async;
  service->prompt_finish = cv::prompt_finish;
}

namespace cv {

namespace {

// The round trip itself, on the call's thread.
void run_call(const std::shared_ptr<KeyringCall>& call, const std::optional<std::string>& store_text) {
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(cv_prompting_service_get_type(), nullptr, SECRET_SERVICE_NONE,
                                                    call->cancel, &error);
  bool failed = true;
  std::optional<std::string> found;
  if (service) {
    g_object_set_data(G_OBJECT(service), kCallKey, call.get());
    GHashTable* attributes = secret_attributes_build(key_schema(), "purpose", kPurpose, nullptr);
    if (store_text) {
      SecretValue* value = secret_value_new(store_text->c_str(), -1, "text/plain");
      failed = !secret_service_store_sync(service, key_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                          "Corvenna settings key", value, call->cancel, &error);
      secret_value_unref(value);
    } else {
      SecretValue* value = secret_service_lookup_sync(service, key_schema(), attributes, call->cancel, &error);
      failed = error != nullptr;
      if (value) {
        if (const gchar* text = secret_value_get_text(value)) found = std::string(text);
        secret_value_unref(value);
      }
    }
    g_hash_table_unref(attributes);
    g_object_set_data(G_OBJECT(service), kCallKey, nullptr);
    g_object_unref(service);
  }
  if (error) {
    failed = true;
    g_error_free(error);
  }
  {
    std::lock_guard lock(call->mu);
    call->failed = failed;
    call->text = std::move(found);
    call->done = true;
  }
  call->changed.notify_all();
}

class KeyringKeySource : public SecretKeySource {
 public:
  KeyringKeySource(std::chrono::milliseconds timeout, std::function<void(std::string)> log)
      : timeout_(timeout), log_(std::move(log)) {}

  ~KeyringKeySource() override {
    if (!outstanding_) return;
    // A prompt still open goes with the program. A keyring that does not
    // answer its dismissal keeps the thread, which owns all it touches.
    g_cancellable_cancel(outstanding_->cancel);
    std::unique_lock lock(outstanding_->mu);
    const bool done = outstanding_->changed.wait_for(lock, std::chrono::seconds(1), [&] { return outstanding_->done; });
    lock.unlock();
    if (done)
      worker_.join();
    else
      worker_.detach();
  }

  Lookup load() override {
    auto call = start(std::nullopt);
    if (!call || call->failed) return {State::Unreachable, {}};
    if (!call->text) return {State::Missing, {}};
    // A stored value that does not decode is reported as found, so the
    // protector refuses it instead of replacing it.
    auto key = base64_decode(*call->text);
    return {State::Found, key ? std::move(*key) : std::string("?")};
  }

  bool store(std::string_view key) override {
    auto call = start(base64_encode(key));
    return call && !call->failed;
  }

 private:
  static bool bus_present() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus;
  }

  void say_once(const char* why) {
    if (told_ || !log_) return;
    told_ = true;
    log_(std::string(why) + "：API Key 和账号登录只在本次运行中保存在内存里，重启后需要重新填写");
  }

  // A finished round trip, or none: while a prompt waits for the user no
  // other call is made, so the user never sees a second one; after it was
  // dismissed none is made for the rest of the run.
  std::shared_ptr<KeyringCall> start(std::optional<std::string> store_text) {
    if (!bus_present()) {
      // Without a session bus GLib would try to launch one of its own.
      say_once(kNoKeyring);
      return nullptr;
    }
    if (outstanding_) {
      {
        std::lock_guard lock(outstanding_->mu);
        if (!outstanding_->done) return nullptr;
      }
      worker_.join();
      if (outstanding_->dismissed) dismissed_ = told_ = true;
      outstanding_.reset();
    }
    if (dismissed_) return nullptr;

    auto call = std::make_shared<KeyringCall>();
    call->on_dismissed = [fn = log_] {
      // From the call's thread, once: nothing else is asked afterwards.
      if (fn) fn("钥匙环的提示被取消：API Key 和账号登录只在本次运行中保存在内存里，重启后需要重新填写");
    };
    try {
      worker_ = std::thread([call, text = std::move(store_text)] { run_call(call, text); });
    } catch (...) {
      return nullptr;
    }
    std::unique_lock lock(call->mu);
    call->changed.wait_for(lock, timeout_, [&] { return call->done || call->prompted; });
    if (call->done) {
      lock.unlock();
      worker_.join();
      if (call->dismissed) {
        dismissed_ = true;
        told_ = true;
      }
      if (call->failed && !call->dismissed) say_once(kNoKeyring);
      return call;
    }
    if (call->prompted) {
      // Left open for the user; the next call after it settles looks again.
      outstanding_ = call;
      return nullptr;
    }
    // No answer in time: give up on this one.
    lock.unlock();
    g_cancellable_cancel(call->cancel);
    lock.lock();
    const bool ended = call->changed.wait_for(lock, timeout_, [&] { return call->done; });
    lock.unlock();
    say_once("系统钥匙环没有响应");
    if (!ended) {
      // Not even the cancel ended it: it stays in flight, and nothing else is asked.
      outstanding_ = call;
      return nullptr;
    }
    worker_.join();
    return nullptr;
  }

  std::chrono::milliseconds timeout_;
  std::function<void(std::string)> log_;
  std::shared_ptr<KeyringCall> outstanding_;  // a call whose prompt may still be open
  std::thread worker_;                        // its thread, or the last one's
  bool dismissed_ = false;
  bool told_ = false;
};

}  // namespace

std::unique_ptr<SecretKeySource> make_secret_key_store(std::chrono::milliseconds timeout,
                                                       std::function<void(std::string)> log) {
  return std::make_unique<KeyringKeySource>(timeout, std::move(log));
}

int64_t key_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<SecretProtector> make_secret_protector(std::function<void(std::string)> log) {
  auto p = std::make_unique<AesGcmProtector>(make_secret_key_store(std::chrono::milliseconds(5000), std::move(log)));
  p->fetch_key(key_clock_ms());
  return p;
}

}  // namespace cv
