// 16-bit mono WAV files for the speech cache: encoding with a gentle lift
// of quiet audio, the same lift for WAV files another voice produced, and
// the data URL the overlay page plays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv {

// The lift applied to floating-point audio with this peak (of full scale).
double wav_gain(double peak);

// A 44-byte PCM header and the samples, lifted by wav_gain of their peak.
std::string encode_wav(const std::vector<float>& samples, int32_t sample_rate);

// The same header around 16-bit samples taken as they are.
std::string wav_from_pcm16(const std::vector<int16_t>& samples, int32_t sample_rate);

// Lifts the 16-bit PCM samples of a WAV file in place towards the common
// peak; files it does not understand are left alone. Never lowers the level.
void normalize_wav_loudness(std::string& bytes);

// "data:audio/wav;base64,..." of the file at path.
Result<std::string> wav_data_url(const std::filesystem::path& path);

}  // namespace cv
