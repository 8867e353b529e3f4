// The owner of the live settings: load with migrations, patches saved at
// once, the page view without secrets, and the two records derived from it.
// No lock of its own: callers hold the one settings mutex for every call.
//
// Every write (update, the set_* writers, change) saves at once, and a save
// that fails is returned as its error text with every field put back as it
// was: what the caller is told was not saved is not in effect either, so
// memory, the pages and the engine keep agreeing with the file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_util.h"
#include "base/result.h"
#include "settings/runtime_flags.h"
#include "settings/secrets.h"
#include "settings/settings.h"

namespace cv {

struct LlmConfig {
  std::string provider;
  std::string base_url;
  std::string model;
  std::string vision_model;
  std::string api_key;
  std::string server_url;  // trimmed
  bool direct = false;
  bool ready = false;
  // Direct mode with a stored key that does not open now (no keyring, a
  // locked one, another user's form): not "no key", and the user is told so.
  bool key_unreadable = false;
};

// A model request refused here, before anything is sent.
inline const char* no_model_text(const LlmConfig& c) { return c.key_unreadable ? kUnreadableKeyText : "还没配置大模型"; }

// An address the own server may be reached at: https to any host, plain
// http only to this machine (localhost, 127.0.0.0/8, ::1), since tokens and
// passwords travel with every request. Letter case is ignored; the text is
// not trimmed here.
bool is_usable_server_url(std::string_view url);

class SettingsStore {
 public:
  using Log = std::function<void(std::string)>;

  // Never fails: a missing or empty file gives the defaults; a file that does
  // not read as settings is copied to settings.json.bad first, logged and
  // told in load_notice(). Only a regular file of a sane size is read. When that copy
  // fails, the store runs on the defaults and leaves the file alone until it
  // can be copied aside. A file that cannot be read is left alone too, and
  // read again before the next write: once it reads, its settings are the
  // ones that write changes.
  static SettingsStore load(std::optional<std::filesystem::path> path, std::unique_ptr<SecretProtector> protector,
                            Log log = {});

  // Writes the whole record as it is in memory; a failure is logged and
  // returned, and the record in memory stays as it is.
  Status save();
  Json view();
  // Merged, read back and saved, or nothing changes: a patch that does not
  // fit and a save that fails both leave the store and the file as they were.
  Result<Json> update(const Json& patch);
  // Runs edit over the public fields, then saves; a failed save puts them
  // all back.
  Status change(const std::function<void()>& edit);
  LlmConfig llm_config();
  RuntimeFlags runtime_flags();
  // Empty while the protector has no key; tried again once it has one.
  std::string api_key();
  Status set_device(std::string device_id, std::string_view token);
  Status set_pack_key(std::string pem, std::string key_id);
  Status set_user(std::string user_id, std::string user_name, std::string_view token);
  std::string user_token();
  std::string device_token();
  bool is_logged_in() { return !user_token().empty(); }

  // Why the stored settings are not in effect (set aside as corrupt, or
  // unreadable), in one short line for the user; empty when they are.
  const std::string& load_notice() const { return notice_; }

  SecretProtector& protector() { return *protector_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }

  // Other parts empty these directly (logout, forgetting the device) and
  // then call save().
  SettingsData data;
  std::string volatile_api_key;
  std::string volatile_device_token;
  std::string volatile_user_token;

 private:
  SettingsStore(std::optional<std::filesystem::path> path, std::unique_ptr<SecretProtector> protector, Log log);
  void log(std::string line) const;
  bool copy_aside(std::string_view bytes, std::string* why);
  // The settings in the file's bytes, or the file copied aside (held when
  // the copy fails) and data left as it is.
  void take_file(const std::string& bytes);
  // Upgrades of older files; true when data changed.
  bool migrate();
  // A file that could not be read at start is read now if it can be.
  void reread_if_unread();
  Status commit(const std::function<Status()>& edit);

  std::optional<std::filesystem::path> path_;
  std::optional<std::pair<std::string, std::string>> api_key_cache_;  // stored form, plain text
  std::unique_ptr<SecretProtector> protector_;
  Log log_;
  // The file on disk could not be read or copied aside: it must not be
  // written over until a copy exists.
  bool hold_file_ = false;
  // It could not be read at all: read it again before a write.
  bool unread_ = false;
  std::string notice_;
};

}  // namespace cv
