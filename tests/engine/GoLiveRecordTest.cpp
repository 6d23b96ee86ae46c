// Recording switched on while live, as a presenter does it: through the real engine on a private
// desktop whose picture changes every 100 ms, published to a private RTMP server, with the
// account's key-frame distance; and a process killed while it records. The record files and the
// server's recording are read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/IVornManager.h"
#include "tests/engine/GoLiveKit.h"
#include "tests/engine/PublishKit.h"
#include "tests/support/MarkStimulus.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono;

// The capture area on the 1280x720 desktop (4:3), fitted into the 640x360 output as 480x360 from
// column 80. Two windows split it: the left shows the step of a counter that moves every 100 ms
// (modulo 8), the right its eights, so a picture names its step modulo 64 (6.4 s).
constexpr RECT kArea{100, 120, 420, 360};
constexpr RECT kLow{100, 120, 260, 360}, kHigh{260, 120, 420, 360};
constexpr int kLowX = 200, kHighX = 440, kSampleY = 180;  // in the output picture
constexpr auto kStep = milliseconds(100);
constexpr int kSteps = 64;
constexpr uint32_t kPalette[8] = {0x000000, 0xff0000, 0x00ff00, 0x0000ff,
                                  0xffff00, 0xff00ff, 0x00ffff, 0xffffff};

// The account's key-frame settings as the development server gives them to the demo account: a
// desktop at VDFPS + 3 pictures a second, a key picture every (VDIntervalSecond + 2) x VDFPS
// pictures (48, 3.2 s), as the host passes them.
constexpr int kIntervalSecond = 2, kAccountFps = 12;
constexpr int kFps = kAccountFps + 3;
constexpr int kGop = (kIntervalSecond + 2) * kAccountFps;

// Paints the counter on its own thread until destroyed; remembers when each step was shown (a
// busy machine may paint a step late).
class Counter {
 public:
  explicit Counter(testsupport::X11Scene& scene) : scene_(scene) {
    low_ = scene.CreateWindow(kLow, kPalette[0]);
    high_ = scene.CreateWindow(kHigh, kPalette[0]);
    thread_ = std::thread([this] { Run(); });
  }
  ~Counter() {
    stop_ = true;
    thread_.join();
  }
  // The step on the screen at `when` (modulo kSteps): the last one painted by then.
  int StepAt(steady_clock::time_point when) {
    std::lock_guard lock(mu_);
    int step = 0;
    for (size_t i = 0; i < shown_.size() && shown_[i] <= when; ++i) step = static_cast<int>(i);
    return step % kSteps;
  }

 private:
  void Run() {
    for (int step = 0; !stop_; ++step) {
      std::this_thread::sleep_until(start_ + step * kStep);
      // Both halves at once: a grab between them would show a step never painted.
      scene_.Fill({{low_, kPalette[step % 8]}, {high_, kPalette[(step / 8) % 8]}});
      std::lock_guard lock(mu_);
      shown_.push_back(steady_clock::now());
    }
  }

  testsupport::X11Scene& scene_;
  uint32_t low_ = 0, high_ = 0;
  std::atomic<bool> stop_{false};
  const steady_clock::time_point start_ = steady_clock::now();
  std::mutex mu_;
  std::vector<steady_clock::time_point> shown_;  // by step; guarded by mu_
  std::thread thread_;
};

// The palette colour at (x, y) of a 640-pixel-wide B, G, R picture; -1 when none is near.
int PaletteAt(const std::vector<uint8_t>& bgr, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * 640 + x) * 3;
  if (bgr.size() < at + 3) return -1;
  for (int i = 0; i < 8; ++i) {
    const uint32_t rgb = kPalette[i];
    const int want[3] = {static_cast<int>(rgb & 0xff), static_cast<int>((rgb >> 8) & 0xff),
                         static_cast<int>((rgb >> 16) & 0xff)};
    bool near = true;
    for (int c = 0; c < 3; ++c) near = near && std::abs(bgr[at + c] - want[c]) <= 48;
    if (near) return i;
  }
  return -1;
}

// The counter's step that picture `index` of a recording shows; -1 when it shows none.
int StepShown(const std::string& flv, size_t index, const std::string& dir) {
  const std::string raw = dir + "/picture.raw";
  int code = -1;
  testsupport::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", flv, "-vf",
                           "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f",
                           "rawvideo", "-pix_fmt", "bgr24", raw},
                          &code);
  if (code != 0) return -1;
  const std::string bytes = testsupport::ReadFile(raw);
  const std::vector<uint8_t> bgr(bytes.begin(), bytes.end());
  const int low = PaletteAt(bgr, kLowX, kSampleY), high = PaletteAt(bgr, kHighX, kSampleY);
  return low >= 0 && high >= 0 ? low + 8 * high : -1;
}

struct VideoPacket {
  double time;
  bool key;
};

std::vector<VideoPacket> VideoPackets(const std::string& flv) {
  std::istringstream lines(
      testsupport::RunCommand({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                               "packet=pts_time,flags", "-of", "csv=p=0", flv}));
  std::vector<VideoPacket> packets;
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    packets.push_back({std::atof(line.c_str()), line[comma + 1] == 'K'});
  }
  return packets;
}

// Steps apart, either way round the counter.
int StepsApart(int a, int b) {
  const int d = std::abs(a - b) % kSteps;
  return std::min(d, kSteps - d);
}

TEST(GoLiveRecording, TheFileStartsAtThePressWithThePictureThenShown) {
  testsupport::EngineLogDir();
  testsupport::TempDir tmp;
  // No sound server: the mixer's silence is the stream's sound, enough to see where it starts.
  setenv("PULSE_SERVER", ("unix:" + tmp / "no-sound-server").c_str(), 1);
  testsupport::LiveStage stage;
  ASSERT_TRUE(stage.Start(1280, 720, [](int, int) { return 0x808080u; }));
  Counter counter(stage.scene());

  testsupport::LiveHost host;
  host.GetUserInfo()->VDIntervalSecond = kIntervalSecond;
  host.GetUserInfo()->VDFPS = kAccountFps;
  testsupport::ManagerPtr m =
      testsupport::NewScreenManager(&host, stage.rtmp(), "record", 640, 360, kFps);
  m->SetVideoParams(640, 360, kFps, 800 * 1024, 0, 30, 30, kGop);
  m->SetSource(kSourceScreen, 0, nullptr, kFps, 30, 30, kGop);
  const std::string path = tmp / "press.flv";
  m->SetRecordFile(path.c_str());

  // Live, then recording switched on 2 s after the key picture the stream starts with (well
  // before the next regular one, 3.2 s in), and off 10 s later.
  ASSERT_TRUE(m->Start());
  m->setCaptrueArea(kArea.right - kArea.left, kArea.bottom - kArea.top, kArea.left, kArea.top);
  std::this_thread::sleep_for(2s);
  const auto pressed = steady_clock::now();
  ASSERT_EQ(m->EnableRecord(true), 0);
  std::this_thread::sleep_until(pressed + 10s);
  const auto released = steady_clock::now();
  ASSERT_EQ(m->EnableRecord(false), 0);
  const double span = duration<double>(released - pressed).count();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(m->Stop());

  // The file: a key picture first, and as long as recording was on.
  const testsupport::FlvInfo info = testsupport::ProbeFlv(path);
  ASSERT_TRUE(info.ok);
  EXPECT_TRUE(info.firstVideoKey);
  EXPECT_EQ(testsupport::DecoderErrors(info.decodeErrors), "");
  EXPECT_NEAR(info.duration, span, 0.3);
  EXPECT_GE(span, 10.0);
  // Its sound starts with its pictures: not before the first (by more than one sound frame of
  // 23.2 ms), nor long after.
  const std::vector<double> sound = testsupport::PacketTimes(path, "a");
  const std::vector<double> pictures = testsupport::PacketTimes(path, "v");
  ASSERT_FALSE(sound.empty());
  ASSERT_FALSE(pictures.empty());
  EXPECT_GE(sound.front(), pictures.front() - 0.0233);
  EXPECT_LE(sound.front(), pictures.front() + 0.2);

  // The stream got the extra key picture too, and the regular distance counts on from it: the
  // key picture 2 s in is the press's, the next one 48 pictures after it.
  const std::string live = stage.rtmp().WaitForRecording("record");
  ASSERT_FALSE(live.empty()) << stage.rtmp().errorLog();
  const std::vector<VideoPacket> packets = VideoPackets(live);
  std::vector<size_t> keys;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].key) keys.push_back(i);
  }
  size_t press = 0;
  for (; press < keys.size(); ++press) {
    if (packets[keys[press]].time >= 1.5) break;
  }
  ASSERT_LT(press + 1, keys.size()) << "no key picture at the press and after";
  EXPECT_LT(packets[keys[press]].time, 3.0) << "no key picture at the press";
  EXPECT_EQ(keys[press + 1] - keys[press], static_cast<size_t>(kGop));

  // The file's first picture is the one on the screen at the press: give or take the one step a
  // grab may lie either side of it, or as far as the stream's picture before it lies back (a
  // busy machine grabs late, or drops a picture when its encoder falls behind: then there was no
  // picture in between). One from the queue before the press, or the next regular key picture,
  // lies further.
  ASSERT_GT(keys[press], 0u);
  const int first = StepShown(path, 0, tmp.path());
  const int before = StepShown(live, keys[press] - 1, tmp.path());
  ASSERT_GE(first, 0);
  ASSERT_GE(before, 0);
  EXPECT_EQ(StepShown(live, keys[press], tmp.path()), first) << "the stream's key picture";
  const int allowed = std::max(1, StepsApart(first, before));
  const int shown = counter.StepAt(pressed);
  EXPECT_LE(StepsApart(first, shown), allowed)
      << "first picture shows step " << first << ", the press came at step " << shown
      << "; the stream's picture before it showed step " << before;
  std::printf(
      "first picture %.3f s, first sound %.3f s; step %d at the press, %d in the file, %d in "
      "the stream's picture before it\n",
      pictures.front(), sound.front(), shown, first, before);
}

// A process that goes live as Castora does (the engine's bench driver) records for 10 s and is
// killed (SIGKILL: no trailer, nothing flushed at exit). What it left on disk plays: at least 9 s
// of pictures and sound, decoding cleanly to its end, and the header's duration says as much. Its
// microphone delivers small blocks in real time, as a presenter's does; the desktop flashes and
// beeps once a second.
TEST(GoLiveRecording, AKilledProcessLeavesAFileThatPlaysToNearlyItsEnd) {
#ifndef BENCH_LIVE_PATH
  GTEST_SKIP() << "the bench driver is not built";
#else
  testsupport::EngineLogDir();
  testsupport::TempDir tmp;
  constexpr int kSoundRate = 48000;
  testsupport::PulseServer pulse;
  testsupport::PulseServer::Options pulseOptions;
  pulseOptions.rate = kSoundRate;
  pulseOptions.pipeSource = true;
  ASSERT_TRUE(pulse.Start(pulseOptions));
  pulse.ApplyToProcessEnv();
  testsupport::LiveStage stage;
  ASSERT_TRUE(stage.Start(1280, 720, [](int, int) { return 0x202020u; }));

  // The pipe microphone's place in the engine's list, as the driver will see it.
  int mic = -1;
  {
    testsupport::LiveHost host;
    testsupport::ManagerPtr lister =
        testsupport::NewScreenManager(&host, stage.rtmp(), "list", 640, 360, 30);
    const wchar_t** names = nullptr;
    unsigned count = 0;
    ASSERT_EQ(lister->GetAudioDeviceNames(&names, &count), 0);
    for (unsigned i = 0; i < count; ++i) {
      if (std::wstring(names[i]) == L"PipeMicrophone") mic = static_cast<int>(i);
    }
  }
  ASSERT_GE(mic, 0) << "no pipe microphone";
  // The pipe source only delivers what is written; the daemon has it open already.
  const int fifo = open(pulse.pipePath().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  testsupport::MarkStimulus marks;
  testsupport::MarkStimulus::Options markOptions;
  markOptions.display = stage.display();
  markOptions.soundFd = fifo;
  markOptions.rate = kSoundRate;
  markOptions.darkRgb = 0x202020;
  ASSERT_TRUE(marks.Start(markOptions));

  const std::string path = tmp / "killed.flv";
  testsupport::ChildProcess driver;
  testsupport::ChildProcess::Options options;
  options.env["STREAMCORE_LOG_DIR"] = tmp.path();
  options.stderrPath = tmp / "driver.log";
  ASSERT_TRUE(driver.Start(
      {BENCH_LIVE_PATH, "--url", stage.rtmp().Url("killed"), "--size", "640x360", "--fps", "30",
       "--video-kbps", "1000", "--mic", std::to_string(mic), "--seconds", "60", "--record", path},
      options));
  // The file is made at the switch, with its header; its first picture follows once the first
  // pictures after going live are encoded (most of a second). Ten seconds of recording from then.
  auto size = [&] {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(bytes);
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return size() > 0; }, 30s))
      << testsupport::ReadFile(tmp / "driver.log");
  const int64_t header = size();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return size() > header; }, 10s));
  std::this_thread::sleep_for(10s);
  driver.Signal(SIGKILL);
  driver.Wait(10s);
  ASSERT_FALSE(driver.Running());
  marks.Stop();
  close(fifo);

  const testsupport::FlvInfo info = testsupport::ProbeFlv(path);
  ASSERT_TRUE(info.ok) << "not readable";
  EXPECT_TRUE(info.firstVideoKey);
  EXPECT_EQ(info.video.codec, "h264");
  EXPECT_EQ(info.audio.codec, "aac");
  EXPECT_EQ(testsupport::DecoderErrors(info.decodeErrors), "");
  EXPECT_GE(info.duration, 9.0) << "the header's duration";
  const std::vector<double> sound = testsupport::PacketTimes(path, "a");
  const std::vector<double> pictures = testsupport::PacketTimes(path, "v");
  ASSERT_FALSE(sound.empty());
  ASSERT_FALSE(pictures.empty());
  EXPECT_GE(pictures.back(), 9.0);
  EXPECT_GE(sound.back(), 9.0);
  // Sound and pictures go into the file by time: what a kill takes of them is the same stretch.
  EXPECT_NEAR(sound.back(), pictures.back(), 0.5);
  std::printf("killed file: pictures to %.3f s, sound to %.3f s, header %.3f s\n", pictures.back(),
              sound.back(), info.duration);
  EXPECT_LE(info.duration, std::max(pictures.back(), sound.back()) + 0.1)
      << "the header says more than the file holds";
#endif
}

}  // namespace
