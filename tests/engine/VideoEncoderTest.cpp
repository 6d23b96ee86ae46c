// The encoder facade: which operations its ready flags allow, which publish addresses it takes,
// and publishing with one encoder missing.
#include "engine/RtmpStreamer/VideoEncoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/engine/PublishKit.h"
#include "tests/support/RtmpServer.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Deleter that hands the facade back through its own Release() instead of delete, so each Facade
// frees it when it leaves scope or is reset.
struct FacadeRelease {
  void operator()(IRtmpStreamer* e) const { e->Release(); }
};
using Facade = std::unique_ptr<IRtmpStreamer, FacadeRelease>;

constexpr int kWidth = 320, kHeight = 240, kFps = 15;
// 320 * 240 * 3 = 230400 bytes, three bytes per pixel, all set to 128.
const std::vector<uint8_t> kPicture(size_t(kWidth) * kHeight * 3, 128);
const std::vector<uint8_t> kSound(4096, 0);

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::EngineLogDir(); }
  testsupport::StatusRecorder notify_;
  testsupport::TempDir dir_;
};

TEST_F(FacadeTest, ReadyFlagsGateEveryPushAndRecording) {
  // A picture size the H.264 encoder refuses leaves video not ready.
  struct Case {
    const char* name;
    bool initVideo, videoOk, initAudio;
    bool pictures, sound, record;
  };
  // Each row says which encoders are opened and whether the picture pushes, sound pushes and
  // recording calls should succeed. In "only sound", video init is still tried but with the
  // refused size.
  const Case kCases[] = {
      {"nothing opened", false, false, false, false, false, false},
      {"only sound", true, false, true, false, true, false},
      {"only pictures", true, true, false, true, false, false},
      {"both", true, true, true, true, true, true},
  };
  std::string path = dir_ / "r.flv";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Facade f(VideoEncoder::Create("rtmp://127.0.0.1:1/live/x", &notify_));
    if (c.initVideo) {
      // With videoOk false the size becomes 321x241, and the init call is expected to return
      // nonzero.
      int w = c.videoOk ? kWidth : kWidth + 1, h = c.videoOk ? kHeight : kHeight + 1;
      EXPECT_EQ(f->InitVideoEecoder(w, h, kFps, 300000, kFps) == 0, c.videoOk);
    }
    if (c.initAudio) EXPECT_EQ(f->InitAudioEncoder(44100, 2, 64000, 16), 0);
    const int picture = int(kPicture.size());
    // A push counts as accepted when it returns zero or more. All three picture overloads must
    // agree with the pictures flag.
    EXPECT_EQ(f->PushVideo(kPicture.data(), picture, 0) >= 0, c.pictures);
    EXPECT_EQ(f->PushVideo(kPicture.data(), picture, 0, kWidth, kHeight) >= 0, c.pictures);
    EXPECT_EQ(f->PushVideo2(kPicture.data(), picture, 0, kWidth, kHeight) >= 0, c.pictures);
    EXPECT_EQ(f->PushAudio(kSound.data(), int(kSound.size()), 0) >= 0, c.sound);
    // Recording needs both encoders, so only the "both" row expects 0 from these three calls.
    EXPECT_EQ(f->SetRecordFile(path.c_str()) == 0, c.record);
    EXPECT_EQ(f->EnableRecord(true) == 0, c.record);
    EXPECT_EQ(f->EnableRecord(false) == 0, c.record);
  }
  // The same path is reused by every row, so this one check covers all four facades.
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing records before publishing
}

TEST_F(FacadeTest, OnlyRtmpAddressesArePublished) {
  std::string file = dir_ / "stream.flv";
  struct Case {
    std::string url;
    bool taken;
  };
  // The taken flag shows up only in audio init's result. Scheme matching accepts upper-case RTMPS
  // but rejects rtmpt.
  const Case kCases[] = {
      {"rtmp://127.0.0.1:1/live/x", true},
      {"RTMPS://127.0.0.1:1/live/x", true},
      {"file:" + file, false},
      {file, false},
      {"/live/x", false},  // an account without a server
      {"http://127.0.0.1:1/live/x", false},
      {"rtmpt://127.0.0.1:1/live/x", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    Facade f(VideoEncoder::Create(c.url.c_str(), &notify_));
    EXPECT_EQ(f->InitAudioEncoder(44100, 2, 64000, 16) == 0, c.taken);
    // Video init returns 0 here whatever the address, so the address is judged only by the audio
    // call.
    EXPECT_EQ(f->InitVideoEecoder(kWidth, kHeight, kFps, 300000, kFps), 0);
    // Nothing listens on port 1: every start fails, but a refused address never gets that far.
    EXPECT_EQ(f->StartPublish(), -1);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(FacadeTest, PublishesSoundAloneWhenPicturesCannotBeEncoded) {
  testsupport::RtmpServer server;
  ASSERT_TRUE(server.Start());
  Facade f(VideoEncoder::Create(server.Url("sound").c_str(), &notify_));
  EXPECT_NE(f->InitVideoEecoder(kWidth + 1, kHeight + 1, kFps, 300000, kFps), 0);
  ASSERT_EQ(f->InitAudioEncoder(44100, 2, 64000, 16), 0);
  ASSERT_EQ(f->StartPublish(), 0);
  // The feeder pushes pictures at the same refused 321x241 size, so every picture push should be
  // refused while sound continues.
  testsupport::Feeder feeder(f.get(), kWidth + 1, kHeight + 1, kFps);
  feeder.Run(2s);
  EXPECT_GT(feeder.RefusedPictures(), 0);
  f.reset();  // released while live: it stops first

  // An empty string means the server never stored a recording for the "sound" stream.
  std::string remote = server.WaitForRecording("sound");
  ASSERT_FALSE(remote.empty());
  testsupport::FlvInfo info = testsupport::ProbeFlv(remote);
  // Exactly one stream, AAC sound, lasting about the two seconds fed, within half a second.
  EXPECT_EQ(info.streams, 1);
  EXPECT_EQ(info.audio.codec, "aac");
  EXPECT_NEAR(info.duration, 2.0, 0.5);
  EXPECT_EQ(info.decodeErrors, "");
}

}  // namespace
