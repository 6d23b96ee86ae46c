// The H.264 encoder, checked by decoding what it made with libavcodec: picture size and fidelity,
// key-frame distance, time stamps, frame rate and bit rate, refusals and reopening.
#include "engine/RtmpStreamer/EncodeH264.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "engine/LogWriter.h"
#include "tests/engine/TestDecoder.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TestDecoder;

const testsupport::TempDir& LogDir() { return testsupport::EngineLogDir(); }

std::string LogText() { return testsupport::ReadFile(LogWriter::CurrentPath()); }

// Eight colour bars (white, yellow, cyan, green, magenta, red, blue, black) in blue-green-red
// order, scrolled sideways by `shift` pixels, so a red/blue swap or a torn row shows at once.
std::vector<uint8_t> ColourBars(int w, int h, int shift) {
  static const uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                      {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
  std::vector<uint8_t> bgr(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* c = kBars[((x + shift) % w) * 8 / w];
      memcpy(&bgr[(size_t(y) * w + x) * 3], c, 3);
    }
  }
  return bgr;
}

// A picture the encoder cannot make cheap: a moving gradient under fixed-seed noise.
std::vector<uint8_t> BusyPicture(int w, int h, int n, std::mt19937& rng) {
  std::vector<uint8_t> bgr(size_t(w) * h * 3);
  std::uniform_int_distribution<int> noise(0, 31);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        bgr[(size_t(y) * w + x) * 3 + c] = uint8_t((x + y + n * 4 + c * 50) % 192 + noise(rng));
  return bgr;
}

// An item as the streamer queues it: a malloc copy of the bytes.
EncodeBuffer MakeItem(const std::vector<uint8_t>& bytes, int64_t pts) {
  EncodeBuffer item;
  item.data = static_cast<uint8_t*>(malloc(bytes.size()));
  memcpy(item.data, bytes.data(), bytes.size());
  item.size = static_cast<int>(bytes.size());
  item.pts = pts;
  return item;
}

struct Packet {
  int64_t pts = -1;
  bool key = false;
  int size = 0;
  bool newHeader = false;
  std::vector<uint8_t> bytes, header;  // kept for the first packet of a new header
};

// Encodes one picture and returns what the packet says (size 0: none).
Packet Encode(EncodeH264& enc, EncodeBuffer& item, TestDecoder* decoder = nullptr,
              std::vector<AvFramePtr>* frames = nullptr) {
  EncodeBuffer* p = &item;
  int size = enc.EncodeFrame(&p);
  Packet out;
  out.size = size;
  if (size > 0 && item.packet != nullptr) {
    out.pts = item.packet->pts;
    out.key = (item.packet->flags & AV_PKT_FLAG_KEY) != 0;
    size_t headerSize = 0;
    const uint8_t* header =
        av_packet_get_side_data(item.packet, AV_PKT_DATA_NEW_EXTRADATA, &headerSize);
    out.newHeader = header != nullptr;
    if (header != nullptr) {
      out.header.assign(header, header + headerSize);
      out.bytes.assign(item.packet->data, item.packet->data + item.packet->size);
    }
    if (decoder != nullptr) {
      for (auto& f : decoder->Decode(item.packet)) frames->push_back(std::move(f));
    }
  }
  free(item.data);
  item.data = nullptr;
  return out;
}

TEST(EncodeH264, ColourBarsDecodeBackAtTheirSizeAboveThirtyDecibels) {
  LogDir();
  // minLevel: the lowest H.264 level whose limits hold these pictures at 25 frames a second.
  struct Case {
    int w, h, bitrate, minLevel;
  };
  for (const Case& c : {Case{640, 480, 800000, 30}, Case{1280, 720, 1500000, 31}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EncodeH264 enc(c.w, c.h, 25, c.bitrate, 50);
    ASSERT_EQ(enc.InitEncode(), 0);
    AVCodecContext* ctx = enc.CodecContext();
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(ctx->codec->name, "libx264");
    EXPECT_GT(ctx->extradata_size, 0);
    TestDecoder decoder(ctx);
    ASSERT_TRUE(decoder.ok());

    constexpr int kFrames = 20;
    std::vector<std::vector<uint8_t>> sources;
    std::vector<AvFramePtr> frames;
    for (int i = 0; i < kFrames; ++i) {
      sources.push_back(ColourBars(c.w, c.h, i * 8));
      EncodeBuffer item = MakeItem(sources.back(), 1000 + i * 40);
      EncodeBuffer* p = &item;
      int size = enc.EncodeFrame(&p);
      ASSERT_GT(size, 0) << "frame " << i;
      EXPECT_EQ(item.data, nullptr);  // handed to the codec and freed
      ASSERT_NE(item.packet, nullptr);
      EXPECT_EQ(item.packet->size, size);
      EXPECT_EQ(item.packet->pts, item.pts);
      if (i == 0) {
        EXPECT_TRUE(item.packet->flags & AV_PKT_FLAG_KEY);
      }
      for (auto& f : decoder.Decode(item.packet)) frames.push_back(std::move(f));
    }
    for (auto& f : decoder.Drain()) frames.push_back(std::move(f));

    ASSERT_EQ(frames.size(), size_t(kFrames));
    EXPECT_GE(decoder.context()->level, c.minLevel);  // the stream claims a level it keeps
    for (int i = 0; i < kFrames; ++i) {
      const AVFrame* f = frames[i].get();
      ASSERT_EQ(f->width, c.w);
      ASSERT_EQ(f->height, c.h);
      EXPECT_EQ(f->pts, 1000 + i * 40);
      double psnr = testsupport::Psnr(testsupport::ToBgr24(f), sources[i]);
      EXPECT_GT(psnr, 30.0) << "frame " << i;
    }
  }
}

// x264 writes its settings into the first key frame as text; a stream analyser reads them there.
std::string SettingsText(const AVPacket* packet) {
  std::string bytes(reinterpret_cast<const char*>(packet->data), packet->size);
  size_t at = bytes.find("options: ");
  return at == std::string::npos ? std::string() : bytes.substr(at, bytes.find('\0', at) - at);
}

TEST(EncodeH264, GopFrameRateAndBitrateShowInTheStream) {
  LogDir();
  constexpr int kW = 320, kH = 240, kFps = 25, kGop = 10, kBitrate = 300000;
  constexpr int kFrames = 150;  // six seconds
  EncodeH264 enc(kW, kH, kFps, kBitrate, kGop);
  ASSERT_EQ(enc.InitEncode(), 0);
  TestDecoder decoder(enc.CodecContext());
  ASSERT_TRUE(decoder.ok());
  std::mt19937 rng(7);
  std::vector<AvFramePtr> frames;
  int64_t bytes = 0;
  std::string settings;
  for (int i = 0; i < kFrames; ++i) {
    EncodeBuffer item = MakeItem(BusyPicture(kW, kH, i, rng), i * 1000 / kFps);
    EncodeBuffer* p = &item;
    ASSERT_GT(enc.EncodeFrame(&p), 0);
    if (i == 0) settings = SettingsText(item.packet);
    bytes += item.packet->size;
    EXPECT_EQ(item.packet->pts, i * 1000 / kFps);   // milliseconds, as given
    EXPECT_EQ(item.packet->dts, item.packet->pts);  // no B-frames
    EXPECT_EQ((item.packet->flags & AV_PKT_FLAG_KEY) != 0, i % kGop == 0) << "frame " << i;
    for (auto& f : decoder.Decode(item.packet)) frames.push_back(std::move(f));
  }
  EXPECT_EQ(frames.size(), size_t(kFrames));
  // The header's timing carries the frame rate.
  EXPECT_EQ(av_q2d(decoder.context()->framerate), kFps);
  // Rate control as configured: 300 kbit/s, ceiling 5/4 of it, buffer four times it, qp 25..30.
  for (const char* want : {"bitrate=300 ", "vbv_maxrate=375 ", "vbv_bufsize=1200 ", "keyint=10 ",
                           "scenecut=0 ", "bframes=0 ", "ref=1 ", "qpmin=25 ", "qpmax=30 "}) {
    EXPECT_NE(settings.find(want), std::string::npos) << want << " not in " << settings;
  }
  // And the stream keeps near it on pictures that are costly to code.
  double kbps = bytes * 8.0 / (kFrames / double(kFps)) / 1000;
  EXPECT_GT(kbps, 300 * 0.6);
  EXPECT_LT(kbps, 300 * 1.4);
}

// A key picture on request, at the next picture even when that one is refused first; a decoder
// can start at it, and the regular distance counts on from it.
TEST(EncodeH264, AKeyPictureComesOnRequestAndTheDistanceCountsOnFromIt) {
  LogDir();
  constexpr int kW = 64, kH = 48, kGop = 10, kFrames = 40;
  EncodeH264 enc(kW, kH, 25, 200000, kGop);
  ASSERT_EQ(enc.InitEncode(), 0);
  const std::set<int> kRequests = {4, 27};
  std::vector<int> keys;
  std::vector<AvPacketPtr> packets;
  for (int i = 0; i < kFrames; ++i) {
    if (kRequests.count(i)) {
      enc.RequestKeyFrame();
      std::vector<uint8_t> wrong(kW * kH * 3 - 1, 0x80);
      EncodeBuffer refused = MakeItem(wrong, i * 40);
      EncodeBuffer* p = &refused;
      EXPECT_EQ(enc.EncodeFrame(&p), 0);
      free(refused.data);
    }
    EncodeBuffer item = MakeItem(ColourBars(kW, kH, i * 4), i * 40);
    EncodeBuffer* p = &item;
    ASSERT_GT(enc.EncodeFrame(&p), 0);
    if (item.packet->flags & AV_PKT_FLAG_KEY) keys.push_back(i);
    packets.emplace_back(av_packet_clone(item.packet));
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 4, 14, 24, 27, 37}));

  // A decoder that joins at the requested picture decodes everything from there.
  TestDecoder late(enc.CodecContext());
  ASSERT_TRUE(late.ok());
  size_t decoded = 0;
  for (int i = 4; i < kFrames; ++i) decoded += late.Decode(packets[i].get()).size();
  decoded += late.Drain().size();
  EXPECT_EQ(decoded, size_t(kFrames - 4));
}

TEST(EncodeH264, WrongSizesAreRefused) {
  LogDir();
  // Odd sizes cannot be coded in 4:2:0: the open fails and says why.
  EncodeH264 odd(641, 481, 25, 500000, 50);
  EXPECT_EQ(odd.InitEncode(), -1);
  EXPECT_NE(LogText().find("EncodeH264::InitEncode: avcodec open failed! info: "),
            std::string::npos);

  // A picture of the wrong length is not read: the item keeps its bytes and gets no packet.
  constexpr int kW = 64, kH = 48;
  EncodeH264 enc(kW, kH, 25, 200000, 50);
  ASSERT_EQ(enc.InitEncode(), 0);
  for (int delta : {-1, 1, -kW * 3}) {
    SCOPED_TRACE(delta);
    std::vector<uint8_t> bytes(kW * kH * 3 + delta, 0x80);
    EncodeBuffer item = MakeItem(bytes, 0);
    EncodeBuffer* p = &item;
    EXPECT_EQ(enc.EncodeFrame(&p), 0);
    EXPECT_NE(item.data, nullptr);
    EXPECT_EQ(item.packet, nullptr);
    free(item.data);
  }
  EncodeBuffer good = MakeItem(ColourBars(kW, kH, 0), 0);
  EXPECT_GT(Encode(enc, good).size, 0);

  // Once closed, the encoder takes nothing more, and its context stays readable for the streamer.
  AVCodecContext* ctx = enc.CodecContext();
  EXPECT_EQ(enc.UninitEncode(), 0);
  EXPECT_EQ(enc.CodecContext(), ctx);
  EXPECT_EQ(ctx->time_base.den, 1000);
  EncodeBuffer late = MakeItem(ColourBars(kW, kH, 0), 40);
  EncodeBuffer* p = &late;
  EXPECT_EQ(enc.EncodeFrame(&p), 0);
  EXPECT_NE(late.data, nullptr);
  free(late.data);
}

TEST(EncodeH264, SettingsApplyOnlyAtReopen) {
  LogDir();
  constexpr int kW = 64, kH = 48;
  EncodeH264 enc(kW, kH, 25, 200000, 50);
  ASSERT_EQ(enc.InitEncode(), 0);
  AVCodecContext* first = enc.CodecContext();
  EXPECT_EQ(first->qmin, 25);
  EXPECT_EQ(first->qmax, 30);

  enc.SetMaxQuantizer(29);
  enc.SetGop(5);
  enc.SetFrameRate(15);
  enc.SetVideoBitrate(1);  // kept, never used
  enc.SetMinQuantizer(1);  // kept, never used
  EXPECT_EQ(enc.CodecContext(), first);
  EXPECT_EQ(first->qmax, 30);

  ASSERT_EQ(enc.Reopen(), 0);
  AVCodecContext* second = enc.CodecContext();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->qmin, 24);
  EXPECT_EQ(second->qmax, 29);
  EXPECT_EQ(second->gop_size, 5);
  EXPECT_EQ(second->bit_rate, 200000);
  // The first context is closed but stays allocated: the streamer still reads its time base.
  EXPECT_EQ(first->time_base.den, 1000);
}

TEST(EncodeH264, QuantizerAndBitRateOnlyAsTheEncoderCanTakeThem) {
  LogDir();
  // qmax only from 6 to 51 (qmin 5 below it); anything else keeps the one before, 30 at first.
  // A qmax of 0 would code every picture losslessly.
  struct Case {
    int q, wantMax;
  };
  const Case cases[] = {{0, 30}, {5, 30}, {-1, 30}, {52, 30}, {6, 6}, {51, 51}, {29, 29}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EncodeH264 enc(64, 48, 25, 200000, 50);
    enc.SetMaxQuantizer(c.q);
    ASSERT_EQ(enc.InitEncode(), 0);
    EXPECT_EQ(enc.CodecContext()->qmax, c.wantMax);
    EXPECT_EQ(enc.CodecContext()->qmin, c.wantMax - 5);
  }

  // The engine's ceiling of 100 Mbit/s opens; the largest rate an int carries is refused by
  // libx264's options, cleanly: the buffer arithmetic before it does not overflow.
  EncodeH264 fast(64, 48, 25, 100000000, 50);
  ASSERT_EQ(fast.InitEncode(), 0);
  EXPECT_EQ(fast.CodecContext()->rc_initial_buffer_occupancy, 75000000);
  EncodeH264 absurd(64, 48, 25, INT_MAX, 50);
  EXPECT_EQ(absurd.InitEncode(), -1);
}

// Reopening from the caller's thread while the send thread encodes: packets keep coming, the
// first one of the new context is a key frame carrying the new header, and the new GOP holds.
TEST(EncodeH264, ReopenWhileEncodingStartsWithAKeyFrameAndTheNewHeader) {
  LogDir();
  constexpr int kW = 160, kH = 120, kFrames = 120;
  EncodeH264 enc(kW, kH, 25, 200000, 1000);
  ASSERT_EQ(enc.InitEncode(), 0);
  TestDecoder decoder(enc.CodecContext());
  ASSERT_TRUE(decoder.ok());

  std::atomic<int> encoded{0};
  std::vector<Packet> packets;
  std::vector<AvFramePtr> frames;
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) {
      EncodeBuffer item = MakeItem(ColourBars(kW, kH, i * 4), i * 40);
      packets.push_back(Encode(enc, item, &decoder, &frames));
      encoded = i + 1;
      if (i == kFrames / 2) {  // make sure the reopen lands while frames remain
        testsupport::WaitUntil([&] { return enc.CodecContext()->gop_size == 7; },
                               std::chrono::seconds(30));
      }
    }
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return encoded >= 20; }, std::chrono::seconds(30)));
  enc.SetGop(7);
  enc.SetFrameRate(30);  // changes the header's timing
  EXPECT_EQ(enc.Reopen(), 0);
  sender.join();

  ASSERT_EQ(packets.size(), size_t(kFrames));
  int firstNew = -1;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_GT(packets[i].size, 0) << "frame " << i;
    if (packets[i].newHeader) {
      EXPECT_EQ(firstNew, -1) << "a second new header at " << i;
      if (firstNew == -1) firstNew = i;
    }
  }
  ASSERT_GT(firstNew, 0);
  for (int i = 1; i < kFrames; ++i) {
    bool wantKey = i >= firstNew && (i - firstNew) % 7 == 0;
    EXPECT_EQ(packets[i].key, wantKey) << "frame " << i;
  }
  // Every picture decodes, across the change of header.
  for (auto& f : decoder.Drain()) frames.push_back(std::move(f));
  EXPECT_EQ(frames.size(), size_t(kFrames));
  // The new header carries the new frame rate: a viewer joining there decodes with it.
  TestDecoder joiner(enc.CodecContext(), &packets[firstNew].header);
  ASSERT_TRUE(joiner.ok());
  AvPacketPtr keyFrame(av_packet_alloc());
  ASSERT_EQ(av_new_packet(keyFrame.get(), int(packets[firstNew].bytes.size())), 0);
  memcpy(keyFrame->data, packets[firstNew].bytes.data(), packets[firstNew].bytes.size());
  EXPECT_EQ(joiner.Decode(keyFrame.get()).size() + joiner.Drain().size(), 1u);
  EXPECT_EQ(av_q2d(joiner.context()->framerate), 30);
}

}  // namespace
