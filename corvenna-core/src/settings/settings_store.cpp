/*
 * Keeps the live settings in step with their file and derives the page view, the model
 * configuration and the runtime flags from them. load reads the file through take_file, applies
 * migrate and saves if that changed something. Later edits go through commit, which takes a
 * snapshot, runs the edit, saves, and puts the snapshot back on failure. hold_file_ and unread_
 * carry trouble with the file from load to later writes, so that save does not replace content
 * that has no copy. A secret that cannot be protected stays in a volatile_ member instead of the
 * file.
 */
#include "settings/settings_store.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <vector>

#include "base/fs_util.h"
#include "base/text.h"

namespace cv {

namespace {

// Tokens and the protected model key are in the file.
constexpr unsigned kOwnerOnly = 0600;

// Empty passes because the caller hands over an empty view when there is no colon, and
// "localhost:" is accepted as well.
bool parse_port(std::string_view s) {
  if (s.empty()) return true;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_loopback_ipv4(std::string_view s) {
  int parts = 0;
  int first = -1;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    const size_t len = j - i;
    // Leading zeros are refused: some resolvers read them as octal.
    if (len == 0 || len > 3 || (len > 1 && s[i] == '0')) return false;
    // The length limit above keeps this at 999 or less, so stoi cannot overflow or throw.
    const int v = std::stoi(std::string(s.substr(i, len)));
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (j == s.size()) break;
    // With four parts read, anything further is refused, even a lone trailing dot.
    if (s[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

bool is_loopback_ipv6(std::string_view s) {
  // Groups of 1-4 hex digits, at most one "::"; loopback is 0:...:0:1.
  std::vector<uint32_t> head, tail;
  // Set once "::" is seen: groups before it collect in head, those after it in tail. For "::1"
  // head is empty and tail is {1}.
  bool gap = false;
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = true;
    i = 2;
  }
  while (i < s.size()) {
    size_t j = i;
    uint32_t v = 0;
    // The scan may take a fifth digit so that the check below can refuse an overlong group instead
    // of splitting it.
    while (j < s.size() && j - i < 5 && std::isxdigit(static_cast<unsigned char>(s[j]))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
      v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++j;
    }
    if (j == i || j - i > 4) return false;
    (gap ? tail : head).push_back(v);
    if (j == s.size()) break;
    if (s[j] != ':') return false;
    if (j + 1 < s.size() && s[j + 1] == ':') {
      if (gap) return false;
      gap = true;
      i = j + 2;
    } else {
      i = j + 1;
      // A single colon at the end has no group after it. A trailing "::" takes the branch above
      // and is valid syntax.
      if (i == s.size()) return false;
    }
  }
  const size_t n = head.size() + tail.size();
  // "::" must stand for at least one group, so at most seven may be written beside it; without it
  // all eight are needed. This also keeps the resize below from cutting off head groups.
  if (gap ? n > 7 : n != 8) return false;
  std::vector<uint32_t> all = head;
  // Fills the gap with zeros: for "::1" seven zeros, then the tail's 1, making the eight groups
  // compared below.
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (size_t k = 0; k < 7; ++k)
    if (all[k] != 0) return false;
  return all[7] == 1;
}

// Only host[:port]; user info, back slashes and anything unusual mean "not
// loopback", so no reading of the address can send it elsewhere.
bool is_loopback_authority(std::string_view a) {
  std::string host_lower;
  std::string_view port;
  if (a.starts_with("[")) {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = a.substr(close + 1);
    // After the closing bracket only nothing or a colon with a port may follow.
    if (!rest.empty() && (rest[0] != ':' || !parse_port(rest.substr(1)))) return false;
    return is_loopback_ipv6(a.substr(1, close - 1));
  }
  // Splits at the first colon, so in "localhost:80@other" the port text is "80@other" and is
  // refused. An IPv6 address without brackets leaves an empty or partial host and fails too.
  const size_t colon = a.find(':');
  const std::string_view host = a.substr(0, colon);
  if (colon != std::string_view::npos) port = a.substr(colon + 1);
  if (!parse_port(port)) return false;
  host_lower = to_lower_ascii(host);
  return host_lower == "localhost" || is_loopback_ipv4(host_lower);
}

}  // namespace

bool is_usable_server_url(std::string_view url) {
  // Only the ASCII scheme matters here; no other letter lower-cases into it.
  const std::string lower = to_lower_ascii(url.substr(0, 8));
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  const std::string_view rest = std::string_view(url).substr(7);
  const size_t end = rest.find_first_of("/?#");
  return is_loopback_authority(rest.substr(0, end));
}

SettingsStore::SettingsStore(std::optional<std::filesystem::path> path, std::unique_ptr<SecretProtector> protector,
                             Log log)
    : path_(std::move(path)),
      protector_(protector ? std::move(protector) : std::make_unique<NoSecretProtector>()),
      log_(std::move(log)) {}

void SettingsStore::log(std::string line) const {
  if (log_) log_(std::move(line));
}

// Needs path_ to be set. The extension is replaced, so settings.json goes to settings.json.bad and
// an earlier copy there is overwritten. why may be null.
bool SettingsStore::copy_aside(std::string_view bytes, std::string* why) {
  auto bad = *path_;
  bad.replace_extension(".json.bad");
  if (auto ec = write_atomic(bad, bytes, kOwnerOnly)) {
    if (why) *why = ec.message();
    return false;
  }
  return true;
}

void SettingsStore::take_file(const std::string& bytes) {
  // An empty file (a write cut short) is treated as no file, so it never
  // replaces an older copy in settings.json.bad.
  if (trim_ascii(bytes).empty()) return;
  const std::string name = path_->filename().string();
  Json parsed = parse_json_bounded(bytes);
  std::string reason = "不是有效的 JSON";
  if (!parsed.is_discarded()) {
    // data is assigned only once the whole merged record has read, so a file with one bad member
    // leaves it untouched and is set aside.
    auto read = SettingsData::from_json(merge_json(settings_defaults().to_json(), parsed));
    if (read.ok()) {
      data = std::move(read).value();
      return;
    }
    reason = read.error();
  }
  std::string why;
  if (!copy_aside(bytes, &why)) {
    // From here save() retries the copy and refuses to write until it succeeds or the file is
    // gone.
    hold_file_ = true;
    log(name + " 不是有效的设置（" + reason + "），且无法备份到 " + name + ".bad（" + why +
        "），本次使用默认设置，原文件不会被覆盖");
    notice_ = name + " 读不出来，本次用默认设置，改动暂时无法保存";
    return;
  }
  auto bad = *path_;
  bad.replace_extension(".json.bad");
  log(name + " 不是有效的设置（" + reason + "），已备份为 " + bad.string() + "，改用默认设置");
  notice_ = "设置文件损坏，已备份为 " + bad.filename().string() + "，现在用的是默认设置";
}

// neuralDefaultApplied makes the voice change a one-time step: a user who later picks the replaced
// voice again keeps it. The flag defaults to false, so a fresh store also reports a change and
// load writes its first file.
bool SettingsStore::migrate() {
  const bool first_migration = !data.neuralDefaultApplied;
  if (first_migration) {
    if (data.voice.empty() || data.voice == "Microsoft Huihui") data.voice = "neural:2";
    data.neuralDefaultApplied = true;
  }
  bool vision_migrated = false;
  // This replacement has no such flag, so it applies whenever migrate runs and finds that model
  // name.
  if (data.llm.visionModel == "qwen-vl-max-latest") {
    data.llm.visionModel = "qwen3-vl-plus";
    vision_migrated = true;
  }
  return first_migration || vision_migrated;
}

SettingsStore SettingsStore::load(std::optional<std::filesystem::path> path,
                                  std::unique_ptr<SecretProtector> protector, Log log) {
  SettingsStore s(std::move(path), std::move(protector), std::move(log));
  if (s.path_) {
    (void)remove_stale_temp_files(*s.path_);
    std::error_code ec;
    auto bytes = read_regular_file(*s.path_, kSettingsFileMaxBytes, &ec);
    if (bytes) {
      restrict_to_owner(*s.path_);
      s.take_file(*bytes);
    } else if (ec != std::errc::no_such_file_or_directory) {
      // Any error but a missing file means there may be settings on disk that were not seen. A
      // missing file sets neither flag and may be created freely.
      s.hold_file_ = true;
      s.unread_ = true;
      const std::string name = s.path_->filename().string();
      s.log("读取 " + name + " 失败（" + ec.message() + "），本次使用默认设置，原文件不会被覆盖");
      s.notice_ = name + " 读不出来（" + ec.message() + "），本次用默认设置，改动暂时无法保存";
    }
  }
  // A held file is not touched, so migrated values then live in memory only. The result of save is
  // dropped because the store works without it, and save has logged the failure.
  if (s.migrate() && !s.hold_file_) (void)s.save();
  return s;
}

void SettingsStore::reread_if_unread() {
  if (!unread_ || !path_) return;
  std::error_code ec;
  auto bytes = read_regular_file(*path_, kSettingsFileMaxBytes, &ec);
  if (!bytes) {
    // Gone meanwhile: nothing left to keep. Still unreadable: save refuses.
    if (ec == std::errc::no_such_file_or_directory) unread_ = hold_file_ = false;
    if (!unread_) notice_.clear();
    return;
  }
  // Cleared before take_file, which may set hold_file_ and notice_ again when the bytes turn out
  // to be corrupt; clearing afterwards would lose that.
  unread_ = hold_file_ = false;
  notice_.clear();
  take_file(*bytes);
  (void)migrate();  // written by the save that follows
  api_key_cache_.reset();
  log("又能读取 " + path_->filename().string() + " 了，改动记在其中的设置上");
}

Status SettingsStore::commit(const std::function<Status()>& edit) {
  // Has to precede the snapshot and the edit. It can replace data as a whole, which would wipe an
  // edit already made, and a rollback should return to the settings just read, not to the
  // defaults.
  reread_if_unread();
  SettingsData before = data;
  auto before_key = volatile_api_key;
  auto before_device = volatile_device_token;
  auto before_user = volatile_user_token;
  auto before_cache = api_key_cache_;
  Status done = edit();
  if (done.ok()) done = save();
  // Covers a refused edit as well as a failed save. hold_file_, unread_ and notice_ are not
  // restored, since they describe the file on disk and not the edit.
  if (!done.ok()) {
    data = std::move(before);
    volatile_api_key = std::move(before_key);
    volatile_device_token = std::move(before_device);
    volatile_user_token = std::move(before_user);
    api_key_cache_ = std::move(before_cache);
  }
  return done;
}

// An edit given here cannot refuse, so only a failed save undoes it.
Status SettingsStore::change(const std::function<void()>& edit) {
  return commit([&] {
    edit();
    return Status::success();
  });
}

Status SettingsStore::save() {
  // Without a path the settings last for this run only, and that counts as success.
  if (!path_) return Status::success();
  const std::string name = path_->filename().string();
  if (hold_file_) {
    // Try once more to keep the old file before replacing it.
    std::error_code ec;
    auto bytes = read_regular_file(*path_, kSettingsFileMaxBytes, &ec);
    // The hold ends when the current content has been copied aside or the file no longer exists;
    // any other read error keeps it.
    if (bytes ? copy_aside(*bytes, nullptr) : ec == std::errc::no_such_file_or_directory) hold_file_ = false;
  }
  if (hold_file_) {
    std::string text = "保存设置失败：原来的 " + name + " 无法备份，为免丢失没有覆盖它";
    log(text);
    return Status::err(std::move(text));
  }
  const std::string text = data.to_pretty_json();
  // A file past the reading cap would be set aside at the next start and
  // every setting with it: refuse what could not be read back.
  if (text.size() > kSettingsFileMaxBytes) {
    std::string why = "保存设置失败：设置有 " + std::to_string(text.size()) + " 字节，超过能读回的上限 " +
                      std::to_string(kSettingsFileMaxBytes) + " 字节，没有保存";
    log(why);
    return Status::err(std::move(why));
  }
  if (auto ec = write_atomic(*path_, text, kOwnerOnly)) {
    std::string text = "保存设置失败：" + ec.message();
    // The path goes to the log alone; the returned text carries just the reason.
    log(text + "（" + path_->string() + "）");
    return Status::err(std::move(text));
  }
  return Status::success();
}

namespace {

// An address typed with a Chinese input method: the full-width forms of ASCII
// ("：", "／", "．", "８") and the ideographic full stop mean their ASCII.
std::string ascii_address(std::string_view typed) {
  std::string out;
  for (size_t i = 0; i < typed.size();) {
    char32_t cp = utf8_next(typed, i);
    // The full-width block runs parallel to ASCII at a fixed distance: U+FF1A minus 0xFEE0 is
    // 0x3A, the colon.
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
    if (cp == 0x3002) cp = '.';
    utf8_append(out, cp);
  }
  return std::string(trim(out));
}

}  // namespace

// Starts from the full tree and takes secrets out, so a new secret field in the records needs its
// own erase here or it reaches the page. Not const, because api_key() may fill its cache.
Json SettingsStore::view() {
  Json v = data.to_json();
  Json& llm = v["llm"];
  llm.erase("apiKeyEnc");
  llm["hasKey"] = !data.llm.apiKeyEnc.empty() || !volatile_api_key.empty();
  llm["keyVolatile"] = !volatile_api_key.empty();
  llm["keyUnreadable"] = volatile_api_key.empty() && !data.llm.apiKeyEnc.empty() && api_key().empty();
  // Whether a key saved now outlives the run; the page says so before any save.
  llm["keyStorable"] = protector_ && protector_->available();
  Json& server = v["server"];
  server.erase("tokenEnc");
  server.erase("userTokenEnc");
  server.erase("keyPem");
  // registered asks only whether a token exists, while loggedIn needs the user token to open now.
  // A locked keyring can thus give registered true and loggedIn false.
  server["registered"] = !data.server.tokenEnc.empty() || !volatile_device_token.empty();
  server["loggedIn"] = is_logged_in();
  // Held for this run only (no keyring): the page must not call it kept.
  server["loginVolatile"] = !volatile_user_token.empty();
  // Saved, but the keyring does not open it now: not the same as logged out.
  server["loginUnreadable"] = volatile_user_token.empty() && !data.server.userTokenEnc.empty() && user_token().empty();
  server["trusted"] = !data.server.keyPem.empty();
  return v;
}

Result<Json> SettingsStore::update(const Json& patch) {
  Status done = commit([&]() -> Status {
    // Works on a copy, because the address is rewritten and the plain key removed before merging.
    Json p = patch;
    bool forget_tokens = false;
    bool key_set = false;
    std::string new_volatile_key;
    if (p.is_object()) {
      auto server = p.find("server");
      if (server != p.end() && server->is_object() && server->contains("url")) {
        const Json& raw = (*server)["url"];
        const std::string u = raw.is_string() ? ascii_address(raw.get_ref<const std::string&>()) : std::string();
        (*server)["url"] = u;
        // Compared after normalising, so retyping the same address with a full-width colon keeps
        // the login. On a real change the blanks override whatever the patch itself held for these
        // keys.
        if (u != data.server.url) {
          // A new server knows nothing of this device or user.
          for (const char* k : {"deviceId", "tokenEnc", "keyPem", "keyId", "userId", "username", "userTokenEnc"})
            (*server)[k] = "";
          forget_tokens = true;
        }
      }
      auto llm = p.find("llm");
      if (llm != p.end() && llm->is_object() && llm->contains("baseURL") && (*llm)["baseURL"].is_string())
        (*llm)["baseURL"] = ascii_address((*llm)["baseURL"].get_ref<const std::string&>());
      if (llm != p.end() && llm->is_object() && llm->contains("apiKey")) {
        // Copied by value because the next line erases the member. The plain key is out of the
        // patch before it is merged, so it cannot end up in the record or the file.
        const Json raw = (*llm)["apiKey"];
        llm->erase("apiKey");
        const std::string k = raw.is_string() ? raw.get<std::string>() : std::string();
        auto stored = protect_secret(k, *protector_);
        (*llm)["apiKeyEnc"] = stored ? *stored : std::string();
        // When no protected form can be made, the key is held for this run and apiKeyEnc is
        // emptied, so an earlier stored key does not return at the next start.
        if (!stored) new_volatile_key = k;
        key_set = true;
      }
    }

    // The patch is laid over the current settings and the result read as a whole, so one ill-typed
    // member rejects the entire patch.
    auto read = SettingsData::from_json(merge_json(data.to_json(), p));
    if (!read.ok()) return Status::err("设置格式不对：" + read.error());
    data = std::move(read).value();
    if (key_set) {
      volatile_api_key = new_volatile_key;
      api_key_cache_.reset();
    }
    if (forget_tokens) {
      volatile_device_token.clear();
      volatile_user_token.clear();
    }
    return Status::success();
  });
  if (!done.ok()) return Result<Json>::err(done.error());
  return view();
}

std::string SettingsStore::api_key() {
  if (!volatile_api_key.empty()) return volatile_api_key;
  const std::string& stored = data.llm.apiKeyEnc;
  if (stored.empty()) return {};
  // The cache is tied to the stored form it came from, so a change to data.llm.apiKeyEnc made
  // elsewhere does not return the previous plain text.
  if (api_key_cache_ && api_key_cache_->first == stored) return api_key_cache_->second;
  // Without a key nothing was tried: ask again once the key is there.
  if (!protector_->available()) return {};
  // Cached even when empty, so a form that does not open is tried once.
  std::string plain = unprotect_secret(stored, *protector_);
  api_key_cache_ = std::make_pair(stored, plain);
  return plain;
}

LlmConfig SettingsStore::llm_config() {
  LlmConfig c;
  c.provider = data.llm.provider;
  // Filled in both modes, because runtime_flags judges the server address even when the model is
  // called directly.
  c.server_url = std::string(trim(data.server.url));
  if (data.llm.mode == LlmMode::Direct) {
    c.direct = true;
    c.base_url = data.llm.baseURL;
    c.model = data.llm.model;
    // With no vision model set, the text model is used for images too.
    c.vision_model = data.llm.visionModel.empty() ? data.llm.model : data.llm.visionModel;
    c.api_key = api_key();
    c.key_unreadable = c.api_key.empty() && !data.llm.apiKeyEnc.empty();
    c.ready = !c.base_url.empty() && !c.model.empty() && !c.api_key.empty();
  } else {
    // Server mode is ready on a usable address alone; neither a key nor a login is looked at here.
    c.ready = is_usable_server_url(c.server_url);
  }
  return c;
}

RuntimeFlags SettingsStore::runtime_flags() {
  const LlmConfig c = llm_config();
  RuntimeFlags f;
  f.heroPick = data.features.heroPick;
  f.combatPlan = data.features.combatPlan;
  f.review = data.features.review;
  f.detectGames = data.features.detectGames;
  f.genericScene = data.features.genericScene;
  f.genericHp = data.features.genericHp;
  f.genericStuck = data.features.genericStuck;
  f.llm_ready = c.ready;
  f.llm_key_unreadable = c.key_unreadable;
  f.llm_via_server = !c.direct;
  // Separate from llm_ready: in direct mode without a key, llm_ready is false while server_ok can
  // be true. In server mode the two are equal.
  f.server_ok = is_usable_server_url(c.server_url);
  f.verbosity = data.verbosity;
  return f;
}

Status SettingsStore::set_device(std::string device_id, std::string_view token) {
  return change([&] {
    auto stored = protect_secret(token, *protector_);
    // Exactly one place gets the token. The volatile copy must be emptied when a stored form
    // exists, because device_token() prefers it and would go on returning the previous token.
    volatile_device_token = stored ? std::string() : std::string(token);
    data.server.deviceId = std::move(device_id);
    data.server.tokenEnc = stored ? *stored : std::string();
  });
}

Status SettingsStore::set_pack_key(std::string pem, std::string key_id) {
  // Key and id change in one commit, so a failed save cannot leave a new key beside an old id.
  return change([&] {
    data.server.keyPem = std::move(pem);
    data.server.keyId = std::move(key_id);
  });
}

Status SettingsStore::set_user(std::string user_id, std::string user_name, std::string_view token) {
  return change([&] {
    auto stored = protect_secret(token, *protector_);
    volatile_user_token = stored ? std::string() : std::string(token);
    data.server.userId = std::move(user_id);
    data.server.username = std::move(user_name);
    data.server.userTokenEnc = stored ? *stored : std::string();
  });
}

// Not cached, unlike api_key(): without a volatile token, each call opens the stored form again.
// An empty result can mean logged out or not openable now; view() tells the two apart.
std::string SettingsStore::user_token() {
  if (!volatile_user_token.empty()) return volatile_user_token;
  return unprotect_secret(data.server.userTokenEnc, *protector_);
}

std::string SettingsStore::device_token() {
  if (!volatile_device_token.empty()) return volatile_device_token;
  return unprotect_secret(data.server.tokenEnc, *protector_);
}

}  // namespace cv
