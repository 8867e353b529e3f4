// The system voices over espeak-ng. The library keeps one global state (and
// hangs when initialised a second time), so one process-wide instance serves
// every synthesizer and the voice list behind one mutex.
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/system_voice.h"
#include "speech/synth_queue.h"
#include "speech/wav.h"

namespace cv {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSynthLimit = std::chrono::seconds(15);

// The Mandarin voice that reads Chinese characters (plain "cmn" reads tone
// digits aloud), in a female variant, listed under the fallback voice's name.
constexpr const char* kMandarinId = "sit/cmn-Latn-pinyin";
constexpr const char* kMandarinChoice = "sit/cmn-Latn-pinyin+f3";
constexpr const char* kDefaultVoice = "en";

std::string status_text(espeak_ng_STATUS status) {
  char msg[512] = {0};
  espeak_ng_GetStatusCodeMessage(status, msg, sizeof msg);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
  if (msg[0] == '\0') return code;
  return std::string(msg) + " (" + code + ")";
}

struct Engine {
  std::mutex mu;
  bool tried = false;
  std::optional<std::string> init_error;
  int sample_rate = 0;
  std::string current_voice;  // what the library speaks with now

  // Whether a voice read the probe sentence as Chinese, by identifier.
  std::map<std::string, bool> reads_chinese;

  // Filled while one synthesis runs, under mu.
  std::vector<int16_t>* sink = nullptr;
  Clock::time_point deadline;
  bool timed_out = false;
};

Engine& engine() {
  static Engine* e = new Engine();  // never destroyed: the library outlives static destructors
  return *e;
}

int on_samples(short* wav, int n, espeak_EVENT*) {
  Engine& e = engine();
  if (Clock::now() > e.deadline) {
    e.timed_out = true;
    return 1;  // abort the synthesis
  }
  if (wav && n > 0 && e.sink) e.sink->insert(e.sink->end(), wav, wav + n);
  return 0;
}

// Under e.mu. One attempt per process; a failure stays.
std::optional<std::string> ensure_ready(Engine& e) {
  if (e.tried) return e.init_error;
  e.tried = true;
  espeak_ng_InitializePath(nullptr);
  espeak_ng_ERROR_CONTEXT context = nullptr;
  espeak_ng_STATUS status = espeak_ng_Initialize(&context);
  if (status == ENS_OK) status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
  if (context) espeak_ng_ClearErrorContext(&context);
  if (status != ENS_OK) {
    e.init_error = status_text(status);
    return e.init_error;
  }
  e.sample_rate = espeak_ng_GetSampleRate();
  espeak_SetSynthCallback(on_samples);
  return std::nullopt;
}

std::string gender_text(unsigned char g) {
  if (g == 2) return "Female";
  if (g == 1) return "Male";
  return "";
}

// A voice's language tags: pairs of a priority byte and a NUL-terminated tag,
// the main one first, up to an empty tag.
std::vector<std::string> language_tags(const espeak_VOICE& v) {
  std::vector<std::string> out;
  for (const char* p = v.languages; p && p[0] != '\0' && p[1] != '\0'; p += 2 + std::strlen(p + 1))
    out.emplace_back(p + 1);
  return out;
}

bool tagged_chinese(const std::vector<std::string>& tags) {
  return std::any_of(tags.begin(), tags.end(), [](const std::string& t) { return t == "zh" || t.starts_with("zh-"); });
}

// Under e.mu. Tagged Chinese is not enough: the plain Mandarin voice reads
// its own tone digits as English numbers. A voice that switches to another
// language for a Chinese sentence ("(en)" in its phonemes) does not speak it.
bool reads_chinese(Engine& e, const std::string& id) {
  if (const auto it = e.reads_chinese.find(id); it != e.reads_chinese.end()) return it->second;
  bool ok = false;
  if (espeak_SetVoiceByName(id.c_str()) == EE_OK) {
    static const char kProbe[] = "你好，欢迎来到酒馆战棋。";
    const void* at = kProbe;
    std::string phonemes;
    while (at != nullptr) {
      const char* part = espeak_TextToPhonemes(&at, espeakCHARS_UTF8, 0);
      if (part == nullptr) break;
      phonemes += part;
    }
    ok = !phonemes.empty() && phonemes.find('(') == std::string::npos;
  }
  e.current_voice.clear();  // the probe changed the library's voice
  e.reads_chinese[id] = ok;
  return ok;
}

// The library names its Chinese voices in English; the voice list is read
// by Chinese users.
std::string chinese_voice_name(const std::string& id, const char* name) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"sit/yue", "粤语"},
      {"sit/yue-Latn-jyutping", "粤拼粤语"},
      {"sit/cmn", "普通话"},
      {"sit/hak", "客家话"},
  };
  for (const auto& [voice, chinese] : kNames)
    if (id == voice) return chinese;
  return name ? name : "";
}

// Under e.mu, after ensure_ready.
std::vector<SystemVoice> read_voices(Engine& e) {
  std::vector<SystemVoice> out;
  const espeak_VOICE** voices = espeak_ListVoices(nullptr);
  for (size_t k = 0; voices && voices[k]; ++k) {
    const espeak_VOICE* v = voices[k];
    const std::string id = v->identifier ? v->identifier : "";
    if (id == kMandarinId) {
      // The voice that stands in for the neural one leads the list.
      out.insert(out.begin(), {std::string(kFallbackVoice), kMandarinChoice, "zh-CN", "Female", true});
      continue;
    }
    const std::vector<std::string> tags = language_tags(*v);
    const bool chinese = tagged_chinese(tags) && reads_chinese(e, id);
    out.push_back({chinese_voice_name(id, v->name), id, tags.empty() ? "" : tags.front(), gender_text(v->gender), chinese});
  }
  return out;
}

int words_per_minute(double rate) {
  const double wpm = std::round(espeakRATE_NORMAL * clamp_speaking_rate(rate));
  return static_cast<int>(std::clamp(wpm, double{espeakRATE_MINIMUM}, double{espeakRATE_MAXIMUM}));
}

class EspeakSynthesizer final : public SystemSynthesizer {
 public:
  Result<std::string> render(std::string_view voice, double rate, std::string_view text) override {
    using R = Result<std::string>;
    Engine& e = engine();
    std::lock_guard<std::mutex> lock(e.mu);
    if (const auto err = ensure_ready(e)) return R::err("系统语音出错：" + *err);

    if (voice != remembered_) {
      for (const SystemVoice& v : read_voices(e)) {
        if (v.name == voice || v.id == voice) {
          chosen_ = v.id;
          break;
        }
      }
      remembered_ = std::string(voice);
    }
    const std::string& want = chosen_.empty() ? std::string(kDefaultVoice) : chosen_;
    if (e.current_voice != want) {
      const espeak_ERROR rc = espeak_SetVoiceByName(want.c_str());
      if (rc != EE_OK) return R::err("系统语音出错：" + status_text(static_cast<espeak_ng_STATUS>(rc)));
      e.current_voice = want;
    }
    espeak_SetParameter(espeakRATE, words_per_minute(rate), 0);

    // The library reads up to the first NUL.
    std::string clean(text);
    clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());

    std::vector<int16_t> samples;
    e.sink = &samples;
    e.timed_out = false;
    e.deadline = Clock::now() + kSynthLimit;
    espeak_ng_STATUS status = espeak_ng_Synthesize(clean.c_str(), clean.size() + 1, 0, POS_CHARACTER, 0,
                                                   espeakCHARS_UTF8, nullptr, nullptr);
    if (status == ENS_OK) status = espeak_ng_Synchronize();
    e.sink = nullptr;
    if (e.timed_out) return R::err("系统语音合成超时");
    if (status != ENS_OK) return R::err("系统语音出错：" + status_text(status));
    return wav_from_pcm16(samples, e.sample_rate);
  }

  std::string voice_id() const override { return chosen_; }

 private:
  std::string remembered_;
  std::string chosen_;  // library id of the voice chosen last; empty: the default
};

}  // namespace

Result<std::vector<SystemVoice>> list_system_voices() {
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.mu);
  if (const auto err = ensure_ready(e)) return Result<std::vector<SystemVoice>>::err("系统语音出错：" + *err);
  return read_voices(e);
}

std::unique_ptr<SystemSynthesizer> make_system_synthesizer() { return std::make_unique<EspeakSynthesizer>(); }

}  // namespace cv
