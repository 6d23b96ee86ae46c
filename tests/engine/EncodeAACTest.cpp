// The AAC encoder, checked by decoding what it made with libavcodec: a stereo tone comes back at
// its frequency, level, channel order and length; timing, refusals and the low-bit-rate switch.
#include "engine/RtmpStreamer/EncodeAAC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>

#include "engine/LogWriter.h"
#include "tests/engine/TestDecoder.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TestDecoder;

constexpr int kRate = 44100;
constexpr int kBlockSamples = 1024;
constexpr int kBlockBytes = kBlockSamples * 2 * 2;

const testsupport::TempDir& LogDir() { return testsupport::EngineLogDir(); }

// The engine's audio clock: milliseconds of the block's first sample.
int64_t BlockPts(int index) { return int64_t(index) * kBlockSamples * 1000 / kRate; }

// One block of interleaved 16-bit samples: a sine of `hz` at amplitude left on L and right on R.
EncodeBuffer ToneBlock(int index, double hz, double left, double right) {
  EncodeBuffer item;
  item.size = kBlockBytes;
  item.data = static_cast<uint8_t*>(malloc(kBlockBytes));
  item.pts = BlockPts(index);
  auto* s = reinterpret_cast<int16_t*>(item.data);
  for (int i = 0; i < kBlockSamples; ++i) {
    double v = std::sin(2 * M_PI * hz * (index * kBlockSamples + i) / kRate);
    s[2 * i] = int16_t(std::lround(v * left * 32767));
    s[2 * i + 1] = int16_t(std::lround(v * right * 32767));
  }
  return item;
}

// Amplitude of the component at `hz` (a single-bin Fourier transform).
double AmplitudeAt(const std::vector<float>& x, double hz) {
  std::complex<double> sum = 0;
  for (size_t n = 0; n < x.size(); ++n)
    sum += double(x[n]) * std::polar(1.0, -2 * M_PI * hz * n / kRate);
  return 2 * std::abs(sum) / x.size();
}

double Rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return std::sqrt(sum / x.size());
}

TEST(EncodeAAC, StereoToneDecodesBackAtOneKilohertzWithItsLevelsAndLength) {
  LogDir();
  // The account asks for 48000 Hz mono; the engine's sound is 44100 Hz stereo and is coded so.
  EncodeAAC enc(96000, 48000, 1, 16);
  ASSERT_EQ(enc.InitEncode(), 0);
  AVCodecContext* ctx = enc.CodecContext();
  EXPECT_EQ(ctx->sample_rate, kRate);
  EXPECT_EQ(ctx->ch_layout.nb_channels, 2);
  EXPECT_EQ(ctx->time_base.den, 1000);
  EXPECT_NE(testsupport::ReadFile(LogWriter::CurrentPath()).find("48000 Hz, 1 channels"),
            std::string::npos);
  TestDecoder decoder(ctx);
  ASSERT_TRUE(decoder.ok());

  constexpr int kBlocks = 44;  // about one second
  std::vector<float> left, right;
  auto take = [&](std::vector<AvFramePtr> frames) {
    for (auto& f : frames) {
      ASSERT_EQ(f->format, AV_SAMPLE_FMT_FLTP);
      ASSERT_EQ(f->sample_rate, kRate);
      ASSERT_EQ(f->ch_layout.nb_channels, 2);
      const float* l = reinterpret_cast<const float*>(f->extended_data[0]);
      const float* r = reinterpret_cast<const float*>(f->extended_data[1]);
      left.insert(left.end(), l, l + f->nb_samples);
      right.insert(right.end(), r, r + f->nb_samples);
    }
  };
  for (int i = 0; i < kBlocks; ++i) {
    EncodeBuffer item = ToneBlock(i, 1000, 0.5, 0.25);
    EncodeBuffer* p = &item;
    int size = enc.EncodeFrame(&p);
    EXPECT_EQ(item.data, nullptr);
    ASSERT_NE(item.packet, nullptr);
    EXPECT_EQ(item.packet->size, size);
    if (i == 0) {
      EXPECT_EQ(size, 0);  // the codec is still filling its delay line
      continue;
    }
    ASSERT_GT(size, 0) << "block " << i;
    // Each packet codes the block before, stamped 23 ms earlier (the codec's 1024 priming samples;
    // it counts in samples, so the millisecond may round either way).
    EXPECT_NEAR(item.packet->pts, BlockPts(i - 1) - 23, 1) << "block " << i;
    take(decoder.Decode(item.packet));
  }
  take(decoder.Drain());

  // Nothing is drained from the encoder, so at most one block is missing.
  const int want = kBlocks * kBlockSamples;
  EXPECT_LE(std::abs(int(left.size()) - want), kBlockSamples) << left.size();

  // Past the priming and the codec's start-up, both channels hold the 1 kHz tone at their own
  // level, in their own order; nothing of it leaks to 2 kHz.
  ASSERT_GT(left.size(), size_t(4 * kBlockSamples));
  std::vector<float> l(left.begin() + 3 * kBlockSamples, left.end());
  std::vector<float> r(right.begin() + 3 * kBlockSamples, right.end());
  struct Channel {
    const char* name;
    const std::vector<float>& x;
    double amplitude;
  };
  for (const Channel& c : {Channel{"left", l, 0.5}, Channel{"right", r, 0.25}}) {
    SCOPED_TRACE(c.name);
    double at1k = AmplitudeAt(c.x, 1000);
    EXPECT_NEAR(at1k, c.amplitude, c.amplitude * 0.1);
    EXPECT_NEAR(Rms(c.x), c.amplitude / std::sqrt(2.0), c.amplitude * 0.1);
    EXPECT_LT(AmplitudeAt(c.x, 2000), at1k * 0.02);
    EXPECT_LT(AmplitudeAt(c.x, 500), at1k * 0.02);
  }
}

TEST(EncodeAAC, BlocksOfAnotherSizeAreRefused) {
  LogDir();
  EncodeAAC enc(64000, 44100, 2, 16);
  ASSERT_EQ(enc.InitEncode(), 0);
  for (int size : {kBlockBytes - 1, kBlockBytes / 2, kBlockBytes + 2}) {
    SCOPED_TRACE(size);
    EncodeBuffer item;
    item.data = static_cast<uint8_t*>(calloc(size, 1));
    item.size = size;
    EncodeBuffer* p = &item;
    EXPECT_EQ(enc.EncodeFrame(&p), 0);
    EXPECT_NE(item.data, nullptr);  // not handed to the codec: the caller still owns it
    EXPECT_EQ(item.packet, nullptr);
    free(item.data);
  }
}

TEST(EncodeAAC, LowBitrateSwitchAppliesAtReopenAndCodingGoesOn) {
  LogDir();
  EncodeAAC enc(64000, 44100, 2, 16);
  ASSERT_EQ(enc.InitEncode(), 0);
  AVCodecContext* first = enc.CodecContext();
  int64_t index = 0;
  auto encodeBlocks = [&](int n) {
    int bytes = 0;
    for (int i = 0; i < n; ++i) {
      EncodeBuffer item = ToneBlock(int(index++), 440, 0.3, 0.3);
      EncodeBuffer* p = &item;
      bytes += enc.EncodeFrame(&p);
    }
    return bytes;
  };
  int before = encodeBlocks(40);

  enc.SetLowAudioBitrate(true);
  EXPECT_EQ(first->bit_rate, 16000);  // written, but the running codec keeps its rate
  ASSERT_EQ(enc.Reopen(), 0);
  AVCodecContext* second = enc.CodecContext();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->bit_rate, 16000);
  EXPECT_EQ(first->time_base.den, 1000);  // the old context stays readable
  encodeBlocks(1);                        // the new codec's delay line
  int after = encodeBlocks(40);
  EXPECT_GT(after, 0);
  EXPECT_LT(after, before / 2);  // 16 against 64 kbit/s

  enc.SetLowAudioBitrate(false);
  EXPECT_EQ(second->bit_rate, 64000);
}

}  // namespace
