// What the pages' commands carry, read without windows, engine or network:
// the command payload, the lenient positional arguments, and each cv_invoke
// channel's arguments decoded into the values its arm works with. Kept apart
// from the arms so that hostile arguments can be thrown at the reading alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/json_util.h"
#include "base/result.h"

namespace cv {

using Json = nlohmann::json;

// The command payload {channel: string, args: array}; the error names the
// field and the command.
struct CommandPayload {
  std::string channel;
  Json* args = nullptr;
};
Result<CommandPayload> decode_command(const std::string& command, Json& payload);

// Positional arguments, leniently: a copy of element i or null; element i
// when it is a string, else "".
Json arg_value(const Json& args, size_t i);
std::string arg_string(const Json& args, size_t i);

// Members of an object argument, present and of the right type or the default.
std::string member_string(const Json& obj, std::string_view key, std::string fallback = {});
bool member_bool(const Json& obj, std::string_view key, bool fallback);
double member_number(const Json& obj, std::string_view key, double fallback);

inline constexpr double kDefaultReplaySpeed = 8.0;
// The index no game has: what a missing, negative or non-integer index reads as.
inline constexpr uint64_t kNoGameIndex = std::numeric_limits<uint64_t>::max();

// The decoded arguments, one record per kind of channel.
struct NoArgs {
  bool operator==(const NoArgs&) const = default;
};
struct PatchArgs {        // settings:set
  JsonBox patch;          // null when absent
  bool operator==(const PatchArgs&) const = default;
};
struct QuestionArgs {     // ask
  std::string question;
  bool operator==(const QuestionArgs&) const = default;
};
struct PageArgs {         // open-settings
  std::optional<std::string> page;
  bool operator==(const PageArgs&) const = default;
};
struct SynthArgs {        // tts:synth; voice and rate override the settings'
  std::string text;
  std::optional<std::string> voice;
  std::optional<double> rate;
  bool operator==(const SynthArgs&) const = default;
};
struct ModelTestArgs {    // llm:test
  bool vision = false;
  bool operator==(const ModelTestArgs&) const = default;
};
struct LogFileArgs {      // replay:list
  std::string file;
  bool operator==(const LogFileArgs&) const = default;
};
struct ReplayStartArgs {  // replay:start; the speed is not checked here
  std::string file;
  uint64_t index = kNoGameIndex;
  double speed = kDefaultReplaySpeed;
  bool operator==(const ReplayStartArgs&) const = default;
};
struct ReplaySpeedArgs {  // replay:speed
  double speed = kDefaultReplaySpeed;
  bool operator==(const ReplaySpeedArgs&) const = default;
};
struct TipSkipArgs {      // tip:skipped; an id of 0 names no tip
  uint64_t id = 0;
  std::string reason;
  bool operator==(const TipSkipArgs&) const = default;
};
struct CredentialArgs {   // auth:login, auth:register
  std::string user;
  std::string password;
  bool operator==(const CredentialArgs&) const = default;
};

using ChannelArgs = std::variant<NoArgs, PatchArgs, QuestionArgs, PageArgs, SynthArgs, ModelTestArgs, LogFileArgs,
                                 ReplayStartArgs, ReplaySpeedArgs, TipSkipArgs, CredentialArgs>;

// Never fails: a missing or ill-typed argument takes the channel's default.
using ArgsReader = ChannelArgs (*)(const Json& args);

struct ChannelArgsEntry {
  std::string_view name;
  ArgsReader read;
};

// The 29 channels of the dispatcher with their readers, in the order the
// pages' reference lists them.
std::span<const ChannelArgsEntry> channel_args_table();

// The channel's arguments, or none for a name outside the table (compared
// whole and case-sensitively).
std::optional<ChannelArgs> read_channel_args(std::string_view channel, const Json& args);

}  // namespace cv
