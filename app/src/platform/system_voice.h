// The operating system's own voices: the installed list and one synthesizer
// that renders a text to WAV bytes in memory.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv {

struct SystemVoice {
  std::string name;    // display name, what the settings store
  std::string id;      // the platform's own id; also accepted when choosing
  std::string lang;    // language tag as the platform gives it
  std::string gender;  // "Female", "Male" or empty
  // Reads Chinese text as Chinese: the tips are Simplified Chinese, so only
  // these are offered (any voice may still be chosen by name).
  bool speaks_chinese = false;
};

// The installed voices in the platform's order; an error when the voice
// service cannot be reached.
Result<std::vector<SystemVoice>> list_system_voices();

// The rate the synthesizer is given: limited to 0.5 .. 3.0, 1 being normal.
inline double clamp_speaking_rate(double rate) {
  if (std::isnan(rate)) return 1.0;  // a broken setting speaks at the normal rate
  return std::clamp(rate, 0.5, 3.0);
}

// Owned by one thread. Keeps the voice chosen last: a name that matches no
// voice leaves it as it was, and the same name does not search again.
class SystemSynthesizer {
 public:
  virtual ~SystemSynthesizer() = default;
  // The WAV file of the text, or "系统语音出错：…", "系统语音合成失败" or
  // "系统语音合成超时".
  virtual Result<std::string> render(std::string_view voice, double rate, std::string_view text) = 0;
  // The platform id of the voice it speaks with now; empty for the default.
  virtual std::string voice_id() const = 0;
};

std::unique_ptr<SystemSynthesizer> make_system_synthesizer();

}  // namespace cv
