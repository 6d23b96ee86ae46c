// The synthetic microphone: real-time paced blocks of a tone or a byte pattern.
#include "platform/mediagraph/SyntheticAudioSource.h"

#include <cmath>
#include <cstring>

#include "platform/mediagraph/DeviceEnumerator.h"

namespace mediagraph {

// The filter's single capture pin. It starts in the owner's native format. Both SetFormat and the
// allocator suggestion must come before connection, because CheckMediaType, GetMediaType and
// DecideBufferSize all read what they leave behind.
class SyntheticAudioSource::Pin : public SourceStream,
                                  public StreamConfig,
                                  public BufferNegotiation {
 public:
  explicit Pin(SyntheticAudioSource* owner)
      : SourceStream(owner, L"Capture"), owner_(owner), current_(owner->options_.native) {}

  HRESULT GetFormat(MediaType* out) override {
    if (!out) return E_POINTER;
    *out = MakeWaveMediaType(current_);
    return S_OK;
  }
  // A request with the native channels and rate keeps the native structure exactly. Any other
  // request is accepted only under acceptAnyFormat, and is then rebuilt as 16-bit PCM. For
  // example, with a native format of 48000 Hz mono, a request for 44100 Hz stereo becomes
  // MakePcmFormat(44100, 2, 16).
  HRESULT SetFormat(const MediaType& mt) override {
    if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
    const WAVEFORMATEX* wf = mt.WaveFormat();
    if (mt.majortype != MajorType::Audio || !wf || wf->wBitsPerSample != 16 || wf->nChannels == 0 ||
        wf->nSamplesPerSec == 0) {
      return VFW_E_INVALIDMEDIATYPE;
    }
    const WAVEFORMATEX& n = owner_->options_.native;
    const bool native = wf->nChannels == n.nChannels && wf->nSamplesPerSec == n.nSamplesPerSec;
    if (!native && !owner_->options_.acceptAnyFormat) return VFW_E_INVALIDMEDIATYPE;
    current_ = native ? n : MakePcmFormat(wf->nSamplesPerSec, wf->nChannels, 16);
    return S_OK;
  }
  HRESULT SuggestAllocatorProperties(const AllocatorProperties& props) override {
    suggested_ = props;
    return S_OK;
  }
  // Compares the whole WAVEFORMATEX byte for byte, so a type that differs from current_ in any
  // field is refused.
  HRESULT CheckMediaType(const MediaType& mt) override {
    const WAVEFORMATEX* wf = mt.WaveFormat();
    return wf && std::memcmp(wf, &current_, sizeof current_) == 0 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int position, MediaType* mt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = MakeWaveMediaType(current_);
    return S_OK;
  }
  // The default buffer holds blockMs of audio, rounded down to whole frames. With nAvgBytesPerSec
  // 96000 and nBlockAlign 2, blockMs 10 gives 960 bytes, which is 480 frames. Positive suggested
  // values replace the count (default 4) and the size. FillBuffer sizes its blocks from granted_,
  // so granted_ is kept only when the allocator accepts.
  HRESULT DecideBufferSize(MemAllocator* allocator, AllocatorProperties*) override {
    const long block = current_.nBlockAlign;
    const long bytes =
        static_cast<long>(current_.nAvgBytesPerSec) * owner_->options_.blockMs / 1000;
    AllocatorProperties want{suggested_.cBuffers > 0 ? suggested_.cBuffers : 4,
                             suggested_.cbBuffer > 0 ? suggested_.cbBuffer : bytes / block * block,
                             block, 0};
    AllocatorProperties actual;
    HRESULT hr = allocator->SetProperties(want, &actual);
    if (SUCCEEDED(hr)) granted_ = actual;
    return hr;
  }

 protected:
  // Each run restarts the frame count and the clock, so its timestamps and its pacing both begin
  // at zero.
  HRESULT OnThreadStartPlay() override {
    frames_ = 0;
    startedAt_ = std::chrono::steady_clock::now();
    return S_OK;
  }
  HRESULT FillBuffer(MediaSample* sample) override {
    const int block = current_.nBlockAlign;
    const int channels = current_.nChannels;
    const int64_t rate = current_.nSamplesPerSec;
    const int64_t frames = granted_.cbBuffer / block;
    // Real-time pacing: this block is due when the frames before it have played.
    auto due = startedAt_ + std::chrono::microseconds((frames_ + frames) * 1000000 / rate);
    if (WaitForStop(due)) return S_FALSE;
    uint8_t* p = sample->GetPointer();
    auto* s = reinterpret_cast<int16_t*>(p);
    for (int64_t f = 0; f < frames; ++f) {
      const int64_t n = frames_ + f;
      // The tone runs at half scale, and every channel gets the same value. The byte pattern
      // counts from the byte offset in the stream, so it continues unbroken from one block to the
      // next.
      if (owner_->options_.toneHz > 0) {
        const double v = 0.5 * std::sin(2.0 * M_PI * owner_->options_.toneHz *
                                        static_cast<double>(n) / static_cast<double>(rate));
        for (int c = 0; c < channels; ++c) s[f * channels + c] = static_cast<int16_t>(v * 32767);
      } else {
        for (int b = 0; b < block; ++b)
          p[f * block + b] = static_cast<uint8_t>((n * block + b) & 0xFF);
      }
    }
    sample->SetActualDataLength(static_cast<long>(frames * block));
    // For the second block at 48000 Hz (frames_ 480), the start is 480 × kUnitsPerSecond / 48000,
    // which is one hundredth of a second.
    REFERENCE_TIME start = frames_ * kUnitsPerSecond / rate;
    REFERENCE_TIME end = (frames_ + frames) * kUnitsPerSecond / rate;
    sample->SetTime(&start, &end);
    frames_ += frames;
    // Counted when the sample is filled, on the streaming thread. The counter is atomic because
    // Delivered reads it from other threads.
    ++owner_->delivered_;
    return S_OK;
  }

 private:
  SyntheticAudioSource* owner_;
  WAVEFORMATEX current_;
  AllocatorProperties suggested_;
  AllocatorProperties granted_;
  int64_t frames_ = 0;  // streaming thread only
  std::chrono::steady_clock::time_point startedAt_;
};

// The pin is built after options_, because its constructor copies options_.native.
SyntheticAudioSource::SyntheticAudioSource(const Options& options)
    : BaseFilter(CLSID_CastoraCaptureSource, L"Synthetic microphone"),
      options_(options),
      pin_(std::make_unique<Pin>(this)) {}

SyntheticAudioSource::~SyntheticAudioSource() { Stop(); }

BasePin* SyntheticAudioSource::GetPin(int n) { return n == 0 ? pin_.get() : nullptr; }

DeviceMoniker SyntheticAudioSource::Moniker(const std::wstring& name, const Options& options) {
  return SyntheticMoniker<SyntheticAudioSource>(name, "synthetic", options);
}

}  // namespace mediagraph
