// PCM conversion: refusals, predicted sizes, and state kept across blocks.
#include "engine/AcmConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Builds 16-bit PCM, where a frame holds two bytes per channel and nAvgBytesPerSec is that frame
// size times the rate; for example, 48000 Hz mono gives 96000.
WAVEFORMATEX Pcm(uint32_t rate, uint16_t channels) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = static_cast<WORD>(2 * channels);
  f.nAvgBytesPerSec = f.nBlockAlign * rate;
  return f;
}

// Each refusal must return false and leave written untouched at -1.
TEST(AcmConverter, RefusesWhatCannotBeConverted) {
  const WAVEFORMATEX in = Pcm(48000, 1), out = Pcm(44100, 2);
  WAVEFORMATEX odd = in;
  odd.wBitsPerSample = 24;
  odd.nBlockAlign = 3;
  std::vector<uint8_t> src(4096), dst(16384);
  struct Case {
    const char* name;
    const WAVEFORMATEX* from;
    const uint8_t* src;
    int len;
    uint8_t* dst;
    int cap;
  };
  // "result may not fit": 4096 bytes of 48 kHz mono are 2048 frames, about 1882 frames at 44.1 kHz
  // stereo, or roughly 7528 bytes, which is more than 4000. The 24-bit source uses packed 3-byte
  // frames. One byte is less than a 16-bit mono frame of two.
  const Case cases[] = {
      {"empty source", &in, src.data(), 0, dst.data(), 16384},
      {"negative length", &in, src.data(), -4, dst.data(), 16384},
      {"no source", &in, nullptr, 4096, dst.data(), 16384},
      {"no destination", &in, src.data(), 4096, nullptr, 16384},
      {"no capacity", &in, src.data(), 4096, dst.data(), 0},
      {"result may not fit", &in, src.data(), 4096, dst.data(), 4000},
      {"packed 24-bit", &odd, src.data(), 4095, dst.data(), 16384},
      {"less than a frame", &in, src.data(), 1, dst.data(), 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcmConverter converter;
    int written = -1;
    EXPECT_FALSE(converter.Convert(c.from, c.src, c.len, &out, c.dst, c.cap, &written));
    EXPECT_EQ(written, -1);
  }
}

TEST(AcmConverter, KeepsItsStateAcrossBlocksSoTheToneHasNoSeams) {
  const WAVEFORMATEX in = Pcm(48000, 1), out = Pcm(44100, 2);
  AcmConverter converter;
  std::vector<int16_t> left;
  std::vector<uint8_t> dst(16384);
  int64_t n = 0;
  // The sample counter n runs across all 50 blocks, so the input is one continuous 1 kHz tone
  // split into blocks of 2048 frames.
  for (int block = 0; block < 50; ++block) {
    std::vector<int16_t> src(2048);
    for (auto& s : src) {
      s = static_cast<int16_t>(16000 *
                               std::sin(2 * M_PI * 1000.0 * static_cast<double>(n++) / 48000));
    }
    int written = 0;
    ASSERT_TRUE(converter.Convert(&in, reinterpret_cast<uint8_t*>(src.data()), 4096, &out,
                                  dst.data(), static_cast<int>(dst.size()), &written));
    // 2048 frames at 48 kHz are about 1882 at 44.1 kHz, four bytes each.
    EXPECT_LE(written, 4 * 1890);
    // The first block may come out shorter while the converter fills, so the lower bound is
    // checked only from the second block on.
    if (block > 0) {
      EXPECT_GE(written, 4 * 1870);
    }
    auto* frames = reinterpret_cast<int16_t*>(dst.data());
    for (int i = 0; i < written / 4; ++i) {
      EXPECT_EQ(frames[2 * i], frames[2 * i + 1]);  // mono spread to both channels
      left.push_back(frames[2 * i]);
    }
  }
  // All 50 blocks went through one opened converter.
  EXPECT_EQ(converter.OpenCount(), 1);
  // A 1 kHz tone of amplitude 16000 moves at most 16000 * 2 * pi * 1000 / 44100 ~ 2280 per
  // sample; a converter started afresh per block would jump at the block edges.
  int maxJump = 0;
  // The first 200 output samples are skipped as the converter's start-up.
  for (size_t i = 200; i + 1 < left.size(); ++i)
    maxJump = std::max(maxJump, std::abs(left[i + 1] - left[i]));
  EXPECT_LT(maxJump, 2600);
  // Another format opens a new converter; the same formats again do not.
  std::vector<uint8_t> src(4096);
  int written = 0;
  // A 32 kHz input opens a second converter; repeating it must reuse that converter, giving two
  // opens in all.
  const WAVEFORMATEX other = Pcm(32000, 1);
  ASSERT_TRUE(converter.Convert(&other, src.data(), 4096, &out, dst.data(), 16384, &written));
  ASSERT_TRUE(converter.Convert(&other, src.data(), 4096, &out, dst.data(), 16384, &written));
  EXPECT_EQ(converter.OpenCount(), 2);
}

}  // namespace
