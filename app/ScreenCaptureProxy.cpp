// CScreenCaptureProxy: account settings to engine settings, going live, the source switches and
// the status dispatch. Engine calls are made on the UI thread only.
#include "app/ScreenCaptureProxy.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "app/skin/Messages.h"
#include "app/skin/PaintManager.h"
#include "common/CountlyManager.h"
#include "common/TextConvert.h"
#include "common/TextUtil.h"
#include "common/UserInfo.h"
#include "engine/IDataAnalysis.h"
#include "platform/log/PlatformLog.h"
#include "platform/sysinfo/HostLookup.h"

namespace {

// The engine encodes 4:2:0 pictures, so sides are even; it refuses sides below 16 and sizes beyond
// 4096 x 2304, keeping the previous size, and the proxy keeps its own sizes the same way.
constexpr int kMinOutputSide = 16;
constexpr int kMaxOutputWidth = 4096;
constexpr int kMaxOutputHeight = 2304;
// Without a usable key-frame distance, one key frame every three seconds.
constexpr int kDefaultGopSeconds = 3;
// A VBR quality below this is sent to the engine's bit-rate switch as 0 (constant bit rate).
constexpr int kMinVbrQuality = 5;
// The capture frame's border: the captured area lies this far inside the frame's rectangle.
constexpr int kFrameBorder = 3;

// Saturates rather than wraps: a 64-bit product beyond the int range becomes INT_MIN or INT_MAX.
// For example, a kbit/s figure times 1024 that passes INT_MAX is sent as INT_MAX.
int ClampToInt(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// A key-frame distance from the account's numbers; 0 or less becomes three seconds at fps.
int KeyFrameDistance(int64_t frames, int fps) {
  // For example, 0 frames at 25 fps becomes 75. The multiplication is done in 64 bits, so a large
  // fps cannot wrap before the clamp.
  if (frames <= 0) frames = int64_t{kDefaultGopSeconds} * fps;
  return ClampToInt(frames);
}

// A wide path as a file name in UTF-8; nothing for a path no file can have.
std::optional<std::string> ToFsPath(const std::wstring& path) {
  if (path.empty()) return std::nullopt;
  // A zero would cut the name short at c_str(). Surrogate codes and values past 0x10FFFF are not
  // characters, so UTF-8 cannot hold them.
  for (wchar_t c : path) {
    const auto code = static_cast<uint32_t>(c);
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return std::nullopt;
  }
  return WideToUtf8(path);
}

// The size rounded down to even sides, or nothing for one the engine would not take.
std::optional<std::pair<int, int>> OutputSize(int width, int height) {
  // Clearing bit 0 rounds down. For example, 1281 x 721 becomes 1280 x 720, and 17 becomes 16. The
  // limits are checked after rounding, so 4097 passes as 4096.
  width &= ~1;
  height &= ~1;
  if (width < kMinOutputSide || height < kMinOutputSide || width > kMaxOutputWidth ||
      height > kMaxOutputHeight) {
    return std::nullopt;
  }
  return std::pair{width, height};
}

// "host:port" without the port; any other text as it stands.
std::string WithoutPort(const std::string& host) {
  // The colon is taken out only when there is exactly one and digits follow it. So
  // "live.host:1935" becomes "live.host", while "::1", "host:" and "host:abc" come back unchanged.
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos || colon + 1 == host.size()) return host;
  if (host.find(':') != colon) return host;
  const bool digits = std::all_of(host.begin() + static_cast<std::ptrdiff_t>(colon) + 1, host.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  return digits ? host.substr(0, colon) : host;
}

}  // namespace

CScreenCaptureProxy::Services CScreenCaptureProxy::DefaultServices(HWND mainWindow) {
  Services s;
  s.createEngine = [](IVornManagerNotify* notify) { return CreateVornManager(notify); };
  // The window handle is captured by value. An empty payload posts with no payload object, and a
  // non-empty one moves into a TextPayload that the message carries.
  s.post = [mainWindow](int code, std::string payload) {
    std::unique_ptr<skin::MessagePayload> text;
    if (!payload.empty()) text = std::make_unique<skin::TextPayload>(std::move(payload));
    return skin::PostMessage(mainWindow, WM_PROXY_NOTIFY, static_cast<skin::WPARAM>(code), 0,
                             std::move(text));
  };
  s.resolve = [](const std::string& host) {
    return platform::ResolveFirstIPv4(host, kHostLookupDeadline);
  };
  // The statistics object is fetched on every call, not held by the services.
  s.dnsServer = [] { return LoadDataAnalysis()->GetDnsServer(); };
  // A null message selects the RecordEvent overload without a message text.
  s.record = [](const std::string& key, const std::string* message, const Segmentation& seg) {
    CountlyManager* countly = CountlyManager::GetInstance();
    if (message != nullptr) {
      countly->RecordEvent(key, *message, seg, 1);
    } else {
      countly->RecordEvent(key, seg, 1);
    }
  };
  return s;
}

namespace {
// Each empty member takes the matching default from DefaultServices(0). The default poster made
// here targets window 0, so a caller who leaves post empty posts to window 0.
CScreenCaptureProxy::Services Completed(CScreenCaptureProxy::Services s) {
  CScreenCaptureProxy::Services d = CScreenCaptureProxy::DefaultServices(0);
  if (!s.createEngine) s.createEngine = d.createEngine;
  if (!s.post) s.post = d.post;
  if (!s.resolve) s.resolve = d.resolve;
  if (!s.dnsServer) s.dnsServer = d.dnsServer;
  if (!s.record) s.record = d.record;
  return s;
}
}  // namespace

CScreenCaptureProxy::CScreenCaptureProxy(ScreenCaptureProxyNotify* notify, HWND mainWindow)
    : CScreenCaptureProxy(notify, DefaultServices(mainWindow)) {}

// The constructing thread becomes the UI thread for every later OnUiThread check, so the proxy
// must be built on that thread.
CScreenCaptureProxy::CScreenCaptureProxy(ScreenCaptureProxyNotify* notify, Services services)
    : notify_(notify),
      services_(Completed(std::move(services))),
      uiThread_(std::this_thread::get_id()) {}

CScreenCaptureProxy::~CScreenCaptureProxy() { ReleaseEngine(); }

// The engine is stopped before it is released. The pointer is then nulled, so a second call, or
// the destructor after an explicit call, does nothing.
void CScreenCaptureProxy::ReleaseEngine() {
  if (m_pEngine == nullptr) return;
  m_pEngine->Stop();
  m_pEngine->Release();
  m_pEngine = nullptr;
}

bool CScreenCaptureProxy::OnUiThread(const char* operation) const {
  if (std::this_thread::get_id() == uiThread_) return true;
  std::fprintf(stderr, "CScreenCaptureProxy::%s: refused off the UI thread\n", operation);
  return false;
}

// The engine is made only if none exists yet. The device names and the account settings are read
// again on every Init.
void CScreenCaptureProxy::Init(HWND frameWindow, WindowHandle previewWindow) {
  if (!OnUiThread("Init")) return;
  frameWindow_ = frameWindow;
  previewWindow_ = previewWindow;
  RegisterCameraFilter("/s");
  if (m_pEngine == nullptr) m_pEngine = services_.createEngine(this);
  RefreshDeviceNames();
  ApplyAccountSettings();
}

void CScreenCaptureProxy::RefreshDeviceNames() {
  if (!OnUiThread("RefreshDeviceNames") || m_pEngine == nullptr) return;
  // The vector is cleared first, so a failed call or a null array leaves it empty. A null name
  // becomes "" so each index still matches the engine's device index.
  auto copy = [](int (IVornManager::*get)(const wchar_t***, unsigned*), IVornManager* engine,
                 std::vector<std::wstring>& into) {
    into.clear();
    const wchar_t** names = nullptr;
    unsigned count = 0;
    if ((engine->*get)(&names, &count) != 0 || names == nullptr) return;
    for (unsigned i = 0; i < count; ++i) into.emplace_back(names[i] != nullptr ? names[i] : L"");
  };
  copy(&IVornManager::GetAudioDeviceNames, m_pEngine, m_vecAudioDevices);
  copy(&IVornManager::GetVideoDeviceNames, m_pEngine, m_vecVideoDevices);
}

void CScreenCaptureProxy::ApplyAccountSettings() {
  if (!OnUiThread("ApplyAccountSettings")) return;
  const UserInfo& a = *UserInfo::GetInstance();
  app_ = WideToUtf8(a.PublishRoomInfo);
  stream_ = WideToUtf8(a.stream);
  server_ = WideToUtf8(a.PubUrlPub + a.Domain);

  // Products go through 64 bits and ClampToInt, so oversized account values saturate instead of
  // wrapping. Video bit rates are account figures times 1024; the audio rate is times 1000.
  desktop_.fps = ClampToInt(int64_t{a.VDFPS} + 3);
  desktop_.quality = a.VBRQuality;
  desktop_.bitrate = ClampToInt(int64_t{a.VDBitRate} * 1024);
  desktop_.vbrQuality = a.VBRQuality;
  // The desktop distance uses the adjusted fps. For example, VDFPS 10 gives fps 13, and an
  // interval of 2 s gives 26 frames.
  desktop_.gop = KeyFrameDistance(int64_t{desktop_.fps} * a.VDIntervalSecond, desktop_.fps);

  file_.fps = a.VFFPS;
  file_.quality = a.VBRFQuality;
  file_.bitrate = ClampToInt(int64_t{a.VFBitRate} * 1024);
  file_.vbrQuality = a.VBRFQuality;
  file_.gop = KeyFrameDistance(int64_t{a.VFFPS} * a.VDIntervalSecond, a.VFFPS);

  camera_.fps = a.VCFPS;
  // The camera quantiser comes from abrCqmin and its VBR quality from CQuality, unlike the other
  // two sources, which use a single account field for both.
  camera_.quality = a.abrCqmin;
  camera_.bitrate = ClampToInt(int64_t{a.VCBitRate} * 1024);
  camera_.vbrQuality = a.CQuality;
  camera_.gop = KeyFrameDistance(int64_t{a.VCFPS} * a.VDIntervalSecond, a.VCFPS);

  audioSampleRate_ = a.ADSampleRate;
  audioBitrate_ = ClampToInt(int64_t{a.ADBitRate} * 1000);
  audioChannels_ = a.ADChannels;
  audioBits_ = a.ADBitperSample;

  // Both sizes, live or not: the engine takes a new size only at its next start anyway.
  if (const auto size = OutputSize(a._vDWidth, a._vDHeight)) {
    std::tie(pendingWidth_, pendingHeight_) = *size;
    std::tie(m_iOutWidth, m_iOutHeight) = *size;
  }
}

void CScreenCaptureProxy::SetOutputSize(int width, int height) {
  if (!OnUiThread("SetOutputSize")) return;
  const auto size = OutputSize(width, height);
  if (!size) return;
  std::tie(pendingWidth_, pendingHeight_) = *size;
  // While live, only the pending size changes. StartPublish copies it into the current size at the
  // next start.
  if (!connected_) std::tie(m_iOutWidth, m_iOutHeight) = *size;
}

int CScreenCaptureProxy::StartPublish() {
  if (!OnUiThread("StartPublish")) return 0;
  const UserInfo& a = *UserInfo::GetInstance();
  // The lookup can hold the UI thread for up to kHostLookupDeadline before going live continues.
  ProbePublishHost(WideToAnsi(a.PubUrlPub + a.Domain), services_);

  // This replaces the distance set by ApplyAccountSettings. For example, an interval of 2 and
  // VDFPS 10 give (2+2)*10 = 40; a product of 0 or less falls back to three seconds at
  // desktop_.fps.
  desktop_.gop = KeyFrameDistance((int64_t{a.VDIntervalSecond} + 2) * a.VDFPS, desktop_.fps);
  if (m_pEngine == nullptr) {
    m_pEngine = services_.createEngine(this);
    RefreshDeviceNames();
  }
  if (m_pEngine == nullptr) {
    OnStatus(kStatusInfo, StatusCode::kConnectFailed);
    return 0;
  }
  // A negative index leaves the engine's own device choice untouched.
  if (m_iVideoDevice >= 0) m_pEngine->SelectVideoDevice(m_iVideoDevice);
  if (m_iAudioDevice >= 0) m_pEngine->SelectAudioDevice(m_iAudioDevice);

  // The pending size is applied first. The account's "WxH" text can then replace it, and an
  // unparsable text gives 0 x 0, which SetOutputSize ignores.
  m_iOutWidth = pendingWidth_;
  m_iOutHeight = pendingHeight_;
  const auto [width, height] = ParseResolution(a.GetOutResolution(), L"x", 0, 0);
  SetOutputSize(width, height);

  audioVolume_ = a._iVolume;
  m_pEngine->SetDenoise(a._antiNoise);
  m_pEngine->SetAudioParams(audioSampleRate_, audioChannels_, audioBits_, audioBitrate_,
                            audioVolume_, false);
  // A positive VBR quality sends a bit rate of 0. The quantiser fills both quality slots.
  m_pEngine->SetVideoParams(m_iOutWidth, m_iOutHeight, desktop_.fps,
                            desktop_.vbrQuality > 0 ? 0 : desktop_.bitrate, previewWindow_,
                            desktop_.quality, desktop_.quality, desktop_.gop);
  m_pEngine->SetRtmpUrl(("rtmp://" + server_).c_str(), app_.c_str(), stream_.c_str());

  // OnStatus runs here on the UI thread, so connected_ is already set. On success it also applies
  // the stored frame rectangle before the event is recorded.
  if (m_pEngine->Start()) {
    OnStatus(kStatusInfo, StatusCode::kConnectSuccess);
    services_.record("PutClick", nullptr,
                     {{"StartPubTime", WideToAnsi(FormatLocalTime(L"%Y-%m-%d %H:%M:%S"))}});
  } else {
    OnStatus(kStatusInfo, StatusCode::kConnectFailed);
  }
  return 0;
}

void CScreenCaptureProxy::ApplyCaptureArea(const RECT& rect) {
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  // These quiet checks come before the thread check, so an empty rectangle or an offline proxy
  // returns without a refusal message.
  if (width <= 0 || height <= 0 || m_pEngine == nullptr || !connected_) return;
  if (!OnUiThread("ApplyCaptureArea")) return;
  m_pEngine->setCaptrueArea(width, height, rect.left, rect.top);
}

void CScreenCaptureProxy::OnFrameRectChanged(const RECT& rect) {
  if (!OnUiThread("OnFrameRectChanged") || m_pEngine == nullptr) return;
  // A moved frame means area capture, so any window capture is turned off first.
  if (m_pEngine->IsWindowCapture()) m_pEngine->EnableWindowCapture(false);
  // For example, a frame of (100,100)-(740,580) becomes (103,103)-(737,577), a 634 x 474 area.
  const RECT inner{rect.left + kFrameBorder, rect.top + kFrameBorder, rect.right - kFrameBorder,
                   rect.bottom - kFrameBorder};
  {
    // The rectangle is stored under the lock because OnStatus reads it from engine threads. It is
    // stored even when offline, so that going live can apply it later.
    std::lock_guard lock(frameMu_);
    frameRect_ = inner;
  }
  ApplyCaptureArea(inner);
}

bool CScreenCaptureProxy::StartRecording(const std::wstring& path) {
  if (!OnUiThread("StartRecording") || m_pEngine == nullptr) return false;
  const std::optional<std::string> file = ToFsPath(path);
  if (!file) return false;
  m_pEngine->SetRecordFile(file->c_str());
  m_pEngine->EnableRecord(true);
  return true;
}

void CScreenCaptureProxy::SwitchSource(int mode, int deviceIndex, const std::string* path, int fps,
                                       int quality, int gop, int bitrate, int vbrQuality) {
  // Callers check for an engine first, since this dereferences it unconditionally. A VBR quality
  // below 5 goes as 0; for example, 4 goes as 0 and 5 stays 5.
  m_pEngine->SetSource(mode, deviceIndex, path != nullptr ? path->c_str() : nullptr, fps, quality,
                       quality, gop);
  m_pEngine->SetVideoBitrate(bitrate, vbrQuality < kMinVbrQuality ? 0 : vbrQuality);
}

bool CScreenCaptureProxy::UseDesktopSource() {
  if (!OnUiThread("UseDesktopSource") || m_pEngine == nullptr) return false;
  SwitchSource(kSourceScreen, 0, nullptr, desktop_.fps, desktop_.quality, desktop_.gop,
               desktop_.bitrate, desktop_.vbrQuality);
  m_iSourceType = PROXY_SOURCE_DESKTOP;
  return true;
}

bool CScreenCaptureProxy::UseCameraSource(int deviceIndex) {
  if (!OnUiThread("UseCameraSource") || m_pEngine == nullptr) return false;
  SwitchSource(kSourceCamera, deviceIndex, nullptr, camera_.fps, camera_.quality, camera_.gop,
               camera_.bitrate, camera_.vbrQuality);
  m_iSourceType = PROXY_SOURCE_CAMERA;
  return true;
}

bool CScreenCaptureProxy::UseFileSource(const std::wstring& path) {
  if (!OnUiThread("UseFileSource") || m_pEngine == nullptr) return false;
  std::optional<std::string> file = ToFsPath(path);
  if (!file) return false;
  // The path lives in a member, so the pointer handed to SetSource stays valid until the next file
  // switch replaces it.
  mediaPath_ = std::move(*file);
  SwitchSource(kSourceMediaFile, 0, &mediaPath_, file_.fps, file_.quality, file_.gop, file_.bitrate,
               file_.vbrQuality);
  m_iSourceType = PROXY_SOURCE_FILE;
  return true;
}

bool CScreenCaptureProxy::OnMessage(const char* json) {
  // A null or empty text posts nothing and returns false.
  if (json == nullptr || *json == '\0') return false;
  services_.post(PROXY_NOTIFY_MESSAGE, std::string(json));
  return true;
}

bool CScreenCaptureProxy::OnStatus(int, const char* code) {
  if (code == nullptr || *code == '\0') return false;
  // The main window hears every non-empty code before the proxy acts on it; the level argument is
  // ignored.
  if (notify_ != nullptr) notify_->OnProxyStatus(code);
  if (std::strcmp(code, StatusCode::kConnectClosed) == 0) {
    services_.post(PROXY_NOTIFY_CLOSED, std::string());
    connected_ = false;
  } else if (std::strcmp(code, StatusCode::kConnectSuccess) == 0) {
    connected_ = true;
    // From an engine thread the area is not applied; the next OnFrameRectChanged on the UI thread
    // applies it.
    if (std::this_thread::get_id() == uiThread_) ApplyCaptureArea(FrameRect());
  } else if (std::strcmp(code, StatusCode::kAudioCaptureError) == 0) {
    services_.post(PROXY_NOTIFY_AUDIO_ERROR, std::string());
  } else if (std::strcmp(code, StatusCode::kVideoCaptureError) == 0) {
    services_.post(PROXY_NOTIFY_VIDEO_ERROR, std::string());
  }
  return true;
}

UserInfo* CScreenCaptureProxy::GetUserInfo() { return UserInfo::GetInstance(); }

RECT CScreenCaptureProxy::FrameRect() {
  std::lock_guard lock(frameMu_);
  return frameRect_;
}

void ProbePublishHost(const std::string& host, const CScreenCaptureProxy::Services& services) {
  const std::optional<std::string> address = services.resolve(WithoutPort(host));
  if (!address) {
    const std::string failed = "Get Failed";
    // A failed lookup records only this event; "GetDns" is skipped.
    services.record("GetHostByName", &failed, {});
    return;
  }
  services.record("GetHostByName", nullptr, {{"IP", *address}, {"Host", host}});
  const char* dns = services.dnsServer();
  // A null server is recorded as an empty message.
  const std::string server = dns != nullptr ? dns : "";
  services.record("GetDns", &server, {});
}

void RegisterCameraFilter(const char*) {
  static std::once_flag said;
  // The switches argument is ignored; the note is logged once per process, however often Init
  // runs.
  std::call_once(said, [] {
    PLATFORM_LOG_INFO("RegisterCameraFilter", "virtual camera filter: not applicable on Linux");
  });
}

std::string GetExeDirA() {
  std::wstring folder = skin::CPaintManagerUI::GetInstancePath();
  // A lone "/" is kept, so the root folder does not become empty.
  if (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
  return WideToUtf8(folder);
}
