// The user's account on the own server: register, log in, log out, the
// server test and the status record the pages show.
#pragma once

#include <functional>
#include <string>

#include "base/json_util.h"
#include "base/result.h"

namespace cv {

class Backend;

// The pack store's part of the status and of the server test. The store
// stands above the network, so it hands these in (pack_reports).
struct PackReports {
  std::function<Json()> state;  // packs_state_json
  std::function<Json()> sync;   // sync_packs
};

// Each answers the settings view taken right after the change; announcing it
// to the pages is the caller's. Errors carry the server's text.
Result<Json> auth_login(Backend& backend, const std::string& username, const std::string& password);
Result<Json> auth_register(Backend& backend, const std::string& username, const std::string& password);
// The local account and device go even when the server cannot be told; only
// a failed save of that is an error (and then they stay, as in the file).
Result<Json> auth_logout(Backend& backend);
// Whether a logout has a login to tell the server of; without one it is a
// local save and nothing more. May wait on the settings lock and the keyring.
bool logout_tells_server(Backend& backend);

// A login or registration reply with string userId, username and token:
// forgets the device, stores the user, answers the view.
Result<Json> apply_login_reply(Backend& backend, const Json& reply);

// {at, configured, deviceId, error, llm, loggedIn, ok, registered, url, username}; no request.
Json server_status_json(Backend& backend);
// {backend: server_status_json, packs: packs_state_json}; no request.
Json server_status(Backend& backend, const PackReports& packs);
// /info, then /devices/me as the device, then a pack synchronisation.
// Failures are inside the answer: {ok: false, error}.
Json server_test(Backend& backend, const PackReports& packs);

}  // namespace cv
