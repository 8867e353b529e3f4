// A page may send any JSON as a cv_invoke argument list. Every channel reads
// its arguments leniently and never throws; what it reads depends only on
// the elements it uses; and the values go on to a stand-in for the engine's
// side: a settings patch into a real store in a temp folder (saved as the
// record in effect, or nothing changed on disk), a speech request through the speech cache's key
// and the synthesizers' rate limits.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "channels/channel_args.h"
#include "platform/system_voice.h"
#include "settings/secrets.h"
#include "settings/settings_store.h"
#include "speech/synth_queue.h"

namespace {

namespace fs = std::filesystem;

class FixedKey : public cv::SecretKeySource {
 public:
  Lookup load() override { return {State::Found, std::string(32, '\x5a')}; }
  bool store(std::string_view) override { return false; }
};

std::unique_ptr<cv::SecretProtector> protector() {
  return std::make_unique<cv::AesGcmProtector>(std::make_unique<FixedKey>());
}

const fs::path& scratch_dir() {
  static const fs::path dir = fs::temp_directory_path() / ("corvenna-fuzz-args-" + std::to_string(getpid()));
  return dir;
}

const fs::path& settings_file() {
  static const fs::path file = [] {
    fs::create_directories(scratch_dir());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch_dir(), ec);
    });
    return scratch_dir() / "settings.json";
  }();
  return file;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// settings:set: saved and read back as the same record at the next start, or
// refused with the store and its file exactly as they were.
void apply_patch(const cv::Json& patch) {
  const fs::path& file = settings_file();
  std::error_code ec;
  fs::remove(file, ec);
  cv::SettingsStore store = cv::SettingsStore::load(file, protector());
  if (!store.save().ok()) __builtin_trap();
  const std::string before = read_bytes(file);
  const cv::SettingsData data_before = store.data;
  const cv::Result<cv::Json> view = store.update(patch);
  if (view.ok()) {
    // The page's view never carries a secret's stored form.
    const cv::Json& llm = view->at("llm");
    const cv::Json& server = view->at("server");
    if (llm.contains("apiKey") || llm.contains("apiKeyEnc") || server.contains("tokenEnc") ||
        server.contains("userTokenEnc"))
      __builtin_trap();
    // What was saved is the record in effect, and the next start reads it
    // back as that record (before its own migrations).
    const std::string saved = read_bytes(file);
    if (saved != store.data.to_pretty_json()) __builtin_trap();
    const cv::Json parsed = cv::parse_json_bounded(saved);
    if (parsed.is_discarded()) __builtin_trap();
    const auto reread = cv::SettingsData::from_json(cv::merge_json(cv::settings_defaults().to_json(), parsed));
    if (!reread.ok() || !(*reread == store.data)) __builtin_trap();
  } else {
    if (view.error().empty()) __builtin_trap();
    if (!(store.data == data_before) || read_bytes(file) != before) __builtin_trap();
  }
}

// tts:synth: the cache key and the rates the two synthesizers are given.
void request_speech(const cv::SynthArgs& in) {
  const double rate = in.rate.value_or(1.0);
  for (bool neural_ready : {false, true}) {
    const cv::VoiceTarget target = cv::resolve_voice(in.voice.value_or(""), neural_ready);
    if (cv::speech_key(target, rate, cv::trim(in.text)).size() != 20) __builtin_trap();
  }
  const double system_rate = cv::clamp_speaking_rate(rate);
  if (!(system_rate >= 0.5 && system_rate <= 3.0)) __builtin_trap();
}

void hand_on(const cv::ChannelArgs& read) {
  if (const auto* p = std::get_if<cv::PatchArgs>(&read)) apply_patch(*p->patch);
  if (const auto* s = std::get_if<cv::SynthArgs>(&read)) request_speech(*s);
  if (const auto* r = std::get_if<cv::ReplayStartArgs>(&read)) {
    if (!std::isfinite(r->speed)) __builtin_trap();
  }
  if (const auto* r = std::get_if<cv::ReplaySpeedArgs>(&read)) {
    if (!std::isfinite(r->speed)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const cv::Json args = cv::parse_json_bounded(std::string_view(reinterpret_cast<const char*>(data), size));
  if (args.is_discarded()) return 0;

  // No channel reads past its second argument, and a list that is not an
  // array reads like an empty one.
  cv::Json longer = args.is_array() ? args : cv::Json::array();
  while (longer.size() < 2) longer.push_back(nullptr);
  longer.push_back({{"x", "trailing"}});

  for (const cv::ChannelArgsEntry& e : cv::channel_args_table()) {
    const cv::ChannelArgs read = e.read(args);
    if (!(e.read(longer) == read)) __builtin_trap();
    if (!args.is_array() && !(e.read(cv::Json::array()) == read)) __builtin_trap();
    const std::optional<cv::ChannelArgs> by_name = cv::read_channel_args(e.name, args);
    if (!by_name || !(*by_name == read)) __builtin_trap();
    hand_on(read);
  }
  return 0;
}
