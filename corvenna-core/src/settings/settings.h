// The settings record: every field with its default, the exact text of
// settings.json, the value tree the store merges patches into, and the reader
// that turns a value tree back into a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_util.h"
#include "base/result.h"
#include "settings/runtime_flags.h"

namespace cv {

// The two addresses the defaults point at; other modules take them from here.
inline constexpr std::string_view kDefaultServerUrl = "http://127.0.0.1:8080";
inline constexpr std::string_view kDefaultProviderBaseUrl = "https://dashscope.aliyuncs.com/compatible-mode/v1";

enum class LlmMode : uint8_t { Server = 0, Direct = 1 };

const char* verbosity_name(Verbosity v);
const char* llm_mode_name(LlmMode m);
std::optional<Verbosity> verbosity_from_name(std::string_view name);
std::optional<LlmMode> llm_mode_from_name(std::string_view name);

struct OverlaySettings {
  std::optional<int32_t> x;  // physical pixels; absent until the user moves the window
  std::optional<int32_t> y;
  bool expanded = false;
  bool hidden = false;
  bool operator==(const OverlaySettings&) const = default;
};

struct LlmSettings {
  LlmMode mode = LlmMode::Server;
  std::string provider = "dashscope";
  std::string name = "阿里云百炼（通义千问）";
  std::string baseURL = std::string(kDefaultProviderBaseUrl);
  std::string model = "qwen-plus";
  std::string visionModel = "qwen3-vl-plus";
  std::string apiKeyEnc;  // protected stored form, never the plain key
  bool operator==(const LlmSettings&) const = default;
};

struct ServerSettings {
  std::string url = std::string(kDefaultServerUrl);
  std::string registrationCode;
  std::string deviceId;
  std::string tokenEnc;  // protected stored form
  std::string username;
  std::string userId;
  std::string userTokenEnc;  // protected stored form
  std::string keyPem;
  std::string keyId;
  bool operator==(const ServerSettings&) const = default;
};

struct Features {
  bool heroPick = true;
  bool combatPlan = true;
  bool review = true;
  bool detectGames = true;
  bool genericScene = true;
  bool genericHp = true;
  bool genericStuck = true;
  bool operator==(const Features&) const = default;
};

// Accelerators as the shortcut registration takes them; empty means none.
struct Hotkeys {
  std::string ask = "Alt+Q";
  std::string type = "Alt+A";
  std::string repeat = "Alt+R";
  std::string mute = "Alt+M";
  std::string toggle = "Alt+H";
  bool operator==(const Hotkeys&) const = default;
};

// The replay test's last choice, so that the settings window shows it again.
struct ReplaySettings {
  std::string file;  // empty until a log is chosen
  double speed = 8.0;
  bool operator==(const ReplaySettings&) const = default;
};

struct SettingsData {
  Verbosity verbosity = Verbosity::Standard;
  std::string voice = "neural:2";
  bool neuralDefaultApplied = false;
  double rate = 1.0;
  double volume = 0.9;
  bool muted = false;
  std::string hsPath;
  OverlaySettings overlay;
  LlmSettings llm;
  ServerSettings server;
  Features features;
  Hotkeys hotkeys;
  ReplaySettings replay;

  bool operator==(const SettingsData&) const = default;

  // Value tree with sorted keys: what patches are merged into.
  Json to_json() const;
  // The bytes of settings.json: declared order, two-blank indent, no final
  // line feed.
  std::string to_pretty_json() const;
  // Missing members take their defaults, unknown ones are skipped; the error
  // text is English, in the JSON reader's wording.
  static Result<SettingsData> from_json(Json value);
};

SettingsData settings_defaults();
LlmSettings llm_defaults();
Hotkeys hotkey_defaults();

}  // namespace cv
