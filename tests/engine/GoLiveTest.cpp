// Going live with the real parts: the desktop of a private X display, published through the
// engine's own encoders to a private RTMP server and read back from the server's recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/IVornManager.h"
#include "platform/mediagraph/DeviceEnumerator.h"
#include "platform/mediagraph/SyntheticCamera.h"
#include "platform/screen/Screen.h"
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

// Every picture of the recording, five a second, as B, G, R bytes of 640x360 pictures.
std::vector<std::vector<uint8_t>> PicturesOf(const std::string& flv, const std::string& dir) {
  const std::string raw = dir + "/pictures.raw";
  int code = -1;
  testsupport::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", flv, "-vf", "fps=5",
                           "-f", "rawvideo", "-pix_fmt", "bgr24", raw},
                          &code);
  std::vector<std::vector<uint8_t>> pictures;
  if (code != 0) return pictures;
  const std::string bytes = testsupport::ReadFile(raw);
  constexpr size_t kPicture = 640 * 360 * 3;
  for (size_t at = 0; at + kPicture <= bytes.size(); at += kPicture) {
    pictures.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at),
                          bytes.begin() + static_cast<ptrdiff_t>(at + kPicture));
  }
  return pictures;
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
  ASSERT_GT(info.videoDts.size(), 10u);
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

// A synthetic camera live with the switches a presenter uses: the camera mirrored (the mirror
// switch off), as it sees (switch on), the screen, and the camera again, in one stream.
TEST(GoLive, TheCameraGoesLiveUprightMirroredAsChosenAndSwitchesWithTheScreen) {
  testsupport::EngineLogDir();
  testsupport::TempDir tmp;
  setenv("PULSE_SERVER", ("unix:" + tmp / "no-sound-server").c_str(), 1);
  // Only the test's camera: a developer's webcam cannot interfere.
  mediagraph::TestDevices::HideSystemDevices(true);
  mediagraph::SyntheticCamera::Options camera;
  camera.modes = {{mediagraph::SubType::YUY2, 320, 240, 15}};  // red, green over blue, yellow
  mediagraph::TestDevices::Add(mediagraph::DeviceCategory::VideoInput,
                               mediagraph::SyntheticCamera::Moniker(L"Test Camera", camera));
  struct Cleanup {
    ~Cleanup() { mediagraph::TestDevices::Clear(); }
  } cleanup;

  testsupport::LiveStage stage;
  ASSERT_TRUE(stage.Start(1280, 720, Desktop));
  testsupport::RtmpServer& rtmp = stage.rtmp();
  testsupport::LiveHost host;
  testsupport::ManagerPtr m = testsupport::NewScreenManager(&host, rtmp, "camera", 640, 360, 15);
  m->SetSource(kSourceCamera, 0, nullptr, 15, 29, 29, 30);

  // Each phase lasts long enough for several pictures of it to be looked at below: under a
  // sanitizer, which makes every picture several times dearer, that much longer (a busy machine
  // left a thread-sanitized run 35 pictures in 6.4 s).
  const milliseconds kPhase = testsupport::Scaled(milliseconds(1600));
  const auto calling = steady_clock::now();
  ASSERT_TRUE(m->Start());
  m->setCaptrueArea(kArea.right - kArea.left, kArea.bottom - kArea.top, kArea.left, kArea.top);
  std::this_thread::sleep_for(kPhase);
  m->SetMirrorImage(true);
  std::this_thread::sleep_for(kPhase);
  m->SetSource(kSourceScreen, 0, nullptr, 15, 29, 29, 30);
  std::this_thread::sleep_for(kPhase);
  m->SetSource(kSourceCamera, 0, nullptr, 15, 29, 29, 30);
  std::this_thread::sleep_for(kPhase);
  const auto stopping = steady_clock::now();
  ASSERT_TRUE(m->Stop());
  EXPECT_LT(steady_clock::now() - stopping, kStopWithin);
  const double span = duration<double>(steady_clock::now() - calling).count();

  const std::vector<Status> statuses = host.Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), Status{0, "Start.Video.Capture.Suc"}), 2);
  EXPECT_EQ(std::count_if(
                statuses.begin(), statuses.end(),
                [](const Status& s) { return s.first == 2 && s.second != "Audio.Capture.Error"; }),
            0);

  const std::string flv = rtmp.WaitForRecording("camera");
  ASSERT_FALSE(flv.empty()) << rtmp.errorLog();
  const testsupport::FlvInfo info = testsupport::ProbeFlv(flv);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.video.width, 640);
  EXPECT_EQ(info.video.height, 360);
  EXPECT_EQ(testsupport::DecoderErrors(info.decodeErrors), "");
  // The switches leave no hole in the pictures.
  EXPECT_GE(info.duration, 4 * duration<double>(kPhase).count() - 0.5);
  EXPECT_LE(info.duration, span + 0.5);
  ASSERT_GT(info.videoDts.size(), 40u);
  // (No bound on the gaps between pictures: under a thread sanitizer on a loaded machine the
  // sound clock that stamps them stalls for seconds. The four looks below show the stream went
  // on through every switch.)
  for (size_t i = 1; i < info.videoDts.size(); ++i) {
    ASSERT_GT(info.videoDts[i], info.videoDts[i - 1]) << "picture " << i;
  }

  // The recording's pictures, five a second, each named by what it shows; the names in order,
  // each once, must be the four phases (the clock of a loaded machine may stretch a phase, so
  // the pictures are told apart by what they show, not by when). 320x240 fills the 360 rows of
  // the output: 480 columns between black bars.
  constexpr uint32_t kYellow = 0xffff00;
  struct Look {
    const char* name;
    uint32_t topLeft, topRight, bottomLeft, bottomRight;
  };
  const Look looks[] = {
      {"camera mirrored", kGreen, kRed, kYellow, kBlue},
      {"camera as it sees", kRed, kGreen, kBlue, kYellow},
      {"screen", kGreen, kGreen, kRed, kBlue},
  };
  std::vector<std::string> seen;
  for (const std::vector<uint8_t>& picture : PicturesOf(flv, tmp.path())) {
    for (const Look& look : looks) {
      if (ColourNear(picture, 40, 180, 0x000000) && ColourNear(picture, 200, 40, look.topLeft) &&
          ColourNear(picture, 440, 40, look.topRight) &&
          ColourNear(picture, 200, 300, look.bottomLeft) &&
          ColourNear(picture, 440, 300, look.bottomRight)) {
        if (seen.empty() || seen.back() != look.name) seen.push_back(look.name);
      }
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"camera mirrored", "camera as it sees", "screen",
                                            "camera as it sees"}));
}

// With the screen-publish switch off the manager hands the screen to the preview instead of the
// encoder: the preview, inside a host window the test makes away from the capture area, shows
// that area as the desktop has it.
TEST(GoLive, WithScreenPublishOffThePreviewShowsTheScreen) {
  testsupport::EngineLogDir();
  testsupport::TempDir tmp;
  setenv("PULSE_SERVER", ("unix:" + tmp / "no-sound-server").c_str(), 1);
  testsupport::LiveStage stage;
  ASSERT_TRUE(stage.Start(1280, 720, Desktop));
  constexpr RECT kHostArea{700, 120, 1020, 360};  // the capture area's size
  const uint32_t previewHost = stage.scene().CreateWindow(kHostArea, 0x202060);
  std::unique_ptr<platform::Screen> screen = platform::OpenX11Screen(nullptr, nullptr);
  ASSERT_NE(screen, nullptr);

  testsupport::LiveHost host;
  testsupport::ManagerPtr m =
      testsupport::NewScreenManager(&host, stage.rtmp(), "preview", 320, 240, 10);
  m->SetVideoParams(320, 240, 10, 400000, previewHost, 29, 29, 30);  // the preview switch on
  m->SetScreenPublish(false);
  ASSERT_TRUE(m->Start());
  m->setCaptrueArea(kArea.right - kArea.left, kArea.bottom - kArea.top, kArea.left, kArea.top);

  // Loosely: nine in ten points of a grid agree, whatever the filters make of the edges.
  constexpr int kW = kArea.right - kArea.left, kH = kArea.bottom - kArea.top;
  std::vector<uint8_t> desktop(kW * kH * 4), preview(kW * kH * 4);
  ASSERT_TRUE(screen->GrabBGRX(kArea, desktop.data(), kW * 4));
  int agree = 0, points = 0;
  const bool shown = testsupport::WaitUntil(
      [&] {
        if (!screen->GrabBGRX(kHostArea, preview.data(), kW * 4)) return false;
        agree = points = 0;
        for (int y = 10; y < kH; y += 20) {
          for (int x = 10; x < kW; x += 20, ++points) {
            const size_t at = (static_cast<size_t>(y) * kW + x) * 4;
            bool same = true;
            for (int c = 0; c < 3; ++c)
              same = same && std::abs(desktop[at + c] - preview[at + c]) <= 48;
            agree += same;
          }
        }
        return agree * 10 >= points * 9;
      },
      seconds(20));
  EXPECT_TRUE(shown) << agree << " of " << points << " points agree";
  EXPECT_TRUE(m->Stop());
}

}  // namespace
