// Going live with the real engine in tests: the host, the stage and one run on air.
#include "tests/engine/GoLiveKit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "engine/EngineFactory.h"
#include "engine/LogWriter.h"
#include "engine/RtmpManager.h"

namespace testsupport {

// Statuses and messages share one lock. The getters return copies, so a test can read them while
// more arrive.
bool LiveHost::OnStatus(int level, const char* code) {
  std::lock_guard lock(mu_);
  statuses_.emplace_back(level, code);
  return true;
}

std::vector<Status> LiveHost::Statuses() {
  std::lock_guard lock(mu_);
  return statuses_;
}

bool LiveHost::OnMessage(const char* json) {
  std::lock_guard lock(mu_);
  messages_.emplace_back(json);
  return true;
}

std::vector<std::string> LiveHost::Messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

// The steps run in order and stop at the first failure. DISPLAY is set before the scene opens it,
// and the pointer is parked 10 pixels from the bottom-right corner. The RTMP server starts last,
// and its result is returned.
bool LiveStage::Start(int width, int height, const std::function<uint32_t(int, int)>& desktop) {
  if (!x_.Start(width, height)) return false;
  setenv("DISPLAY", x_.display().c_str(), 1);
  scene_ = std::make_unique<X11Scene>(x_.display());
  if (!scene_->ok()) return false;
  scene_->PaintDesktop(desktop);
  scene_->WarpPointer(width - 10, height - 10);
  return rtmp_.Start();
}

ManagerPtr NewScreenManager(LiveHost* host, const RtmpServer& rtmp, const std::string& stream,
                            int width, int height, int fps) {
  // The manager is built on the default factory, so it drives the real engine parts, and it is set
  // up for the screen source.
  ManagerPtr m(new RtmpManager(host, DefaultEngineFactory()));
  m->SetVideoParams(width, height, fps, 400000, 0, 29, 29, 30);
  m->SetAudioParams(44100, 2, 16, 64000, 100, false);
  m->SetRtmpUrl(rtmp.server().c_str(), "live", stream.c_str());
  m->SetSource(kSourceScreen, 0, nullptr, fps, 29, 29, 30);
  return m;
}

// The index passed to SelectAudioDevice is the name's position in the enumerated list. The
// function returns false when enumeration fails or the name is absent.
bool SelectMicrophone(IVornManager* manager, const std::wstring& name) {
  const wchar_t** names = nullptr;
  unsigned count = 0;
  if (manager->GetAudioDeviceNames(&names, &count) != 0) return false;
  // The names are copied out of the manager's array before they are searched.
  const std::vector<std::wstring> inputs(names, names + count);
  const auto at = std::find(inputs.begin(), inputs.end(), name);
  return at != inputs.end() &&
         manager->SelectAudioDevice(static_cast<int>(at - inputs.begin())) == 0;
}

// Since longest equals duration and enough is always true, no extra wait follows the fixed
// duration.
LiveRun GoLiveFor(IVornManager* manager, const RECT& area, std::chrono::milliseconds duration) {
  return GoLiveUntil(
      manager, area, duration, [](std::chrono::steady_clock::time_point) { return true; },
      duration);
}

LiveRun GoLiveUntil(IVornManager* manager, const RECT& area, std::chrono::milliseconds duration,
                    const std::function<bool(std::chrono::steady_clock::time_point live)>& enough,
                    std::chrono::milliseconds longest) {
  using std::chrono::steady_clock;
  LiveRun run;
  const auto calling = steady_clock::now();
  run.started = manager->Start();
  if (!run.started) return run;
  const auto live = steady_clock::now();
  // The RECT becomes width, height, left and top; for example {10, 20, 330, 200} gives 320, 180,
  // 10, 20.
  manager->setCaptrueArea(area.right - area.left, area.bottom - area.top, area.left, area.top);
  std::this_thread::sleep_for(duration);
  // The wait polls enough every 100 ms, passing it the moment Start returned, for at most longest
  // minus duration.
  if (longest > duration) {
    WaitUntil([&] { return enough(live); }, longest - duration, std::chrono::milliseconds(100));
  }
  const auto stopping = steady_clock::now();
  run.stopped = manager->Stop();
  run.stopTook = steady_clock::now() - stopping;
  // liveSeconds runs from Start's return to the Stop call. spanSeconds also covers the time both
  // calls took.
  run.liveSeconds = std::chrono::duration<double>(stopping - live).count();
  run.spanSeconds = std::chrono::duration<double>(steady_clock::now() - calling).count();
  return run;
}

// Every matching line overwrites the result, so the last stop in the log wins. The function
// returns false when no line parses.
bool LastStreamedPictures(StreamedPictures* pictures) {
  std::istringstream log(ReadFile(LogWriter::CurrentPath()));
  bool found = false;
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find("RtmpStreamer::Stop: pictures: ");
    if (at == std::string::npos) continue;
    StreamedPictures p;
    // Parsing starts at the match, so any prefix on the line is ignored. Only a line with all four
    // numbers is counted.
    if (std::sscanf(line.c_str() + at,
                    "RtmpStreamer::Stop: pictures: %lld pushed, %lld sent, %lld dropped while the "
                    "encoder was behind, %lld left at the stop",
                    &p.pushed, &p.sent, &p.behind, &p.left) == 4) {
      *pictures = p;
      found = true;
    }
  }
  return found;
}

// ffmpeg decodes the first sound stream to 16-bit little-endian stereo at the given rate, so each
// 4-byte frame starts with its left sample. The result is empty when ffmpeg fails, and trailing
// bytes short of a frame are dropped.
std::vector<int16_t> LeftChannel(const std::string& flv, const std::string& dir, int rate) {
  const std::string raw = dir + "/sound.raw";
  int code = -1;
  RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", flv, "-map", "0:a:0", "-f", "s16le",
              "-acodec", "pcm_s16le", "-ac", "2", "-ar", std::to_string(rate), raw},
             &code);
  if (code != 0) return {};
  const std::string bytes = ReadFile(raw);
  std::vector<int16_t> left(bytes.size() / 4);
  for (size_t i = 0; i < left.size(); ++i) {
    // The low byte comes first: bytes 0x34 then 0x12 give 0x1234.
    left[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[i * 4]) |
                                   static_cast<uint8_t>(bytes[i * 4 + 1]) << 8);
  }
  return left;
}

// ffprobe prints one pts_time per packet of the selected stream, and blank lines are skipped. atof
// turns any line it cannot parse into 0.
std::vector<double> PacketTimes(const std::string& flv, const char* stream) {
  std::istringstream lines(RunCommand({"ffprobe", "-v", "error", "-select_streams", stream,
                                       "-show_entries", "packet=pts_time", "-of", "csv=p=0", flv}));
  std::vector<double> times;
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  }
  return times;
}

}  // namespace testsupport
