// CScreenCaptureProxy: the windows' way to the engine. It makes the engine once, keeps copies of
// its device names, turns the account record into engine settings, and carries going live, the
// source switches, the capture area and recording. Every status reaches the main window at once;
// the engine's messages and the closed connection and capture errors are posted to it.
// Threads: the proxy is made on the UI thread and every operation that calls the engine runs
// there (elsewhere it is refused). OnStatus and OnMessage also come from engine threads: they touch
// only the connected flag (atomic), the frame rectangle (locked) and the poster, which never
// blocks; engine calls they imply (the capture area) are made only on the UI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/IVornManager.h"
#include "platform/wintypes.h"

// The source types, as the windows count them.
inline constexpr int PROXY_SOURCE_DESKTOP = 1;
inline constexpr int PROXY_SOURCE_FILE = 2;
inline constexpr int PROXY_SOURCE_CAMERA = 3;

// Posted to the main window: wParam one of the codes below; PROXY_NOTIFY_MESSAGE carries the
// engine's JSON text as a skin::TextPayload.
inline constexpr UINT WM_PROXY_NOTIFY = 4031;
inline constexpr int PROXY_NOTIFY_CLOSED = 2;
inline constexpr int PROXY_NOTIFY_MESSAGE = 12;
inline constexpr int PROXY_NOTIFY_AUDIO_ERROR = 13;
inline constexpr int PROXY_NOTIFY_VIDEO_ERROR = 14;

class CScreenCaptureProxy : public IVornManagerNotify {
 public:
  // The main window: every status text, at once, on the reporting thread.
  class ScreenCaptureProxyNotify {
   public:
    virtual ~ScreenCaptureProxyNotify() = default;
    virtual void OnProxyStatus(const char* code) = 0;
  };

  using Segmentation = std::map<std::string, std::string>;
  // What the proxy reaches beyond itself. An empty member takes its default.
  struct Services {
    // Makes the engine that reports to the proxy. Default: CreateVornManager.
    std::function<IVornManager*(IVornManagerNotify*)> createEngine;
    // Posts WM_PROXY_NOTIFY with the code and the payload ("" for none) to the main window; safe
    // from any thread, never blocks, owns the payload. Default: the window given to the proxy.
    std::function<bool(int code, std::string payload)> post;
    // The first IPv4 address of a host, dotted. Default: the process's shared lookups (one in
    // flight per host, however often a start or a login asks), waited for at most
    // kHostLookupDeadline.
    std::function<std::optional<std::string>(const std::string& host)> resolve;
    // The first DNS server, or null. Default: the engine's statistics object.
    std::function<const char*()> dnsServer;
    // Records an analytics event, count 1; texts in code page 936; message may be null.
    // Default: CountlyManager.
    std::function<void(const std::string& key, const std::string* message,
                       const Segmentation& segmentation)>
        record;
  };
  // The UI thread waits this long for the publish host's address before it goes on without.
  static constexpr std::chrono::milliseconds kHostLookupDeadline{2000};
  static Services DefaultServices(HWND mainWindow);

  CScreenCaptureProxy(ScreenCaptureProxyNotify* notify, HWND mainWindow);
  CScreenCaptureProxy(ScreenCaptureProxyNotify* notify, Services services);
  // Stops and releases the engine.
  ~CScreenCaptureProxy() override;
  // Stops and releases the engine now, whoever else still holds the proxy: the windows it renders
  // into and reports to may go after this. The proxy then has no engine. UI thread.
  void ReleaseEngine();
  CScreenCaptureProxy(const CScreenCaptureProxy&) = delete;
  CScreenCaptureProxy& operator=(const CScreenCaptureProxy&) = delete;

  // Keeps the capture frame's window and the preview's native window (an X11 id, handed to the
  // engine), makes the engine, copies its device names and applies the account's settings.
  void Init(HWND frameWindow, WindowHandle previewWindow);
  void RefreshDeviceNames();
  void ApplyAccountSettings();
  // The size the next start encodes (and at once, while not live). A size is rounded down to even
  // sides; one with a side below 16 or beyond 4096 x 2304 (what the engine takes) is ignored.
  void SetOutputSize(int width, int height);
  // The size the next start encodes.
  std::pair<int, int> PendingOutputSize() const { return {pendingWidth_, pendingHeight_}; }
  // Goes live with the account's settings; the outcome comes as "NetConnection.Connect.Success"
  // or "NetConnection.Connect.Failed" through OnStatus before it returns. Returns 0.
  int StartPublish();
  void ApplyCaptureArea(const RECT& rect);
  // The capture frame's rectangle in screen coordinates.
  void OnFrameRectChanged(const RECT& rect);
  // Records the stream into the file. False, with nothing started, when there is no engine or the
  // path cannot be a file name.
  bool StartRecording(const std::wstring& path);
  bool UseDesktopSource();
  bool UseCameraSource(int deviceIndex);
  // False, with nothing changed, when there is no engine or the path cannot be a file name.
  bool UseFileSource(const std::wstring& path);

  // IVornManagerNotify.
  bool OnMessage(const char* json) override;
  bool OnStatus(int level, const char* code) override;
  UserInfo* GetUserInfo() override;

  // Read and set by the windows directly (UI thread).
  int m_iVideoDevice = 0;
  int m_iAudioDevice = 0;
  int m_iSourceType = PROXY_SOURCE_DESKTOP;
  std::vector<std::wstring> m_vecAudioDevices;
  std::vector<std::wstring> m_vecVideoDevices;
  IVornManager* m_pEngine = nullptr;
  int m_iOutWidth = 640;
  int m_iOutHeight = 480;

 private:
  // True on the UI thread; elsewhere says which operation was refused.
  bool OnUiThread(const char* operation) const;
  RECT FrameRect();
  void SwitchSource(int mode, int deviceIndex, const std::string* path, int fps, int quality,
                    int gop, int bitrate, int vbrQuality);

  ScreenCaptureProxyNotify* const notify_;
  const Services services_;
  const std::thread::id uiThread_;
  HWND frameWindow_ = 0;
  WindowHandle previewWindow_ = 0;
  // Publish point, UTF-8 as the engine reads it.
  std::string server_, app_, stream_;
  // Per source: frame rate, quantiser, bit rate (bit/s), VBR quality and key-frame distance.
  struct SourceSettings {
    int fps = 10, quality = 0, bitrate = 0, vbrQuality = 0, gop = 30;
  };
  SourceSettings desktop_, file_, camera_;
  int pendingWidth_ = 640;
  int pendingHeight_ = 480;
  int audioSampleRate_ = 44100, audioBitrate_ = 32000, audioChannels_ = 2, audioBits_ = 16;
  int audioVolume_ = 60;
  std::string mediaPath_;
  std::atomic<bool> connected_{false};
  std::mutex frameMu_;
  RECT frameRect_{0, 0, 0, 0};  // guarded by frameMu_
};

// Records where the publish host lies, as going live and the login do: "GetHostByName" with its
// address and then "GetDns" with the DNS server, or "GetHostByName" with "Get Failed". The host
// (code page 936) is looked up without a ":port" suffix.
void ProbePublishHost(const std::string& host, const CScreenCaptureProxy::Services& services);

// There is no virtual camera filter to register on Linux: says so once in the log.
void RegisterCameraFilter(const char* switches);
// The program folder (skin::CPaintManagerUI::GetInstancePath) in UTF-8, without a trailing "/".
std::string GetExeDirA();
