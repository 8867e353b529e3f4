/*
 * Runs the account calls against the server and writes their outcome into the shared settings.
 * Login and registration share one path: send credentials, check the reply, drop the old device,
 * store the user. The settings mutex is held in short scopes that end before a server request
 * starts, so a slow server does not block other users of the settings. Status is built from stored
 * data, while the test makes requests and refreshes the stored server info.
 */
#include "net/account.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

#include "engine/settings_cell.h"
#include "net/backend.h"
#include "net/url_trust.h"

namespace cv {

namespace {

constexpr uint64_t kAccountTimeoutMs = 15000;
constexpr uint64_t kLogoutTimeoutMs = 8000;
constexpr uint64_t kTestTimeoutMs = 8000;

// Device id and both stored forms of its token, saved; the caller holds the
// lock.
Status forget_device(SettingsStore& s) {
  return s.change([&] {
    s.volatile_device_token.clear();
    s.data.server.deviceId.clear();
    s.data.server.tokenEnc.clear();
  });
}

// Sent without a token. A failed request or unreadable JSON returns its error before the settings
// are touched, so an earlier login stays.
Result<Json> send_credentials(Backend& backend, const char* path, const Json& body) {
  auto resp = server_request(std::nullopt, path, &body, kAccountTimeoutMs, backend, HttpMethod::Post);
  if (!resp) return Result<Json>(resp.error_info());
  auto reply = server_read_json(*resp);
  if (!reply) return reply;
  return apply_login_reply(backend, *reply);
}

Json member_or_null(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? Json(nullptr) : *it;
}

}  // namespace

Result<Json> apply_login_reply(Backend& backend, const Json& reply) {
  auto text = [&](const char* key) -> const std::string* {
    const auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  // Each lookup runs only if the one before it succeeded, so a non-null token proves all three
  // fields are strings; empty ones pass. The pointers refer into reply, which must stay unchanged
  // until set_user has run.
  const std::string* user_id = reply.is_object() ? text("userId") : nullptr;
  const std::string* username = user_id ? text("username") : nullptr;
  const std::string* token = username ? text("token") : nullptr;
  if (!token) return Result<Json>::err("服务器登录的回复不完整", 0);

  std::lock_guard<std::mutex> lock(backend.settings->mu);
  SettingsStore& s = backend.settings->store;
  // The device belonged to whoever was logged in before; the next device
  // call enrols it anew under this user.
  Status saved = forget_device(s);
  // Runs only once the device is forgotten; if that save fails, the new user is not stored beside
  // the old device.
  if (saved.ok()) saved = s.set_user(*user_id, *username, *token);
  if (!saved.ok()) return Result<Json>::err(saved.error(), 0);
  return s.view();
}

Result<Json> auth_login(Backend& backend, const std::string& username, const std::string& password) {
  const Json body = {{"username", username}, {"password", password}};
  return send_credentials(backend, "/auth/login", body);
}

Result<Json> auth_register(Backend& backend, const std::string& username, const std::string& password) {
  std::string code;
  {
    std::lock_guard<std::mutex> lock(backend.settings->mu);
    code = backend.settings->store.data.server.registrationCode;
  }
  const Json body = {{"username", username}, {"password", password}, {"registrationCode", code}};
  return send_credentials(backend, "/auth/register", body);
}

bool logout_tells_server(Backend& backend) {
  std::lock_guard<std::mutex> lock(backend.settings->mu);
  return !backend.settings->store.user_token().empty();
}

// Two separate lock scopes surround the request: the first copies the token, the second clears the
// user, then the device, and skips the device if the user step fails.
Result<Json> auth_logout(Backend& backend) {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(backend.settings->mu);
    token = backend.settings->store.user_token();
  }
  if (!token.empty()) {
    // Whatever the server says, the local account goes.
    (void)server_request(token, "/auth/logout", nullptr, kLogoutTimeoutMs, backend, HttpMethod::Post);
  }
  std::lock_guard<std::mutex> lock(backend.settings->mu);
  SettingsStore& s = backend.settings->store;
  Status saved = forget_user_login(s);
  if (saved.ok()) saved = forget_device(s);
  if (!saved.ok()) return Result<Json>::err(saved.error(), 0);
  return s.view();
}

// Copies what it needs under the lock, then builds the answer. The url helpers get the whole cell,
// mutex included, so they are called after the scope ends.
Json server_status_json(Backend& backend) {
  bool registered = false, logged_in = false;
  std::string device_id, username;
  {
    std::lock_guard<std::mutex> lock(backend.settings->mu);
    SettingsStore& s = backend.settings->store;
    registered = !s.device_token().empty();
    device_id = s.data.server.deviceId;
    username = s.data.server.username;
    logged_in = s.is_logged_in();
  }
  const ServerStatus st = backend.status_copy();
  // Stays null unless the stored server info is an object with an llm member.
  Json llm = nullptr;
  if (st.info && st.info->get().is_object()) {
    const auto it = st.info->get().find("llm");
    if (it != st.info->get().end()) llm = *it;
  }
  Json out = Json::object();
  // Shown on the pages and in the diagnostics: never the password.
  out["url"] = url_without_password(server_base_url(*backend.settings));
  out["configured"] = server_url_valid(*backend.settings);
  out["registered"] = registered;
  out["loggedIn"] = logged_in;
  out["username"] = username.empty() ? Json(nullptr) : Json(username);
  out["deviceId"] = device_id.empty() ? Json(nullptr) : Json(device_id);
  out["ok"] = st.ok ? Json(*st.ok) : Json(nullptr);
  out["error"] = st.message ? Json(*st.message) : Json(nullptr);
  out["at"] = st.at;
  out["llm"] = std::move(llm);
  return out;
}

Json server_status(Backend& backend, const PackReports& packs) {
  return Json{{"backend", server_status_json(backend)}, {"packs", packs.state()}};
}

// Stops at the first failing request and answers its error. Each request has its own limit of 8000
// ms, so the two may take twice that.
Json server_test(Backend& backend, const PackReports& packs) {
  auto fail = [](const std::string& message) { return Json{{"ok", false}, {"error", message}}; };
  auto info = server_call_json("/info", nullptr, kTestTimeoutMs, backend, HttpMethod::Get, false);
  if (!info) return fail(info.error());
  // Stored before the device call, so the info is kept even when /devices/me then fails.
  backend.set_info(*info);
  auto me = server_call_json("/devices/me", nullptr, kTestTimeoutMs, backend, HttpMethod::Get, true);
  if (!me) return fail(me.error());
  Json out = {{"ok", true},
              {"info", *info},
              {"quota", member_or_null(*me, "quota")},
              {"deviceId", member_or_null(*me, "deviceId")}};
  // The result of the synchronisation is only attached; ok is already true and does not depend on
  // it.
  out["packs"] = packs.sync();
  return out;
}

}  // namespace cv
