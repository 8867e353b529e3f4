#include "packs/pack_sync.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/fs_util.h"
#include "base/json_util.h"
#include "base/text.h"
#include "engine/settings_cell.h"
#include "net/account.h"
#include "net/backend.h"
#include "net/url_trust.h"
#include "packs/pack_signature.h"
#include "packs/pack_store.h"
#include "packs/packs.h"

namespace cv {

namespace fs = std::filesystem;

const char* const kPackKeyInsecureText =
    "服务器地址是不加密的 http://，路上的人可以换掉签名公钥，所以没有记下它，也没有更新适配包："
    "请把服务器地址改成 https:// 开头（只有本机地址可以用 http://）";

const char* const kPackKeyChangedText =
    "服务器的签名钥匙变了，为安全起见没有更新适配包。确认服务器没问题后，在设置里点「重新信任服务器」";

const char* const kPackIndexUnlistedText = "服务器的适配包目录里没有 packs 列表，本地的适配包保持不变";

namespace {

constexpr uint64_t kKeyTimeoutMs = 8000;
constexpr uint64_t kIndexTimeoutMs = 10000;
constexpr uint64_t kPackTimeoutMs = 20000;
// Downloads tried per run; the rest wait for the next one. An index of
// thousands of entries that each fail would hold the run for minutes.
constexpr size_t kMaxPackFetchesPerRun = 100;
// The failed entries' texts in a run's error, which the page shows whole.
constexpr size_t kMaxRunErrorBytes = 1000;

int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Header text made only of visible ASCII and tabs, else nothing.
std::string signature_header(const HttpResponse& resp) {
  auto v = resp.header("x-pack-signature");
  if (!v) return {};
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  return *v;
}

// The longest start of s that is at most max bytes and ends between two
// UTF-8 sequences.
std::string_view utf8_head(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The failures of a run in one line of bounded length: as many whole texts
// as fit, then how many more there were.
std::string failures_text(const std::vector<std::string>& failures) {
  std::string out;
  size_t shown = 0;
  for (const auto& f : failures) {
    const size_t grown = out.size() + (shown ? std::string_view("；").size() : 0) + f.size();
    if (shown && grown > kMaxRunErrorBytes) break;
    if (shown) out += "；";
    out += f;
    ++shown;
  }
  if (out.size() > kMaxRunErrorBytes) out = std::string(utf8_head(out, kMaxRunErrorBytes)) + "…";
  if (shown < failures.size()) out += "；另有 " + std::to_string(failures.size() - shown) + " 个适配包也没更新";
  return out;
}

// The key this run verifies with: the pinned one, or the server's, pinned
// now. The error text when there is none to trust.
Result<std::string> key_for_run(PackStore& store) {
  std::string pem, id;
  {
    std::lock_guard<std::mutex> lock(store.settings->mu);
    pem = store.settings->store.data.server.keyPem;
    id = store.settings->store.data.server.keyId;
  }
  if (!pem.empty() && !id.empty()) return pem;

  // Whoever can change the key in transit chooses what every pack is checked
  // against: only a key that came over https, or from this machine, is kept.
  if (!secure_route(server_base_url(*store.settings) + "/api/v1/keys/pack-signing"))
    return Result<std::string>::err(kPackKeyInsecureText);

  auto reply = server_call_json("/keys/pack-signing", nullptr, kKeyTimeoutMs, *store.backend, HttpMethod::Get, false);
  if (!reply) return Result<std::string>::err(reply.error());
  const Json& v = *reply;
  std::string got;
  if (v.is_object() && v.contains("publicKeyPem") && v["publicKeyPem"].is_string()) got = v["publicKeyPem"];
  const auto computed = ed25519_key_id(got);
  if (!computed) return Result<std::string>::err("服务器给的签名公钥不对");
  if (v.is_object() && v.contains("keyId") && v["keyId"].is_string()) {
    const std::string& stated = v["keyId"].get_ref<const std::string&>();
    if (!stated.empty() && stated != *computed) return Result<std::string>::err("服务器给的签名公钥不对");
  }
  {
    std::lock_guard<std::mutex> lock(store.settings->mu);
    if (Status pinned = store.settings->store.set_pack_key(got, *computed); !pinned.ok())
      return Result<std::string>::err(pinned.error());
  }
  store.say("已记下服务器签名公钥（指纹 " + *computed + "）");
  return got;
}

std::error_code save_file(PackStore& store, const fs::path& path, std::string_view bytes) {
  return store.write_file ? store.write_file(path, bytes) : write_atomic(path, bytes);
}

// A save that stopped before its last step, earlier in this run or in one
// whose start could not finish it, left the document's only fitting
// signature under the pending name: it takes the old signature's place
// before that name is reused. Empty on success or when nothing was to do.
std::string finish_pending_signature(PackStore& store, const std::string& id, const std::string& key) {
  const fs::path pending = pack_pending_signature_path(store, id);
  const auto doc = read_regular_file(pack_document_path(store, id), kPackFileMaxBytes);
  if (!doc) return {};
  const auto fits = [&](const fs::path& p) {
    const auto sig = read_regular_file(p, kPackSignatureMaxBytes);
    return sig && is_valid_utf8(*sig) && verify_pack_signature(*doc, *sig, key);
  };
  if (fits(pack_signature_path(store, id)) || !fits(pending)) return {};
  if (::rename(pending.c_str(), pack_signature_path(store, id).c_str()) != 0)
    return std::error_code(errno, std::generic_category()).message();
  return {};
}

// The document and its signature, in an order a crash or a failed write
// cannot split: the signature beside the document, then the document over
// the old one, then the signature over the old one. Until the last step the
// loader pairs the document with the pending signature; a failure before
// the document is replaced leaves the old pair as it was. Empty on success.
std::string save_pack_files(PackStore& store, const std::string& id, const std::string& body, const std::string& sig,
                            const std::string& key) {
  if (std::string why = finish_pending_signature(store, id, key); !why.empty()) return why;
  const fs::path pending = pack_pending_signature_path(store, id);
  if (auto w = save_file(store, pending, sig)) {
    (void)::unlink(pending.c_str());
    return w.message();
  }
  if (auto w = save_file(store, pack_document_path(store, id), body)) {
    (void)::unlink(pending.c_str());
    return w.message();
  }
  if (::rename(pending.c_str(), pack_signature_path(store, id).c_str()) != 0)
    return std::error_code(errno, std::generic_category()).message();
  return {};
}

// What became of one index entry.
struct EntryResult {
  enum Kind { Stored, Skipped, Failed, Fatal } kind = Failed;
  std::string text;  // Failed, Fatal: why
};

EntryResult fetch_entry(PackStore& store, const PackIndexEntry& e, const std::string& key) {
  const std::string path = "/packs/" + encode_path_segment(e.id) + "/" + encode_path_segment(e.version);
  auto resp = server_request_as_device(path, nullptr, kPackTimeoutMs, *store.backend, HttpMethod::Get, false);
  if (!resp) {
    // No answer at all: the server is gone for now, the rest would only
    // wait out the same time-out.
    if (resp.status() == 0) return {EntryResult::Fatal, resp.error()};
    return {EntryResult::Failed, "下载适配包 " + e.id + " 失败：" + resp.error()};
  }
  const std::string sig = signature_header(resp->http);
  if (resp->read_error) return {EntryResult::Fatal, "下载适配包失败：" + *resp->read_error};
  const std::string& body = resp->http.body;

  if (sha256_hex(body) != e.sha256) return {EntryResult::Failed, "适配包 " + e.id + " 下载不完整"};
  if (!verify_pack_signature(body, sig, key)) return {EntryResult::Failed, "适配包 " + e.id + " 签名验证失败，已丢弃"};
  const Json doc = parse_json_bounded(body);
  auto pack = doc.is_discarded() ? std::nullopt : parse_pack(doc, "server");
  if (!pack) {
    store.say("适配包 " + e.id + " 需要更新版本的客户端，先跳过");
    return {EntryResult::Skipped, {}};
  }
  // Stored under the index id but known by its own: two names for one pack
  // would fetch it again at every run and strand its files on removal.
  if (pack->id != e.id) return {EntryResult::Failed, "适配包 " + e.id + " 的内容和编号对不上，已丢弃"};

  std::error_code ec;
  fs::create_directories(store.dir, ec);
  if (ec) return {EntryResult::Fatal, ec.message()};
  if (std::string why = save_pack_files(store, e.id, body, sig, key); !why.empty())
    return {EntryResult::Fatal, "保存适配包失败：" + why};
  store.say("适配包已更新：" + pack->name + " " + pack->version);
  {
    std::lock_guard<std::mutex> lock(store.registry_mu);
    store.registry.upsert(std::move(*pack), e.sha256);
  }
  return {EntryResult::Stored, {}};
}

// Ends a run that holds the syncing flag: records its outcome, wakes a
// waiting re-trust, tells the listener and answers the state.
Json finish_run(PackStore& store, const PullOutcome& out) {
  {
    std::lock_guard<std::mutex> lock(store.status_mu);
    store.status.syncing = false;
    if (!out.error) {
      store.status.lastSync = now_unix_ms();
      store.status.error.reset();
    } else {
      store.status.error = *out.error;
    }
    if (out.key_checked) store.status.keyMismatch = false;
  }
  store.status_cv.notify_all();
  if (out.error) store.say("适配包同步失败：" + *out.error);
  // Packs stored or removed before a failure are in the registry already;
  // the engine must hear of them now, not at some later good run.
  notify_packs_changed(store, out.count != 0);
  return packs_state_json(store);
}

}  // namespace

PullOutcome pull_server_packs(PackStore& store) {
  PullOutcome out;
  // No request can be made to it; said, rather than passed over as if the
  // packs were up to date.
  if (!server_url_valid(*store.settings)) {
    out.error = "服务器地址 " + url_without_password(server_base_url(*store.settings)) +
                " 用不了：要以 http:// 或 https:// 开头";
    return out;
  }
  auto key = key_for_run(store);
  if (!key) {
    out.error = key.error();
    return out;
  }

  auto reply = server_call_json("/packs", nullptr, kIndexTimeoutMs, *store.backend, HttpMethod::Get, false);
  if (!reply) {
    out.error = reply.error();
    return out;
  }
  const PackIndex index = parse_pack_index(*reply);

  std::string pinned_id;
  {
    std::lock_guard<std::mutex> lock(store.settings->mu);
    pinned_id = store.settings->store.data.server.keyId;
  }
  // The index names its key as "key" or "keyId": any named key that is not
  // the pinned one stops the run.
  std::vector<std::string> named;
  if (index.key_id) named.push_back(*index.key_id);
  if (reply->is_object()) {
    const auto k = reply->find("key");
    if (k != reply->end() && k->is_string() && !k->get_ref<const std::string&>().empty()) named.push_back(*k);
  }
  if (std::any_of(named.begin(), named.end(), [&](const std::string& k) { return k != pinned_id; })) {
    {
      std::lock_guard<std::mutex> lock(store.status_mu);
      store.status.keyMismatch = true;
    }
    out.error = kPackKeyChangedText;
    return out;
  }
  out.key_checked = true;
  // An empty body, a 204 or a notice is no statement of what the server
  // offers: taking it as an empty list would delete every stored pack.
  if (!index.listed) {
    out.error = kPackIndexUnlistedText;
    return out;
  }

  PackSyncPlan plan;
  {
    std::lock_guard<std::mutex> lock(store.registry_mu);
    plan = plan_pack_sync(store.registry, index.packs);
  }

  // A bad entry fails alone; the others and the removals still run.
  std::vector<std::string> failures;
  size_t tried = 0, left = 0;
  for (const auto& e : plan.to_download) {
    if (!is_valid_pack_id(e.id)) continue;  // the plan already drops these; ids name files
    if (tried == kMaxPackFetchesPerRun) {
      ++left;
      continue;
    }
    ++tried;
    EntryResult r = fetch_entry(store, e, *key);
    if (r.kind == EntryResult::Stored) ++out.count;
    if (r.kind == EntryResult::Failed) failures.push_back(r.text);
    if (r.kind == EntryResult::Fatal) {
      failures.push_back(r.text);
      out.error = failures_text(failures);
      return out;
    }
  }

  for (const auto& id : plan.to_remove) {
    {
      std::lock_guard<std::mutex> lock(store.registry_mu);
      store.registry.remove(id);
    }
    if (is_valid_pack_id(id)) {
      std::error_code ec;
      fs::remove(pack_document_path(store, id), ec);
      fs::remove(pack_signature_path(store, id), ec);
      fs::remove(pack_pending_signature_path(store, id), ec);
    }
    store.say("服务器已下架适配包 " + id);
    ++out.count;
  }

  std::string error = failures_text(failures);
  if (left) {
    // Not up to date yet: said, so that the run does not pass for complete.
    if (!error.empty()) error += "；";
    error += "服务器要更新的适配包太多，这次只取了 " + std::to_string(tried) + " 个，其余 " +
             std::to_string(left) + " 个留到下次同步";
  }
  if (!error.empty()) out.error = std::move(error);
  return out;
}

Json sync_packs(PackStore& store) {
  // No address at all is no server: nothing to run and nothing to tell.
  if (server_base_url(*store.settings).empty()) return packs_state_json(store);
  bool claimed = false;
  {
    std::lock_guard<std::mutex> lock(store.status_mu);
    // Never a second run, never a wait.
    if (!store.status.syncing) store.status.syncing = claimed = true;
  }
  if (!claimed) return packs_state_json(store);
  notify_packs_changed(store, false);
  return finish_run(store, pull_server_packs(store));
}

Json retrust_server(PackStore& store) {
  {
    // A run under way used the old key: let it end, then hold the flag so
    // that no other run slips in between the forgetting and the new run.
    std::unique_lock<std::mutex> lock(store.status_mu);
    store.status_cv.wait(lock, [&] { return !store.status.syncing; });
    store.status.syncing = true;
  }
  Status forgot = Status::success();
  {
    std::lock_guard<std::mutex> lock(store.settings->mu);
    SettingsStore& s = store.settings->store;
    forgot = s.change([&] {
      s.data.server.keyPem.clear();
      s.data.server.keyId.clear();
    });
  }
  if (!forgot.ok()) {
    // The old key stays pinned, and with it the packs it vouched for.
    PullOutcome out;
    out.error = forgot.error();
    return finish_run(store, out);
  }
  {
    // Files only: unlink refuses folders, and a link goes, not its target.
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(store.dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const auto& p : entries) (void)::unlink(p.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(store.registry_mu);
    store.registry.clear();
  }
  const bool configured = !server_base_url(*store.settings).empty();
  {
    std::lock_guard<std::mutex> lock(store.status_mu);
    store.status.keyMismatch = false;
    store.status.error.reset();
    if (!configured) store.status.syncing = false;
  }
  if (!configured) {
    store.status_cv.notify_all();
    notify_packs_changed(store, true);
    return packs_state_json(store);
  }
  notify_packs_changed(store, true);
  return finish_run(store, pull_server_packs(store));
}

PackReports pack_reports(PackStore& store) {
  return {[&store] { return packs_state_json(store); }, [&store] { return sync_packs(store); }};
}

}  // namespace cv
