// PulseAudio source filter: format negotiation, the record stream, and the push of samples.
#include "platform/mediagraph/PulseAudioSource.h"

#include <algorithm>
#include <cstring>

#include "platform/mediagraph/DeviceEnumerator.h"
#include "platform/text/TextEncoding.h"

namespace mediagraph {
namespace {

// Without a caller's suggestion: blocks of about 20 ms, enough of them for 160 ms of sound.
constexpr int kDefaultBlockMs = 20;
constexpr int kDefaultBuffers = 8;
// Starting, corking and stopping a stream wait this long for the server.
constexpr int kStreamTimeoutMs = 3000;
// What the server may hold for us. A source hands over whole periods of its own latency, and an
// idle sink's monitor (or a tone generator) uses periods of a second or two: a buffer of just our
// blocks would overflow on the first burst and lose it. Bounded all the same.
constexpr int kServerBufferSeconds = 4;
constexpr int64_t kMicrosPerSecond = 1000000;

}  // namespace

class PulseAudioSource::CapturePin : public BaseOutputPin,
                                     public StreamConfig,
                                     public BufferNegotiation {
 public:
  CapturePin(PulseAudioSource* owner)
      : BaseOutputPin(owner, L"Capture"),
        owner_(owner),
        native_(MakePcmFormat(owner->source_.rate, owner->source_.channels, 16)),
        current_(native_) {}

  // ---- formats ----
  HRESULT GetFormat(MediaType* out) override {
    if (!out) return E_POINTER;
    *out = MakeWaveMediaType(current_);
    return S_OK;
  }
  HRESULT SetFormat(const MediaType& mt) override {
    if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
    if (!Matches(mt, native_)) return VFW_E_INVALIDMEDIATYPE;
    current_ = native_;
    return S_OK;
  }
  HRESULT CheckMediaType(const MediaType& mt) override {
    return Matches(mt, current_) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int position, MediaType* mt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = MakeWaveMediaType(current_);
    return S_OK;
  }

  // ---- buffers ----
  HRESULT SuggestAllocatorProperties(const AllocatorProperties& props) override {
    if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
    suggested_ = props;
    return S_OK;
  }
  HRESULT DecideBufferSize(MemAllocator* allocator, AllocatorProperties*) override {
    const long block = std::max<long>(current_.nBlockAlign, 1);
    AllocatorProperties want;
    want.cBuffers = suggested_.cBuffers > 0 ? suggested_.cBuffers : kDefaultBuffers;
    want.cbBuffer = suggested_.cbBuffer > 0
                        ? suggested_.cbBuffer
                        : static_cast<long>(current_.nAvgBytesPerSec) * kDefaultBlockMs / 1000;
    want.cbBuffer = std::max(block, want.cbBuffer / block * block);
    want.cbAlign = suggested_.cbAlign > 0 ? suggested_.cbAlign : block;
    want.cbPrefix = 0;
    AllocatorProperties actual;
    HRESULT hr = allocator->SetProperties(want, &actual);
    if (FAILED(hr)) return hr;
    if (actual.cBuffers < want.cBuffers || actual.cbBuffer < want.cbBuffer) return E_FAIL;
    granted_ = actual;
    return S_OK;
  }

  // ---- streaming ----
  HRESULT Active() override {
    HRESULT hr = BaseOutputPin::Active();
    if (FAILED(hr) || !IsConnected()) return hr;
    pulse::RecordStream::Options options;
    options.device = owner_->source_.name;
    options.spec.format = PA_SAMPLE_S16LE;
    options.spec.rate = current_.nSamplesPerSec;
    options.spec.channels = static_cast<uint8_t>(current_.nChannels);
    options.fragmentBytes = static_cast<uint32_t>(granted_.cbBuffer);
    options.maxBytes = static_cast<uint32_t>(
        std::max<int64_t>(int64_t{granted_.cbBuffer} * granted_.cBuffers,
                          int64_t{current_.nAvgBytesPerSec} * kServerBufferSeconds));
    options.monitor = owner_->source_.isMonitor;
    framesDelivered_ = 0;
    pending_.clear();
    std::string error;
    stream_ = pulse::RecordStream::Open(
        *owner_->context_, options,
        [this](const uint8_t* data, size_t bytes, int64_t capturedUs) {
          OnData(data, bytes, capturedUs);
        },
        [this](bool failed) {
          owner_->NotifyEvent(failed ? EC_ERRORABORT : EC_USERABORT, E_FAIL, 0);
        },
        kStreamTimeoutMs, &error);
    if (!stream_) {
      BaseOutputPin::Inactive();
      return E_FAIL;
    }
    return S_OK;
  }
  HRESULT Inactive() override {
    stream_.reset();  // after this no data callback runs
    return BaseOutputPin::Inactive();
  }
  bool Cork(bool cork) { return stream_ && stream_->Cork(cork, kStreamTimeoutMs); }

 private:
  static bool Matches(const MediaType& mt, const WAVEFORMATEX& want) {
    const WAVEFORMATEX* wf = mt.WaveFormat();
    if (mt.majortype != MajorType::Audio || !wf) return false;
    if (mt.subtype != SubType::PCM && mt.subtype != SubType::WAVE) return false;
    return wf->wFormatTag == WAVE_FORMAT_PCM && wf->nChannels == want.nChannels &&
           wf->nSamplesPerSec == want.nSamplesPerSec && wf->wBitsPerSample == want.wBitsPerSample;
  }

  // On the mainloop thread, under its lock. Cuts what arrived into samples of at most one buffer
  // of whole frames; a partial frame waits for the rest. capturedUs: when the chunk's last byte
  // was captured; each sample carries when its own last byte was.
  void OnData(const uint8_t* data, size_t bytes, int64_t capturedUs) {
    const size_t block = std::max<size_t>(current_.nBlockAlign, 1);
    const size_t maxChunk = static_cast<size_t>(granted_.cbBuffer) / block * block;
    size_t offset = 0;
    for (;;) {
      // pending_ holds less than one frame, so a usable chunk always empties it.
      const size_t available = pending_.size() + (bytes - offset);
      const size_t usable = std::min(available, maxChunk) / block * block;
      if (usable == 0) {
        AppendPending(data, offset, bytes - offset);
        return;
      }
      const size_t take = usable - pending_.size();
      SampleRef sample;
      // Never block the mainloop: with synchronous delivery a buffer is always free, and when
      // none is the block is dropped.
      if (Allocator() && SUCCEEDED(Allocator()->GetBuffer(&sample, 0))) {
        uint8_t* dst = sample->GetPointer();
        if (!pending_.empty()) std::memcpy(dst, pending_.data(), pending_.size());
        if (data) {
          std::memcpy(dst + pending_.size(), data + offset, take);
        } else {
          std::memset(dst + pending_.size(), 0, take);  // a hole: silence keeps the time line
        }
        sample->SetActualDataLength(static_cast<long>(usable));
        const int64_t frames = static_cast<int64_t>(usable / block);
        REFERENCE_TIME start = framesDelivered_ * kUnitsPerSecond / current_.nSamplesPerSec;
        REFERENCE_TIME end =
            (framesDelivered_ + frames) * kUnitsPerSecond / current_.nSamplesPerSec;
        sample->SetTime(&start, &end);
        const size_t after = bytes - (offset + take);  // of the chunk, after this sample
        sample->SetCaptureTime(capturedUs - static_cast<int64_t>(after) * kMicrosPerSecond /
                                                static_cast<int64_t>(current_.nAvgBytesPerSec));
        sample->SetSyncPoint(true);
        framesDelivered_ += frames;
        Deliver(sample.get());
      }
      pending_.clear();
      offset += take;
    }
  }
  void AppendPending(const uint8_t* data, size_t offset, size_t n) {
    if (data) {
      pending_.insert(pending_.end(), data + offset, data + offset + n);
    } else {
      pending_.insert(pending_.end(), n, 0);
    }
  }

  PulseAudioSource* owner_;
  const WAVEFORMATEX native_;
  WAVEFORMATEX current_;
  AllocatorProperties suggested_;
  AllocatorProperties granted_;
  std::unique_ptr<pulse::RecordStream> stream_;
  // Only touched on the mainloop thread (and reset while no stream exists).
  int64_t framesDelivered_ = 0;
  std::vector<uint8_t> pending_;
};

HRESULT PulseAudioSource::Create(const pulse::SourceInfo& source,
                                 std::shared_ptr<BaseFilter>* out) {
  if (!out) return E_POINTER;
  if (source.rate == 0 || source.channels == 0) return E_INVALIDARG;
  std::string error;
  auto context = pulse::Context::Connect("Castora", pulse::kDefaultTimeoutMs, &error);
  if (!context) return E_FAIL;
  std::shared_ptr<PulseAudioSource> filter(new PulseAudioSource(source, std::move(context)));
  PulseAudioSource* raw = filter.get();
  // A server that goes away ends the capture as a lost device does.
  raw->context_->SetFailureCallback([raw] { raw->NotifyEvent(EC_ERRORABORT, E_FAIL, 0); });
  *out = std::move(filter);
  return S_OK;
}

PulseAudioSource::PulseAudioSource(const pulse::SourceInfo& source,
                                   std::unique_ptr<pulse::Context> context)
    : BaseFilter(CLSID_CastoraCaptureSource, Utf8ToWide(source.description)),
      source_(source),
      context_(std::move(context)),
      pin_(std::make_unique<CapturePin>(this)) {}

PulseAudioSource::~PulseAudioSource() {
  Stop();
  context_->SetFailureCallback(nullptr);
  pin_.reset();
}

BasePin* PulseAudioSource::GetPin(int n) { return n == 0 ? pin_.get() : nullptr; }

HRESULT PulseAudioSource::Run() {
  HRESULT hr = BaseFilter::Run();
  if (FAILED(hr)) return hr;
  if (pin_->IsConnected() && !pin_->Cork(false)) {
    Stop();
    return E_FAIL;
  }
  return S_OK;
}

HRESULT PulseAudioSource::Pause() {
  const bool wasRunning = State() == FilterState::Running;
  HRESULT hr = BaseFilter::Pause();
  if (SUCCEEDED(hr) && wasRunning && pin_->IsConnected()) pin_->Cork(true);
  return hr;
}

namespace {

std::wstring FriendlyName(const std::string& description, const std::string& name) {
  return Utf8ToWide(pulse::FriendlyName(description, name));
}

// A connection of its own that hears the server's changes of one kind of device. Its context
// lets go of the callback under the mainloop lock as it goes: none runs once it is destroyed.
class PulseDeviceWatch : public DeviceWatch {
 public:
  explicit PulseDeviceWatch(std::unique_ptr<pulse::Context> context)
      : context_(std::move(context)) {}

 private:
  std::unique_ptr<pulse::Context> context_;
};

}  // namespace

std::unique_ptr<DeviceWatch> WatchPulseDevices(DeviceCategory category,
                                               std::function<void()> onChange) {
  if (!onChange) return nullptr;
  auto context = pulse::Context::Connect("Castora", pulse::kDefaultTimeoutMs, nullptr);
  if (!context) return nullptr;
  // The defaults (the server's own facility) decide which device an empty choice means.
  const auto devices = category == DeviceCategory::AudioInput ? PA_SUBSCRIPTION_MASK_SOURCE
                                                              : PA_SUBSCRIPTION_MASK_SINK;
  if (!context->WatchChanges(
          static_cast<pa_subscription_mask_t>(devices | PA_SUBSCRIPTION_MASK_SERVER),
          std::move(onChange), pulse::kDefaultTimeoutMs)) {
    return nullptr;
  }
  return std::make_unique<PulseDeviceWatch>(std::move(context));
}

void EnumeratePulseDevices(DeviceCategory category, std::vector<DeviceMoniker>* out) {
  auto context = pulse::Context::Connect("Castora", pulse::kDefaultTimeoutMs, nullptr);
  if (!context) return;
  if (category == DeviceCategory::AudioInput) {
    std::vector<pulse::SourceInfo> sources;
    if (!context->ListSources(&sources, pulse::kDefaultTimeoutMs)) return;
    // Real inputs first, so position 0 is a microphone whenever there is one; then the monitors.
    std::stable_partition(sources.begin(), sources.end(),
                          [](const pulse::SourceInfo& s) { return !s.isMonitor; });
    for (const pulse::SourceInfo& s : sources) {
      DeviceMoniker m;
      m.friendlyName = FriendlyName(s.description, s.name);
      m.id = s.name;
      m.isMonitor = s.isMonitor;
      m.bind = [s](std::shared_ptr<BaseFilter>* filter) {
        return PulseAudioSource::Create(s, filter);
      };
      out->push_back(std::move(m));
    }
  } else if (category == DeviceCategory::AudioRenderer) {
    std::vector<pulse::SinkInfo> sinks;
    if (!context->ListSinks(&sinks, pulse::kDefaultTimeoutMs)) return;
    for (const pulse::SinkInfo& s : sinks) {
      DeviceMoniker m;
      m.friendlyName = FriendlyName(s.description, s.name);
      m.id = s.name;
      m.classId = CLSID_DSoundRender;  // every sink plays as the system's sound renderer
      out->push_back(std::move(m));
    }
  }
}

}  // namespace mediagraph
