// Model answers become spoken text, and WAV files from the system voice are
// walked chunk by chunk: both come from outside the program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "speech/speakable.h"
#include "base/text.h"
#include "speech/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string wav(input);
  cv::normalize_wav_loudness(wav);
  // The lift changes samples only, never the length or the header.
  if (wav.size() != input.size()) __builtin_trap();
  if (wav.compare(0, std::min<size_t>(wav.size(), 12), input.substr(0, 12)) != 0) __builtin_trap();

  const size_t limit = size == 0 ? 140 : data[0] % 200;
  const std::string spoken = cv::to_speech_text(input, limit);
  // At most the limit and an ellipsis.
  if (cv::char_count(spoken) > limit + 1) __builtin_trap();
  return 0;
}
