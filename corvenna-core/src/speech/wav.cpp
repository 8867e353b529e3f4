/*
 * Writes 16-bit WAV bytes and raises quiet audio, either while encoding float samples or
 * afterwards inside a finished file. The byte helpers work in little-endian order whatever the
 * host's order is. encode_wav finds the peak, asks wav_gain for the factor and scales as it
 * writes; normalize_wav_loudness walks a file's chunks and applies a similar factor to the
 * integers. Both send scaled values through to_sample16, so a result past the range is clamped
 * instead of wrapping around.
 */
#include "speech/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/crypto.h"
#include "base/fs_util.h"

namespace cv {

namespace {

// Target and cap meet at 0.92 / 2.5 = 0.368: a quieter peak gets the full 2.5, a louder one is
// lifted to 0.92.
constexpr double kTargetPeak = 0.92;
constexpr double kMaxGain = 2.5;
constexpr double kSilence = 0.002;
constexpr double kTargetPeak16 = kTargetPeak * 32767;
// Peaks below 64 count as silence and are not amplified. A gain under 1.08, meaning a peak above
// about 27912, is not worth rewriting the file for.
constexpr int32_t kMinPeak16 = 64;
constexpr double kMinGain16 = 1.08;

void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put_u32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

uint16_t get_u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

uint32_t get_u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(b[at + k]);
  return v;
}

std::string wav_header(size_t n, int32_t sample_rate) {
  const auto data_bytes = static_cast<uint32_t>(2 * n);
  const auto rate = static_cast<uint32_t>(sample_rate);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the samples.
  put_u32(out, 36 + data_bytes);
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, rate);
  put_u32(out, rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  return out;
}

// Rounds halves away from zero and clamps to the 16-bit range; a value that
// is not a number becomes silence rather than an undefined conversion.
int16_t to_sample16(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 32767.0) return 32767;
  if (r <= -32768.0) return -32768;
  return static_cast<int16_t>(r);
}

// The cast keeps the two's complement bits: -2 becomes 0xFFFE and is written as FE FF.
void put_sample(std::string& out, int16_t s) { put_u16(out, static_cast<uint16_t>(s)); }

}  // namespace

double wav_gain(double peak) {
  // Written as a negation so that a NaN peak also gets 1. A peak of 0.5 gives 1.84, 0.1 would give
  // 9.2 and is capped at 2.5, and 0.95 stays at 1.
  if (!(peak > kSilence)) return 1.0;
  return std::max(1.0, std::min(kMaxGain, kTargetPeak / peak));
}

std::string encode_wav(const std::vector<float>& samples, int32_t sample_rate) {
  double peak = 0.0;
  for (const float s : samples) {
    if (std::isnan(s)) continue;
    peak = std::max(peak, std::fabs(static_cast<double>(s)));
  }
  const double gain = wav_gain(peak);
  std::string out = wav_header(samples.size(), sample_rate);
  for (const float s : samples) put_sample(out, to_sample16(static_cast<double>(s) * gain * 32767.0));
  return out;
}

std::string wav_from_pcm16(const std::vector<int16_t>& samples, int32_t sample_rate) {
  std::string out = wav_header(samples.size(), sample_rate);
  for (const int16_t s : samples) put_sample(out, s);
  return out;
}

void normalize_wav_loudness(std::string& bytes) {
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return;
  uint16_t format = 0;
  uint16_t bits = 0;
  size_t at = 12;
  // Starts behind "RIFF", the size and "WAVE". `at` never passes the end, since the step below
  // checks it, so the subtraction cannot wrap.
  while (bytes.size() - at >= 8) {
    const std::string_view id(bytes.data() + at, 4);
    const uint32_t size = get_u32(bytes, at + 4);
    const size_t body = at + 8;
    const size_t room = bytes.size() - body;
    if (id == "fmt ") {
      if (size >= 16 && room >= 16) {
        format = get_u16(bytes, body);
        bits = get_u16(bytes, body + 14);
      }
    } else if (id == "data") {
      // The format must have been read before the data chunk; otherwise both fields are still 0
      // and the file stays as it is. So does a file whose data is cut short.
      if (size == 0 || size > room || format != 1 || bits != 16) return;
      const size_t n = size / 2;
      int32_t peak = 0;
      for (size_t k = 0; k < n; ++k) {
        const auto s = static_cast<int16_t>(get_u16(bytes, body + 2 * k));
        // Widened before abs, because 32768, the magnitude of -32768, does not fit in 16 bits.
        peak = std::max(peak, std::abs(static_cast<int32_t>(s)));
      }
      if (peak < kMinPeak16) return;
      // A peak of 20000 gives about 1.51; 10000 would give 3.01 and is capped at 2.5; 30000 gives
      // 1.005 and the file is left alone.
      const double gain = std::min(kMaxGain, kTargetPeak16 / peak);
      if (gain < kMinGain16) return;
      for (size_t k = 0; k < n; ++k) {
        const auto s = static_cast<int16_t>(get_u16(bytes, body + 2 * k));
        const auto v = static_cast<uint16_t>(to_sample16(s * gain));
        bytes[body + 2 * k] = static_cast<char>(v & 0xFF);
        bytes[body + 2 * k + 1] = static_cast<char>(v >> 8);
      }
      return;
    }
    // Sizes near 4 GiB must not wrap the offset back into the buffer.
    const uint64_t next = static_cast<uint64_t>(body) + size + (size & 1);
    if (next > bytes.size()) return;
    at = static_cast<size_t>(next);
  }
}

Result<std::string> wav_data_url(const std::filesystem::path& path) {
  std::error_code ec;
  const auto bytes = read_regular_file(path, kSpeechFileMaxBytes, &ec);
  if (!bytes) return Result<std::string>::err("读不到合成的语音：" + ec.message());
  return "data:audio/wav;base64," + base64_encode(*bytes);
}

}  // namespace cv
