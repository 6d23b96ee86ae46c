// RtmpManager: the engine object behind IVornManager. It keeps every setting of going live, owns
// the sources, the encoder facade and the preview, runs the video thread (screen pacing) and the
// audio thread (sound mixing) while live, and receives the sources' pictures and sound; a keeper
// thread opens the microphone again when its device comes back after going away.
// IVornManager may be called on any host thread: the operations that touch what Start, Stop,
// SetSource and Release use take the one operation lock, the others only atomics or the screen
// lock. The notify interfaces run on the sources' threads (each callback touches only a ring, the
// preview, the facade's queue or the keeper, all of which lock, or reports to the host).
#pragma once

#include <json/value.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/Clock.h"
#include "engine/DeviceKeeper.h"
#include "engine/EngineFactory.h"
#include "engine/IAudioCapture.h"
#include "engine/IDesktopAudioCapture.h"
#include "engine/IVideoCapture.h"
#include "engine/IVornManager.h"
#include "engine/ScreenPacer.h"
#include "engine/SoundMixer.h"
#include "engine/TuvoCapture/ITuvoCapture.h"
#include "platform/wintypes.h"

class RtmpManager final : public IAudioCaptureNotify,
                          public IVideoCaptureNotify,
                          public IVornManager,
                          public ITuvoCaptureNotify,
                          public IDesktopAudioCaptureNotify {
 public:
  // The engine's sound chain. Whatever format the account asks for, the rings, the mixer, the
  // denoise blocks and the AAC frames carry exactly this.
  static constexpr int kSampleRate = kSoundRate;
  static constexpr int kChannels = kSoundChannels;
  static constexpr int kBitsPerSample = 16;

  // clock: what the engine threads pace by; null for the system's monotonic clock.
  RtmpManager(IVornManagerNotify* notify, EngineFactory factory, IClock* clock = nullptr);
  ~RtmpManager() override;
  RtmpManager(const RtmpManager&) = delete;
  RtmpManager& operator=(const RtmpManager&) = delete;

  // IVornManager (host thread).
  void SetSource(int mode, int deviceIndex, const char* filePath, int fps, int q1, int q2,
                 int gop) override;
  bool Start() override;
  bool Stop() override;
  void Release() override;
  int GetVideoDeviceNames(const wchar_t*** names, unsigned* count) override;
  int GetAudioDeviceNames(const wchar_t*** names, unsigned* count) override;
  int SelectVideoDevice(int index) override;
  int SelectAudioDevice(int index) override;
  void SetAudioParams(int sampleRate, int channels, int bitsPerSample, int bitrate, int volume,
                      bool mute) override;
  void SetVideoParams(int width, int height, int fps, int bitrate, WindowHandle preview, int q1,
                      int q2, int gop) override;
  void SetRtmpUrl(const char* server, const char* app, const char* stream) override;
  int GetSourceMode() override;
  void setCaptrueArea(int width, int height, int x, int y) override;
  bool EnableDesktopAudio(bool on) override;
  void SetVolume(int volume, bool mute) override;
  void EnablePreview(bool on) override;
  void SetVideoBitrate(int bitrate, int vbrQuality) override;
  bool PlayFile() override;
  bool PauseFile() override;
  bool StopFile() override;
  void SetFileLoop(bool loop) override;
  bool GetFileDuration(int64_t* start, int64_t* seconds) override;
  bool SeekFile(int64_t ms) override;
  int64_t GetFilePos() override;
  void EnableWindowCapture(bool on) override;
  bool IsWindowCapture() override;
  void SetCaptureWindow(WindowHandle window) override;
  int SetRecordFile(const char* path) override;
  int EnableRecord(bool on) override;
  int SetDenoise(bool on) override;
  int SetAGC(bool on) override;
  void SetScreenPublish(bool on) override;
  void SetMirrorImage(bool on) override;

  // IAudioCaptureNotify (the microphone's streaming thread).
  bool OnAudioData(int kind, const uint8_t* data, int length, int64_t start, int64_t end) override;
  bool OnAudioDataAt(int kind, const uint8_t* data, int length, int64_t start, int64_t end,
                     int64_t capturedUs) override;
  bool OnError(std::string message, int code) override;
  int GetRenderDeviceNames(const wchar_t*** names, unsigned* count) override;
  int SelectRenderDevice(int index) override;

  // IVideoCaptureNotify (the video thread, the camera's threads, the media file's delivery).
  bool GetScreenPublish() override;
  bool GetMirrorImage() override;
  bool OnVideoFrame(int kind, const uint8_t* data, int length, int64_t start, int64_t end) override;
  bool OnPreviewFrame(int kind, const uint8_t* data, int length, int64_t start,
                      int64_t end) override;
  bool OnRawFrame(int kind, const uint8_t* data, int length, int64_t start, int64_t end) override;
  bool OnHDVideoCapNotify(std::string message, int kind) override;

  // ITuvoCaptureNotify (the media file's decode and delivery threads).
  void OnTuvoCapturePlayComplete() override;
  void Reserved() override;
  bool OnVideoFrame(const BITMAPINFOHEADER* format, const uint8_t* data, int length,
                    int64_t pts) override;
  int OnAudioData(const WAVEFORMATEX* format, const uint8_t* data, int length,
                  int64_t pts) override;
  void OnTuvoCaptureStatus(int category, int code, int status, const wchar_t* message) override;

  // IDesktopAudioCaptureNotify (the loopback thread).
  void OnError(const std::string& text) override;
  void OnAudioData(const WAVEFORMATEX* format, BYTE* data, int* length, DWORD* flags) override;
  void OnAudioDataAt(const WAVEFORMATEX* format, BYTE* data, int* length, DWORD* flags,
                     int64_t playedUs) override;
  int OnGetAudioFormat(WAVEFORMATEX* format) override;
  void OnStop() override;
  void OnDeviceChanged(const char* name) override;

  // The settings the next Start goes live with, as the setters left them. Host thread.
  struct Settings {
    int sampleRate, channels, bitsPerSample, audioBitrate, bytesPerSecond, volume;
    bool mute, denoise, agc, desktopAudio;
    int outWidth, outHeight, captureWidth, captureHeight, fps, videoBitrate, q1, q2, gop;
    int vbrQuality;
    RECT captureRect;
    int frameBufferSize;
    BITMAPINFOHEADER header;
    WindowHandle previewWindow;
    bool preview, screenPublish, mirror;
    int sourceMode;
    std::string mediaPath, server, app, stream, url;
    bool hasRecordPath;
    std::string recordPath;
    bool record;
  };
  Settings CurrentSettings();

  // The selected device of a list and its identity among same-named devices. Host thread.
  struct DeviceChoice {
    int position, nameId, nameSum;
  };
  DeviceChoice VideoDevice();
  DeviceChoice AudioDevice();

 private:
  // One device list as read at construction, with its name index and selection.
  struct DeviceNames {
    std::vector<std::wstring> names;
    // name -> (devices bearing it, their positions in ascending order)
    std::map<std::wstring, std::pair<int, std::vector<int>>> index;
    int selected = 0;
    int nameId = 0;
    int nameSum = 0;
    // Arrays handed to the host; they stay valid while the manager lives.
    std::vector<std::unique_ptr<const wchar_t*[]>> handedOut;

    void Fill(const std::vector<std::wstring>* list);
    int HandOut(const wchar_t*** out, unsigned* count);
    int Select(int index);
  };

  // Holds the operation lock for one host call, unless the call comes from inside one of this
  // manager's notify callbacks and would have to wait for it: on the thread that holds it (Start
  // reporting a status), or on an engine thread whose end the holder may be waiting for. Then it
  // holds nothing, the call returns its failure value, and the refusal is logged once per
  // operation. Start, Stop, SetSource and Release, which start or join engine threads, are refused
  // inside every callback.
  class OperationGuard {
   public:
    enum Inside { kRefusedInCallbacks, kTakenWhenFree };
    OperationGuard(RtmpManager& m, const char* method, Inside inside = kTakenWhenFree);
    ~OperationGuard();
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;
    explicit operator bool() const { return held_; }

   private:
    RtmpManager& m_;
    bool held_ = false;
  };

  // What the engine tells the host passes through here, marked as this manager's callback on the
  // reporting thread, so that a call the host makes from inside it cannot wait for the lock. A
  // record file that ends on error switches the manager's recording off on its way, also without
  // a host (host null: nothing is passed on).
  class HostNotify final : public IVornManagerNotify {
   public:
    HostNotify(RtmpManager* owner, IVornManagerNotify* host) : owner_(owner), host_(host) {}
    bool OnMessage(const char* json) override;
    bool OnStatus(int level, const char* code) override;
    UserInfo* GetUserInfo() override;

   private:
    RtmpManager* const owner_;
    IVornManagerNotify* const host_;
  };

  // The host's notify interface as the engine calls it; null when the host passed none.
  IVornManagerNotify* Notify() { return notify_ != nullptr ? &hostNotify_ : nullptr; }
  void LogRefusedOnce(const char* method);

  // Stop with operationMu_ held.
  bool StopLocked();
  // Takes a video bit rate up to the engine's ceiling; a higher one keeps the current rate and is
  // logged under method.
  void SetVideoBitrateLocked(int bitrate, const char* method);
  // The engine threads: the screen pacing loop and the mixing loop, each until the running flag
  // clears. Their results are not used.
  int VideoThreadMain();
  int AudioThreadMain();
  // Video thread: one picture of the screen capture fitted into frame, under the screen lock.
  ScreenPacer::GrabResult GrabScreen(uint8_t* frame, int width, int height);
  // Video thread, as the picture just grabbed, due at dueAtMs, is delivered: the instant from
  // which it shows the screen (clock_).
  uint64_t ScreenShownFrom(uint64_t dueAtMs);
  // Any picture thread: hands a picture to the facade with its stamp.
  void QueuePicture(const uint8_t* data, int length, int64_t stamp);
  // The engine clock's reading (clock_) at a monotonic instant given in microseconds, as a sound
  // input tells when its sound was captured: taken as its distance from now, since the engine's
  // clock may be a test's own.
  uint64_t EngineMsAt(int64_t monotonicUs);
  // Host thread, while live: replaces the picture source by the one SourceMode names.
  void SwitchSource();
  void startCamera();
  void StartMicrophone();
  // Creates the microphone StartMicrophone chose and starts it (runs: whether it started); null
  // when it cannot be made (its device is not there).
  IAudioCapture* OpenMicrophone(bool* runs);
  // The microphone keeper's hooks (its thread): the device went away; it may be back.
  void DropMicrophone();
  bool ReopenMicrophone();
  void StartPreview();
  // Stops and releases the sources. While running only the picture source changes; while idle
  // everything goes (also the desktop sound, whose switch is kept for the next Start).
  void TearDownSources();
  void Report(int level, const char* code);
  UserInfo* HostUserInfo();  // null without a host
  std::string PublishUrl() const;

  IVornManagerNotify* const notify_;  // the host's; reached through Notify()
  HostNotify hostNotify_;
  const EngineFactory factory_;
  IClock* const clock_;
  // One host operation at a time, whichever thread the host calls on (see OperationGuard). Never
  // taken by an engine thread, so Stop may join the threads under it. Taken before screenMu_.
  std::mutex operationMu_;
  std::atomic<std::thread::id> operationOwner_{};  // the thread holding operationMu_, if any
  std::mutex refusedMu_;
  std::set<std::string> refusedLogged_;  // guarded by refusedMu_

  // Devices (host thread).
  IDeviceList* deviceList_ = nullptr;
  DeviceNames videoDevices_, audioDevices_, renderDevices_;
  // The microphone as each Start chose it: its name and its place among same-named inputs.
  std::string micName_;
  int micNameId_ = 0, micNameSum_ = 0;
  std::string micError_;  // the microphone appends to it while it lives
  std::string cameraError_;
  std::string cameraName_;  // set when a camera source is built
  std::wstring renderName_;

  // Sound: the rings, the switches, the mixing state and the audio clock.
  int sampleRate_ = kSampleRate;
  int channels_ = kChannels;
  int bitsPerSample_ = kBitsPerSample;
  int audioBitrate_ = 36000;
  int bytesPerSecond_ = kSampleRate * kChannels * kBitsPerSample / 8;
  SoundMixer mixer_;
  std::atomic<bool> desktopAudioOn_{false};

  // Pictures. Set only while not running; read by the video thread and the picture callbacks.
  int outWidth_ = 640;
  int outHeight_ = 480;
  std::atomic<int> fps_{7};  // also read by the video thread while live
  int videoBitrate_ = 200000;
  int q1_ = 29;
  int q2_ = 29;
  int gop_ = 3;
  int vbrQuality_ = 0;
  ScreenPacer pacer_;    // holds the current and previous picture
  uint64_t grabMs_ = 0;  // video thread: the instant the screen picture being delivered shows
  // Video thread: where the next picture's span starts; 0 before the first picture.
  uint64_t shownSince_ = 0;
  int frameBufferSize_ = 0;
  int frameBufferWidth_ = 0;
  int frameBufferHeight_ = 0;
  BITMAPINFOHEADER header_{};
  WindowHandle previewWindow_ = 0;
  std::atomic<bool> previewOn_{false};
  std::atomic<bool> screenPublish_{true};
  std::atomic<bool> mirror_{false};

  // The screen capture and the area it grabs: the host's setters and the video thread's Grab
  // take this lock, so a rectangle never changes under a grab in progress.
  std::mutex screenMu_;
  int captureWidth_ = 640;                   // guarded by screenMu_
  int captureHeight_ = 480;                  // guarded by screenMu_
  RECT captureRect_{0, 0, 640, 480};         // guarded by screenMu_
  IScreenCapture* screenCapture_ = nullptr;  // guarded by screenMu_

  // Source.
  std::atomic<int> sourceMode_{kSourceScreen};
  std::atomic<bool> screenActive_{false};
  std::string mediaPath_;

  // Publishing.
  std::string server_, app_, stream_;
  std::string publishUrl_;  // the facade keeps a pointer to it until publishing has started
  // Every record path handed to a facade stays valid, since its streamer keeps the pointer.
  std::list<std::string> recordPaths_;
  bool hasRecordPath_ = false;
  // Also cleared by a send thread when the record file ends on error (HostNotify).
  std::atomic<bool> recordOn_{false};

  // Running.
  std::atomic<bool> running_{false};
  std::atomic<bool> publishing_{false};
  std::thread videoThread_, audioThread_;

  // Owned objects, each ended through its own Release. Facade and preview are read by the
  // picture callbacks.
  // The host thread's while not live; while live the microphone keeper's (Start makes it before
  // the keeper begins, Stop lets go of it after the keeper has ended).
  IAudioCapture* microphone_ = nullptr;
  DeviceKeeper microphoneKeeper_{{[this] { DropMicrophone(); },
                                  [this] { return ReopenMicrophone(); }, factory_.audioInputWatch}};
  IDesktopAudioCapture* desktopAudio_ = nullptr;
  bool desktopAudioStarted_ = false;  // under the operation lock, with desktopAudio_
  // The desktop sound has no output device left (said once until it has one again).
  std::atomic<bool> desktopNoDevice_{false};
  IVideoCapture* camera_ = nullptr;
  ITuvoCapture* mediaFile_ = nullptr;
  // The media file's delivery thread: its last sound block's stamp (-1: none yet), where that
  // block ends, where it starts in the file's ring, whether it came after the last picture, and
  // that picture's stamp (-1: none yet).
  struct FileSound {
    int64_t pts = -1, endPts = -1;
    int64_t position = 0;
    bool fresh = false;
    int64_t picturePts = -1;
  };
  FileSound fileSound_;
  std::atomic<IRtmpStreamer*> streamer_{nullptr};
  std::atomic<IVideoShowVMR*> preview_{nullptr};

  // The engine message, built on the media file's decode thread.
  Json::Value messageRoot_, messageParams_;
};
