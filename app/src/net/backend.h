// The one road to the program's own server: the client state, the request
// frame under /api/v1, the outcome of the last request, and the device
// credential, enrolled on first need and once more when the server refuses it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_util.h"
#include "base/result.h"
#include "engine/services.h"
#include "engine/settings_cell.h"
#include "net/http_client.h"

namespace cv {

// The error of every own-server call: the HTTP status (0 when no usable
// reply came or the failure was found here) and the text shown to the user.
using ServerError = Error;

struct ServerStatus {
  std::optional<bool> ok;  // none until a request reached its end
  std::optional<std::string> message;
  int64_t at = 0;  // ms since 1970 UTC of the last update
  // Of the last /info reply, kept by the server test, only what is read:
  // its llm member's enabled and providers. The reply may be megabytes, and
  // this is copied on every status and diagnostics poll.
  std::optional<JsonBox> info;
};

class Backend {
 public:
  using Log = std::function<void(std::string)>;

  Backend(std::string version, std::shared_ptr<SettingsCell> settings, std::shared_ptr<HttpClient> client,
          Log log = {});

  const std::string version;
  const std::shared_ptr<SettingsCell> settings;
  const std::shared_ptr<HttpClient> client;
  const Log log;

  ServerStatus status_copy();
  // Keeps only the used part of an /info reply (see ServerStatus::info).
  void set_info(const Json& info);

  // Held across the enrolment request only; see ensure_device_token.
  std::mutex enrolment_lock;

  // Given the settings view after the server refused the user's login (an
  // expired session) and it was forgotten, so the pages stop showing it.
  // Set once at start-up, before any request; called holding no lock.
  std::function<void(const Json&)> on_login_lost;

 private:
  friend void set_server_status(Backend&, bool, std::optional<std::string>);
  std::mutex status_mu_;
  ServerStatus status_;
};

// A 2xx reply. read_error is set when the body could not be read to its end
// (the status line had come); server_read_json reports it.
struct ServerResponse {
  HttpResponse http;
  std::optional<std::string> read_error;
};

// server.url trimmed, without trailing slashes.
std::string server_base_url(SettingsCell& settings);
// The base begins with http:// or https://, any letter case.
bool server_url_valid(SettingsCell& settings);

// One request: base + "/api/v1" + path. Statuses outside 2xx come back as
// errors with the server's own "message" where it sent one.
Result<ServerResponse> server_request(const std::optional<std::string>& token, std::string_view path,
                                      const Json* body, uint64_t timeout_ms, Backend& backend, HttpMethod method);
// JSON null for 204 and for an empty body.
Result<Json> server_read_json(const ServerResponse& response);
// with_device: the device token goes along, enrolled first when none is
// held; a 401 forgets it, enrols once more and resends once.
Result<ServerResponse> server_request_as_device(std::string_view path, const Json* body, uint64_t timeout_ms,
                                                Backend& backend, HttpMethod method, bool with_device);
Result<Json> server_call_json(std::string_view path, const Json* body, uint64_t timeout_ms, Backend& backend,
                              HttpMethod method, bool with_device);
Result<std::string> ensure_device_token(Backend& backend);
// The user's login in both its forms, saved; the caller holds the settings
// lock. The device is the caller's to forget.
Status forget_user_login(SettingsStore& s);
void set_server_status(Backend& backend, bool ok, std::optional<std::string> message);

// "服务器 {} 秒没响应" with the time-out rounded to whole seconds.
std::string server_timeout_text(uint64_t timeout_ms);

// The ServerClient the engine's tasks call.
class BackendServerClient : public ServerClient {
 public:
  explicit BackendServerClient(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
  Result<Json> call_json(HttpMethod method, const std::string& path, const Json* body, uint64_t timeout_ms,
                         bool with_device) override;

 private:
  std::shared_ptr<Backend> backend_;
};

}  // namespace cv
