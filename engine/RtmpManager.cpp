// RtmpManager: settings, device lists, owned objects and the sources' callbacks. The IVornManager
// operations run on the host's threads, one at a time where they share state (OperationGuard);
// the callbacks on the sources' threads.
#include "engine/RtmpManager.h"

#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "engine/IDeviceList.h"
#include "engine/IScreenCapture.h"
#include "engine/IVideoShowVMR.h"
#include "engine/LogWriter.h"
#include "engine/RtmpStreamer/IRtmpStreamer.h"
#include "engine/ScaleToFit.h"

namespace {

// Quantiser used when the host passes a negative one.
constexpr int kDefaultQuantizer = 29;
// Without a GOP from the host, a key frame every three seconds.
constexpr int kDefaultGopSeconds = 3;
// Below this the encoder's rate control starves; 0 and negative values mean "not set" and stay.
constexpr int kMinVideoBitrate = 64000;
// Above this no account means what it asks: 100 Mbit/s is beyond any upload a presenter has, and
// keeps the encoder's buffer arithmetic far from the end of an int.
constexpr int kMaxVideoBitrate = 100000000;
// The output picture: 4:2:0 coding needs even sides, a side below 16 pixels is less than one of
// the encoder's blocks, and 4096 x 2304 (4K at 16:9) bounds what the picture path allocates.
constexpr int kMinOutputSide = 16;
constexpr int kMaxOutputWidth = 4096;
constexpr int kMaxOutputHeight = 2304;
// The AAC encoder's useful range for 44100 Hz stereo.
constexpr int kMinAudioBitrate = 16000;
constexpr int kMaxAudioBitrate = 98304;

// The default picture: the output size, the rate and bit rate a fresh manager publishes with.
constexpr int kDefaultWidth = 640;
constexpr int kDefaultHeight = 480;
constexpr int kDefaultFps = 7;
constexpr int kDefaultVideoBitrate = 200000;

// The key-frame settings of an account that has none to give (no host record to read).
constexpr int kDefaultIntervalSecond = 1;
constexpr int kDefaultAccountFps = 7;

// The engine threads sleep at most this long at a time, so Stop finds them promptly however far
// off their next picture or frame is. Longer than a picture at the usual rates (33 ms at 30 fps)
// and than a sound frame (23 ms): each thread wakes once per picture or frame, not every few
// milliseconds in between (on an idle machine every wake-up costs the processor a switch).
constexpr uint64_t kMaxSleepMs = 50;

// A screen picture counts as showing the screen at most this far back (see ScreenShownFrom): more
// than a grab held up on a busy machine, less than a pause anyone would notice.
constexpr uint64_t kMaxShownSpanMs = 250;
// A grab this much later than its due time is still on schedule (see ScreenShownFrom): an idle
// machine grabs within a few milliseconds of the due time. A flash is seen in the first picture
// grabbed after it, up to one interval (33 ms at 30 fps) and this much after the instant the
// picture is stamped with.
constexpr uint64_t kGrabSlackMs = 10;
// A grab that takes longer than this is not trusted to show the screen at its start (see
// GrabScreen): a grab takes a few milliseconds, a busy machine's a few more.
constexpr uint64_t kSlowGrabMs = 25;
// The screen capture alternates between two picture buffers, each set up by its first grab: the
// third grab is the first that may be quick.
constexpr int kGrabAttempts = 3;

// The screen is grabbed at the desktop's own 32 bits per pixel; the fitted pictures are 24-bit.
constexpr uint16_t kScreenBitDepth = 32;

// Status texts the engine formats itself are cut to this length.
constexpr size_t kMaxStatusChars = 199;

// A status text the engine formats itself, cut to kMaxStatusChars bytes without splitting a
// character (device names are UTF-8).
std::string CutStatus(std::string text) {
  if (text.size() <= kMaxStatusChars) return text;
  size_t end = kMaxStatusChars;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// The manager whose notify callback this thread is inside, if any.
thread_local const void* tInCallbackOf = nullptr;

// Marks the current thread as inside one of owner's notify callbacks while it lives.
class CallbackScope {
 public:
  explicit CallbackScope(const void* owner) : previous_(tInCallbackOf) { tInCallbackOf = owner; }
  ~CallbackScope() { tInCallbackOf = previous_; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const void* const previous_;
};

// The monotonic clock (std::chrono::steady_clock) in microseconds: the sound inputs' instants.
int64_t SteadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bytes of one 24-bit picture buffer, rounded down to a multiple of 4 as the scaler expects.
int64_t FrameBufferBytes(int64_t width, int64_t height) {
  return ((width * height + 1) * 3) & ~int64_t{3};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The host contract

RtmpManager::OperationGuard::OperationGuard(RtmpManager& m, const char* method, Inside inside)
    : m_(m) {
  bool refused = false;
  if (m.operationOwner_.load() == std::this_thread::get_id()) {
    // A callback of an operation in progress on this very thread.
    refused = true;
  } else if (tInCallbackOf == &m) {
    // An engine thread reporting: whoever holds the lock may be waiting for this thread to end.
    refused = inside == kRefusedInCallbacks || !m.operationMu_.try_lock();
  } else {
    m.operationMu_.lock();
  }
  if (refused) {
    m.LogRefusedOnce(method);
    return;
  }
  m.operationOwner_ = std::this_thread::get_id();
  held_ = true;
}

RtmpManager::OperationGuard::~OperationGuard() {
  if (!held_) return;
  m_.operationOwner_ = std::thread::id();
  m_.operationMu_.unlock();
}

void RtmpManager::LogRefusedOnce(const char* method) {
  {
    std::lock_guard lock(refusedMu_);
    if (!refusedLogged_.insert(method).second) return;
  }
  SC_LOG_INFO(method, "%s", "called from inside a notify callback: refused");
}

bool RtmpManager::HostNotify::OnMessage(const char* json) {
  if (host_ == nullptr) return true;
  CallbackScope scope(owner_);
  return host_->OnMessage(json);
}

bool RtmpManager::HostNotify::OnStatus(int level, const char* code) {
  // The recording ended as if switched off: the next Start must not begin another.
  const std::string_view failed = StatusCode::kRecordFailedFormat;
  if (code != nullptr &&
      std::string_view(code).starts_with(failed.substr(0, failed.find(':') + 1))) {
    owner_->recordOn_ = false;
  }
  if (host_ == nullptr) return true;
  CallbackScope scope(owner_);
  return host_->OnStatus(level, code);
}

UserInfo* RtmpManager::HostNotify::GetUserInfo() {
  if (host_ == nullptr) return nullptr;
  CallbackScope scope(owner_);
  return host_->GetUserInfo();
}

// ---------------------------------------------------------------------------------------------
// Device lists

void RtmpManager::DeviceNames::Fill(const std::vector<std::wstring>* list) {
  if (list == nullptr) return;
  names = *list;
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    auto& entry = index[names[static_cast<size_t>(i)]];
    ++entry.first;
    entry.second.push_back(i);
  }
}

int RtmpManager::DeviceNames::HandOut(const wchar_t*** out, unsigned* count) {
  if (out == nullptr || count == nullptr) return -1;
  if (*out != nullptr) return 0;
  const size_t n = names.size();
  std::unique_ptr<const wchar_t*[]> array(new (std::nothrow)
                                              const wchar_t*[std::max<size_t>(n, 1)]);
  if (!array) {
    *count = 0;
    return -1;
  }
  for (size_t i = 0; i < n; ++i) array[i] = names[i].c_str();
  *out = array.get();
  *count = static_cast<unsigned>(n);
  handedOut.push_back(std::move(array));
  return 0;
}

int RtmpManager::DeviceNames::Select(int position) {
  if (position < 0 || position >= static_cast<int>(names.size())) return -1;
  const auto& entry = index.at(names[static_cast<size_t>(position)]);
  selected = position;
  nameSum = entry.first;
  nameId = static_cast<int>(std::find(entry.second.begin(), entry.second.end(), position) -
                            entry.second.begin());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

RtmpManager::RtmpManager(IVornManagerNotify* notify, EngineFactory factory, IClock* clock)
    : notify_(notify),
      hostNotify_(this, notify),
      factory_(std::move(factory)),
      clock_(clock != nullptr ? clock : &SystemClock()),
      pacer_({[this] { return screenActive_.load(); }, [this] { return fps_.load(); },
              [this](uint8_t* frame, int width, int height) {
                return GrabScreen(frame, width, height);
              },
              [this](const uint8_t* frame, int length, int64_t due) {
                if (screenPublish_) {
                  QueuePicture(frame, length,
                               mixer_.LivePictureStamp(ScreenShownFrom(pacer_.StartMs() + due)));
                } else {
                  OnPreviewFrame(0, frame, length, due, due);
                }
              }}) {
  if (factory_.deviceList) deviceList_ = factory_.deviceList(nullptr);
  if (deviceList_ != nullptr) {
    // Read once: devices plugged in later are not seen by this manager.
    videoDevices_.Fill(deviceList_->GetList(kDeviceVideoInput));
    audioDevices_.Fill(deviceList_->GetList(kDeviceAudioInput));
    renderDevices_.Fill(deviceList_->GetList(kDeviceAudioRenderer));
  }
  SetVideoParams(kDefaultWidth, kDefaultHeight, kDefaultFps, kDefaultVideoBitrate, 0,
                 kDefaultQuantizer, kDefaultQuantizer, kDefaultGopSeconds);
}

RtmpManager::~RtmpManager() {
  if (running_) StopLocked();
  microphoneKeeper_.End();
  // No engine thread or source may call into this object once it is gone: whatever still
  // exists is stopped and released, also when the manager never went live.
  running_ = false;
  publishing_ = false;
  if (videoThread_.joinable()) videoThread_.join();
  if (audioThread_.joinable()) audioThread_.join();
  TearDownSources();
  if (IRtmpStreamer* streamer = streamer_.exchange(nullptr)) streamer->Release();
  if (deviceList_ != nullptr) {
    deviceList_->Release();
    deviceList_ = nullptr;
  }
}

void RtmpManager::Release() {
  {
    OperationGuard guard(*this, "RtmpManager::Release", OperationGuard::kRefusedInCallbacks);
    if (!guard) return;
    if (running_) StopLocked();
  }
  delete this;
}

void RtmpManager::TearDownSources() {
  if (running_) {
    if (screenActive_) screenActive_.exchange(false);
  } else {
    screenActive_ = false;
    {
      std::lock_guard lock(screenMu_);
      if (screenCapture_ != nullptr) {
        screenCapture_->Release();
        screenCapture_ = nullptr;
      }
    }
    if (microphone_ != nullptr) {
      microphone_->Stop();
      microphone_->Release();
      microphone_ = nullptr;
    }
    if (desktopAudio_ != nullptr) {
      if (desktopAudioStarted_) desktopAudio_->Stop();
      desktopAudio_->Release();
      desktopAudio_ = nullptr;
      desktopAudioStarted_ = false;
    }
    if (IVideoShowVMR* preview = preview_.exchange(nullptr)) {
      preview->Stop();
      preview->Release();
    }
  }
  if (camera_ != nullptr) {
    camera_->Release();
    camera_ = nullptr;
  }
  if (mediaFile_ != nullptr) {
    mediaFile_->Stop();
    mediaFile_->Release();
    mediaFile_ = nullptr;
  }
}

UserInfo* RtmpManager::HostUserInfo() {
  IVornManagerNotify* notify = Notify();
  return notify != nullptr ? notify->GetUserInfo() : nullptr;
}

void RtmpManager::Report(int level, const char* code) {
  if (IVornManagerNotify* notify = Notify()) notify->OnStatus(level, code);
}

// ---------------------------------------------------------------------------------------------
// Going live

bool RtmpManager::Start() {
  OperationGuard guard(*this, "RtmpManager::Start", OperationGuard::kRefusedInCallbacks);
  if (!guard || running_ || publishing_) return false;
  if (IRtmpStreamer* earlier = streamer_.exchange(nullptr)) {
    earlier->Stop();
    earlier->Release();
  }

  publishUrl_ = PublishUrl();
  IRtmpStreamer* streamer =
      factory_.streamer ? factory_.streamer(publishUrl_.c_str(), &hostNotify_) : nullptr;
  if (streamer == nullptr) {
    SC_LOG_INFO("RtmpManager::Start", "%s", "no encoder facade");
    return false;
  }
  // The first opening's key-frame distance comes from the account; the source switch below
  // reopens the encoder with the host's own settings.
  UserInfo* user = HostUserInfo();
  const int intervalSecond = user != nullptr ? user->VDIntervalSecond : kDefaultIntervalSecond;
  const int accountFps = user != nullptr ? user->VDFPS : kDefaultAccountFps;
  // In 64 bits: the host's numbers are not ours to trust. A distance no encoder takes falls back
  // to the default account's.
  int64_t firstGop = (int64_t{intervalSecond} + 2) * accountFps;
  if (firstGop < 1 || firstGop > INT_MAX) {
    SC_LOG_INFO("RtmpManager::Start", "key-frame distance %lld unusable",
                static_cast<long long>(firstGop));
    firstGop = (kDefaultIntervalSecond + 2) * kDefaultAccountFps;
  }
  // The sound chain is always the engine's own format, whatever the account asked for.
  const int video = streamer->InitVideoEecoder(outWidth_, outHeight_, fps_, videoBitrate_,
                                               static_cast<int>(firstGop));
  const int audio =
      streamer->InitAudioEncoder(kSampleRate, kChannels, audioBitrate_, kBitsPerSample);
  if (video != 0 || audio != 0) {
    // A stream without pictures or without sound is no success.
    SC_LOG_INFO("RtmpManager::Start", "encoders did not open (video %d, audio %d)", video, audio);
    streamer->Release();
    return false;
  }
  streamer_ = streamer;
  if (hasRecordPath_) {
    streamer->SetRecordFile(recordPaths_.back().c_str());
    streamer->EnableRecord(recordOn_);
  }
  if (streamer->StartPublish() < 0) {
    // The facade stays; the next Start stops and releases it first.
    SC_LOG_INFO("RtmpManager::Start", "%s", "publishing did not start");
    return false;
  }

  // A clock left over from the last run would stamp the first pictures far ahead of the sound.
  mixer_.ResetClock();
  mixer_.ResetInputs();
  running_.exchange(true);
  publishing_.exchange(true);
  StartMicrophone();
  // From here on the microphone belongs to its keeper until Stop.
  if (microphone_ != nullptr) microphoneKeeper_.Begin();
  {
    std::lock_guard screenLock(screenMu_);
    if (screenCapture_ == nullptr && factory_.screen) screenCapture_ = factory_.screen();
    if (screenCapture_ != nullptr) {
      // The desktop's own pixel size: the fit reads it as grabbed, with no 24-bit copy between.
      screenCapture_->SetBitDepth(kScreenBitDepth);
    } else {
      SC_LOG_INFO("RtmpManager::Start", "%s", "no screen capture");
    }
  }
  videoThread_ = std::thread(&RtmpManager::VideoThreadMain, this);
  audioThread_ = std::thread(&RtmpManager::AudioThreadMain, this);
  SwitchSource();
  StartPreview();
  return true;
}

void RtmpManager::StartMicrophone() {
  const int position = audioDevices_.selected;
  if (position < 0 || position >= static_cast<int>(audioDevices_.names.size())) {
    // Without a device there is nothing to open; the stream goes on with the other inputs.
    SC_LOG_INFO("RtmpManager::Start", "audio device %d outside the list of %d", position,
                static_cast<int>(audioDevices_.names.size()));
    Report(kStatusError, StatusCode::kAudioCaptureError);
    return;
  }
  micName_ = WideToUtf8(audioDevices_.names[static_cast<size_t>(position)]);
  micNameId_ = audioDevices_.nameId;
  micNameSum_ = audioDevices_.nameSum;
  if (microphone_ != nullptr) return;
  bool runs = false;
  microphone_ = OpenMicrophone(&runs);
  if (microphone_ == nullptr) {
    SC_LOG_INFO("RtmpManager::Start", "microphone not created: %s", micError_.c_str());
    Report(kStatusError, StatusCode::kAudioCaptureError);
  } else if (runs) {
    Report(kStatusInfo, StatusCode::kStartAudioCaptureSuc);
  } else {
    Report(kStatusError, StatusCode::kStartAudioCaptureError);
  }
}

IAudioCapture* RtmpManager::OpenMicrophone(bool* runs) {
  // The microphone delivers straight into a ring of the engine's format.
  int channels = kChannels;
  int sampleRate = kSampleRate;
  uint16_t bits = kBitsPerSample;
  bool ok = false;
  micError_.clear();
  IAudioCapture* microphone = nullptr;
  if (factory_.microphone) {
    microphone = factory_.microphone(this, 0, micName_.c_str(), micNameId_, micNameSum_, &channels,
                                     &sampleRate, &bits, &ok, &micError_);
  }
  if (microphone == nullptr || !ok) {
    if (microphone != nullptr) microphone->Release();
    return nullptr;
  }
  *runs = microphone->Start();
  return microphone;
}

void RtmpManager::DropMicrophone() {
  SC_LOG_INFO("RtmpManager::DropMicrophone", "microphone %s went away", micName_.c_str());
  Report(kStatusError,
         CutStatus(FormatString(StatusCode::kAudioCaptureLostFormat, micName_.c_str())).c_str());
  if (microphone_ != nullptr) {
    microphone_->Stop();
    microphone_->Release();
    microphone_ = nullptr;
  }
  // Nothing more comes from it: what it delivered is mixed, and its next sound starts it afresh.
  mixer_.InputEnded(SoundMixer::kMicrophone);
}

bool RtmpManager::ReopenMicrophone() {
  bool runs = false;
  IAudioCapture* microphone = OpenMicrophone(&runs);
  if (microphone != nullptr && !runs) {
    // Tried again at the next change of the devices (each look that fails goes unlogged: they
    // come every second while the device is away).
    microphone->Stop();
    microphone->Release();
    microphone = nullptr;
  }
  microphone_ = microphone;
  if (microphone == nullptr) return false;
  SC_LOG_INFO("RtmpManager::ReopenMicrophone", "microphone %s is back", micName_.c_str());
  Report(kStatusInfo,
         CutStatus(FormatString(StatusCode::kAudioCaptureBackFormat, micName_.c_str())).c_str());
  return true;
}

void RtmpManager::StartPreview() {
  IVideoShowVMR* preview = preview_.load();
  if (preview == nullptr && factory_.preview) {
    preview = factory_.preview();
    preview_ = preview;
  }
  if (preview == nullptr) return;
  preview->SetMode(0);
  std::wstring error;
  if (!preview->Start(&header_, previewWindow_, &error)) {
    SC_LOG_INFO("RtmpManager::Start", "preview: %ls", error.c_str());
    Report(kStatusError, StatusCode::kVideoShowVmrFailed);
  }
}

void RtmpManager::SwitchSource() {
  TearDownSources();
  IRtmpStreamer* streamer = streamer_.load();
  switch (sourceMode_.load()) {
    case kSourceScreen: {
      screenActive_.exchange(true);
      UserInfo* user = HostUserInfo();
      if (user != nullptr && user->VBRQuality != 0 && streamer != nullptr) {
        streamer->SetVBRQuality(user->VBRQuality);
      }
      break;
    }
    case kSourceCamera:
      startCamera();
      break;
    case kSourceMediaFile:
      if (mediaPath_.empty()) break;
      fileSound_ = {};  // the last source's delivery thread has ended
      if (factory_.mediaFile) {
        mediaFile_ =
            factory_.mediaFile(this, mediaPath_.c_str(), outWidth_, outHeight_, 0, 0, fps_);
      }
      if (mediaFile_ != nullptr) {
        mediaFile_->Play();
      } else {
        SC_LOG_INFO("RtmpManager::SwitchSource", "%s", "media file source not created");
      }
      break;
    default:
      break;
  }
  if (streamer != nullptr) {
    streamer->SetFrameRate(fps_);
    streamer->SetGop(gop_);
    streamer->SetMinQuantizer2(q1_);
    streamer->SetMaxQuantizer(q2_);
    streamer->ReopenVideoEncoder();
  }
}

void RtmpManager::startCamera() {
  const int position = videoDevices_.selected;
  const int count = static_cast<int>(videoDevices_.names.size());
  if (position >= 0 && position < count) {
    const int kind = 0;
    cameraName_ = WideToUtf8(videoDevices_.names[static_cast<size_t>(position)]);
    SC_LOG_INFO("RtmpManager::startCamera",
                "VideoDev name:%s, nameid:%d, namesum:%d, width:%d, height:%d, framerate:%d",
                cameraName_.c_str(), videoDevices_.nameId, videoDevices_.nameSum, outWidth_,
                outHeight_, fps_.load());
    if (camera_ == nullptr) {
      int width = outWidth_;
      int height = outHeight_;
      int fps = fps_;
      bool ok = false;
      cameraError_.clear();
      if (factory_.camera) {
        camera_ = factory_.camera(this, kind, cameraName_.c_str(), videoDevices_.nameId,
                                  videoDevices_.nameSum, &width, &height, &fps, &ok, &cameraError_);
      } else {
        cameraError_ = "camera capture unavailable";
      }
      if (camera_ == nullptr) Report(kStatusError, StatusCode::kVideoCaptureError);
      SC_LOG_INFO("RtmpManager::startCamera", "CreateVideo:%s", cameraError_.c_str());
      if (camera_ == nullptr || !ok) Report(kStatusError, cameraError_.c_str());
    }
  } else if (notify_ != nullptr) {
    const std::string text =
        CutStatus(FormatString(StatusCode::kCamIdWrongFormat, position, count));
    Report(kStatusInfo, text.c_str());
    SC_LOG_INFO("RtmpManager::startCamera", "%s", text.c_str());
  }
  if (camera_ == nullptr) return;
  if (camera_->Run()) {
    Report(kStatusInfo, StatusCode::kStartVideoCaptureSuc);
  } else {
    Report(kStatusError, StatusCode::kStartVideoCaptureError);
    SC_LOG_DEBUG("RtmpManager::startCamera", "%s", "Start.Video.Capture.Error");
  }
}

bool RtmpManager::Stop() {
  OperationGuard guard(*this, "RtmpManager::Stop", OperationGuard::kRefusedInCallbacks);
  return guard && StopLocked();
}

bool RtmpManager::StopLocked() {
  if (!running_ || !publishing_) return false;
  running_.exchange(false);
  // The microphone is the host thread's again, whatever the keeper was doing with it.
  microphoneKeeper_.End();
  // Joined before the facade stops, so neither thread pushes into a stopped streamer.
  if (videoThread_.joinable()) videoThread_.join();
  if (audioThread_.joinable()) audioThread_.join();
  if (IRtmpStreamer* streamer = streamer_.load()) {
    // The last pictures carry the stamps of sound the rings still hold: it goes out before the
    // stream and its record file end.
    const int frames = mixer_.Drain(mixer_.LastPictureStamp(), streamer);
    if (frames > 0) SC_LOG_INFO("RtmpManager::Stop", "%d frames of sound mixed at the end", frames);
    streamer->Stop();
  }
  TearDownSources();
  publishing_.exchange(false);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The engine threads

int RtmpManager::VideoThreadMain() {
  UserInfo* user = HostUserInfo();
  {
    std::lock_guard lock(screenMu_);
    if (screenCapture_ != nullptr && notify_ != nullptr) screenCapture_->SetUserInfo(user);
  }
  shownSince_ = 0;
  pacer_.Begin(clock_->NowMs());
  while (running_) {
    const uint64_t now = clock_->NowMs();
    const uint64_t next = pacer_.Pass(now);
    if (next > now) clock_->SleepUntilMs(std::min(next, now + kMaxSleepMs));
  }
  return 0;
}

int RtmpManager::AudioThreadMain() {
  mixer_.Begin(clock_->NowMs());
  while (running_) {
    const uint64_t now = clock_->NowMs();
    const uint64_t next = mixer_.Pass(now, streamer_.load());
    if (next > now) clock_->SleepUntilMs(std::min(next, now + kMaxSleepMs));
  }
  return 0;
}

ScreenPacer::GrabResult RtmpManager::GrabScreen(uint8_t* frame, int width, int height) {
  std::lock_guard lock(screenMu_);
  if (screenCapture_ == nullptr) return ScreenPacer::GrabResult::kNoCapture;
  const BITMAPINFOHEADER* header = nullptr;
  const BYTE* data = nullptr;
  int size = 0;
  RECT rect{};
  // The server copies the screen once it takes the request, which may be a while on a busy
  // machine, and the answer may wait for this thread as long: all that is sure is that the
  // picture shows nothing from before this instant.
  // A grab that took longer than kSlowGrabMs (the first grabs of a size set up their buffers, the
  // server was held up) may show the screen from any moment of that while: it is taken again at
  // once, up to kGrabAttempts times, and the last picture counts.
  for (int attempt = 0; attempt < kGrabAttempts; ++attempt) {
    grabMs_ = clock_->NowMs();
    if (!screenCapture_->Grab(&header, &data, &size, &rect) || header == nullptr ||
        data == nullptr) {
      return ScreenPacer::GrabResult::kFailed;
    }
    if (clock_->NowMs() - grabMs_ <= kSlowGrabMs) break;
  }
  const int64_t w = int64_t{rect.right} - rect.left;
  const int64_t h = int64_t{rect.bottom} - rect.top;
  const int bytesPerPixel = header->biBitCount / 8;
  if (w <= 0 || h <= 0 || size <= 0 || (bytesPerPixel != 3 && bytesPerPixel != 4) ||
      size != w * h * bytesPerPixel || size != int64_t{header->biSizeImage}) {
    return ScreenPacer::GrabResult::kMismatch;
  }
  captureWidth_ = static_cast<int>(w);
  captureHeight_ = static_cast<int>(h);
  // The picture's own size: the capture area may have changed since the grab was set up.
  (bytesPerPixel == 4 ? ScaleToFitBGRX : ScaleToFit)(data, static_cast<int>(w), static_cast<int>(h),
                                                     frame, width, height);
  return ScreenPacer::GrabResult::kOk;
}

uint64_t RtmpManager::ScreenShownFrom(uint64_t dueAtMs) {
  // A picture shows what changed on the screen since the grab before it, at any moment of that
  // span: stamped with its start, a change is never shown after the sound of its instant, and at
  // most one grab interval before it. The span starts where the grab before was due rather than
  // where it happened: a grab comes a little after its due time, more on a busy machine, and the
  // pictures keep the even spacing of their schedule. A grab further behind its schedule than
  // kGrabSlackMs (the grabs catch up after a slow first grab or a stall) counts from where it
  // happened, less that slack: its due time says nothing of what it showed. A longer span than
  // kMaxShownSpanMs is a pause (the source was off, or the machine held the grabs up), whose start
  // says nothing about this picture.
  const uint64_t earliest = grabMs_ - std::min(grabMs_, kMaxShownSpanMs);
  const uint64_t from = shownSince_ != 0 ? std::clamp(shownSince_, earliest, grabMs_) : grabMs_;
  shownSince_ = std::clamp(dueAtMs, grabMs_ - std::min(grabMs_, kGrabSlackMs), grabMs_);
  return from;
}

void RtmpManager::SetSource(int mode, int deviceIndex, const char* filePath, int fps, int q1,
                            int q2, int gop) {
  OperationGuard guard(*this, "RtmpManager::SetSource", OperationGuard::kRefusedInCallbacks);
  if (!guard) return;
  sourceMode_.exchange(mode);
  if (fps > 0) {
    fps_ = fps;
  } else {
    // A rate of 0 or below would divide the pacing interval by zero.
    SC_LOG_INFO("RtmpManager::SetSource", "frame rate %d refused, keeping %d", fps, fps_.load());
  }
  q1_ = q1;
  q2_ = q2;
  gop_ = gop;
  if (mode == kSourceCamera) videoDevices_.Select(deviceIndex);
  if (mode == kSourceMediaFile) mediaPath_ = filePath != nullptr ? filePath : "";
  // While live the new source takes over at once.
  if (running_) SwitchSource();
}

int RtmpManager::GetSourceMode() { return sourceMode_; }

// ---------------------------------------------------------------------------------------------
// Devices

int RtmpManager::GetVideoDeviceNames(const wchar_t*** names, unsigned* count) {
  OperationGuard guard(*this, "RtmpManager::GetVideoDeviceNames");
  return guard ? videoDevices_.HandOut(names, count) : -1;
}

int RtmpManager::GetAudioDeviceNames(const wchar_t*** names, unsigned* count) {
  OperationGuard guard(*this, "RtmpManager::GetAudioDeviceNames");
  return guard ? audioDevices_.HandOut(names, count) : -1;
}

int RtmpManager::GetRenderDeviceNames(const wchar_t*** names, unsigned* count) {
  return renderDevices_.HandOut(names, count);
}

int RtmpManager::SelectVideoDevice(int index) {
  OperationGuard guard(*this, "RtmpManager::SelectVideoDevice");
  return guard ? videoDevices_.Select(index) : -1;
}

int RtmpManager::SelectAudioDevice(int index) {
  OperationGuard guard(*this, "RtmpManager::SelectAudioDevice");
  return guard ? audioDevices_.Select(index) : -1;
}

int RtmpManager::SelectRenderDevice(int index) {
  if (renderDevices_.Select(index) != 0) return -1;
  renderName_ = renderDevices_.names[static_cast<size_t>(index)];
  return 0;
}

RtmpManager::DeviceChoice RtmpManager::VideoDevice() {
  OperationGuard guard(*this, "RtmpManager::VideoDevice");
  return {videoDevices_.selected, videoDevices_.nameId, videoDevices_.nameSum};
}

RtmpManager::DeviceChoice RtmpManager::AudioDevice() {
  OperationGuard guard(*this, "RtmpManager::AudioDevice");
  return {audioDevices_.selected, audioDevices_.nameId, audioDevices_.nameSum};
}

// ---------------------------------------------------------------------------------------------
// Sound settings

void RtmpManager::SetAudioParams(int sampleRate, int channels, int bitsPerSample, int bitrate,
                                 int volume, bool mute) {
  OperationGuard guard(*this, "RtmpManager::SetAudioParams");
  if (!guard) return;
  sampleRate_ = sampleRate;
  channels_ = channels;
  bitsPerSample_ = bitsPerSample;
  const int64_t bytes = int64_t{sampleRate} * channels * bitsPerSample / 8;
  bytesPerSecond_ = static_cast<int>(std::clamp<int64_t>(bytes, INT_MIN, INT_MAX));
  audioBitrate_ = std::clamp(bitrate, kMinAudioBitrate, kMaxAudioBitrate);
  mixer_.SetVolume(volume);
  mixer_.SetMute(mute);
  if (sampleRate != kSampleRate || channels != kChannels || bitsPerSample != kBitsPerSample) {
    SC_LOG_INFO("RtmpManager::SetAudioParams",
                "format %d Hz, %d channels, %d bit not carried; sound stays %d Hz, %d, %d bit",
                sampleRate, channels, bitsPerSample, kSampleRate, kChannels, kBitsPerSample);
  }
}

void RtmpManager::SetVolume(int volume, bool mute) {
  if (volume > 0) mixer_.SetVolume(volume);
  // The host mutes with a slider at 0: the flag is what silences the stream.
  mixer_.SetMute(mute);
}

int RtmpManager::SetDenoise(bool on) { return mixer_.SetDenoise(on); }

int RtmpManager::SetAGC(bool on) { return mixer_.SetAGC(on); }

bool RtmpManager::EnableDesktopAudio(bool on) {
  OperationGuard guard(*this, "RtmpManager::EnableDesktopAudio");
  if (!guard) return false;
  desktopAudioOn_ = on;
  if (desktopAudio_ == nullptr) {
    if (factory_.desktopAudio) desktopAudio_ = factory_.desktopAudio(this);
    if (desktopAudio_ == nullptr) {
      SC_LOG_INFO("RtmpManager::EnableDesktopAudio", "%s", "desktop sound capture unavailable");
      return false;
    }
  }
  if (!on) {
    if (desktopAudioStarted_) desktopAudio_->Stop();
    desktopAudioStarted_ = false;
    // Switched off, not late: the mixer does not wait for it.
    mixer_.InputEnded(SoundMixer::kDesktop);
    return true;
  }
  // The host switches it on before going live and again when publishing starts; the capture
  // refuses a second start, and the one running is what was asked for.
  if (desktopAudioStarted_) return true;
  desktopNoDevice_ = false;  // a run starts on a device
  if (int result = desktopAudio_->Start(); result != 0) {
    SC_LOG_INFO("RtmpManager::EnableDesktopAudio", "desktop sound capture did not start: %d",
                result);
    return false;
  }
  desktopAudioStarted_ = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Picture settings

void RtmpManager::SetVideoParams(int width, int height, int fps, int bitrate, WindowHandle preview,
                                 int q1, int q2, int gop) {
  OperationGuard guard(*this, "RtmpManager::SetVideoParams");
  if (!guard) return;
  if (running_) {
    // The video thread paints into the frame buffers while live.
    SC_LOG_INFO("RtmpManager::SetVideoParams", "%s", "ignored while live");
    return;
  }
  // A width of 0 or below means "the one set before"; then both sides are made even.
  const int w = (width > 0 ? width : outWidth_) & ~1;
  const int h = height & ~1;
  int rate = fps;
  if (rate <= 0) {
    SC_LOG_INFO("RtmpManager::SetVideoParams", "frame rate %d refused, keeping %d", fps,
                fps_.load());
    rate = fps_;
  }
  if (w < kMinOutputSide || h < kMinOutputSide || w > kMaxOutputWidth || h > kMaxOutputHeight) {
    SC_LOG_INFO("RtmpManager::SetVideoParams", "picture %dx%d refused, keeping %dx%d", width,
                height, outWidth_, outHeight_);
  } else if (const int bytes = static_cast<int>(FrameBufferBytes(w, h));
             pacer_.Resize(bytes, w, h)) {
    frameBufferSize_ = bytes;
    frameBufferWidth_ = w;
    frameBufferHeight_ = h;
    outWidth_ = w;
    outHeight_ = h;
    {
      std::lock_guard lock(screenMu_);
      captureWidth_ = w;
      captureHeight_ = h;
    }
    header_ = BITMAPINFOHEADER{};
    header_.biSize = sizeof(BITMAPINFOHEADER);
    header_.biWidth = w;
    header_.biHeight = h;
    header_.biPlanes = 1;
    header_.biBitCount = 24;
    header_.biSizeImage = static_cast<DWORD>(int64_t{w} * h * 3);
  } else {
    SC_LOG_INFO("RtmpManager::SetVideoParams", "no memory for %dx%d pictures, keeping %dx%d", w, h,
                outWidth_, outHeight_);
  }
  fps_ = rate;
  q1_ = q1 < 0 ? kDefaultQuantizer : q1;
  q2_ = q2 < 0 ? kDefaultQuantizer : q2;
  gop_ = gop <= 0 ? static_cast<int>(std::min<int64_t>(int64_t{kDefaultGopSeconds} * rate, INT_MAX))
                  : gop;
  SetVideoBitrateLocked(bitrate > 0 && bitrate < kMinVideoBitrate ? kMinVideoBitrate : bitrate,
                        "RtmpManager::SetVideoParams");
  if (preview != 0) {
    previewWindow_ = preview;
    previewOn_ = true;
  }
}

void RtmpManager::SetVideoBitrateLocked(int bitrate, const char* method) {
  if (bitrate > kMaxVideoBitrate) {
    SC_LOG_INFO(method, "video bit rate %d refused, keeping %d", bitrate, videoBitrate_);
    return;
  }
  videoBitrate_ = bitrate;
}

void RtmpManager::SetVideoBitrate(int bitrate, int vbrQuality) {
  OperationGuard guard(*this, "RtmpManager::SetVideoBitrate");
  if (!guard) return;
  SetVideoBitrateLocked(bitrate, "RtmpManager::SetVideoBitrate");
  vbrQuality_ = vbrQuality;
  if (IRtmpStreamer* streamer = streamer_.load()) streamer->SetVBRQuality(vbrQuality);
}

void RtmpManager::setCaptrueArea(int width, int height, int x, int y) {
  // The scaler works on rows of whole 4-pixel groups.
  const int w = width & ~3;
  const int h = height & ~3;
  SC_LOG_DEBUG("RtmpManager::setCaptrueArea", "uCapWidth:%u,uCapHeight:%u",
               static_cast<unsigned>(w), static_cast<unsigned>(h));
  std::lock_guard lock(screenMu_);
  captureWidth_ = w;
  captureHeight_ = h;
  // The host's numbers are not ours to trust: an area reaching past the largest coordinate ends
  // there (the capture clips it to the screen anyway) instead of wrapping round.
  const auto end = [](int from, int size) {
    return static_cast<int>(std::clamp<int64_t>(int64_t{from} + size, INT_MIN, INT_MAX));
  };
  captureRect_ = RECT{x, y, end(x, w), end(y, h)};
  if (screenCapture_ != nullptr) screenCapture_->SetCaptureRect(&captureRect_);
}

void RtmpManager::EnablePreview(bool on) { previewOn_.exchange(on); }

void RtmpManager::SetScreenPublish(bool on) { screenPublish_ = on; }

void RtmpManager::SetMirrorImage(bool on) { mirror_ = on; }

void RtmpManager::EnableWindowCapture(bool on) {
  std::lock_guard lock(screenMu_);
  if (screenCapture_ != nullptr) screenCapture_->EnableWindowCapture(on);
}

bool RtmpManager::IsWindowCapture() {
  std::lock_guard lock(screenMu_);
  return screenCapture_ != nullptr && screenCapture_->IsWindowCapture();
}

void RtmpManager::SetCaptureWindow(WindowHandle window) {
  std::lock_guard lock(screenMu_);
  if (screenCapture_ != nullptr) screenCapture_->SetCaptureWindow(window);
}

// ---------------------------------------------------------------------------------------------
// Publishing

void RtmpManager::SetRtmpUrl(const char* server, const char* app, const char* stream) {
  OperationGuard guard(*this, "RtmpManager::SetRtmpUrl");
  if (!guard) return;
  std::string s = server != nullptr ? server : "";
  app_ = app != nullptr ? app : "";
  stream_ = stream != nullptr ? stream : "";
  if (s.empty() || app_.empty() || stream_.empty()) return;
  // The application's own query is not part of the publish point; the account's query travels
  // in the stream name.
  if (size_t query = app_.find('?'); query != std::string::npos) app_.resize(query);
  server_ = s;
}

std::string RtmpManager::PublishUrl() const { return server_ + "/" + app_ + "/" + stream_; }

int RtmpManager::SetRecordFile(const char* path) {
  OperationGuard guard(*this, "RtmpManager::SetRecordFile");
  if (!guard) return -1;
  recordPaths_.emplace_back(path != nullptr ? path : "");
  hasRecordPath_ = true;
  IRtmpStreamer* streamer = streamer_.load();
  if (streamer == nullptr) return -1;
  streamer->SetRecordFile(recordPaths_.back().c_str());
  return 0;
}

int RtmpManager::EnableRecord(bool on) {
  OperationGuard guard(*this, "RtmpManager::EnableRecord");
  if (!guard) return -1;
  recordOn_ = on;
  IRtmpStreamer* streamer = streamer_.load();
  if (streamer == nullptr) return -1;
  streamer->EnableRecord(on);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Media file

bool RtmpManager::PlayFile() {
  OperationGuard guard(*this, "RtmpManager::PlayFile");
  return guard && mediaFile_ != nullptr && mediaFile_->Play();
}

bool RtmpManager::PauseFile() {
  OperationGuard guard(*this, "RtmpManager::PauseFile");
  return guard && mediaFile_ != nullptr && mediaFile_->Pause();
}

bool RtmpManager::StopFile() {
  OperationGuard guard(*this, "RtmpManager::StopFile");
  return guard && mediaFile_ != nullptr && mediaFile_->Stop();
}

void RtmpManager::SetFileLoop(bool loop) {
  OperationGuard guard(*this, "RtmpManager::SetFileLoop");
  if (guard && mediaFile_ != nullptr) mediaFile_->SetLoop(loop);
}

bool RtmpManager::GetFileDuration(int64_t* start, int64_t* seconds) {
  OperationGuard guard(*this, "RtmpManager::GetFileDuration");
  return guard && mediaFile_ != nullptr && mediaFile_->GetDuration(start, seconds);
}

bool RtmpManager::SeekFile(int64_t ms) {
  OperationGuard guard(*this, "RtmpManager::SeekFile");
  return guard && mediaFile_ != nullptr && mediaFile_->Seek(ms);
}

int64_t RtmpManager::GetFilePos() {
  OperationGuard guard(*this, "RtmpManager::GetFilePos");
  return guard && mediaFile_ != nullptr ? mediaFile_->GetPos() : -1;
}

// ---------------------------------------------------------------------------------------------
// Sources' callbacks

bool RtmpManager::OnAudioData(int kind, const uint8_t* data, int length, int64_t start,
                              int64_t end) {
  // Without the device's word, the block was captured no later than now.
  return OnAudioDataAt(kind, data, length, start, end, SteadyNowUs());
}

bool RtmpManager::OnAudioDataAt(int, const uint8_t* data, int length, int64_t, int64_t,
                                int64_t capturedUs) {
  mixer_.Deliver(SoundMixer::kMicrophone, data, length, EngineMsAt(capturedUs));
  return true;
}

uint64_t RtmpManager::EngineMsAt(int64_t monotonicUs) {
  const int64_t nowUs = SteadyNowUs();
  const int64_t at = static_cast<int64_t>(clock_->NowMs()) +
                     std::llround(static_cast<double>(monotonicUs - nowUs) / 1000.0);
  return static_cast<uint64_t>(std::max<int64_t>(at, 0));
}

bool RtmpManager::OnError(std::string message, int code) {
  // The microphone's graph ended while it ran: its device (or the sound server) went away. Its
  // keeper says so, lets go of it and opens the device again once it is back. The other reports
  // (a device count that differs, times a sample lacked) leave the capture running.
  const std::string_view abort = kAudioCaptureAbortText;
  if (code == 0 && message.size() >= abort.size() &&
      message.compare(message.size() - abort.size(), abort.size(), abort) == 0) {
    microphoneKeeper_.Lost();
  }
  return true;
}

bool RtmpManager::GetScreenPublish() { return screenPublish_; }

bool RtmpManager::GetMirrorImage() { return mirror_; }

bool RtmpManager::OnVideoFrame(int, const uint8_t* data, int length, int64_t, int64_t) {
  // A camera's or a media file's picture is handed on as it arrives, with the audio clock of
  // that instant.
  QueuePicture(data, length, mixer_.PictureStamp(clock_->NowMs()));
  return true;
}

void RtmpManager::QueuePicture(const uint8_t* data, int length, int64_t stamp) {
  if (IRtmpStreamer* streamer = streamer_.load()) {
    streamer->PushVideo2(data, length, stamp, outWidth_, outHeight_);
  }
}

bool RtmpManager::OnPreviewFrame(int, const uint8_t* data, int length, int64_t, int64_t) {
  if (!previewOn_) return true;
  if (IVideoShowVMR* preview = preview_.load()) {
    std::wstring error;
    preview->PushFrameGdi(data, length, &error);
  }
  return true;
}

bool RtmpManager::OnRawFrame(int, const uint8_t*, int, int64_t, int64_t) { return true; }

bool RtmpManager::OnHDVideoCapNotify(std::string message, int kind) {
  SC_LOG_INFO("RtmpManager::OnHDVideoCapNotify", "%s", message.c_str());
  if (kind == 0) {
    Report(kStatusError, message.c_str());
    Report(kStatusError, StatusCode::kVideoCaptureError);
  } else if (kind == 1) {
    Report(kStatusNotice, message.c_str());
  }
  return true;
}

void RtmpManager::OnTuvoCapturePlayComplete() {
  IVornManagerNotify* notify = Notify();
  if (notify == nullptr) return;
  messageRoot_ = Json::Value();
  messageParams_ = Json::Value();
  messageRoot_[EngineMessage::kCmd] = EngineMessage::kPlayComplete;
  messageRoot_[EngineMessage::kParams] = messageParams_;
  // The host parses exactly the styled writer's layout (three-space indent, one member a line).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
#pragma GCC diagnostic pop
  const std::string text = writer.write(messageRoot_);
  notify->OnMessage(text.c_str());
}

void RtmpManager::Reserved() {}

bool RtmpManager::OnVideoFrame(const BITMAPINFOHEADER*, const uint8_t* data, int length,
                               int64_t pts) {
  // A media file's picture takes the stamp of its sound of the same instant: it keeps the file's
  // own spacing however early or late the delivery thread hands it over, and is shown with its
  // sound whatever the file's ring holds. That sound lies in the block handed over last, or comes
  // next (a picture goes first when both are due together, and after a loop or a seek).
  if (streamer_.load() == nullptr) return true;
  FileSound& sound = fileSound_;
  double position = static_cast<double>(mixer_.Ring(SoundMixer::kMediaFile).Stored());
  if (sound.pts >= 0 && pts >= sound.pts && pts <= sound.endPts) {
    position = static_cast<double>(sound.position) +
               static_cast<double>(pts - sound.pts) * kSoundBytesPerMs;
  } else if (sound.pts >= 0 && pts > sound.endPts && !sound.fresh && sound.picturePts >= 0 &&
             pts - sound.picturePts <= 1000 / std::max(fps_.load(), 1) + 1) {
    position = -1;  // the next picture, and no sound since the last: a gap in the file's sound
  }
  sound.fresh = false;
  sound.picturePts = pts;
  QueuePicture(data, length, mixer_.FilePictureStamp(clock_->NowMs(), pts, position));
  return true;
}

int RtmpManager::OnAudioData(const WAVEFORMATEX*, const uint8_t* data, int length, int64_t pts) {
  fileSound_.fresh = true;
  fileSound_.pts = pts;
  fileSound_.endPts = pts + std::llround(length / kSoundBytesPerMs);
  fileSound_.position = mixer_.Ring(SoundMixer::kMediaFile).Stored();
  return mixer_.Deliver(SoundMixer::kMediaFile, data, length, clock_->NowMs());
}

void RtmpManager::OnTuvoCaptureStatus(int, int, int status, const wchar_t* message) {
  SC_LOG_DEBUG("RtmpManager::OnTuvoCaptureStatus", "tuvo:iStatus:%d,%ls", status,
               message != nullptr ? message : L"");
}

void RtmpManager::OnError(const std::string& text) { std::fputs(text.c_str(), stdout); }

void RtmpManager::OnAudioData(const WAVEFORMATEX* format, BYTE* data, int* length, DWORD* flags) {
  // Without the capture's word, the block was played no later than now.
  OnAudioDataAt(format, data, length, flags, SteadyNowUs());
}

void RtmpManager::OnAudioDataAt(const WAVEFORMATEX*, BYTE* data, int* length, DWORD*,
                                int64_t playedUs) {
  // Desktop sound counts only while live; otherwise it would pile up stale in the ring.
  if (!running_ || length == nullptr) return;
  mixer_.Deliver(SoundMixer::kDesktop, data, *length, EngineMsAt(playedUs));
}

int RtmpManager::OnGetAudioFormat(WAVEFORMATEX*) {
  std::fputs("OnGetAudioFormat\n", stdout);
  return 0;
}

void RtmpManager::OnStop() { std::fputs("OnStop\n", stdout); }

void RtmpManager::OnDeviceChanged(const char* name) {
  // The sound to come is another stream's, on its own time line.
  mixer_.InputEnded(SoundMixer::kDesktop);
  if (name == nullptr) {
    if (!desktopNoDevice_.exchange(true)) Report(kStatusError, StatusCode::kDesktopAudioNoDevice);
    return;
  }
  desktopNoDevice_ = false;
  Report(kStatusInfo, CutStatus(FormatString(StatusCode::kDesktopAudioDeviceFormat, name)).c_str());
}

// ---------------------------------------------------------------------------------------------
// Observation

RtmpManager::Settings RtmpManager::CurrentSettings() {
  OperationGuard guard(*this, "RtmpManager::CurrentSettings");
  Settings s{};
  s.sampleRate = sampleRate_;
  s.channels = channels_;
  s.bitsPerSample = bitsPerSample_;
  s.audioBitrate = audioBitrate_;
  s.bytesPerSecond = bytesPerSecond_;
  s.volume = mixer_.Volume();
  s.mute = mixer_.Mute();
  s.denoise = mixer_.Denoise();
  s.agc = mixer_.Agc();
  s.desktopAudio = desktopAudioOn_;
  s.outWidth = outWidth_;
  s.outHeight = outHeight_;
  {
    std::lock_guard lock(screenMu_);
    s.captureWidth = captureWidth_;
    s.captureHeight = captureHeight_;
    s.captureRect = captureRect_;
  }
  s.fps = fps_;
  s.videoBitrate = videoBitrate_;
  s.q1 = q1_;
  s.q2 = q2_;
  s.gop = gop_;
  s.vbrQuality = vbrQuality_;
  s.frameBufferSize = frameBufferSize_;
  s.header = header_;
  s.previewWindow = previewWindow_;
  s.preview = previewOn_;
  s.screenPublish = screenPublish_;
  s.mirror = mirror_;
  s.sourceMode = sourceMode_;
  s.mediaPath = mediaPath_;
  s.server = server_;
  s.app = app_;
  s.stream = stream_;
  s.url = PublishUrl();
  s.hasRecordPath = hasRecordPath_;
  s.recordPath = hasRecordPath_ ? recordPaths_.back() : std::string();
  s.record = recordOn_;
  return s;
}
