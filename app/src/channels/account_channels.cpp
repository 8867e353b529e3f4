#include "channels/account_channels.h"

#include <nlohmann/json.hpp>

#include "channels/channel_helpers.h"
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

Result<Json> auth_login_channel(ChannelCall& call) {
  Backend* b = backend_of(call);
  if (!b) return not_ready();
  const CredentialArgs& in = std::get<CredentialArgs>(call.input);
  return settings_reply(*call.shared, auth_login(*b, in.user, in.password));
}

Result<Json> auth_register_channel(ChannelCall& call) {
  Backend* b = backend_of(call);
  if (!b) return not_ready();
  const CredentialArgs& in = std::get<CredentialArgs>(call.input);
  return settings_reply(*call.shared, auth_register(*b, in.user, in.password));
}

Result<Json> auth_logout_channel(ChannelCall& call) {
  Backend* b = backend_of(call);
  if (!b) return not_ready();
  return settings_reply(*call.shared, auth_logout(*b));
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
