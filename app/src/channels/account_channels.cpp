#include "channels/account_channels.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "channels/channel_helpers.h"
#include "engine/runtime.h"
#include "engine/shared.h"
#include "net/account.h"
#include "net/backend.h"
#include "packs/pack_store.h"
#include "packs/pack_sync.h"

namespace cv {

namespace {

// Both are built before any page can call; a missing one is a start-up
// fault, answered rather than crashed on.
Backend* backend_of(ChannelCall& call) { return call.shared ? call.shared->backend.get() : nullptr; }
PackStore* packs_of(ChannelCall& call) { return call.shared ? call.shared->packs.get() : nullptr; }
Result<Json> not_ready() { return Result<Json>::err("服务器连接还没准备好"); }

}  // namespace

// Logged in: the own server can answer model requests now, and what waited
// for that (a health-bar search) may start again.
Result<Json> after_login(ChannelCall& call, Result<Json> outcome) {
  if (outcome.ok()) (void)call.shared->engine_tx.send(engine_msg::SettingsChanged{});
  return settings_reply(*call.shared, outcome);
}

Result<Json> auth_login_channel(ChannelCall& call) {
  Backend* b = backend_of(call);
  if (!b) return not_ready();
  const CredentialArgs& in = std::get<CredentialArgs>(call.input);
  return after_login(call, auth_login(*b, in.user, in.password));
}

Result<Json> auth_register_channel(ChannelCall& call) {
  Backend* b = backend_of(call);
  if (!b) return not_ready();
  const CredentialArgs& in = std::get<CredentialArgs>(call.input);
  return after_login(call, auth_register(*b, in.user, in.password));
}

void auth_logout_later(ChannelCall& call, ChannelReply reply) {
  if (!backend_of(call)) return reply(not_ready());
  std::shared_ptr<Shared> shared = call.shared;
  // The check reads the stored token (the settings lock, the keyring): on
  // the blocking pool. Only a logout that must tell the server goes on to
  // the network pool, where requests may wait their whole time-out.
  detail::run_on_blocking_pool(shared, [shared, reply] {
    auto logout = [shared, reply] {
      try {
        reply(settings_reply(*shared, auth_logout(*shared->backend)));
      } catch (...) {
        detail::answer_current_failure(reply);
      }
    };
    try {
      if (!logout_tells_server(*shared->backend)) return logout();
      if (shared->runtime) return shared->runtime->spawn_network(logout);
      std::thread(logout).detach();
    } catch (...) {
      detail::answer_current_failure(reply);
    }
  });
}

Result<Json> server_status_channel(ChannelCall& call) {
  Backend* b = backend_of(call);
  PackStore* p = packs_of(call);
  if (!b || !p) return not_ready();
  return server_status(*b, pack_reports(*p));
}

Result<Json> server_test_channel(ChannelCall& call) {
  Backend* b = backend_of(call);
  PackStore* p = packs_of(call);
  if (!b || !p) return not_ready();
  return server_test(*b, pack_reports(*p));
}

Result<Json> server_sync_channel(ChannelCall& call) {
  PackStore* p = packs_of(call);
  if (!p) return not_ready();
  return sync_packs(*p);
}

Result<Json> server_retrust_channel(ChannelCall& call) {
  PackStore* p = packs_of(call);
  if (!p) return not_ready();
  return retrust_server(*p);
}

}  // namespace cv
