/*
 * Turns the JSON a page sends into typed values before an arm sees it. decode_command checks the
 * outer payload strictly and reports the first field that is wrong; past that point reading is
 * lenient, and a wrong type falls back to a default. read_channel_args looks the channel up in
 * kTable and calls its reader, which builds one alternative of the ChannelArgs variant with the
 * help of the small typed helpers.
 */
#include "channels/channel_args.h"

#include <nlohmann/json.hpp>

namespace cv {

// The returned args points into payload and is not a copy, so payload must stay alive and
// unchanged while the result is in use. The channel is checked before args, so a payload lacking
// both is reported for channel.
Result<CommandPayload> decode_command(const std::string& command, Json& payload) {
  if (!payload.is_object()) return Result<CommandPayload>::err("命令 " + command + " 的参数应为对象");
  auto ch = payload.find("channel");
  if (ch == payload.end()) return Result<CommandPayload>::err("命令 " + command + " 缺少参数 channel");
  if (!ch->is_string()) return Result<CommandPayload>::err("命令 " + command + " 的参数 channel 应为字符串");
  auto args = payload.find("args");
  if (args == payload.end()) return Result<CommandPayload>::err("命令 " + command + " 缺少参数 args");
  if (!args->is_array()) return Result<CommandPayload>::err("命令 " + command + " 的参数 args 应为数组");
  return CommandPayload{ch->get<std::string>(), &*args};
}

Json arg_value(const Json& args, size_t i) {
  if (!args.is_array() || i >= args.size()) return nullptr;
  return args[i];
}

std::string arg_string(const Json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_string()) return {};
  return args[i].get<std::string>();
}

std::string member_string(const Json& obj, std::string_view key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool member_bool(const Json& obj, std::string_view key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  // Strict on type: 1 or "true" does not count as a boolean and yields the fallback.
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

double member_number(const Json& obj, std::string_view key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  // Integers pass as well as floats: 2 is read as 2.0, while the string "2" gives the fallback.
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

namespace {

// Element 0 by reference: the readers copy only what they keep.
const Json& first_arg(const Json& args) {
  // Static, because the function returns a reference that must outlive the call.
  static const Json kNull;
  return args.is_array() && !args.empty() ? args[0] : kNull;
}

// A non-negative integer; a float, a negative number or anything else is no index.
uint64_t game_index(const Json& request) {
  if (!request.is_object()) return kNoGameIndex;
  const auto it = request.find("index");
  if (it == request.end()) return kNoGameIndex;
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // int64_t range would not survive the signed read below. So 3 gives 3, while -1 and 3.0 both
  // give kNoGameIndex.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return it->get<int64_t>() >= 0 ? static_cast<uint64_t>(it->get<int64_t>()) : kNoGameIndex;
  return kNoGameIndex;
}

ChannelArgs read_none(const Json&) { return NoArgs{}; }

ChannelArgs read_patch(const Json& args) { return PatchArgs{JsonBox(first_arg(args))}; }

ChannelArgs read_question(const Json& args) { return QuestionArgs{arg_string(args, 0)}; }

ChannelArgs read_page(const Json& args) {
  const Json& page = first_arg(args);
  return PageArgs{page.is_string() ? std::optional<std::string>(page.get<std::string>()) : std::nullopt};
}

ChannelArgs read_synth(const Json& args) {
  SynthArgs out{arg_string(args, 0), std::nullopt, std::nullopt};
  // Voice and rate are read independently: ["hi", {"rate": 1.2, "voice": 3}] gives the text "hi",
  // rate 1.2 and no voice, which leaves the settings' voice in force.
  if (!args.is_array() || args.size() < 2 || !args[1].is_object()) return out;
  const Json& options = args[1];
  if (auto v = options.find("voice"); v != options.end() && v->is_string()) out.voice = v->get<std::string>();
  if (auto r = options.find("rate"); r != options.end() && r->is_number()) out.rate = r->get<double>();
  return out;
}

ChannelArgs read_model_test(const Json& args) { return ModelTestArgs{member_bool(first_arg(args), "vision", false)}; }

ChannelArgs read_log_file(const Json& args) { return LogFileArgs{arg_string(args, 0)}; }

// With no request object each helper falls back, giving an empty file, kNoGameIndex and
// kDefaultReplaySpeed.
ChannelArgs read_replay_start(const Json& args) {
  const Json& request = first_arg(args);
  return ReplayStartArgs{member_string(request, "file"), game_index(request),
                         member_number(request, "speed", kDefaultReplaySpeed)};
}

ChannelArgs read_replay_speed(const Json& args) {
  const Json& speed = first_arg(args);
  return ReplaySpeedArgs{speed.is_number() ? speed.get<double>() : kDefaultReplaySpeed};
}

ChannelArgs read_tip_skip(const Json& args) {
  const Json& skip = first_arg(args);
  TipSkipArgs out;
  if (!skip.is_object()) return out;
  if (auto id = skip.find("id"); id != skip.end()) {
    // A negative or fractional id leaves the default in place: -3 and 2.5 both end up as 0, and 7
    // stays 7.
    if (id->is_number_unsigned()) out.id = id->get<uint64_t>();
    else if (id->is_number_integer() && id->get<int64_t>() > 0) out.id = static_cast<uint64_t>(id->get<int64_t>());
  }
  out.reason = member_string(skip, "reason");
  return out;
}

ChannelArgs read_credentials(const Json& args) { return CredentialArgs{arg_string(args, 0), arg_string(args, 1)}; }

// Names must match the dispatcher's table, since a channel missing here is refused there even if
// it has an arm. The reader must also build the record that the arm asks for with std::get, which
// throws on any other alternative.
constexpr ChannelArgsEntry kTable[] = {
    {"settings:get", read_none},
    {"settings:set", read_patch},
    {"status:get", read_none},
    {"tip:skipped", read_tip_skip},
    {"diag:get", read_none},
    {"log:get", read_none},
    {"log:export", read_none},
    {"ask", read_question},
    {"open-settings", read_page},
    {"game:current", read_none},
    {"tts:synth", read_synth},
    {"tts:voices", read_none},
    {"llm:test", read_model_test},
    {"hs:status", read_none},
    {"hs:pick-dir", read_none},
    {"hs:enable-log", read_none},
    {"hs:logs", read_none},
    {"replay:list", read_log_file},
    {"replay:pick-file", read_none},
    {"replay:start", read_replay_start},
    {"replay:stop", read_none},
    {"replay:speed", read_replay_speed},
    {"auth:login", read_credentials},
    {"auth:register", read_credentials},
    {"auth:logout", read_none},
    {"server:status", read_none},
    {"server:test", read_none},
    {"server:sync", read_none},
    {"server:retrust", read_none},
};

}  // namespace

std::span<const ChannelArgsEntry> channel_args_table() { return kTable; }

std::optional<ChannelArgs> read_channel_args(std::string_view channel, const Json& args) {
  for (const ChannelArgsEntry& e : kTable) {
    if (e.name == channel) return e.read(args);
  }
  return std::nullopt;
}

}  // namespace cv
