#include "packs/pack_store.h"

#include <stdio.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/fs_util.h"
#include "base/json_util.h"
#include "base/text.h"
#include "engine/settings_cell.h"
#include "packs/pack_signature.h"

namespace cv {

namespace fs = std::filesystem;

std::shared_ptr<PackStore> make_pack_store(fs::path dir, std::shared_ptr<SettingsCell> settings,
                                           std::shared_ptr<Backend> backend, LogLine log) {
  auto store = std::make_shared<PackStore>();
  store->dir = std::move(dir);
  store->settings = std::move(settings);
  store->backend = std::move(backend);
  store->log = std::move(log);
  store->registry.builtin = builtin_packs();
  return store;
}

fs::path pack_document_path(const PackStore& store, const std::string& id) { return store.dir / (id + ".json"); }
fs::path pack_signature_path(const PackStore& store, const std::string& id) { return store.dir / (id + ".sig"); }
fs::path pack_pending_signature_path(const PackStore& store, const std::string& id) {
  return store.dir / (id + ".sig.new");
}

namespace {

// The stem of "<stem>.json", the extension exactly "json" after the last dot;
// ".json" alone has no extension. None for anything else.
std::optional<std::string> json_stem(const fs::path& name) {
  const std::string s = name.string();
  const size_t dot = s.rfind('.');
  if (dot == std::string::npos || dot == 0 || s.compare(dot + 1, std::string::npos, "json") != 0) return std::nullopt;
  std::string stem = s.substr(0, dot);
  if (!is_valid_utf8(stem)) stem.clear();
  return stem;
}

}  // namespace

void load_stored_packs(PackStore& store) {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(store.settings->mu);
    key = store.settings->store.data.server.keyPem;
  }
  PackRegistry fresh;
  fresh.builtin = builtin_packs();
  if (!key.empty()) {
    std::error_code ec;
    fs::directory_iterator it(store.dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto stem = json_stem(it->path().filename());
      if (!stem) continue;
      // Regular files of a sane size only: a pipe or device here must not
      // hold up the start.
      std::error_code read_ec;
      auto bytes = read_regular_file(it->path(), kPackFileMaxBytes, &read_ec);
      std::optional<std::string> sig;
      if (bytes) sig = read_regular_file(store.dir / (*stem + ".sig"), kPackSignatureMaxBytes, &read_ec);
      if (read_ec && read_ec != std::errc::no_such_file_or_directory && !stem->empty()) {
        store.say("本地缓存的适配包 " + *stem + " 读不出来（" + read_ec.message() + "），已忽略");
        continue;
      }
      if (!bytes) continue;
      bool verified = sig && is_valid_utf8(*sig) && verify_pack_signature(*bytes, *sig, key);
      std::optional<std::string> pending;
      if (!verified) {
        // A save stopped after the new document but before its signature
        // took the old one's place: the pending signature fits.
        std::error_code pending_ec;
        pending = read_regular_file(store.dir / (*stem + ".sig.new"), kPackSignatureMaxBytes, &pending_ec);
        if (pending && is_valid_utf8(*pending) && verify_pack_signature(*bytes, *pending, key)) {
          verified = true;
          // Finished now: the next save reuses the pending name, and would
          // take with it the only signature this document has.
          if (::rename((store.dir / (*stem + ".sig.new")).c_str(), (store.dir / (*stem + ".sig")).c_str()) != 0)
            store.say("本地缓存的适配包 " + *stem + " 的新签名没能换上（" +
                      std::error_code(errno, std::generic_category()).message() + "），下次保存前再试");
        }
      }
      if (!verified) {
        if (stem->empty()) continue;
        if (!sig && !pending)
          store.say("本地缓存的适配包 " + *stem + " 没有签名文件，已忽略");
        else if (!sig || is_valid_utf8(*sig))
          store.say("本地缓存的适配包 " + *stem + " 签名对不上，已忽略");
        continue;
      }
      const Json doc = parse_json_bounded(*bytes);
      if (doc.is_discarded()) continue;
      auto pack = parse_pack(doc, "server");
      // Only a pack stored under its own id: a removal deletes <id>.json and
      // <id>.sig, so any other pairing would leave files behind.
      if (!pack || pack->id != *stem || !is_valid_pack_id(pack->id)) continue;
      fresh.upsert(std::move(*pack), sha256_hex(*bytes));
    }
  }
  std::lock_guard<std::mutex> lock(store.registry_mu);
  store.registry = std::move(fresh);
}

void set_packs_listener(PackStore& store, PacksListener listener) {
  auto held = std::make_shared<const PacksListener>(std::move(listener));
  std::lock_guard<std::mutex> lock(store.listener_mu);
  store.listener = std::move(held);
}

std::vector<Pack> list_packs(const PackStore& store) {
  std::lock_guard<std::mutex> lock(store.registry_mu);
  return store.registry.effective_packs();
}

nlohmann::json packs_state_json(const PackStore& store) {
  PackSyncStatus st;
  {
    std::lock_guard<std::mutex> lock(store.status_mu);
    st = store.status;
  }
  std::string key_id;
  bool set_up = false;
  {
    std::lock_guard<std::mutex> lock(store.settings->mu);
    auto& settings = store.settings->store;
    key_id = settings.data.server.keyId;
    // The address shipped as default, never logged in to, no device, no key:
    // a failed sync against it is no news to the user (诊断 still says it).
    set_up = std::string_view(settings.data.server.url) != kDefaultServerUrl || settings.is_logged_in() ||
             !settings.data.server.deviceId.empty() || !key_id.empty();
  }
  Json out = Json::object();
  out["syncing"] = st.syncing;
  out["lastSync"] = st.lastSync;
  out["error"] = st.error ? Json(*st.error) : Json(nullptr);
  out["keyMismatch"] = st.keyMismatch;
  out["keyId"] = key_id.empty() ? Json(nullptr) : Json(key_id);
  out["serverSetUp"] = set_up;
  std::vector<PackSummary> summaries;
  {
    std::lock_guard<std::mutex> lock(store.registry_mu);
    summaries = store.registry.summaries();
  }
  Json packs = Json::array();
  for (const auto& s : summaries) {
    packs.push_back({{"id", s.id},
                     {"name", s.name},
                     {"version", s.version},
                     {"tier", s.tier},
                     {"runtime", s.runtime_generic ? "generic" : "hearthstone"},
                     {"source", s.source},
                     {"description", s.description},
                     {"fallback", s.fallback}});
  }
  out["packs"] = std::move(packs);
  return out;
}

void notify_packs_changed(const PackStore& store, bool changed) {
  std::shared_ptr<const PacksListener> listener;
  {
    std::lock_guard<std::mutex> lock(store.listener_mu);
    listener = store.listener;
  }
  if (listener && *listener) (*listener)(changed);
}

}  // namespace cv
