// A small keyring service of our own, on a private session bus
// (support/session_bus.h), that speaks the Secret Service protocol:
// it has no default collection yet, so storing a key means creating one, and
// that asks for a prompt, which stays open until the test answers it as the
// user would (or the client dismisses it).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/session_bus.h"

namespace cv::test {

// Runs the service on a thread of its own with a private GMainContext, so a test can block in a
// client call while the answers still come. Method calls arrive in on_call and property reads in
// on_get, both on that thread; the test thread reads counts and answers the prompt. What both
// threads touch is kept under mu_, and changed_ wakes the waiters. The usual path is
// CreateCollection, Prompt, answer_prompt(false), then CreateItem.
class FakeSecretService {
 public:
  // Each kind of object has one fixed path, so a second CreateCollection hands out the same prompt
  // and a second CreateItem the same item.
  static constexpr const char* kPrompt = "/org/freedesktop/secrets/prompt/p1";
  static constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";
  static constexpr const char* kItem = "/org/freedesktop/secrets/collection/login/1";
  static constexpr const char* kSession = "/org/freedesktop/secrets/session/s1";
  static constexpr const char* kDefaultAlias = "/org/freedesktop/secrets/aliases/default";

  struct Counts {
    int create_collection = 0;
    int prompts = 0;     // Prompt calls: each one a dialog the user would see
    int dismissals = 0;  // Dismiss calls from the client
    int stored = 0;      // CreateItem calls
    // Lets a test compare all the counts in one expectation.
    bool operator==(const Counts&) const = default;
  };

  explicit FakeSecretService(const std::string& address) : address_(address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // Started in the constructor's body, when every member is already initialised, since serve()
    // uses members declared after thread_ too.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    // Ends on success and on failure alike, as serve() calls finish_start on both paths. After
    // this conn_ no longer changes until the destructor, so the test thread may use it.
    changed_.wait(lock, [&] { return ready_.has_value(); });
  }

  ~FakeSecretService() {
    // The quit is run by the loop itself. Called straight from here it could come before
    // g_main_loop_run, which would then mark the loop as running again, and the join below would
    // never return.
    g_main_context_invoke(
        ctx_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // serve() still uses ctx_ and loop_ until it ends, so both are released only after the join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  // Empty when the service is on the bus; otherwise why not.
  std::string problem() const {
    std::lock_guard lock(mu_);
    return ready_.value_or("not started");
  }

  Counts counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

  // The user answers the open prompt: with a password for the new keyring,
  // or with Cancel.
  void answer_prompt(bool cancel) {
    {
      std::lock_guard lock(mu_);
      // Set before the signal goes out: a client that reacts to Completed with ReadAlias or
      // CreateItem must already find the collection.
      if (!cancel) collection_made_ = true;
    }
    emit_completed(cancel, /*by_user=*/true);
  }

  // Waits (bounded) until pred(counts) holds.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds bound = std::chrono::seconds(30)) const {
    // pred runs with mu_ held, so it must look only at the counts it is given; calling counts()
    // from it would deadlock. The result is false when the bound passes first, as in
    // wait_for([](auto& c) { return c.prompts == 1; }) with no prompt within 30 seconds.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return pred(counts_); });
  }

 private:
  // The order of the interfaces matters: serve() picks them by index, 0 for Service, 1 for Prompt
  // and 2 for Collection.
  static constexpr const char* kXml =
      "<node>"
      "<interface name='org.freedesktop.Secret.Service'>"
      " <method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
      "  <arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
      " <method name='CreateCollection'><arg type='a{sv}' direction='in'/><arg type='s' direction='in'/>"
      "  <arg type='o' direction='out'/><arg type='o' direction='out'/></method>"
      " <method name='SearchItems'><arg type='a{ss}' direction='in'/>"
      "  <arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>"
      " <method name='Unlock'><arg type='ao' direction='in'/><arg type='ao' direction='out'/>"
      "  <arg type='o' direction='out'/></method>"
      " <method name='GetSecrets'><arg type='ao' direction='in'/><arg type='o' direction='in'/>"
      "  <arg type='a{o(oayays)}' direction='out'/></method>"
      " <method name='ReadAlias'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
      " <property name='Collections' type='ao' access='read'/>"
      "</interface>"
      "<interface name='org.freedesktop.Secret.Prompt'>"
      " <method name='Prompt'><arg type='s' direction='in'/></method>"
      " <method name='Dismiss'/>"
      " <signal name='Completed'><arg type='b'/><arg type='v'/></signal>"
      "</interface>"
      "<interface name='org.freedesktop.Secret.Collection'>"
      " <method name='CreateItem'><arg type='a{sv}' direction='in'/><arg type='(oayays)' direction='in'/>"
      "  <arg type='b' direction='in'/><arg type='o' direction='out'/><arg type='o' direction='out'/></method>"
      " <property name='Locked' type='b' access='read'/>"
      " <property name='Label' type='s' access='read'/>"
      " <property name='Items' type='ao' access='read'/>"
      "</interface>"
      "</node>";

  // An empty problem means the service is up. Setting ready_ at all is what lets the constructor
  // return.
  void finish_start(std::string problem) {
    {
      std::lock_guard lock(mu_);
      ready_ = std::move(problem);
    }
    changed_.notify_all();
  }

  void serve() {
    // Must come before the objects are registered: GDBus delivers their calls to the context that
    // is the thread's default at registration, and loop_ runs only ctx_.
    g_main_context_push_thread_default(ctx_);
    GError* error = nullptr;
    // A connection of its own, not the shared one from g_bus_get, so closing it at the end touches
    // no other user of the bus.
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = conn_ ? g_dbus_node_info_new_for_xml(kXml, &error) : nullptr;
    if (info) {
      // No setter is given, as every property in kXml is read-only.
      static const GDBusInterfaceVTable vtable = {&FakeSecretService::on_call, &FakeSecretService::on_get, nullptr, {}};
      // The collection answers under its own path and under the default alias, which is why
      // on_call looks at the path for CreateItem.
      const std::pair<const char*, int> objects[] = {
          {"/org/freedesktop/secrets", 0}, {kPrompt, 1}, {kCollection, 2}, {kDefaultAlias, 2}};
      for (const auto& [path, iface] : objects)
        g_dbus_connection_register_object(conn_, path, info->interfaces[iface], &vtable, this, nullptr, &error);
      // Each registration keeps its own reference to its interface, so the node can go now.
      g_dbus_node_info_unref(info);
    }
    if (!error) {
      // The name is asked for after the objects are registered, so a client that sees it owned
      // finds them there. The synchronous call needs no running loop.
      GVariant* reply = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
          nullptr, &error);
      if (reply) {
        guint32 got = 0;
        g_variant_get(reply, "(u)", &got);
        g_variant_unref(reply);
        // Only the reply 1 counts as owning the name; with a 3, problem() would read "name taken
        // (3)".
        if (got != 1) error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "name taken (%u)", got);
      }
    }
    // Calls that arrive between here and g_main_loop_run wait in ctx_ and are answered once the
    // loop starts.
    finish_start(error ? std::string(error->message) : std::string());
    if (error) {
      g_error_free(error);
    } else {
      g_main_loop_run(loop_);
    }
    if (conn_) {
      // The bus gives up the service's name when its connection closes.
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_context_pop_thread_default(ctx_);
  }

  // Takes mu_ itself, so callers must not hold it. The field is a pointer to member:
  // bump(&Counts::prompts) adds one to counts_.prompts.
  void bump(int Counts::*field) {
    {
      std::lock_guard lock(mu_);
      ++(counts_.*field);
    }
    changed_.notify_all();
  }

  // A dismissal's result is empty: an empty string after the client's
  // Dismiss, the path "/" after the user's Cancel (keyrings send either).
  void emit_completed(bool dismissed, bool by_user = false) {
    GVariant* result = !dismissed ? g_variant_new_object_path(kCollection)
                       : by_user  ? g_variant_new_object_path("/")
                                  : g_variant_new_string("");
    // Called from the test thread by answer_prompt and from the service thread by Dismiss; GDBus
    // allows both. With no destination named, the signal reaches every subscriber. A kept prompt
    // sends (false, kCollection), the user's Cancel (true, "/") and the client's Dismiss (true,
    // "").
    g_dbus_connection_emit_signal(conn_, nullptr, kPrompt, "org.freedesktop.Secret.Prompt", "Completed",
                                  g_variant_new("(bv)", dismissed, result), nullptr);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    // Every branch must answer inv exactly once, since the return calls take it over and the
    // client waits for its reply.
    auto* self = static_cast<FakeSecretService*>(self_ptr);
    const std::string m = method;
    if (m == "OpenSession") {
      const gchar* algorithm = nullptr;
      GVariant* input = nullptr;
      // The & borrows the algorithm's text from params, so only input has to be released.
      g_variant_get(params, "(&sv)", &algorithm, &input);
      g_variant_unref(input);
      // With plain, secrets travel as they are, so CreateItem can keep the bytes and GetSecrets
      // return them without a key exchange.
      if (std::string(algorithm) != "plain")
        return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported", "plain only");
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(vo)", g_variant_new_string(""), kSession));
    }
    if (m == "CreateCollection") {
      self->bump(&Counts::create_collection);
      // The path "/" stands for no collection yet and the second path for the prompt to run first.
      // Nothing is created here; only answer_prompt(false) does that.
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", "/", kPrompt));
    }
    if (m == "ReadAlias") {
      std::lock_guard lock(self->mu_);
      // The alias asked for is not looked at; "/" says that no collection has it.
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", self->collection_made_ ? kCollection : "/"));
    }
    if (m == "SearchItems") {
      GVariantBuilder unlocked;
      g_variant_builder_init(&unlocked, G_VARIANT_TYPE("ao"));
      {
        std::lock_guard lock(self->mu_);
        if (self->secret_) g_variant_builder_add(&unlocked, "o", kItem);
      }
      // The attributes are not matched: the one item is found as soon as a secret is stored. The
      // null builder makes an empty list of locked items.
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(aoao)", &unlocked, nullptr));
    }
    if (m == "Unlock") {
      GVariant* objects = g_variant_get_child_value(params, 0);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(@aoo)", objects, "/"));
    }
    if (m == "GetSecrets") {
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a{o(oayays)}"));
      std::lock_guard lock(self->mu_);
      if (self->secret_) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, self->secret_->data(), self->secret_->size(), 1);
        // The parameters field stays empty, as the plain algorithm has none.
        GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
        g_variant_builder_add(&out, "{o(o@ay@ays)}", kItem, kSession, none, bytes, "text/plain");
      }
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(a{o(oayays)})", &out));
    }
    if (m == "Prompt") {
      // Counted before the reply, so a client whose call has returned is already in the count.
      self->bump(&Counts::prompts);  // and never answers of itself
      return g_dbus_method_invocation_return_value(inv, nullptr);
    }
    if (m == "Dismiss") {
      self->bump(&Counts::dismissals);
      // The reply goes out before the signal, so the client's Dismiss is answered before Completed
      // arrives.
      g_dbus_method_invocation_return_value(inv, nullptr);
      return self->emit_completed(true);
    }
    if (m == "CreateItem") {
      bool made;
      {
        std::lock_guard lock(self->mu_);
        made = self->collection_made_;
      }
      // The default alias names the collection only once it is made.
      if (!made && std::string(path) == kDefaultAlias)
        return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Secret.Error.NoSuchObject", path);
      GVariant* secret = g_variant_get_child_value(params, 1);
      GVariant* value = g_variant_get_child_value(secret, 2);
      gsize n = 0;
      // data points into value, so the bytes are copied into secret_ before value is released. A
      // later CreateItem replaces them.
      const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &n, 1));
      {
        std::lock_guard lock(self->mu_);
        self->secret_ = std::string(data, n);
      }
      g_variant_unref(value);
      g_variant_unref(secret);
      // Outside the block above, as bump locks mu_ again. Once a test sees stored go up,
      // SearchItems already finds the item.
      self->bump(&Counts::stored);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", kItem, "/"));
    }
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer self_ptr) {
    auto* self = static_cast<FakeSecretService*>(self_ptr);
    const std::string p = name;
    std::lock_guard lock(self->mu_);
    if (p == "Locked") return g_variant_new_boolean(FALSE);
    if (p == "Label") return g_variant_new_string("Login");
    // The remaining properties are lists of paths, empty until the collection is made or a secret
    // is stored.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
    if (p == "Collections" && self->collection_made_) g_variant_builder_add(&b, "o", kCollection);
    if (p == "Items" && self->secret_) g_variant_builder_add(&b, "o", kItem);
    return g_variant_builder_end(&b);
  }

  std::string address_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // Unset while starting, empty once on the bus, otherwise the error's text.
  std::optional<std::string> ready_;
  Counts counts_;
  bool collection_made_ = false;
  std::optional<std::string> secret_;
};

}  // namespace cv::test
