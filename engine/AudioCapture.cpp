// The microphone capture: device lookup, format negotiation, graph, event thread, delivery.
#include "engine/AudioCapture.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/TextConvert.h"
#include "engine/GraphEventLoop.h"
#include "engine/LogWriter.h"
#include "engine/TamburoPlugin.h"
#include "platform/mediagraph/DeviceEnumerator.h"

using namespace mediagraph;

namespace {

// Failure texts of the graph build, appended to the creator's error text. The graph layer needs
// no per-thread set-up, no separate builder and no interface queries, so the steps the first,
// third, fourth and fifth texts name cannot fail here.
[[maybe_unused]] constexpr char kComInitErr[] = "AudioCapture Com Initialize err";
constexpr char kGraphBuildErr[] = "AudioCapture FilterGraph build err";
[[maybe_unused]] constexpr char kBuilderErr[] =
    "AudioCapture find ICaptureGraphBuilder2 interface err";
[[maybe_unused]] constexpr char kSetGraphErr[] = "AudioCapture setfiltergraph err";
[[maybe_unused]] constexpr char kEventIfErr[] = "AudioCapture find IMediaEventEx interface err";
constexpr char kDeviceErr[] = "AudioCapture create audio capture device err";
constexpr char kAddDeviceErr[] = "AudioCaptureFilter add err";
constexpr char kRenderBuildErr[] = "AudioRenderFilter build err";
constexpr char kAddRenderErr[] = "AudioRenderFilter Add err";
constexpr char kConnectErr[] = "AudioCapture AudioRender Connect err";
constexpr char kCreateErr[] = "AudioCapture create err";
// Reports.
constexpr char kCountErr[] =
    "AudioCapture find the sum of devices with same name is different from the sum passed in";
constexpr char kTimeStampErr[] = "AudioCapture Get TimeStamp Err";
constexpr char kEventHandleErr[] = "AudioCapture GetEventHandle 错误";
constexpr char kNoControl[] = "AudioCapture m_pControl null";
constexpr char kRunErr[] = "AudioCapture Run 错误";
constexpr char kStopErr[] = "AudioCapture STOP Err";
constexpr char kReleaseStopErr[] = "AudioCapture Stop 错误";
constexpr char kNoEvents[] = "AudioCapture m_pEventEx null";

// Filter names in the graph.
constexpr wchar_t kDeviceFilterName[] = L"音频捕获filter";
constexpr wchar_t kRenderFilterName[] = L"音频数据抓取 Audio Render";

void Append(std::string* text, const char* what) {
  if (text) text->append(what);
}

}  // namespace

IAudioCapture* CAudioCapture::Create(IAudioCaptureNotify* notify, int flag, const char* deviceName,
                                     int nameId, int nameSum, int* /*channels*/, int* sampleRate,
                                     uint16_t* bitsPerSample, bool* ok, std::string* error) {
  // The capture always asks for 2 channels; the rate and bits come from the caller.
  const int rate = sampleRate ? *sampleRate : 0;
  const int bits = bitsPerSample ? *bitsPerSample : 0;
  CAudioCapture* capture = new (std::nothrow) CAudioCapture(notify, flag, rate, bits);
  if (!capture) {
    Append(error, kCreateErr);
    if (ok) *ok = false;
    return nullptr;
  }
  // A null name names no device (it never falls back to "any input").
  const bool nameGiven = deviceName != nullptr;
  const std::wstring name = nameGiven ? Utf8ToWide(deviceName) : std::wstring();
  // The creator's text is written only here: a later rebuild writes the capture's own text, as
  // the creator's string may be gone by then.
  const bool built = capture->BuildGraph(name, nameGiven, nameId, nameSum, error);
  if (ok) *ok = built;
  if (!built) {
    Append(error, kCreateErr);
    capture->Release();
    return nullptr;
  }
  return capture;
}

CAudioCapture::CAudioCapture(IAudioCaptureNotify* notify, int flag, int sampleRate, int bits)
    : flag_(flag), notify_(notify) {
  deviceList_.reset(CDeviceList::Create(this));
  conversion_.Reserve(kConversionBytes);
  wanted_.wFormatTag = WAVE_FORMAT_PCM;
  wanted_.nChannels = 2;
  wanted_.nSamplesPerSec = static_cast<DWORD>(sampleRate);
  wanted_.wBitsPerSample = static_cast<WORD>(bits);
  wanted_.nBlockAlign = static_cast<WORD>(bits / 4);
  wanted_.nAvgBytesPerSec = static_cast<DWORD>(wanted_.nBlockAlign) * wanted_.nSamplesPerSec;
  wanted_.cbSize = 0;
}

CAudioCapture::~CAudioCapture() = default;

void CAudioCapture::Release() {
  running_ = false;
  StopThread();
  if (graph_ && FAILED(graph_->Stop())) Report(kReleaseStopErr, 0);
  ReleaseGraph();
  converter_.Close();
  volumeControl_.reset();
  delete this;
}

void CAudioCapture::ReleaseGraph() {
  // The graph stops its filters (joining their threads) before it lets go of them.
  graph_.reset();
  renderer_.reset();
}

bool CAudioCapture::BuildGraph(const std::wstring& name, bool nameGiven, int nameId, int nameSum,
                               std::string* errorOut) {
  deviceName_ = name;
  ReleaseGraph();
  graph_.reset(new (std::nothrow) FilterGraph());
  if (!graph_) {
    Append(errorOut, kGraphBuildErr);
    return false;
  }

  bool countMatches = true;
  std::shared_ptr<BaseFilter> device = FindDevice(name, nameGiven, nameId, nameSum, &countMatches);
  if (!countMatches && notify_) notify_->OnError(kCountErr, 1);
  if (!device) {
    Append(errorOut, kDeviceErr);
    return false;
  }
  NegotiateFormat(device.get());
  if (FAILED(graph_->AddFilter(device, kDeviceFilterName))) {
    Append(errorOut, kAddDeviceErr);
    return false;
  }
  std::memset(&connection_, 0, sizeof connection_);
  renderer_ = std::shared_ptr<CAudioRender>(new (std::nothrow) CAudioRender(this, &connection_));
  if (!renderer_) {
    Append(errorOut, kRenderBuildErr);
    return false;
  }
  if (FAILED(graph_->AddFilter(renderer_, kRenderFilterName))) {
    Append(errorOut, kAddRenderErr);
    return false;
  }
  const MajorType audio = MajorType::Audio;
  if (FAILED(graph_->RenderStream(&audio, device.get(), renderer_.get()))) {
    Append(errorOut, kConnectErr);
    return false;
  }
  SC_LOG_INFO("CAudioCapture::BuildGraph", "device %s: %u Hz, %u channels, %u bits",
              WideToUtf8(name).c_str(), connection_.nSamplesPerSec, connection_.nChannels,
              connection_.wBitsPerSample);
  return true;
}

std::shared_ptr<BaseFilter> CAudioCapture::FindDevice(const std::wstring& name, bool nameGiven,
                                                      int nameId, int nameSum, bool* countMatches) {
  std::vector<DeviceMoniker> devices;
  std::vector<const DeviceMoniker*> matches;
  if (nameGiven && EnumerateDevices(DeviceCategory::AudioInput, &devices) == S_OK) {
    for (const DeviceMoniker& d : devices) {
      // The whole name, as the manager counted it: two inputs that only share a beginning are
      // different devices.
      if (name.empty() || d.friendlyName == name) matches.push_back(&d);
    }
  }
  const size_t count = matches.size();
  *countMatches = count == static_cast<size_t>(nameSum);
  if (static_cast<unsigned>(nameId) >= count) {
    *countMatches = false;
    return nullptr;
  }
  std::shared_ptr<BaseFilter> filter;
  if (FAILED(matches[static_cast<size_t>(nameId)]->Bind(&filter))) return nullptr;
  return filter;
}

void CAudioCapture::NegotiateFormat(BaseFilter* device) {
  const int block = wanted_.wBitsPerSample / 8 * wanted_.nChannels;
  int outputs = 0;
  for (int i = 0; i < device->GetPinCount() && outputs < 2; ++i) {
    BasePin* pin = device->GetPin(i);
    if (!pin || pin->QueryDirection() != PinDirection::Output) continue;
    ++outputs;
    if (auto* negotiation = dynamic_cast<BufferNegotiation*>(pin)) {
      negotiation->SuggestAllocatorProperties({kBufferCount, kBufferBytes, block, 0});
    }
    auto* config = dynamic_cast<StreamConfig*>(pin);
    if (!config) return;
    MediaType mt;
    if (FAILED(config->GetFormat(&mt)) || !mt.WaveFormat()) continue;
    WAVEFORMATEX* wf = mt.WaveFormat();
    wf->nSamplesPerSec = wanted_.nSamplesPerSec;
    wf->nAvgBytesPerSec = wanted_.nSamplesPerSec * static_cast<DWORD>(block);
    wf->wBitsPerSample = wanted_.wBitsPerSample;
    wf->nChannels = wanted_.nChannels;
    wf->nBlockAlign = static_cast<WORD>(block);
    // When the device cannot deliver the wanted format it keeps its own, and delivery converts
    // from that (the connection's format) to the wanted one: the listener always gets what it
    // asked for.
    if (FAILED(config->SetFormat(mt))) {
      SC_LOG_INFO("CAudioCapture::NegotiateFormat",
                  "the device keeps its own format; its sound is converted");
    }
  }
}

bool CAudioCapture::Start() {
  running_ = true;
  if (!CTVThread::Start()) SC_LOG_INFO("CAudioCapture::Start", "no event thread");
  if (!graph_) {
    Report(kNoControl, 0);
    return false;
  }
  if (FAILED(graph_->Run())) {
    Report(kRunErr, 0);
    return false;
  }
  started_ = true;
  return true;
}

bool CAudioCapture::Stop() {
  if (!graph_) {
    Report(kNoControl, 0);
    return false;
  }
  HRESULT hr = graph_->Stop();
  running_ = false;
  StopThread();
  if (FAILED(hr)) {
    Report(kStopErr, 0);
    return false;
  }
  started_ = false;
  return true;
}

bool CAudioCapture::GetFormat(WAVEFORMATEX* format) {
  static const WAVEFORMATEX kZero{};
  if (std::memcmp(&wanted_, &kZero, sizeof wanted_) == 0) return false;
  if (format) *format = wanted_;
  return true;
}

bool CAudioCapture::SelectStereoMix() { return SelectLine(RecordingLine::kStereoMix); }

bool CAudioCapture::SelectMicrophone() { return SelectLine(RecordingLine::kMicrophone); }

bool CAudioCapture::SelectLine(RecordingLine line) {
  if (TakesPlugInPath(GetOsDateCode())) return SelectByDevice(line);
  std::unique_ptr<platform::IRecordingMixer> mixer = platform::MakeAlsaMixer();
  return SelectOnMixer(*mixer, WideToUtf8(deviceName_), line);
}

bool CAudioCapture::SelectByDevice(RecordingLine line) {
  const bool wasStarted = started_;
  if (started_) Stop();
  const std::vector<std::wstring>* list =
      deviceList_ ? deviceList_->GetList(kDeviceAudioInput) : nullptr;
  if (!list) {
    // Nothing to choose from: the capture goes on as it was.
    if (wasStarted) Start();
    return false;
  }
  const std::vector<std::wstring> names = *list;
  auto candidate = std::find_if(names.begin(), names.end(), [&](const std::wstring& name) {
    return IsLineCandidate(line, name);
  });
  if (candidate != names.end()) {
    // The graph is about to go: a failed start may have left the event thread running on it.
    running_ = false;
    StopThread();
    // The first candidate is the first input of its name, and the count tells how many share it.
    const int sameNamed = static_cast<int>(std::count(names.begin(), names.end(), *candidate));
    std::string errors;
    if (!BuildGraph(*candidate, true, 0, sameNamed, &errors)) {
      AppendOwnError(errors.c_str());
      SC_LOG_INFO("CAudioCapture::SelectByDevice", "no graph on %s: %s",
                  WideToUtf8(*candidate).c_str(), errors.c_str());
    }
  }
  if (wasStarted) Start();

  if (!volumeControl_) volumeControl_.reset(CreateTamburoControl(this));
  if (!volumeControl_ || deviceName_.empty()) return false;
  const std::string device = WideToUtf8(deviceName_);
  volumeControl_->SetDevice(device.c_str());
  volumeControl_->SetMute(0);
  volumeControl_->SetVolume(100);
  return true;
}

void CAudioCapture::AppendOwnError(const char* text) {
  std::lock_guard lock(errorMu_);
  ownError_.append(text);
}

void CAudioCapture::Report(const char* text, int code) {
  std::string copy;
  {
    std::lock_guard lock(errorMu_);
    ownError_.append(text);
    copy = ownError_;
  }
  SC_LOG_INFO("CAudioCapture::Report", "%s (%d)", text, code);
  if (notify_) notify_->OnError(copy, code);
}

void CAudioCapture::OnRenderSample(MediaSample* sample) {
  if (!sample) return;
  BYTE* data = sample->GetPointer();
  const int length = static_cast<int>(sample->GetActualDataLength());
  REFERENCE_TIME start = 0, end = 0;
  if (FAILED(sample->GetTime(&start, &end))) {
    start = end = 0;
    Report(kTimeStampErr, 1);
  }
  if (!notify_) return;
  const int64_t startMs = start / 10000;
  const int64_t endMs = end / 10000;
  int64_t capturedUs = 0;
  const bool captured = sample->GetCaptureTime(&capturedUs) == S_OK;
  auto hand = [&](const uint8_t* bytes, int count) {
    if (captured) {
      notify_->OnAudioDataAt(flag_, bytes, count, startMs, endMs, capturedUs);
    } else {
      notify_->OnAudioData(flag_, bytes, count, startMs, endMs);
    }
  };
  if (wanted_.nChannels == connection_.nChannels &&
      wanted_.wBitsPerSample == connection_.wBitsPerSample &&
      wanted_.nSamplesPerSec == connection_.nSamplesPerSec) {
    hand(data, length);
    return;
  }
  conversion_.Reserve(kConversionBytes);
  if (!conversion_.data) return;
  int written = 0;
  if (!converter_.Convert(&connection_, data, length, &wanted_, conversion_.data,
                          conversion_.capacity, &written) ||
      written < 1) {
    return;
  }
  // What the converter holds back is a fraction of a millisecond: the block's end is taken as it.
  hand(conversion_.data, written);
}

int CAudioCapture::ThreadProcMain() {
  FilterGraph* graph = graph_.get();
  if (!graph) {
    AppendOwnError(kNoEvents);
    return 0;
  }
  int fd = -1;
  if (FAILED(graph->GetEventHandle(&fd))) {
    fd = -1;
    Report(kEventHandleErr, 1);
  }
  RunGraphEventLoop(graph, fd, running_, [this](intptr_t) { Report(kAudioCaptureAbortText, 0); });
  return 0;
}
