/*
 * These tests fix the bytes of 16-bit mono WAV data on each path: encode_wav scales floats and
 * lifts quiet ones, wav_from_pcm16 writes samples as they are, and normalize_wav_loudness lifts a
 * finished file in place. The small builders below assemble headers and chunks by hand, so
 * expected bytes do not come from the code under test. Both lifting paths aim for a peak of 0.92
 * of full scale, with a gain between 1 and 2.5. wav_data_url then wraps a file as base64.
 */
#include "speech/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/crypto.h"
#include "test_util.h"

namespace cv {
namespace {

// WAV fields are little-endian, so the low byte comes first: 0x1234 becomes 34 12.
std::string u16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string u32(uint32_t v) {
  std::string s;
  for (int k = 0; k < 4; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
  return s;
}
// The size field counts the body alone, without the eight header bytes or a pad byte; a caller
// with an odd body adds the pad itself.
std::string chunk(std::string_view id, const std::string& body) { return std::string(id) + u32(body.size()) + body; }
// Rate, byte rate and block size stay those of 16-bit mono whatever bits says, so a case differs
// from a valid file in one field only.
std::string fmt_body(uint16_t format, uint16_t bits) {
  return u16(format) + u16(1) + u32(22050) + u32(44100) + u16(2) + u16(bits);
}
std::string pcm(std::initializer_list<int16_t> samples) {
  std::string s;
  for (const int16_t v : samples) s += u16(static_cast<uint16_t>(v));
  return s;
}
// The size leaves out "RIFF" and itself but counts "WAVE", which makes it the file size less 8.
std::string riff(const std::string& chunks) { return "RIFF" + u32(4 + chunks.size()) + "WAVE" + chunks; }

// Reads n samples from byte data_at on; the caller must make sure that 2 * n bytes are there.
// Going through uint8_t matters where char is signed: a low byte of 0x80 or more would otherwise
// set all the high bits.
std::vector<int16_t> samples_of(const std::string& wav, size_t data_at, size_t n) {
  std::vector<int16_t> out;
  for (size_t k = 0; k < n; ++k) {
    const auto lo = static_cast<uint8_t>(wav[data_at + 2 * k]);
    const auto hi = static_cast<uint8_t>(wav[data_at + 2 * k + 1]);
    out.push_back(static_cast<int16_t>(lo | (hi << 8)));
  }
  return out;
}

TEST(EncodeWav, WritesExactHeaderAndLiftedSamples) {
  const std::string wav = encode_wav({0.5f, -0.25f, 0.0f}, 16000);
  const std::string header = "RIFF" + u32(42) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(16000) +
                             u32(32000) + u16(2) + u16(16) + "data" + u32(6);
  ASSERT_EQ(wav.size(), 50u);
  EXPECT_EQ(wav.substr(0, 44), header);
  // Peak 0.5 lifts by 1.84: 0.5 * 1.84 * 32767 = 30145.64.
  EXPECT_EQ(samples_of(wav, 44, 3), (std::vector<int16_t>{30146, -15073, 0}));
}

TEST(EncodeWav, NoSamplesIsTheBareHeader) {
  const std::string wav = encode_wav({}, 22050);
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(wav.substr(4, 4), u32(36));
  EXPECT_EQ(wav.substr(40, 4), u32(0));
}

TEST(EncodeWav, GainLiftsQuietAudioButNeverLowers) {
  struct Case { double peak; double gain; };
  // The gain is 0.92 / peak within its bounds: 0.2 would need 4.6 and gets 2.5, while 0.95 would
  // need less than 1 and stays at 1. A peak of 0.002 or less counts as silence, so faint noise is
  // not raised.
  for (const Case c : {Case{0.001, 1.0}, Case{0.002, 1.0}, Case{0.5, 1.84}, Case{0.2, 2.5}, Case{0.95, 1.0},
                       Case{1.5, 1.0}, Case{0.0, 1.0}}) {
    EXPECT_DOUBLE_EQ(wav_gain(c.peak), c.gain) << c.peak;
  }
}

TEST(EncodeWav, FullScaleAndOvershootAreClamped) {
  // Peak above full scale: gain 1, and the samples saturate instead of wrapping.
  EXPECT_EQ(samples_of(encode_wav({1.0f, -1.0f, 1.5f, -1.5f}, 8000), 44, 4),
            (std::vector<int16_t>{32767, -32767, 32767, -32768}));
  // A value that is not a number is ignored for the peak and written as silence.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(samples_of(encode_wav({nan, 0.5f}, 8000), 44, 2), (std::vector<int16_t>{0, 30146}));
}

TEST(WavFromPcm16, SameHeaderSamplesUntouched) {
  const std::string wav = wav_from_pcm16({1, -2, 300}, 22050);
  // The header depends on sample count and rate alone, so three silent samples give the one to
  // compare with.
  EXPECT_EQ(wav.substr(0, 44), encode_wav({0, 0, 0}, 22050).substr(0, 44));
  EXPECT_EQ(wav.substr(44), pcm({1, -2, 300}));
}

TEST(NormalizeWav, LiftsAQuietFileToTheCommonPeak) {
  std::string wav = riff(chunk("fmt ", fmt_body(1, 16)) + chunk("data", pcm({20000, -10000, 0})));
  normalize_wav_loudness(wav);
  // gain = 30145.64 / 20000 = 1.507282
  EXPECT_EQ(samples_of(wav, 44, 3), (std::vector<int16_t>{30146, -15073, 0}));
}

TEST(NormalizeWav, SkipsListAndPaddedChunks) {
  // An odd-sized chunk carries one pad byte that is not part of the next header.
  const std::string odd = chunk("odd ", "abc") + std::string(1, '\0');
  std::string wav = riff(chunk("fmt ", fmt_body(1, 16)) + chunk("LIST", "INFOxxxx") + odd +
                         chunk("data", pcm({10000, -5000})));
  normalize_wav_loudness(wav);
  // The extra chunks move the data away from byte 44, so the samples are read from the end. The
  // peak of 10000 would need a gain of 3.01, which is capped at 2.5: 25000 and -12500.
  EXPECT_EQ(samples_of(wav, wav.size() - 4, 2), (std::vector<int16_t>{25000, -12500}));
}

TEST(NormalizeWav, LeavesAloneWhatItMustNotTouch) {
  // Each file must come back byte for byte. The size 0xFFFFFFF0 would wrap a 32-bit position back
  // into the file, and the magnitude of -32768 does not fit in an int16_t.
  const struct {
    const char* what;
    std::string wav;
  } cases[] = {
      {"loud enough (gain 1.04)", riff(chunk("fmt ", fmt_body(1, 16)) + chunk("data", pcm({29000, 1})))},
      {"near silence (peak 50)", riff(chunk("fmt ", fmt_body(1, 16)) + chunk("data", pcm({50, -20})))},
      {"-32768 is a full peak", riff(chunk("fmt ", fmt_body(1, 16)) + chunk("data", pcm({-32768, 100})))},
      {"8-bit", riff(chunk("fmt ", fmt_body(1, 8)) + chunk("data", pcm({1000, 1000})))},
      {"not PCM", riff(chunk("fmt ", fmt_body(3, 16)) + chunk("data", pcm({1000, 1000})))},
      {"data before fmt", riff(chunk("data", pcm({1000, 1000})) + chunk("fmt ", fmt_body(1, 16)))},
      {"data past the end", riff(chunk("fmt ", fmt_body(1, 16)) + "data" + u32(400) + pcm({1000, 1000}))},
      {"huge chunk size", riff(chunk("fmt ", fmt_body(1, 16)) + "junk" + u32(0xFFFFFFF0) + pcm({1000, 1000}))},
      {"not RIFF", "RIFX" + riff(chunk("fmt ", fmt_body(1, 16)) + chunk("data", pcm({1000}))).substr(4)},
      {"too short", std::string("RIFF") + std::string(30, '\0')},
  };
  for (const auto& c : cases) {
    std::string wav = c.wav;
    normalize_wav_loudness(wav);
    EXPECT_EQ(wav, c.wav) << c.what;
  }
}

TEST(WavDataUrl, EncodesTheFileOrNamesTheError) {
  TempDir dir;
  const std::string wav = encode_wav({0.1f, -0.1f}, 22050);
  const auto url = wav_data_url(dir.write("a.wav", wav));
  ASSERT_TRUE(url.ok());
  const std::string prefix = "data:audio/wav;base64,";
  ASSERT_TRUE(url->starts_with(prefix));
  EXPECT_EQ(base64_decode(url->substr(prefix.size())), wav);

  const auto missing = wav_data_url(dir.path() / "gone.wav");
  ASSERT_FALSE(missing.ok());
  // The tail is the system's own wording for a missing file, so this expects English messages.
  EXPECT_EQ(missing.error(), "读不到合成的语音：No such file or directory");
}

}  // namespace
}  // namespace cv
