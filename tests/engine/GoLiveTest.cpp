// Going live with the real parts: the desktop of a private X display, published through the
// engine's own encoders to a private RTMP server and read back from the server's recording.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/IVornManager.h"
#include "tests/engine/GoLiveKit.h"
#include "tests/engine/PublishKit.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono;
using testsupport::Status;

// The capture area on the 1280x720 desktop: a green band over its top quarter, below it the left
// half red and the right half blue; the rest of the desktop grey.
constexpr RECT kArea{100, 120, 420, 360};  // 320 x 240, 4:3
constexpr uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kGrey = 0x808080;

uint32_t Desktop(int x, int y) {
  if (x < kArea.left || x >= kArea.right || y < kArea.top || y >= kArea.bottom) return kGrey;
  if (y < kArea.top + 60) return kGreen;
  return x < (kArea.left + kArea.right) / 2 ? kRed : kBlue;
}

// One decoded picture of the recording at `second`, as B, G, R bytes.
std::vector<uint8_t> PictureAt(const std::string& flv, double second, const std::string& dir) {
  const std::string raw = dir + "/picture.raw";
  int code = -1;
  testsupport::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", std::to_string(second),
                           "-i", flv, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgr24", raw},
                          &code);
  if (code != 0) return {};
  const std::string bytes = testsupport::ReadFile(raw);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The colour at (x, y) of a 640-pixel-wide picture is near rgb (H.264 keeps colours only roughly).
::testing::AssertionResult ColourNear(const std::vector<uint8_t>& bgr, int x, int y, uint32_t rgb) {
  const size_t at = (static_cast<size_t>(y) * 640 + x) * 3;
  if (bgr.size() < at + 3) return ::testing::AssertionFailure() << "no picture";
  const int want[3] = {static_cast<int>(rgb & 0xff), static_cast<int>((rgb >> 8) & 0xff),
                       static_cast<int>((rgb >> 16) & 0xff)};
  for (int c = 0; c < 3; ++c) {
    if (std::abs(bgr[at + c] - want[c]) > 48) {
      return ::testing::AssertionFailure()
             << "at (" << x << "," << y << ") B,G,R = " << int{bgr[at]} << "," << int{bgr[at + 1]}
             << "," << int{bgr[at + 2]} << ", want " << want[0] << "," << want[1] << "," << want[2];
    }
  }
  return ::testing::AssertionSuccess();
}

// How long Stop may take, the server's stalls and the joins included.
constexpr auto kStopWithin = seconds(3);

TEST(GoLive, TheDesktopReachesTheServerFittedAndCentred) {
  testsupport::EngineLogDir();
  testsupport::TempDir tmp;
  // No sound server: the device list has no microphone, as on a machine without one.
  setenv("PULSE_SERVER", ("unix:" + tmp / "no-sound-server").c_str(), 1);
  testsupport::LiveStage stage;
  ASSERT_TRUE(stage.Start(1280, 720, Desktop));
  testsupport::RtmpServer& rtmp = stage.rtmp();

  testsupport::LiveHost host;
  testsupport::ManagerPtr m = testsupport::NewScreenManager(&host, rtmp, "golive", 640, 360, 15);
  const testsupport::LiveRun run = testsupport::GoLiveFor(m.get(), kArea, seconds(5));
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(run.stopped);
  EXPECT_LT(run.stopTook, kStopWithin);

  // The parts this machine lacks report as they should; the stream goes on without them.
  EXPECT_EQ(host.Statuses(), (std::vector<Status>{{2, "Audio.Capture.Error"}}));

  const std::string first = rtmp.WaitForRecording("golive");
  ASSERT_FALSE(first.empty()) << rtmp.errorLog();
  const testsupport::FlvInfo info = testsupport::ProbeFlv(first);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.video.codec, "h264");
  EXPECT_EQ(info.video.width, 640);
  EXPECT_EQ(info.video.height, 360);
  EXPECT_EQ(info.audio.codec, "aac");
  EXPECT_EQ(info.audio.sampleRate, 44100);
  EXPECT_EQ(info.audio.channels, 2);
  // The sound clock starts inside Start, before the source switch reopens the picture encoder,
  // so the stream may begin before Start returns: its length lies between the time live after
  // Start returned and the whole span of the two calls (a slow machine widens that span).
  EXPECT_GE(info.duration, run.liveSeconds - 0.5);
  EXPECT_LE(info.duration, run.spanSeconds + 0.5);
  EXPECT_EQ(testsupport::DecoderErrors(info.decodeErrors), "");
  // Every picture carries a time of its own, later than the one before: a player drops the others.
  ASSERT_GT(info.videoDts.size(), 30u);
  for (size_t i = 1; i < info.videoDts.size(); ++i) {
    ASSERT_GT(info.videoDts[i], info.videoDts[i - 1]) << "picture " << i;
  }

  // 320x240 fills the 360 rows of the output: 480 columns wide, centred between black bars, the
  // green band over the top 90 rows.
  const std::vector<uint8_t> picture = PictureAt(first, 3.0, tmp.path());
  EXPECT_TRUE(ColourNear(picture, 40, 180, 0x000000));
  EXPECT_TRUE(ColourNear(picture, 600, 180, 0x000000));
  EXPECT_TRUE(ColourNear(picture, 200, 40, kGreen));
  EXPECT_TRUE(ColourNear(picture, 440, 40, kGreen));
  EXPECT_TRUE(ColourNear(picture, 200, 250, kRed));
  EXPECT_TRUE(ColourNear(picture, 440, 250, kBlue));
  EXPECT_TRUE(ColourNear(picture, 100, 340, kRed));
  EXPECT_TRUE(ColourNear(picture, 540, 340, kBlue));

  // And once more on the same manager: a fresh facade, a second recording.
  const testsupport::LiveRun again = testsupport::GoLiveFor(m.get(), kArea, milliseconds(1500));
  ASSERT_TRUE(again.started);
  ASSERT_TRUE(again.stopped);
  EXPECT_LT(again.stopTook, kStopWithin);
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return rtmp.Recordings("golive").size() == 2; }, seconds(30)));
  const std::string second = rtmp.WaitForRecording("golive");  // the newest
  ASSERT_NE(second, first);
  const testsupport::FlvInfo info2 = testsupport::ProbeFlv(second);
  EXPECT_EQ(info2.video.codec, "h264");
  EXPECT_EQ(info2.audio.codec, "aac");
  EXPECT_GT(info2.duration, 1.0);
}

}  // namespace
