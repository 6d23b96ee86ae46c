// Going live with the real engine in tests: a host that records statuses, a private desktop and
// RTMP server, a manager publishing the screen, one timed run on air and the reading of what the
// decoders said about the recording. The host's statuses arrive on any thread; the rest is used
// on the test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/UserInfo.h"
#include "engine/IVornManager.h"
#include "platform/wintypes.h"
#include "tests/support/RtmpServer.h"
#include "tests/support/X11Scene.h"
#include "tests/support/XvfbServer.h"

namespace testsupport {

using Status = std::pair<int, std::string>;

// The host: the account record the engine reads, and the statuses and messages it reports on
// any thread.
class LiveHost : public IVornManagerNotify {
 public:
  bool OnMessage(const char* json) override;
  bool OnStatus(int level, const char* code) override;
  UserInfo* GetUserInfo() override { return &user_; }
  std::vector<Status> Statuses();
  std::vector<std::string> Messages();

 private:
  UserInfo user_;
  std::mutex mu_;
  std::vector<Status> statuses_;
  std::vector<std::string> messages_;
};

// A private desktop (Xvfb, made this process's DISPLAY) painted with known content, the pointer
// parked in its bottom-right corner out of any picture, and a private RTMP server.
class LiveStage {
 public:
  bool Start(int width, int height, const std::function<uint32_t(int x, int y)>& desktop);
  RtmpServer& rtmp() { return rtmp_; }
  // ":N", for another client of the desktop.
  const std::string& display() const { return x_.display(); }
  // For drawing on the desktop; one thread at a time.
  X11Scene& scene() { return *scene_; }

 private:
  XvfbServer x_;
  std::unique_ptr<X11Scene> scene_;
  RtmpServer rtmp_;
};

struct ManagerReleaser {
  void operator()(IVornManager* m) const {
    if (m != nullptr) m->Release();
  }
};
using ManagerPtr = std::unique_ptr<IVornManager, ManagerReleaser>;

// A manager of the real engine (its default factory) that publishes the screen as `stream` to the
// stage's server: width x height pictures at fps, 44100 Hz stereo sound.
ManagerPtr NewScreenManager(LiveHost* host, const RtmpServer& rtmp, const std::string& stream,
                            int width, int height, int fps);

// Selects the audio input of that name as the manager's microphone; false when it lists none.
bool SelectMicrophone(IVornManager* manager, const std::wstring& name);

// One run on air: Start, the capture area handed to the screen capture as the host does once
// connected, `duration` live, Stop.
struct LiveRun {
  bool started = false, stopped = false;
  double liveSeconds = 0;                    // from Start returning to Stop being called
  double spanSeconds = 0;                    // from Start being called to Stop returning
  std::chrono::duration<double> stopTook{};  // how long Stop took
};
LiveRun GoLiveFor(IVornManager* manager, const RECT& area, std::chrono::milliseconds duration);
// Live for at least `duration`, then on until `enough` holds (asked every 100 ms with the instant
// Start returned) or `longest` has passed: for runs that need so many clean measurements, which a
// busy machine spoils now and then.
LiveRun GoLiveUntil(IVornManager* manager, const RECT& area, std::chrono::milliseconds duration,
                    const std::function<bool(std::chrono::steady_clock::time_point live)>& enough,
                    std::chrono::milliseconds longest);

// What the streamer of the last run to stop said in the engine log became of the pictures pushed
// to it: the stream holds those sent, and lacks those dropped while its encoder was behind and
// those left waiting at the stop. False when the log holds no such line.
struct StreamedPictures {
  long long pushed = 0, sent = 0, behind = 0, left = 0;
};
bool LastStreamedPictures(StreamedPictures* pictures);

// A recording's left channel, decoded to 16-bit samples at rate (dir holds the decoded file).
std::vector<int16_t> LeftChannel(const std::string& flv, const std::string& dir, int rate);
// The time stamps (seconds) of one stream's packets ("a" or "v"), in file order.
std::vector<double> PacketTimes(const std::string& flv, const char* stream);

}  // namespace testsupport
