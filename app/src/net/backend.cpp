/*
 * Sends requests to the program's own server and turns what comes back into a Result with a text
 * for the user, noting in a shared status whether the server is there. A call made as the device
 * gets its token from ensure_device_token, goes out through server_request, and on a 401 enrols
 * and sends again; server_read_json then parses the body. The settings and the status each have
 * their own mutex, and neither is held while a request is on its way. Enrolment holds a third one
 * across its request, taken before the settings lock, so one thread enrols at a time.
 */
#include "net/backend.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "net/http_failure.h"
#include "net/url_trust.h"

namespace cv {

namespace {

const char* method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
  }
  return "GET";
}

int64_t now_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the settings lock for the read alone and returns a copy, so no caller keeps the lock while
// it goes on to the network. An empty string means no token is held.
std::string stored_device_token(SettingsCell& cell) {
  std::lock_guard lock(cell.mu);
  return cell.store.device_token();
}

}  // namespace

Backend::Backend(std::string version_, std::shared_ptr<SettingsCell> settings_, std::shared_ptr<HttpClient> client_,
                 Log log_)
    : version(std::move(version_)), settings(std::move(settings_)), client(std::move(client_)), log(std::move(log_)) {}

// Copied under the lock, so ok, message and at come from the same update.
ServerStatus Backend::status_copy() {
  std::lock_guard lock(status_mu_);
  return status_;
}

namespace {

// Together these limit the kept names to 64 * 256 = 16384 bytes, however large the reply was.
constexpr size_t kMaxInfoProviders = 64;
constexpr size_t kMaxInfoProviderBytes = 256;

// {"llm": {"enabled", "providers"}} of an /info reply, each part only when
// it has its expected type; provider names only as short strings.
Json used_info(const Json& info) {
  // {"llm": {"enabled": "yes", "providers": ["a", 5]}} comes out as {"llm": {"providers": ["a"]}}:
  // the string is no boolean and 5 is no name. Without an llm object the result is {}.
  Json out = Json::object();
  if (!info.is_object()) return out;
  const auto llm = info.find("llm");
  if (llm == info.end() || !llm->is_object()) return out;
  Json kept = Json::object();
  if (const auto e = llm->find("enabled"); e != llm->end() && e->is_boolean()) kept["enabled"] = *e;
  if (const auto p = llm->find("providers"); p != llm->end() && p->is_array()) {
    Json names = Json::array();
    for (const auto& n : *p) {
      // Counts the names kept, not the entries seen. A name over the byte limit is left out whole,
      // not cut short.
      if (names.size() == kMaxInfoProviders) break;
      if (n.is_string() && n.get_ref<const std::string&>().size() <= kMaxInfoProviderBytes) names.push_back(n);
    }
    kept["providers"] = std::move(names);
  }
  out["llm"] = std::move(kept);
  return out;
}

}  // namespace

void Backend::set_info(const Json& info) {
  // Reduced before the lock is taken, so walking a large reply does not hold up status_copy. The
  // outcome fields of the last request stay as they are.
  Json kept = used_info(info);
  std::lock_guard lock(status_mu_);
  status_.info = JsonBox(std::move(kept));
}

void set_server_status(Backend& backend, bool ok, std::optional<std::string> message) {
  // The three fields change together, and a message of nullopt clears the text of an earlier
  // failure. info is left alone, so the last /info reply outlives later failures.
  std::lock_guard lock(backend.status_mu_);
  backend.status_.ok = ok;
  backend.status_.message = std::move(message);
  backend.status_.at = now_epoch_ms();
}

std::string server_base_url(SettingsCell& settings) {
  std::string url;
  {
    std::lock_guard lock(settings.mu);
    url = settings.store.data.server.url;
  }
  std::string base(trim(url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool server_url_valid(SettingsCell& settings) {
  const std::string lower = to_lower_ascii(server_base_url(settings));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

namespace {

// A refusal still shows the server is there (a 401 wants a login), except a
// 404 on the address every own server answers: that is another server.
bool answers_as_own_server(std::string_view path, int status) {
  if (status == 404 && path == "/info") return false;
  // A 401 or 403 gives true on every path, a 404 on /devices too, while a 503 gives false.
  return status < 500;
}

}  // namespace

Result<ServerResponse> server_request(const std::optional<std::string>& token, std::string_view path,
                                      const Json* body, uint64_t timeout_ms, Backend& backend, HttpMethod method) {
  const std::string base = server_base_url(*backend.settings);
  {
    // An address that was never set is empty and fails here as well. Nothing has been sent, so the
    // error has status 0 and the shared status keeps its last outcome.
    const std::string lower = to_lower_ascii(base);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
      return Result<ServerResponse>::err("还没设置服务器地址", 0);
    }
  }
  HttpRequest req;
  req.method = method_name(method);
  req.url = base + "/api/v1" + std::string(path);
  // Tokens and request bodies (passwords, invite codes) never cross the
  // network unencrypted; plain http is for a server on this machine. Judged
  // on the address as the HTTP library reads it, not as it looks.
  const auto where = read_url(req.url);
  // Any body counts, whatever it holds, and so does a token that is present but empty. With a
  // secret, an address that cannot be read is refused below; without one it goes on to
  // HttpClient::send, which refuses it itself.
  req.carries_secret = token || body || (where.ok() && where->credentials);
  if (req.carries_secret && !(where.ok() && secure_route(*where))) {
    return Result<ServerResponse>::err(
        "服务器地址是不加密的 http://，登录信息不能这样发往别的电脑：请把服务器地址改成 https:// 开头"
        "（只有本机地址可以用 http://）",
        0);
  }
  req.timeout_ms = timeout_ms;
  req.headers.push_back({"Accept", "application/json"});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body->dump();
  }
  if (token) req.headers.push_back({"Authorization", "Bearer " + *token});

  HttpResult sent = backend.client->send(req);
  if (!sent) {
    const HttpError& e = sent.error();
    const std::string cause = transfer_cause(e);
    // Returned as a success with read_error set, because the server did accept the request. A 200
    // whose body stalls for 15000 ms gives status 200 and a read_error naming 15 seconds.
    if (e.while_reading && e.status >= 200 && e.status <= 299) {
      // The server answered; only its body was lost on the way.
      set_server_status(backend, true, std::nullopt);
      ServerResponse r;
      r.http.status = e.status;
      r.read_error = e.kind == HttpErrorKind::Timeout ? server_timeout_text(timeout_ms) : cause;
      return r;
    }
    // No status line came, so nothing shows that the server is there: it is marked as not ok, and
    // the error has status 0.
    if (!e.while_reading) {
      const std::string message =
          e.kind == HttpErrorKind::Timeout ? server_timeout_text(timeout_ms) : "连不上服务器（" + cause + "）";
      set_server_status(backend, false, message);
      return Result<ServerResponse>::err(message, 0);
    }
    // A refusal whose body broke off: judged by its status, body unread.
    const std::string message = status_failure("服务器返回", e.status, "", HttpPeer::OwnServer).text;
    set_server_status(backend, answers_as_own_server(path, e.status), message);
    return Result<ServerResponse>::err(message, e.status);
  }

  HttpResponse& resp = sent.response();
  if (resp.status >= 200 && resp.status <= 299) {
    set_server_status(backend, true, std::nullopt);
    return ServerResponse{std::move(resp), std::nullopt};
  }
  // The own server's "message" is written for the user; anything else (a
  // proxy's page, an empty or odd message) gets the status's meaning.
  const std::string text = resp.text();
  const Json parsed = parse_json_bounded(text);
  std::string message;
  // Points into parsed instead of copying. Text that is not JSON parses to a discarded value,
  // which is no object, so own is then null.
  const Json* own = parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()
                        ? &parsed["message"]
                        : nullptr;
  if (own && reads_as_chinese(own->get_ref<const std::string&>()) &&
      own->get_ref<const std::string&>().find_first_of("<>{}") == std::string::npos) {
    // Reached only without any of < > { } in the message, which would suggest markup or JSON and
    // not a sentence for the user.
    message = own->get<std::string>();
  } else {
    message = status_failure("服务器返回", resp.status, text, HttpPeer::OwnServer).text;
  }
  // A 401 is recorded as a server that answers, yet returned as an error with its status, which
  // the device and login handling look for.
  set_server_status(backend, answers_as_own_server(path, resp.status), message);
  return Result<ServerResponse>::err(message, resp.status);
}

Result<Json> server_read_json(const ServerResponse& response) {
  // Comes before the read_error check: a 204 has no body that could have been lost.
  if (response.http.status == 204) return Json(nullptr);
  if (response.read_error) return Result<Json>::err("读取服务器回复失败：" + *response.read_error, 0);
  const std::string text = response.http.text();
  if (trim(text).empty()) return Json(nullptr);
  Json v = parse_json_bounded(text);
  // Status 0 although the reply was a 2xx, as with a lost body: the failure was found here, and no
  // caller should take it for a refusal.
  if (v.is_discarded()) return Result<Json>::err("服务器返回的不是 JSON", 0);
  return v;
}

Status forget_user_login(SettingsStore& s) {
  // All four fields go in one change, so no user name stays behind without its login.
  return s.change([&] {
    s.volatile_user_token.clear();
    s.data.server.userId.clear();
    s.data.server.username.clear();
    s.data.server.userTokenEnc.clear();
  });
}

namespace {

// The server refused this user token: the login is over (expired, or ended
// elsewhere), so it is dropped as a logout would, unless another login
// replaced it meanwhile. The view for the pages when it was dropped.
std::optional<Json> forget_refused_login(Backend& backend, const std::string& refused) {
  // Comparing and forgetting happen under one lock, so no new login can slip in between. The
  // caller must not hold the settings lock.
  std::lock_guard lock(backend.settings->mu);
  SettingsStore& s = backend.settings->store;
  // If token A was refused and the user has since logged in with B, B differs from A and stays. A
  // change that fails also gives nullopt, so the pages are not told of a logout that was not kept.
  if (s.user_token() != refused || !forget_user_login(s).ok()) return std::nullopt;
  return s.view();
}

Result<std::string> enrol_device(Backend& backend, std::optional<Json>& login_lost) {
  // Held until return, so threads that need a token at the same moment cause one enrolment, and
  // the later ones find its token just below.
  std::lock_guard enrolling(backend.enrolment_lock);
  // Another task may have enrolled while this one waited.
  if (std::string t = stored_device_token(*backend.settings); !t.empty()) return t;

  std::string code, user_token;
  {
    std::lock_guard lock(backend.settings->mu);
    code = backend.settings->store.data.server.registrationCode;
  }
  {
    std::lock_guard lock(backend.settings->mu);
    user_token = backend.settings->store.user_token();
  }
  // The 401 is made here without asking the server. login_lost stays empty, as there is no login
  // to forget.
  if (user_token.empty()) return Result<std::string>::err("请先登录账号", 401);

  Json body = Json::object();
  body["name"] = "Corvenna Windows";
  body["clientVersion"] = backend.version;
  body["registrationCode"] = code;
  // Sent with the user's token straight through server_request: server_request_as_device would
  // come back here and lock enrolment_lock a second time. Threads waiting for that lock wait as
  // long as this request takes, hence its bound of 15 seconds.
  auto resp = server_request(user_token, "/devices", &body, 15000, backend, HttpMethod::Post);
  if (!resp) {
    // Only a 401 ends the login. An unreachable server (status 0) or a 500 leaves it in place for
    // a later try.
    if (resp.status() == 401) {
      login_lost = forget_refused_login(backend, user_token);
      if (login_lost && backend.log) backend.log("服务器不再接受这次登录（登录已过期），已退出账号，请重新登录");
    }
    return resp.error_info();
  }
  auto reply = server_read_json(*resp);
  if (!reply) return reply.error_info();
  const Json& v = *reply;
  // An empty reply arrives as JSON null and fails is_object. contains has to come before each
  // lookup, because operator[] on a const object needs the key to exist.
  if (!v.is_object() || !v.contains("deviceId") || !v["deviceId"].is_string() || !v.contains("token") ||
      !v["token"].is_string()) {
    return Result<std::string>::err("服务器注册设备的回复不完整", 0);
  }
  std::string device_id = v["deviceId"].get<std::string>();
  std::string token = v["token"].get<std::string>();
  {
    std::lock_guard lock(backend.settings->mu);
    // A token that could not be stored is not handed out; the caller gets the error instead.
    if (Status kept = backend.settings->store.set_device(device_id, token); !kept.ok())
      return Result<std::string>::err(kept.error(), 0);
  }
  if (backend.log) backend.log("已在服务器注册设备 " + device_id);
  return token;
}

}  // namespace

Result<std::string> ensure_device_token(Backend& backend) {
  // With a token at hand the enrolment lock is not touched, so ordinary requests do not queue
  // behind it.
  if (std::string t = stored_device_token(*backend.settings); !t.empty()) return t;
  std::optional<Json> login_lost;
  Result<std::string> token = enrol_device(backend, login_lost);
  // After the enrolment lock is let go: the listener reaches the pages.
  if (login_lost && backend.on_login_lost) backend.on_login_lost(*login_lost);
  return token;
}

Result<ServerResponse> server_request_as_device(std::string_view path, const Json* body, uint64_t timeout_ms,
                                                Backend& backend, HttpMethod method, bool with_device) {
  // No token, no enrolment and no second try: a 401 goes back to the caller as it is.
  if (!with_device) return server_request(std::nullopt, path, body, timeout_ms, backend, method);
  auto token = ensure_device_token(backend);
  if (!token) return token.error_info();
  auto first = server_request(*token, path, body, timeout_ms, backend, method);
  if (first || first.status() != 401) return first;

  {
    std::lock_guard lock(backend.settings->mu);
    auto& store = backend.settings->store;
    // The refused token has to go first, since ensure_device_token returns a stored token without
    // asking the server and would hand out the same one again. If forgetting fails, nothing is
    // resent.
    Status forgot = store.change([&] {
      store.volatile_device_token.clear();
      store.data.server.deviceId.clear();
      store.data.server.tokenEnc.clear();
    });
    if (!forgot.ok()) return Result<ServerResponse>::err(forgot.error(), 0);
  }
  auto again = ensure_device_token(backend);
  if (!again) return again.error_info();
  // The second answer is final, even another 401, so one call sends its path at most twice.
  return server_request(*again, path, body, timeout_ms, backend, method);
}

Result<Json> server_call_json(std::string_view path, const Json* body, uint64_t timeout_ms, Backend& backend,
                              HttpMethod method, bool with_device) {
  auto resp = server_request_as_device(path, body, timeout_ms, backend, method, with_device);
  if (!resp) return resp.error_info();
  return server_read_json(*resp);
}

std::string server_timeout_text(uint64_t timeout_ms) {
  // Rounds to the nearest second: 15000 gives 15, 1499 gives 1, 1500 gives 2, and anything under
  // 500 gives 0.
  return "服务器 " + std::to_string((timeout_ms + 500) / 1000) + " 秒没响应";
}

Result<Json> BackendServerClient::call_json(HttpMethod method, const std::string& path, const Json* body,
                                            uint64_t timeout_ms, bool with_device) {
  // backend_ is dereferenced unchecked, so the client must be built with a non-null backend.
  return server_call_json(path, body, timeout_ms, *backend_, method, with_device);
}

}  // namespace cv
