// Fakes for the manager's factory seam and a virtual clock, shared by the engine's tests. Every
// fake records what it is asked under its own lock, since the engine threads call some of them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/Clock.h"
#include "engine/EngineFactory.h"
#include "engine/IAudioCapture.h"
#include "engine/IDesktopAudioCapture.h"
#include "engine/IScreenCapture.h"
#include "engine/IVideoCapture.h"
#include "engine/IVideoShowVMR.h"
#include "engine/IVornManager.h"
#include "engine/RtmpStreamer/IRtmpStreamer.h"
#include "engine/TuvoCapture/ITuvoCapture.h"

namespace enginefakes {

// What happened, in order, across every fake of one test.
class Journal {
 public:
  // Records nothing from now on and takes no lock, so that a test of concurrency is not ordered by
  // the journal's lock (ThreadSanitizer would not see races that the lock hides). Call it before
  // any thread that uses the journal starts.
  void Silence() { silent_ = true; }
  void Add(std::string entry);
  std::vector<std::string> Entries();
  // True when the entry was recorded.
  bool Has(const std::string& entry);

 private:
  bool silent_ = false;  // set before the threads start, read only after
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// Time that moves only when the test says so. The engine threads sleep on it; after each step the
// test waits until every thread sleeps towards a later time, so all work due by then is done.
class VirtualClock : public IClock {
 public:
  explicit VirtualClock(uint64_t startMs = 5000) : now_(startMs) {}
  uint64_t NowMs() override;
  void SleepUntilMs(uint64_t deadlineMs) override;

  void Advance(uint64_t ms);
  // Waits (in real time, bounded) until `threads` threads sleep towards a time after now.
  bool WaitSettled(int threads, std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Advances ms in steps of one millisecond, settling `threads` threads after each step.
  bool Run(uint64_t ms, int threads);

 private:
  std::mutex mu_;
  std::condition_variable moved_, sleepersChanged_;
  uint64_t now_;                      // guarded by mu_
  std::multiset<uint64_t> sleepers_;  // deadlines of the sleeping threads; guarded by mu_
};

struct Push {
  enum Kind { kAudio, kVideo } kind;
  int64_t pts;
  int size;
  std::vector<uint8_t> data;  // sound only; pictures keep their first bytes (kKeepVideoBytes)
  bool afterStop;
};

// The encoder facade. Results of the set-up calls are chosen by the test.
class FakeStreamer : public IRtmpStreamer {
 public:
  static constexpr size_t kKeepVideoBytes = 64;
  struct Results {
    int initVideo = 0;
    int initAudio = 0;
    int startPublish = 0;
  };
  // onStop runs inside Stop, as a send thread's last moments would.
  FakeStreamer(Journal* journal, std::string url, Results results,
               IVornManagerNotify* notify = nullptr, std::function<void()> onStop = nullptr)
      : journal_(journal),
        url_(std::move(url)),
        results_(results),
        notify_(notify),
        onStop_(std::move(onStop)) {}

  int InitVideoEecoder(int width, int height, int fps, int bitrate, int gop) override;
  int InitAudioEncoder(int sampleRate, int channels, int bitrate, int bitsPerSample) override;
  int StartPublish() override;
  int Drain() override { return 0; }
  int Stop() override;
  void SetVideoBitrate(int bitrate) override { Note("SetVideoBitrate", bitrate); }
  void SetFrameRate(int fps) override { Note("SetFrameRate", fps); }
  void SetGop(int gop) override { Note("SetGop", gop); }
  void SetMaxBFrames(int frames) override { Note("SetMaxBFrames", frames); }
  void SetMinQuantizer(int q) override { Note("SetMinQuantizer", q); }
  void SetMaxQuantizer(int q) override { Note("SetMaxQuantizer", q); }
  void SetMinQuantizer2(int q) override { Note("SetMinQuantizer2", q); }
  void SetLowAudioBitrate(bool on) override { Note("SetLowAudioBitrate", on); }
  void ReopenVideoEncoder() override;
  int PushVideo(const void* data, int size, int64_t pts) override;
  int PushVideo(const void* data, int size, int64_t pts, int width, int height) override;
  int PushVideo2(const void* data, int size, int64_t pts, int width, int height) override;
  int PushAudio(const void* data, int size, int64_t pts) override;
  void Release() override;
  int SetRecordFile(const char* path) override;
  int EnableRecord(bool on) override;
  void SetVBRQuality(int quality) override { Note("SetVBRQuality", quality); }

  const std::string& url() const { return url_; }
  // The host's notify interface as the manager handed it over.
  IVornManagerNotify* notify() const { return notify_; }
  std::vector<Push> Pushes();
  std::vector<Push> Pushes(Push::Kind kind);

 private:
  void Note(const char* what, int value);

  Journal* journal_;
  const std::string url_;
  const Results results_;
  IVornManagerNotify* const notify_;
  const std::function<void()> onStop_;
  std::mutex mu_;
  bool stopped_ = false;      // guarded by mu_
  std::vector<Push> pushes_;  // guarded by mu_
};

// A screen of a fixed picture size whose content the test sets; records the time of each grab.
class FakeScreen : public IScreenCapture {
 public:
  // Every pixel (b, g, r) = `bgr` until the test fills it.
  FakeScreen(Journal* journal, IClock* clock, int width, int height, std::array<uint8_t, 3> bgr);

  // Every pixel of the next grabs becomes (b, g, r).
  void Fill(uint8_t b, uint8_t g, uint8_t r);
  // The next `count` grabs report a size that does not match their rectangle.
  void Mismatch(int count);
  // The next `count` grabs take `ms` of the clock each (a grab that sets up its buffers, or a
  // busy server), every other grab `everyMs`; the picture shows the screen as it was when the
  // grab returned.
  void Slow(int count, uint64_t ms, uint64_t everyMs);
  std::vector<uint64_t> GrabTimes();

  void SetUserInfo(UserInfo* user) override;
  void Release() override;
  void SetDrawCursor(bool) override {}
  bool GetDrawCursor() override { return false; }
  void SetFollowCursor(bool) override {}
  bool GetFollowCursor() override { return false; }
  void SetBitDepth(uint16_t bits) override;
  uint16_t GetBitDepth() override { return 24; }
  void SetCaptureRect(const RECT* rect) override;
  RECT GetCaptureRect() override;
  void SetHighlight(bool) override {}
  bool GetHighlight() override { return false; }
  void SetHighlightDimensions(const int*) override {}
  void GetHighlightDimensions(int*) override {}
  void SetHighlightForm(int) override {}
  int GetHighlightForm() override { return 0; }
  void SetHighlightAlpha(BYTE) override {}
  BYTE GetHighlightAlpha() override { return 0; }
  void SetHighlightColor(BYTE, BYTE, BYTE) override {}
  void GetHighlightColor(BYTE*, BYTE*, BYTE*) override {}
  bool Grab(const BITMAPINFOHEADER** header, const BYTE** data, int* size, RECT* rect) override;
  void EnableWindowCapture(bool on) override;
  bool IsWindowCapture() override;
  void StartPickWindow() override {}
  WindowHandle StopPickWindow() override { return 0; }
  void SetCaptureWindow(WindowHandle window) override;

 private:
  Journal* journal_;
  IClock* clock_;
  std::mutex mu_;
  RECT rect_;                    // guarded by mu_
  std::vector<uint8_t> pixels_;  // guarded by mu_
  // What the last grab handed out: like a real capture's buffer, only the grabbing thread reads it,
  // until its next grab, so a Fill meanwhile changes the next picture, never one being scaled.
  std::vector<uint8_t> grabbed_;
  BITMAPINFOHEADER header_{};    // guarded by mu_
  int mismatches_ = 0;           // guarded by mu_
  int slowGrabs_ = 0;            // guarded by mu_
  uint64_t slowMs_ = 0;          // guarded by mu_
  uint64_t grabMs_ = 0;          // guarded by mu_
  bool windowCapture_ = false;   // guarded by mu_
  std::vector<uint64_t> grabs_;  // guarded by mu_
};

class FakeMicrophone : public IAudioCapture {
 public:
  // onStop runs inside Stop, as the capture's event thread may report while it is stopped.
  FakeMicrophone(Journal* journal, bool startResult, std::function<void()> onStop = nullptr)
      : journal_(journal), start_(startResult), onStop_(std::move(onStop)) {}
  bool Start() override;
  bool Stop() override;
  int GetFlag() override { return 0; }
  void Release() override;
  bool GetFormat(WAVEFORMATEX*) override { return false; }
  bool SelectStereoMix() override { return false; }
  bool SelectMicrophone() override { return false; }

 private:
  Journal* journal_;
  bool start_;
  std::function<void()> onStop_;
};

// The desktop sound capture; counts its releases, since one released twice is a fault. Like the
// real one it refuses a second Start while started (-82).
class FakeDesktopAudio : public IDesktopAudioCapture {
 public:
  FakeDesktopAudio(Journal* journal, int startResult) : journal_(journal), start_(startResult) {}
  int EnumerateDevices(std::vector<std::wstring>*) override { return 0; }
  int SelectDevice(const wchar_t*) override { return 0; }
  int Start() override;
  int Stop() override;
  void Release() override;
  int Releases();

 private:
  Journal* journal_;
  int start_;
  std::mutex mu_;
  bool started_ = false;  // guarded by mu_
  int releases_ = 0;      // guarded by mu_
};

class FakePreview : public IVideoShowVMR {
 public:
  FakePreview(Journal* journal, bool startResult) : journal_(journal), start_(startResult) {}
  bool Start(const BITMAPINFOHEADER* header, WindowHandle host, std::wstring* error) override;
  void Stop() override;
  bool PushFrame(const uint8_t*, int, std::wstring*) override { return true; }
  bool PushFrameGdi(const uint8_t* data, int length, void* unused) override;
  void SetMode(int mode) override;
  void Release() override;

 private:
  Journal* journal_;
  bool start_;
};

class FakeCamera : public IVideoCapture {
 public:
  FakeCamera(Journal* journal, bool runResult) : journal_(journal), run_(runResult) {}
  bool Run() override;
  bool Stop() override { return true; }
  int GetKind() override { return 0; }
  void FeedAudioLevel(const int16_t*, int) override {}
  void ShowLevelBar(bool&) override {}
  void Release() override;

 private:
  Journal* journal_;
  bool run_;
};

class FakeMediaFile : public ITuvoCapture {
 public:
  explicit FakeMediaFile(Journal* journal) : journal_(journal) {}
  bool Play() override;
  bool Pause() override { return true; }
  bool Stop() override;
  bool GetDuration(int64_t*, int64_t*) override { return false; }
  bool Seek(int64_t) override { return false; }
  int64_t GetPos() override { return 0; }
  void SetLoop(bool) override {}
  void Release() override;

 private:
  Journal* journal_;
};

// The host: records statuses (from any thread) and hands out an account record, or none.
class FakeNotify : public IVornManagerNotify {
 public:
  explicit FakeNotify(UserInfo* user = nullptr) : user_(user) {}
  bool OnMessage(const char*) override { return true; }
  bool OnStatus(int level, const char* code) override;
  UserInfo* GetUserInfo() override { return user_; }
  std::vector<std::pair<int, std::string>> Statuses();

 private:
  UserInfo* user_;
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> statuses_;  // guarded by mu_
};

// A factory whose every creator builds a fake recording into one journal. Creators a test does
// not want are cleared afterwards. The world owns every fake it built (their Release only
// records), so a test can still look at a facade the manager has released.
struct FakeWorld {
  Journal journal;
  VirtualClock clock;
  std::vector<std::wstring> cameras{L"Cam A"};
  std::vector<std::wstring> microphones{L"Mic A"};
  FakeStreamer::Results streamerResults;
  bool micOk = true;
  // Read by the creator on the thread that keeps the microphone too.
  std::atomic<bool> micStarts{true};
  std::atomic<bool> micPresent{true};  // false: the microphone's device cannot be found
  std::function<void()> onMicStop;     // handed to each microphone made (see FakeMicrophone)
  bool previewStarts = true;
  bool cameraRuns = true;
  int desktopAudioStart = 0;
  // When set, runs inside every streamer's Stop with the notify that streamer was given. Set it
  // only while no host thread may stop a streamer.
  std::function<void(IVornManagerNotify*)> onStreamerStop;
  int screenWidth = 320;
  int screenHeight = 180;
  // Every pixel of each screen made, from its first grab on (blue, green, red).
  std::array<uint8_t, 3> screenColour{0x40, 0x40, 0x40};
  // How long the grabs of each screen made take (see FakeScreen::Slow).
  int slowScreenGrabs = 0;
  uint64_t slowScreenGrabMs = 0;
  uint64_t screenGrabMs = 0;
  std::vector<std::unique_ptr<FakeStreamer>> streamers;
  std::vector<std::unique_ptr<FakeScreen>> screens;
  std::vector<std::unique_ptr<FakeMicrophone>> microphonesBuilt;
  std::vector<std::unique_ptr<FakePreview>> previews;
  std::vector<std::unique_ptr<FakeCamera>> camerasBuilt;
  std::vector<std::unique_ptr<FakeMediaFile>> mediaFiles;
  std::vector<std::unique_ptr<FakeDesktopAudio>> desktopAudios;

  // The audio input watch: tells the manager's live watch, if any, that the inputs changed;
  // whether one was live.
  bool AudioInputsChanged();

  FakeStreamer* streamer() { return streamers.empty() ? nullptr : streamers.back().get(); }
  FakeScreen* screen() { return screens.empty() ? nullptr : screens.back().get(); }
  EngineFactory Factory();

  std::mutex watchMu;
  std::function<void()> watcher;  // guarded by watchMu; the live watch's
};

}  // namespace enginefakes
