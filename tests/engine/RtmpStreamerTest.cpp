// The streamer against a private nginx-rtmp: what arrives on the server and in local record files,
// and how it behaves when the server refuses, dies or stalls.
#include "engine/RtmpStreamer/RtmpStreamer.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/AppConfig.h"
#include "engine/Clock.h"
#include "engine/DataAnalysis.h"
#include "engine/FFmpegLog.h"
#include "engine/LogWriter.h"
#include "engine/RtmpStreamer/EncodeAAC.h"
#include "engine/RtmpStreamer/EncodeH264.h"
#include "engine/RtmpStreamer/VideoEncoder.h"
#include "tests/engine/PublishKit.h"
#include "tests/support/RtmpServer.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Feeder;
using testsupport::FlvInfo;
using testsupport::ProbeFlv;

constexpr int kWidth = 640, kHeight = 360, kFps = 15;
// A record file holds from the picture on the screen at the switch on to the newest picture pushed
// before the switch off, with their sound: the pictures still waiting for a busy encoder (a
// sanitizer's falls a second and more behind) go in as it gets to them. Its length is the time it
// was switched on, give or take a picture and where the first key picture falls.
constexpr double kRecordSpanSlackSeconds = 0.5;
constexpr char kConnectFailed[] = "NetConnection.Connect.Failed";

struct FacadeRelease {
  void operator()(VideoEncoder* e) const { e->Release(); }
};
using Facade = std::unique_ptr<VideoEncoder, FacadeRelease>;

class Publishing : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::EngineLogDir();
    ASSERT_TRUE(server_.Start());
  }

  Facade Make(const std::string& url, int videoBitrate = 800000, int gop = 2 * kFps) {
    Facade f(new VideoEncoder(url.c_str(), &notify_));
    EXPECT_EQ(f->InitVideoEecoder(kWidth, kHeight, kFps, videoBitrate, gop), 0);
    EXPECT_EQ(f->InitAudioEncoder(44100, 2, 64000, 16), 0);
    return f;
  }

  testsupport::RtmpServer server_;
  testsupport::StatusRecorder notify_;
  testsupport::TempDir dir_;
};

// A complete, cleanly decoding FLV of the configured streams lasting from `atLeast` to `atMost`
// seconds, whose first picture is a key picture.
void ExpectPlayable(const std::string& path, double atLeast, double atMost, bool fromZero) {
  SCOPED_TRACE(path);
  FlvInfo info = ProbeFlv(path);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.video.codec, "h264");
  EXPECT_EQ(info.video.profile, "Constrained Baseline");
  EXPECT_EQ(info.video.width, kWidth);
  EXPECT_EQ(info.video.height, kHeight);
  EXPECT_EQ(info.audio.codec, "aac");
  EXPECT_EQ(info.audio.sampleRate, 44100);
  EXPECT_EQ(info.audio.channels, 2);
  EXPECT_GE(info.duration, atLeast);
  EXPECT_LE(info.duration, atMost);
  if (fromZero) EXPECT_LT(info.startTime, 0.2);
  ASSERT_FALSE(info.videoDts.empty());
  for (size_t i = 1; i < info.videoDts.size(); ++i) {
    ASSERT_GE(info.videoDts[i], info.videoDts[i - 1]) << "packet " << i;
  }
  EXPECT_TRUE(info.firstVideoKey);
  EXPECT_EQ(info.decodeErrors, "");
}

// Waits (up to a deadline) until every sound block the feeder pushed has gone out as a packet, but
// the one or two the encoder still holds.
bool SoundSent(const Feeder& feeder, int audioBefore) {
  const int64_t pushed = feeder.PushedSoundBlocks();
  return testsupport::WaitUntil(
      [&] { return DataAnalysis::Instance()->Audio_Sum.load() - audioBefore >= pushed - 2; },
      testsupport::Scaled(20s));
}

TEST_F(Publishing, PublishesToTheServerAndRecordsLocally) {
  DataAnalysis* stats = DataAnalysis::Instance();
  const int videoBefore = stats->Video_Sum.load(), audioBefore = stats->Audio_Sum.load();
  const double bytesBefore = stats->m_VideoBytes.load() + stats->m_AudioBytes.load();
  Facade f = Make(server_.Url("e2e"));
  std::string local = dir_ / "local.flv";
  ASSERT_EQ(f->SetRecordFile(local.c_str()), 0);
  ASSERT_EQ(f->EnableRecord(true), 0);  // before publishing: begins with it
  ASSERT_EQ(f->StartPublish(), 0);
  Feeder feeder(f.get(), kWidth, kHeight, kFps);
  feeder.Run(5s);
  double published = feeder.PushedMs() / 1000.0;
  // A busy machine's encoders may still be at work: Stop sends what waits for a second at most.
  EXPECT_TRUE(SoundSent(feeder, audioBefore));
  EXPECT_EQ(f->Stop(), 0);
  f.reset();
  // Every sound frame is sent (but what was still queued at the stop); a slow machine may drop up
  // to every second picture; the frame count follows the live stream.
  const int videoSent = stats->Video_Sum.load() - videoBefore;
  EXPECT_GE(stats->Audio_Sum.load() - audioBefore, feeder.PushedMs() * 44100 / 1000 / 1024 - 10);
  EXPECT_GT(videoSent, feeder.PushedPictures() / 3);
  EXPECT_GT(stats->m_VideoBytes.load() + stats->m_AudioBytes.load(), bytesBefore + 10000);
  EXPECT_GT(stats->m_FrameCount.load(), videoSent / 2);

  std::string remote = server_.WaitForRecording("e2e");
  ASSERT_FALSE(remote.empty());
  ExpectPlayable(remote, published - 0.5, published + 0.5, false);
  ExpectPlayable(local, published - 0.5, published + 0.5, true);
  EXPECT_EQ(notify_.Count("NetConnection.Connect.Failed"), 0);
}

int OpenFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    n += e.exists() ? 1 : 0;
  return n;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int FailedWrites() {
  DataAnalysis* stats = DataAnalysis::Instance();
  return stats->Video_Failed.load() + stats->Audio_Failed.load();
}

TEST_F(Publishing, NoServerFailsTheStartAndLeavesNothingOpen) {
  EncodeH264 video(kWidth, kHeight, kFps, 800000, 2 * kFps);
  EncodeAAC audio(64000, 44100, 2, 16);
  ASSERT_EQ(video.InitEncode(), 0);
  ASSERT_EQ(audio.InitEncode(), 0);
  std::string url = "rtmp://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()) + "/live/x";
  int fds = OpenFds();
  {
    RtmpStreamer streamer(&notify_);
    ASSERT_EQ(streamer.InitStreamer(url.c_str()), 0);
    streamer.SetVideoEncoder(&video);
    streamer.SetAudioEncoder(&audio);
    EXPECT_EQ(streamer.StartPublish(), AVERROR(ECONNREFUSED));
    EXPECT_FALSE(streamer.Running());
    EXPECT_EQ(streamer.Stop(), 0);
  }
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_EQ(notify_.Count(kConnectFailed), 0);
}

TEST_F(Publishing, ThePublishHostIsLookedUpBeforeAnyConnection) {
  EncodeH264 video(kWidth, kHeight, kFps, 800000, 2 * kFps);
  EncodeAAC audio(64000, 44100, 2, 16);
  ASSERT_EQ(video.InitEncode(), 0);
  ASSERT_EQ(audio.InitEncode(), 0);
  struct Case {
    const char* name;
    int answer;  // what the resolver says
    int want;
  };
  for (const Case& c : {Case{"unknown", EAI_NONAME, AVERROR(EIO)}, Case{"known", 0, 0}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    RtmpStreamer streamer(&notify_);
    ASSERT_EQ(streamer.InitStreamer(server_.Url(c.name).c_str()), 0);
    streamer.SetHostLookups(
        std::make_shared<platform::SharedHostLookups>([&asked, &c](const std::string& host) {
          asked.push_back(host);
          return c.answer;
        }));
    streamer.SetVideoEncoder(&video);
    streamer.SetAudioEncoder(&audio);
    EXPECT_EQ(streamer.StartPublish(), c.want);
    EXPECT_EQ(streamer.Stop(), 0);
    EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
    // An unknown host never reaches the server.
    EXPECT_EQ(server_.errorLog().find("name='" + std::string(c.name) + "'") != std::string::npos,
              c.want == 0);
  }
}

// A resolver that does not answer (the network is down): starts made meanwhile (a host retrying)
// wait for the one lookup in flight instead of each leaving a lookup thread of its own behind.
// When it fails at last, the starts that found it in flight ask once more, all through one
// lookup, and take its answer: once the network is back, they publish.
TEST_F(Publishing, StartsShareTheLookupInFlight) {
  struct Case {
    const char* name;
    int laterAnswer;  // the resolver after its first answer
    int want;         // for the starts that found the first lookup in flight
  };
  const Case cases[] = {{"the network still down", EAI_NONAME, AVERROR(EIO)},
                        {"the network back", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable answer;
    bool answered = false;
    std::atomic<int> asked{0};
    auto lookups = std::make_shared<platform::SharedHostLookups>([&](const std::string&) {
      if (asked++ > 0) return c.laterAnswer;
      std::unique_lock lock(mu);
      answer.wait(lock, [&] { return answered; });
      return EAI_AGAIN;
    });
    constexpr int kStarts = 3;
    std::vector<std::thread> starts;
    std::vector<int> results(kStarts, 1);
    auto start = [&](int i) {
      starts.emplace_back([&, i] {
        EncodeH264 video(kWidth, kHeight, kFps, 800000, 2 * kFps);
        EncodeAAC audio(64000, 44100, 2, 16);
        ASSERT_EQ(video.InitEncode(), 0);
        ASSERT_EQ(audio.InitEncode(), 0);
        RtmpStreamer streamer(&notify_);
        const std::string name = "retry" + std::to_string(c.laterAnswer == 0) + std::to_string(i);
        ASSERT_EQ(streamer.InitStreamer(server_.Url(name).c_str()), 0);
        streamer.SetHostLookups(lookups);
        streamer.SetVideoEncoder(&video);
        streamer.SetAudioEncoder(&audio);
        results[i] = streamer.StartPublish();
        streamer.Stop();
      });
    };
    start(0);  // begins the lookup
    EXPECT_TRUE(testsupport::WaitUntil([&] { return lookups->Waiting() == 1; }, 10s));
    for (int i = 1; i < kStarts; ++i) start(i);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return lookups->Waiting() == kStarts; }, 10s));
    EXPECT_EQ(lookups->InFlight(), 1u);
    {
      std::lock_guard lock(mu);
      answered = true;
    }
    answer.notify_all();
    for (std::thread& t : starts) t.join();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(results, (std::vector<int>{AVERROR(EIO), c.want, c.want}));
  }
}

TEST_F(Publishing, FrozenServerFailsTheStartAtTheDeadline) {
  server_.Freeze();  // it accepts the connection but never answers the handshake
  Facade f = Make(server_.Url("frozen"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f->StartPublish(), -1);
  EXPECT_LT(Seconds(start), 15.0);
  f.reset();
  server_.Thaw();
  // Nothing of the failed attempt holds the stream name.
  Facade again = Make(server_.Url("frozen"));
  EXPECT_EQ(again->StartPublish(), 0);
  EXPECT_EQ(again->Stop(), 0);
}

TEST_F(Publishing, KilledServerReportsOneLostConnection) {
  const int failedBefore = FailedWrites();
  Facade f = Make(server_.Url("killed"));
  ASSERT_EQ(f->StartPublish(), 0);
  Feeder feeder(f.get(), kWidth, kHeight, kFps);
  feeder.Start();
  std::this_thread::sleep_for(1s);
  server_.Kill();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return FailedWrites() > failedBefore + 10; }, 15s));
  feeder.Stop();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f->Stop(), 0);
  EXPECT_LT(Seconds(start), 3.0);
  EXPECT_EQ(notify_.Count(kConnectFailed), 1);

  // The notice is sent once per loaded engine: a later run that loses its server stays silent.
  testsupport::RtmpServer second;
  ASSERT_TRUE(second.Start());
  Facade g = Make(second.Url("killed"));
  ASSERT_EQ(g->StartPublish(), 0);
  Feeder more(g.get(), kWidth, kHeight, kFps);
  more.Start();
  std::this_thread::sleep_for(500ms);
  const int failedNow = FailedWrites();
  second.Kill();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return FailedWrites() > failedNow + 10; }, 15s));
  more.Stop();
  EXPECT_EQ(g->Stop(), 0);
  EXPECT_EQ(notify_.Count(kConnectFailed), 1);
}

// Ten times the monotonic clock: an outage of 30 s on it passes in 3 s.
class FastClock : public IClock {
 public:
  uint64_t NowMs() override { return kSpeed * SystemClock().NowMs(); }
  void SleepUntilMs(uint64_t deadlineMs) override {
    SystemClock().SleepUntilMs((deadlineMs + kSpeed - 1) / kSpeed);
  }
  static constexpr uint64_t kSpeed = 10;
};

// An outage lasts this long on the fast clock, and as many writes fail as it takes to tell a line
// per failure from a line every few seconds.
constexpr uint64_t kOutageMs = 30000;
constexpr int kOutageFailures = 100;

// Lines of a text file from byte `from` on that contain `text`.
int LinesWith(const std::string& path, size_t from, const std::string& text) {
  const std::string all = testsupport::ReadFile(path);
  std::istringstream lines(all.substr(std::min(from, all.size())));
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
  return n;
}

// The server goes away while live, for 30 s and at least a hundred failed writes (about 58 a
// second here; a busy machine's encoders make fewer): every packet fails, yet the engine log gets a
// line for the first failure and a count every few seconds of the outage, however many failed, and
// FFmpeg's own log (switched on) stays as quiet.
TEST_F(Publishing, AnOutageLogsItsFailuresSparingly) {
  AppConfig config;
  config.FFMPEG_LOG = 1;
  DataAnalysis::Instance()->m_pAppConfig = &config;
  struct Case {
    const char* name;
    void (testsupport::RtmpServer::*end)();
  };
  const Case cases[] = {{"server killed", &testsupport::RtmpServer::Kill},
                        {"server stopped", &testsupport::RtmpServer::Stop}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RtmpServer server;
    ASSERT_TRUE(server.Start());
    Facade f = Make(server.Url("outage"));
    FastClock clock;
    f->streamer()->SetClock(&clock);
    ASSERT_EQ(f->StartPublish(), 0);
    Feeder feeder(f.get(), kWidth, kHeight, kFps);
    feeder.Start();
    std::this_thread::sleep_for(1s);
    const std::string log = LogWriter::CurrentPath();
    const size_t logBefore = testsupport::ReadFile(log).size();
    const size_t ffmpegBefore = testsupport::ReadFile(FFmpegLog::FilePath()).size();
    const int failedBefore = FailedWrites();
    (server.*c.end)();
    const uint64_t outageFrom = clock.NowMs();
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          return clock.NowMs() >= outageFrom + kOutageMs &&
                 FailedWrites() - failedBefore > kOutageFailures;
        },
        testsupport::Scaled(30s)));
    // FFmpeg writes its encoder's lines of every picture as always, and nothing per failed write.
    const int ffmpegLines = LinesWith(FFmpegLog::FilePath(), ffmpegBefore, "") -
                            LinesWith(FFmpegLog::FilePath(), ffmpegBefore, "frame=");
    feeder.Stop();
    EXPECT_EQ(f->Stop(), 0);
    const int failed = FailedWrites() - failedBefore;
    const uint64_t outageMs = clock.NowMs() - outageFrom;
    // The first failure, a line each kFailureLogEveryMs of the outage, and the count of those not
    // logged yet as the stop closes the connection: a line per failure would be a hundred.
    const int lines = LinesWith(log, logBefore, "RtmpStreamer::SendFrame");
    std::printf("%d writes failed in %.1f s of outage: %d log lines, %d of FFmpeg's\n", failed,
                outageMs / 1000.0, lines, ffmpegLines);
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, 2 + static_cast<int>(outageMs / RtmpStreamer::kFailureLogEveryMs));
    EXPECT_LE(ffmpegLines, 20);
  }
  DataAnalysis::Instance()->m_pAppConfig = nullptr;
}

TEST_F(Publishing, FrozenServerDoesNotHoldUpStop) {
  // Noise at a high rate fills the connection's buffers quickly once the server stops reading.
  Facade f = Make(server_.Url("stalled"), 20000000);
  ASSERT_EQ(f->StartPublish(), 0);
  Feeder feeder(f.get(), kWidth, kHeight, kFps);
  feeder.UseNoise();
  feeder.Start();
  std::this_thread::sleep_for(1s);
  server_.Freeze();
  // Pictures pile up once a write waits on the server.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return feeder.QueueLength() >= 3; }, 30s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f->Stop(), 0);
  EXPECT_LT(Seconds(start), 3.0);
  feeder.Stop();
  server_.Thaw();
  EXPECT_EQ(notify_.Count(kConnectFailed), 0);  // stopping is no lost connection
}

TEST_F(Publishing, RecordFilesComeAndGoWhileLiveGoesOn) {
  // The given name and this minute's "<seconds>.flv" names are taken: none may be touched, so
  // each record file ends up as "<seconds>-1.flv".
  std::string taken = dir_ / "taken.flv";
  ASSERT_TRUE(testsupport::WriteFile(taken, "keep"));
  const long long now = std::time(nullptr);
  for (long long t = now; t < now + 60; ++t) {
    ASSERT_TRUE(testsupport::WriteFile(dir_ / (std::to_string(t) + ".flv"), "keep"));
  }
  // No regular key picture comes while the files are recorded: each must begin at the one its
  // switch asks for.
  Facade f = Make(server_.Url("rec"), 800000, 60 * kFps);
  ASSERT_EQ(f->SetRecordFile(taken.c_str()), 0);
  ASSERT_EQ(f->StartPublish(), 0);
  Feeder feeder(f.get(), kWidth, kHeight, kFps);
  feeder.Start();
  // How long each record file was switched on, on the clock its pictures are stamped with: a
  // feeder held off pushes late what was due before a switch, with the stamps it was due at.
  std::vector<double> spans;
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(1s);
    const int64_t onAt = feeder.PushedMs();
    ASSERT_EQ(f->EnableRecord(true), 0);
    EXPECT_TRUE(f->streamer()->Recording());
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(f->EnableRecord(false), 0);
    spans.push_back(static_cast<double>(feeder.PushedMs() - onAt) / 1000);
  }
  // A folder that does not exist: refused, and live goes on.
  std::string missing = dir_ / "no-such-folder/x.flv";
  ASSERT_EQ(f->SetRecordFile(missing.c_str()), 0);
  EXPECT_EQ(f->EnableRecord(true), AVERROR(ENOENT));
  EXPECT_FALSE(f->streamer()->Recording());
  std::this_thread::sleep_for(1s);
  feeder.Stop();
  double published = feeder.PushedMs() / 1000.0;
  EXPECT_EQ(f->Stop(), 0);
  EXPECT_EQ(f->EnableRecord(false), 0);  // after Stop: changes nothing
  f.reset();

  std::vector<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    std::string name = e.path().filename().string();
    if (name.find("-1.flv") != std::string::npos)
      made.push_back(e.path().string());
    else
      EXPECT_EQ(testsupport::ReadFile(e.path().string()), "keep") << name;
  }
  ASSERT_EQ(made.size(), 2u);
  std::sort(made.begin(), made.end());  // "<seconds>-1.flv": in the order they were made
  for (size_t i = 0; i < made.size(); ++i) {
    // From the switch on (never from pictures that waited from before it), to the switch off but
    // for what was still waiting then.
    ExpectPlayable(made[i], spans[i] - kRecordSpanSlackSeconds, spans[i] + 0.3, true);
  }
  std::string remote = server_.WaitForRecording("rec");
  ASSERT_FALSE(remote.empty());
  ExpectPlayable(remote, published - 0.5, published + 0.5, false);
  EXPECT_EQ(notify_.Count(kConnectFailed), 0);
}

// Pictures of the screen carry the stamp their sound will get, which comes from the inputs later
// than they do (here a second later, as from a source that delivers a second at a time). A record
// file switched off takes that sound still, up to its last picture: as much sound as pictures;
// also when recording is switched on again before that sound has come, into a file of its own.
TEST_F(Publishing, ARecordFileSwitchedOffTakesTheSoundOfItsLastPictures) {
  constexpr int64_t kPicturesAheadMs = 1000;
  constexpr double kSoundFrameSeconds = 1024.0 / 44100;
  struct Case {
    const char* name;
    std::chrono::milliseconds onAgainAfter;  // 0: stays off
  };
  for (const Case& c : {Case{"off", 0ms}, Case{"off, then on again", 500ms}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const int audioBefore = DataAnalysis::Instance()->Audio_Sum.load();
    Facade f = Make(server_.Url(std::string("ahead") + (c.onAgainAfter > 0ms ? "-again" : "")));
    std::string local = dir / "ahead.flv";
    ASSERT_EQ(f->SetRecordFile(local.c_str()), 0);
    ASSERT_EQ(f->StartPublish(), 0);
    Feeder feeder(f.get(), kWidth, kHeight, kFps);
    feeder.ShiftPictureTime(kPicturesAheadMs);
    feeder.Start();
    std::this_thread::sleep_for(500ms);
    const int64_t onAt = feeder.PushedMs();  // on the pictures' clock, as above
    ASSERT_EQ(f->EnableRecord(true), 0);
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(f->EnableRecord(false), 0);
    const int64_t offAt = feeder.PushedMs();
    const double span = static_cast<double>(offAt - onAt) / 1000;
    EXPECT_FALSE(f->streamer()->Recording());
    int64_t againAt = 0;
    if (c.onAgainAfter > 0ms) {
      std::this_thread::sleep_for(c.onAgainAfter);
      againAt = feeder.PushedMs();
      ASSERT_EQ(f->EnableRecord(true), 0);  // the path exists now: "<seconds>.flv" beside it
      EXPECT_TRUE(f->streamer()->Recording());
    }
    // The sound of the last pictures is pushed a second after them, and sent once a busy
    // machine's encoder gets to it; a Stop before would end the file without it.
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return feeder.PushedMs() >= offAt + kPicturesAheadMs + 500; },
                               testsupport::Scaled(10s)));
    EXPECT_TRUE(SoundSent(feeder, audioBefore));
    feeder.Stop();
    const double again = static_cast<double>(feeder.PushedMs() - againAt) / 1000;
    EXPECT_EQ(f->Stop(), 0);
    f.reset();
    const FlvInfo info = ProbeFlv(local);
    ASSERT_TRUE(info.ok);
    ASSERT_FALSE(info.videoDts.empty());
    const double pictures = static_cast<double>(info.videoDts.back()) / 1000;
    const double sound = static_cast<double>(info.audioEndMs) / 1000;
    EXPECT_NEAR(pictures, span, kRecordSpanSlackSeconds);
    // Sound goes up to the newest picture pushed before the switch. The file's last picture is
    // that one, or one before it when a busy encoder dropped pictures: sound then ends within the
    // interval at which the file got its last pictures (and a sound frame), never short of them.
    double interval = 1.0 / kFps;
    for (size_t i = info.videoDts.size() - 1; i > 0 && i + 10 > info.videoDts.size(); --i) {
      interval = std::max(interval, (info.videoDts[i] - info.videoDts[i - 1]) / 1000.0);
    }
    EXPECT_GE(sound, pictures - 0.1) << "pictures to " << pictures << " s";
    EXPECT_LE(sound, pictures + std::max(0.1, interval + kSoundFrameSeconds))
        << "pictures to " << pictures << " s, at most " << interval << " s apart at the end";
    EXPECT_EQ(info.decodeErrors, "");
    if (c.onAgainAfter > 0ms) {
      std::vector<std::string> next;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().string() != local) next.push_back(e.path().string());
      }
      ASSERT_EQ(next.size(), 1u);
      // All it holds follows the first file's end: from its switch to the stop.
      ExpectPlayable(next[0], again - kRecordSpanSlackSeconds, again + 0.5, true);
    }
  }
}

// A record file the disk stops taking (a file-size limit stands in for a full disk) ends there as
// if recording had been switched off: it plays cleanly to its last whole tag, its header says
// how long it is, the host is told why, and the stream goes on as before.
TEST_F(Publishing, ARecordFileTheDiskStopsTakingEndsThereAndLiveGoesOn) {
  // Room for a second or two more once the file has got going.
  constexpr int64_t kRoomLeftBytes = 32 * 1024;
  const std::string said =
      FormatString(StatusCode::kRecordFailedFormat, AvErrorText(AVERROR(EFBIG)).c_str());
  Facade f = Make(server_.Url("full"));
  std::string local = dir_ / "full.flv";
  ASSERT_EQ(f->SetRecordFile(local.c_str()), 0);
  ASSERT_EQ(f->StartPublish(), 0);
  Feeder feeder(f.get(), kWidth, kHeight, kFps);
  feeder.Start();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(f->EnableRecord(true), 0);
  const int64_t onAt = feeder.PushedMs();
  auto size = [&] {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(local, ec);
    return ec ? int64_t{0} : static_cast<int64_t>(bytes);
  };
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return feeder.PushedMs() >= onAt + 1500 && size() > 1000; }, testsupport::Scaled(20s)));
  const int64_t room = size() + kRoomLeftBytes;
  {
    testsupport::FileSizeLimit limit(room);
    ASSERT_TRUE(limit.ok());
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return notify_.Count(said) == 1; }, testsupport::Scaled(30s)))
        << "not said: " << said;
  }
  EXPECT_FALSE(f->streamer()->Recording());
  std::this_thread::sleep_for(2s);
  feeder.Stop();
  const double published = feeder.PushedMs() / 1000.0;
  EXPECT_EQ(f->Stop(), 0);
  f.reset();
  EXPECT_EQ(notify_.Count(said), 1);

  const FlvInfo info = ProbeFlv(local);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.decodeErrors, "");
  ASSERT_FALSE(info.videoDts.empty());
  EXPECT_TRUE(info.firstVideoKey);
  const double last = std::max(info.videoDts.back() / 1000.0, info.audioEndMs / 1000.0);
  EXPECT_GT(last, 1.0) << "what fitted is kept";
  EXPECT_NEAR(info.duration, last, 0.5) << "the header's duration";
  EXPECT_LE(size(), room);
  std::printf("record file: %lld of %lld bytes, %.3f s to its last packet, header %.3f s\n",
              static_cast<long long>(size()), static_cast<long long>(room), last, info.duration);
  // The stream went on all along.
  std::string remote = server_.WaitForRecording("full");
  ASSERT_FALSE(remote.empty());
  ExpectPlayable(remote, published - 0.5, published + 0.5, false);
  EXPECT_EQ(notify_.Count(kConnectFailed), 0);
}

// A record file that gets no picture plays nothing: none is left behind (its trailer would stamp
// its end at the largest time FLV can say). One switched off while its first picture is still on
// its way to the encoder waits for it.
TEST_F(Publishing, ARecordFileWithoutAPictureLeavesNoFile) {
  enum class End { kOff, kStop };
  struct Case {
    const char* name;
    bool onBeforePublishing;
    bool picture;  // one picture pushed after the switch on, just before the end
    End end;
    bool fileLeft;
  };
  const Case cases[] = {
      {"switched off before any picture", false, false, End::kOff, false},
      {"stopped before any picture", false, false, End::kStop, false},
      {"on before publishing, stopped before any picture", true, false, End::kStop, false},
      {"switched off while its first picture is on its way", false, true, End::kOff, true},
  };
  EncodeH264 video(kWidth, kHeight, kFps, 800000, 2 * kFps);
  EncodeAAC audio(64000, 44100, 2, 16);
  ASSERT_EQ(video.InitEncode(), 0);
  ASSERT_EQ(audio.InitEncode(), 0);
  const std::vector<uint8_t> picture = testsupport::ColourBars(kWidth, kHeight, 0);
  const std::vector<uint8_t> sound(4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir / "empty.flv";
    RtmpStreamer streamer(&notify_);
    ASSERT_EQ(streamer.InitStreamer(server_.Url("empty").c_str()), 0);
    streamer.SetVideoEncoder(&video);
    streamer.SetAudioEncoder(&audio);
    streamer.SetRecordFile(path.c_str());
    if (c.onBeforePublishing) ASSERT_EQ(streamer.EnableRecordFile(true), 0);
    ASSERT_EQ(streamer.StartPublish(), 0);
    if (!c.onBeforePublishing) ASSERT_EQ(streamer.EnableRecordFile(true), 0);
    ASSERT_TRUE(streamer.Recording());
    // Sound goes on, as the mixer's does; its packets wait for the file's first picture.
    int64_t pts = 0;
    for (; pts < 500; pts += 23) streamer.PushAudio(sound.data(), int(sound.size()), pts);
    if (c.picture) streamer.PushVideo(picture.data(), unsigned(picture.size()), pts);
    if (c.end == End::kOff) ASSERT_EQ(streamer.EnableRecordFile(false), 0);
    for (; pts < 1000; pts += 23) streamer.PushAudio(sound.data(), int(sound.size()), pts);
    EXPECT_EQ(streamer.Stop(), 0);
    EXPECT_EQ(std::filesystem::exists(path), c.fileLeft);
    if (!c.fileLeft) continue;
    const FlvInfo info = ProbeFlv(path);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.videoDts.size(), 1u);
    EXPECT_TRUE(info.firstVideoKey);
    EXPECT_LT(info.duration, 1.0);
    EXPECT_EQ(info.decodeErrors, "");
  }
}

TEST_F(Publishing, FallingPictureTimeIsDroppedNotALostConnection) {
  const int failedBefore = FailedWrites();
  Facade f = Make(server_.Url("stale"));
  ASSERT_EQ(f->StartPublish(), 0);
  Feeder feeder(f.get(), kWidth, kHeight, kFps);
  feeder.Start();
  std::this_thread::sleep_for(1500ms);
  feeder.ShiftPictureTime(-1000);  // a clock that jumped back by a second
  std::this_thread::sleep_for(2500ms);
  feeder.Stop();
  EXPECT_EQ(f->Stop(), 0);
  EXPECT_GT(f->streamer()->StalePackets(), 0);
  EXPECT_EQ(FailedWrites(), failedBefore);
  EXPECT_EQ(notify_.Count(kConnectFailed), 0);
  f.reset();
  std::string remote = server_.WaitForRecording("stale");
  ASSERT_FALSE(remote.empty());
  FlvInfo info = ProbeFlv(remote);
  for (size_t i = 1; i < info.videoDts.size(); ++i)
    ASSERT_GE(info.videoDts[i], info.videoDts[i - 1]);
  EXPECT_EQ(info.decodeErrors, "");
}

// Encoders that record what the send threads hand them and make no packets; the picture encoder
// holds its first picture until the test opens the gate.
class GatedVideo : public EncodeH264 {
 public:
  GatedVideo() : EncodeH264(kWidth, kHeight, kFps, 800000, 2 * kFps) {}
  int EncodeFrame(EncodeBuffer** item) override {
    std::unique_lock lock(mu_);
    seen_.push_back((*item)->pts);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return 0;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<int64_t> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<int64_t> seen_;
};

class CountingAudio : public EncodeAAC {
 public:
  CountingAudio() : EncodeAAC(64000, 44100, 2, 16) {}
  int EncodeFrame(EncodeBuffer** item) override {
    std::lock_guard lock(mu_);
    seen_.emplace_back((*item)->pts, (*item)->size);
    return 0;
  }
  std::vector<std::pair<int64_t, int>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int64_t, int>> seen_;
};

TEST_F(Publishing, BackloggedPicturesAreHalvedAndSoundWaitsForAWholeBlock) {
  GatedVideo video;
  CountingAudio audio;
  ASSERT_EQ(video.InitEncode(), 0);  // the real contexts describe the streams
  ASSERT_EQ(audio.InitEncode(), 0);
  RtmpStreamer streamer(&notify_);
  ASSERT_EQ(streamer.InitStreamer(server_.Url("backlog").c_str()), 0);
  streamer.SetVideoEncoder(&video);
  streamer.SetAudioEncoder(&audio);
  ASSERT_EQ(streamer.StartPublish(), 0);

  std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 3);
  EXPECT_EQ(streamer.PushVideo(picture.data(), unsigned(picture.size()), 0), 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return video.Seen().size() == 1; }, 5s));
  for (int64_t pts = 1; pts <= 3; ++pts) {
    EXPECT_EQ(streamer.PushVideo(picture.data(), unsigned(picture.size()), pts), int(pts));
  }
  video.Open();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return video.Seen().size() == 2; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(video.Seen(), (std::vector<int64_t>{0, 2}));  // 1 and 3 dropped unencoded

  std::vector<uint8_t> sound(4000);
  EXPECT_EQ(streamer.PushAudio(sound.data(), int(sound.size()), 1000), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(audio.Seen().empty());
  EXPECT_EQ(streamer.PushAudio(sound.data(), 96, 1023), 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return audio.Seen().size() == 1; }, 5s));
  EXPECT_EQ(audio.Seen()[0], (std::pair<int64_t, int>{1000, 4096}));
  EXPECT_EQ(streamer.Stop(), 0);
}

}  // namespace
