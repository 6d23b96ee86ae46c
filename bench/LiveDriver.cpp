// castora-bench-live: goes live the way Castora does, through IVornManager alone, with the screen
// as the source and the first microphone the engine lists, for a given time, then stops and
// prints what the run cost and published. The engine's reports arrive on its threads and are
// only printed; everything else runs on the main thread.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "engine/DataAnalysis.h"
#include "engine/IVornManager.h"
#include "platform/screen/ScreenSize.h"

namespace {

using Clock = std::chrono::steady_clock;

// The manager's own quantiser default; x264 then runs with qmin 24 and qmax 29.
constexpr int kDefaultQuantizer = 29;
// The key-frame distance Castora's default account gives: (1 + 2) seconds of frames.
constexpr int kDefaultGopSeconds = 3;
// The audio format handed to SetAudioParams is fixed at 44100 Hz, two channels and 16-bit samples;
// only the audio bit rate comes from the options.
constexpr int kAudioSampleRate = 44100;
constexpr int kAudioChannels = 2;
constexpr int kAudioBits = 16;
constexpr int kFullVolume = 100;

// These are the command-line settings. Each field keeps its default unless ParseOptions sees its
// flag, and Run only reads them.
struct Options {
  std::string url;
  int width = 1280, height = 720, fps = 30;
  int videoKbps = 2500, audioKbps = 64;
  int quantizer = kDefaultQuantizer;
  int gop = 0;  // 0: kDefaultGopSeconds of frames
  double seconds = 60;
  int mic = 0;
  int areaWidth = 0, areaHeight = 0, areaX = 0, areaY = 0;  // 0 x 0: the whole screen
  std::string record;                                       // empty: no recording
  bool desktopSound = false;
};

// OnSignal sets this flag and the wait loop in Run polls it. It is atomic so that the handler's
// write is seen by the main thread.
std::atomic<bool> g_interrupted{false};

// The handler only raises the flag, so an interrupt still ends in Stop and the full report rather
// than killing the process.
void OnSignal(int) { g_interrupted = true; }

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The host side of the engine: a real account record and the engine's reports on stderr.
class BenchHost final : public IVornManagerNotify {
 public:
  // start_ is taken here, just after `begin` in Run, so the stderr timestamps count from the
  // host's creation.
  explicit BenchHost(const Options& o) : start_(Clock::now()) {
    // The engine derives its first key-frame distance from these: (VDIntervalSecond + 2) x VDFPS.
    user_.VDFPS = o.fps;
    // With kDefaultGopSeconds of 3 this gives an interval of 1, so at 30 fps the engine starts
    // from (1 + 2) x 30 = 90 frames, the same as the default --gop.
    user_.VDIntervalSecond = kDefaultGopSeconds - 2;
  }
  bool OnMessage(const char* json) override {
    std::fprintf(stderr, "[%7.3f] message %s\n", SecondsSince(start_), json);
    return true;
  }
  // This runs on the engine's threads while the main thread reads the result at the end, which is
  // why both fields are atomic. Only the connect-failed code sets the flag, and every error-level
  // report adds one to the count.
  bool OnStatus(int level, const char* code) override {
    std::fprintf(stderr, "[%7.3f] status %d %s\n", SecondsSince(start_), level, code);
    if (std::strcmp(code, StatusCode::kConnectFailed) == 0) connectFailed_ = true;
    if (level == kStatusError) errors_.fetch_add(1);
    return true;
  }
  // The engine gets a pointer into this object, so the host must outlive the engine. In Run, host
  // is declared before engine, and engine is reset explicitly.
  UserInfo* GetUserInfo() override { return &user_; }

  bool ConnectFailed() const { return connectFailed_; }
  int Errors() const { return errors_; }

 private:
  const Clock::time_point start_;
  UserInfo user_;
  std::atomic<bool> connectFailed_{false};
  std::atomic<int> errors_{0};
};

// rtmp://host[:port]/app/stream into the three parts SetRtmpUrl takes.
bool SplitUrl(const std::string& url, std::string* server, std::string* app, std::string* stream) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  size_t hostEnd = url.find('/', scheme + 3);
  if (hostEnd == std::string::npos) return false;
  size_t appEnd = url.find('/', hostEnd + 1);
  // The address is rejected when there is no slash after the host, when the app is empty ("//"),
  // or when a slash after the app leaves the stream empty.
  if (appEnd == std::string::npos || appEnd == hostEnd + 1 || appEnd + 1 == url.size()) {
    return false;
  }
  *server = url.substr(0, hostEnd);
  *app = url.substr(hostEnd + 1, appEnd - hostEnd - 1);
  *stream = url.substr(appEnd + 1);
  return true;
}

bool ParseSize(const char* text, int* w, int* h) {
  return std::sscanf(text, "%dx%d", w, h) == 2 && *w > 0 && *h > 0;
}

void Usage() {
  std::fprintf(
      stderr,
      "usage: castora-bench-live --url rtmp://HOST:PORT/APP/STREAM [options]\n"
      "Goes live with the engine (screen source, microphone) for a while, then stops.\n"
      "  --size WxH          output size (1280x720)\n"
      "  --fps N             frame rate (30)\n"
      "  --video-kbps N      video bit rate in kbit/s (2500)\n"
      "  --audio-kbps N      audio bit rate in kbit/s (64)\n"
      "  --quantizer N       the encoder's highest quantiser; the lowest is 5 below (%d)\n"
      "  --gop N             key-frame distance in frames (%d seconds of frames)\n"
      "  --seconds S         time live (60)\n"
      "  --area WxH+X+Y      captured region (the whole screen)\n"
      "  --mic N             position in the engine's audio input list (0: the first microphone)\n"
      "  --desktop-sound     mixes in what the computer plays (the default sink's monitor)\n"
      "  --record FILE       records the stream to FILE from the moment it is live, as the record\n"
      "                      button does\n"
      "Prints key=value lines on stdout; the engine's reports go to stderr.\n",
      kDefaultQuantizer, kDefaultGopSeconds);
}

// Every flag except --desktop-sound takes the next argument. An unknown flag or a missing value
// returns false, and main then prints the usage and exits with 2. atoi reads text that is not a
// number as 0, which the final check rejects for fps and bit rates. A --mic position beyond the
// list is caught later by SelectAudioDevice.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--desktop-sound") {
      o->desktopSound = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--url") {
      o->url = value;
    } else if (arg == "--size") {
      if (!ParseSize(value, &o->width, &o->height)) return false;
    } else if (arg == "--fps") {
      o->fps = std::atoi(value);
    } else if (arg == "--video-kbps") {
      o->videoKbps = std::atoi(value);
    } else if (arg == "--audio-kbps") {
      o->audioKbps = std::atoi(value);
    } else if (arg == "--quantizer") {
      o->quantizer = std::atoi(value);
    } else if (arg == "--gop") {
      o->gop = std::atoi(value);
    } else if (arg == "--seconds") {
      o->seconds = std::atof(value);
    } else if (arg == "--area") {
      // The region must give all four numbers: "800x600+100+50" sets 800, 600, 100 and 50.
      if (std::sscanf(value, "%dx%d+%d+%d", &o->areaWidth, &o->areaHeight, &o->areaX, &o->areaY) !=
          4) {
        return false;
      }
    } else if (arg == "--mic") {
      o->mic = std::atoi(value);
    } else if (arg == "--record") {
      o->record = value;
    } else {
      return false;
    }
  }
  // This runs after the loop, so the default uses the final --fps whatever the flag order: --fps
  // 25 gives 75 frames.
  if (o->gop == 0) o->gop = kDefaultGopSeconds * o->fps;
  return !o->url.empty() && o->fps > 0 && o->videoKbps > 0 && o->audioKbps > 0 && o->seconds > 0 &&
         o->gop > 0;
}

// The engine is freed through Release. The unique_ptr calls it on every return path of Run, the
// early error returns included.
struct ManagerRelease {
  void operator()(IVornManager* m) const { m->Release(); }
};

// Run returns 2 for a bad address, 1 when setup, Start, recording or Stop fails, 3 when the engine
// reported a connection failure, and 0 otherwise.
int Run(const Options& o) {
  std::string server, app, stream;
  if (!SplitUrl(o.url, &server, &app, &stream)) {
    std::fprintf(stderr, "castora-bench-live: the address must be rtmp://HOST:PORT/APP/STREAM\n");
    return 2;
  }
  int areaWidth = o.areaWidth, areaHeight = o.areaHeight;
  // A width or height of 0 selects the size QueryScreens reports. The X and Y offsets are still
  // passed as given.
  if (areaWidth <= 0 || areaHeight <= 0) {
    std::optional<platform::ScreenInfo> screens = platform::QueryScreens();
    if (!screens) {
      std::fprintf(stderr, "castora-bench-live: no X display (DISPLAY)\n");
      return 1;
    }
    areaWidth = screens->virtualWidth;
    areaHeight = screens->virtualHeight;
  }

  // `begin` is taken before the engine exists, so total_seconds includes its creation and the
  // device listing.
  const Clock::time_point begin = Clock::now();
  BenchHost host(o);
  std::unique_ptr<IVornManager, ManagerRelease> engine(CreateVornManager(&host));

  const wchar_t** names = nullptr;
  unsigned count = 0;
  // The inputs are listed on stderr so that a --mic position can be chosen from them.
  engine->GetAudioDeviceNames(&names, &count);
  for (unsigned i = 0; i < count; ++i) {
    std::fprintf(stderr, "audio input %u: %s\n", i, WideToUtf8(names[i]).c_str());
  }
  if (engine->SelectAudioDevice(o.mic) != 0) {
    std::fprintf(stderr, "castora-bench-live: no audio input at position %d\n", o.mic);
    return 1;
  }

  // Bit rates are in kbit/s on the command line and bit/s for the engine: 64 becomes 64000.
  engine->SetAudioParams(kAudioSampleRate, kAudioChannels, kAudioBits, o.audioKbps * 1000,
                         kFullVolume, false);
  engine->SetVideoParams(o.width, o.height, o.fps, o.videoKbps * 1000, 0, o.quantizer, o.quantizer,
                         o.gop);
  engine->SetSource(kSourceScreen, 0, nullptr, o.fps, o.quantizer, o.quantizer, o.gop);
  engine->SetRtmpUrl(server.c_str(), app.c_str(), stream.c_str());
  // As Castora does when the desktop sound is stored as on: switched on before going live.
  if (o.desktopSound) engine->EnableDesktopAudio(true);

  // Taken after all the setup calls, so start_seconds measures Start alone.
  const Clock::time_point startCall = Clock::now();
  if (!engine->Start()) {
    std::fprintf(stderr, "castora-bench-live: Start failed\n");
    return 1;
  }
  // `live` anchors both the deadline and live_seconds, so setup and Start do not eat into
  // --seconds.
  const Clock::time_point live = Clock::now();
  // The capture area reaches the screen capture only once it exists, that is after Start (as
  // Castora does on the connection's success).
  engine->setCaptrueArea(areaWidth, areaHeight, o.areaX, o.areaY);
  if (!o.record.empty()) {
    engine->SetRecordFile(o.record.c_str());
    if (engine->EnableRecord(true) != 0) {
      std::fprintf(stderr, "castora-bench-live: recording to %s failed\n", o.record.c_str());
      // A failed recording stops the stream before returning; the deleter then releases the
      // engine.
      engine->Stop();
      return 1;
    }
    std::fprintf(stderr, "[%7.3f] recording to %s\n", SecondsSince(begin), o.record.c_str());
  }

  const Clock::time_point end =
      live + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // Each sleep lasts at most 100 ms, so a signal is noticed within that time. The min keeps the
  // last sleep from passing `end`.
  while (!g_interrupted && Clock::now() < end) {
    std::this_thread::sleep_until(std::min(end, Clock::now() + std::chrono::milliseconds(100)));
  }
  const double liveSeconds = SecondsSince(live);
  const Clock::time_point stopCall = Clock::now();
  // The result is only checked after the report, so the figures are printed even when Stop fails.
  const bool stopped = engine->Stop();
  const double stopSeconds = SecondsSince(stopCall);
  // The engine is released before its counters and the process usage are read.
  engine.reset();

  // The statistics object counts from the start of the process; this run is its only stream.
  auto* stats = static_cast<DataAnalysis*>(LoadDataAnalysis());
  // Read once because it is both printed and used as the divisor of the queue mean.
  const int videoPackets = stats->Video_Sum;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // User plus system time of all threads: 12 s 500000 us user and 1 s 250000 us system give
  // 13.750.
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  std::printf("start_seconds=%.3f\n", std::chrono::duration<double>(live - startCall).count());
  std::printf("live_seconds=%.3f\n", liveSeconds);
  std::printf("stop_seconds=%.3f\n", stopSeconds);
  std::printf("total_seconds=%.3f\n", SecondsSince(begin));
  std::printf("cpu_seconds=%.3f\n", cpu);
  std::printf("peak_rss_kb=%ld\n", usage.ru_maxrss);
  std::printf("video_packets=%d\n", videoPackets);
  std::printf("audio_packets=%d\n", stats->Audio_Sum.load());
  std::printf("video_failed=%d\n", stats->Video_Failed.load());
  std::printf("audio_failed=%d\n", stats->Audio_Failed.load());
  // The streamer adds the picture queue's length at every picture it is handed.
  std::printf("mean_video_queue=%.2f\n",
              videoPackets > 0 ? double(stats->m_QueueSum) / videoPackets : 0.0);
  std::printf("connect_failed=%d\n", host.ConnectFailed() ? 1 : 0);
  std::printf("error_reports=%d\n", host.Errors());
  // A failed Stop outranks a connection failure: it exits with 1, not 3.
  if (!stopped) {
    std::fprintf(stderr, "castora-bench-live: Stop failed\n");
    return 1;
  }
  return host.ConnectFailed() ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage();
    return 2;
  }
  // The handlers are installed before going live, so Ctrl+C ends the wait early instead of ending
  // the process without a report.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  return Run(options);
}
