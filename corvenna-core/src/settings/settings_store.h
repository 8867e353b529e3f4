// The owner of the live settings: load with migrations, patches saved at
// once, the page view without secrets, and the two records derived from it.
// No lock of its own: callers hold the one settings mutex for every call.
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
};

// An address the own server may be reached at: https to any host, plain
// http only to this machine (localhost, 127.0.0.0/8, ::1), since tokens and
// passwords travel with every request. Letter case is ignored; the text is
// not trimmed here.
bool is_usable_server_url(std::string_view url);

class SettingsStore {
 public:
  using Log = std::function<void(std::string)>;

  // Never fails: a missing or empty file gives the defaults; a file that does
  // not read as settings is copied to settings.json.bad first. When that copy
  // (or the read itself) fails, the store runs on the defaults and leaves the
  // file alone until it can be copied aside.
  static SettingsStore load(std::optional<std::filesystem::path> path, std::unique_ptr<SecretProtector> protector,
                            Log log = {});

  // Writes the whole record; a failure is logged and returned, and the
  // record in memory stays as it is.
  Status save();
  Json view();
  // Merged, read back and saved, or nothing changes: a patch that does not
  // fit and a save that fails both leave the store and the file as they were.
  Result<Json> update(const Json& patch);
  LlmConfig llm_config();
  RuntimeFlags runtime_flags();
  std::string api_key();
  void set_device(std::string device_id, std::string_view token);
  void set_pack_key(std::string pem, std::string key_id);
  void set_user(std::string user_id, std::string user_name, std::string_view token);
  std::string user_token();
  std::string device_token();
  bool is_logged_in() { return !user_token().empty(); }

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

  std::optional<std::filesystem::path> path_;
  std::optional<std::pair<std::string, std::string>> api_key_cache_;  // stored form, plain text
  std::unique_ptr<SecretProtector> protector_;
  Log log_;
  // The file on disk could not be read or copied aside: it must not be
  // written over until a copy exists.
  bool hold_file_ = false;
};

}  // namespace cv
