// The synthetic camera: a quadrant picture in the current mode, real-time paced.
#include "platform/mediagraph/SyntheticCamera.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/mediagraph/SourceStream.h"

namespace mediagraph {
namespace {

// The quadrant of a pixel: 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
int Quadrant(int x, int y, int w, int h) { return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0); }

// The height is positive, which marks a bottom-up picture. MJPG reports 24 bits per pixel. An fps
// of zero is clamped to 1 so the frame time never divides by zero.
MediaType TypeOf(const SyntheticCamera::Mode& m) {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = m.width;
  h.biHeight = m.height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(m.subtype == SubType::MJPG ? 24 : BitsPerPixel(m.subtype));
  h.biSizeImage = static_cast<DWORD>(PackedPictureBytes(m.subtype, m.width, m.height));
  return MakeVideoMediaType(m.subtype, h, kUnitsPerSecond / std::max(m.fps, 1));
}

// One picture of the mode, as the camera sends it (RGB bottom-up, as its positive height says).
std::vector<uint8_t> Picture(const SyntheticCamera::Mode& m, const SyntheticCamera::Options& o) {
  const int w = m.width, h = m.height;
  const long bytes = PackedPictureBytes(m.subtype, w, h);
  // A negative size becomes an empty picture. The buffer is zero-filled, so any subtype the switch
  // does not handle stays all zero.
  std::vector<uint8_t> p(static_cast<size_t>(std::max(bytes, 0L)), 0);
  // Chroma dimensions round up: a width of 5 gives cw 3.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  auto yuv = [&](int x, int y) { return o.yuv[static_cast<size_t>(Quadrant(x, y, w, h))]; };
  switch (m.subtype) {
    case SubType::YUY2:
      // Each pixel pair is written as Y0 U Y1 V, with U and V taken from the left pixel. With an
      // odd width, the last pixel of each row stays zero, because the pair loop stops before it.
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x + 1 < w; x += 2) {
          uint8_t* q = &p[(static_cast<size_t>(y) * w + x) * 2];
          q[0] = yuv(x, y)[0];
          q[1] = yuv(x, y)[1];
          q[2] = yuv(x + 1, y)[0];
          q[3] = yuv(x, y)[2];
        }
      }
      break;
    case SubType::YV12:
    case SubType::I420:
    case SubType::NV12: {
      // A full-size luma plane is followed by chroma at half width and half height, each value
      // taken from the top-left pixel of its 2×2 block. NV12 interleaves U and V in one plane.
      // YV12 writes the V plane before U, and I420 writes U first.
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) p[static_cast<size_t>(y) * w + x] = yuv(x, y)[0];
      }
      uint8_t* chroma = p.data() + static_cast<size_t>(w) * h;
      const size_t plane = static_cast<size_t>(cw) * ch;
      for (int j = 0; j < ch; ++j) {
        for (int i = 0; i < cw; ++i) {
          const auto c = yuv(2 * i, 2 * j);
          const size_t at = static_cast<size_t>(j) * cw + i;
          if (m.subtype == SubType::NV12) {
            chroma[2 * at] = c[1];
            chroma[2 * at + 1] = c[2];
          } else {
            const bool vFirst = m.subtype == SubType::YV12;
            chroma[at] = vFirst ? c[2] : c[1];
            chroma[plane + at] = vFirst ? c[1] : c[2];
          }
        }
      }
      break;
    }
    case SubType::RGB24:
      for (int y = 0; y < h; ++y) {
        // Picture row y is stored as buffer row h−1−y, so the top quadrants end up at the end of
        // the buffer. Rows are packed at w×3 bytes with no padding.
        uint8_t* row = &p[static_cast<size_t>(h - 1 - y) * w * 3];
        for (int x = 0; x < w; ++x) {
          std::memcpy(row + x * 3, o.bgr[static_cast<size_t>(Quadrant(x, y, w, h))].data(), 3);
        }
      }
      break;
    default:
      break;
  }
  return p;
}

}  // namespace

class SyntheticCamera::Pin : public SourceStream, public StreamConfig {
 public:
  explicit Pin(SyntheticCamera* owner)
      : SourceStream(owner, L"Capture"), owner_(owner), current_(owner->options_.modes.front()) {}
  // Joins the streaming thread while the members it uses still exist.
  ~Pin() override { SourceStream::Inactive(); }

  HRESULT GetFormat(MediaType* out) override {
    if (!out) return E_POINTER;
    *out = TypeOf(current_);
    return S_OK;
  }
  // An exact listed size sets that mode. Otherwise the first listed mode of the same subtype lends
  // its fps, unless refuseUnlisted is set. For example, with the list {YUY2 640×480 at 30} and a
  // request for YUY2 320×240, the result is {YUY2, 320, 240, 30}. A negative height is taken as
  // its absolute value.
  HRESULT SetFormat(const MediaType& mt) override {
    if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
    const BITMAPINFOHEADER* h = mt.VideoHeader();
    if (mt.majortype != MajorType::Video || !h || h->biWidth <= 0 || h->biHeight == 0) {
      return VFW_E_INVALIDMEDIATYPE;
    }
    const int w = h->biWidth, ht = std::abs(h->biHeight);
    const Mode* sameSubtype = nullptr;
    for (const Mode& m : owner_->options_.modes) {
      if (m.subtype != mt.subtype) continue;
      if (m.width == w && m.height == ht) {
        current_ = m;
        return S_OK;
      }
      if (!sameSubtype) sameSubtype = &m;
    }
    if (owner_->options_.refuseUnlisted || !sameSubtype) return VFW_E_INVALIDMEDIATYPE;
    current_ = {mt.subtype, w, ht, sameSubtype->fps};
    return S_OK;
  }
  HRESULT CheckMediaType(const MediaType& mt) override {
    const BITMAPINFOHEADER* h = mt.VideoHeader();
    // The height is compared with its sign, so a top-down (negative-height) type is refused.
    return mt.majortype == MajorType::Video && h && mt.subtype == current_.subtype &&
                   h->biWidth == current_.width && h->biHeight == current_.height
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // The current mode first (also a size taken outside the table), then the other listed ones.
  HRESULT GetMediaType(int position, MediaType* mt) override {
    if (position < 0) return E_INVALIDARG;
    std::vector<const Mode*> offered{&current_};
    for (const Mode& m : owner_->options_.modes) {
      if (m.subtype != current_.subtype || m.width != current_.width ||
          m.height != current_.height) {
        offered.push_back(&m);
      }
    }
    if (static_cast<size_t>(position) >= offered.size()) return VFW_S_NO_MORE_ITEMS;
    *mt = TypeOf(*offered[static_cast<size_t>(position)]);
    return S_OK;
  }
  // MJPG has no packed size, so it gets room for 2 bytes per pixel. The allocator is asked for two
  // buffers with alignment 1.
  HRESULT DecideBufferSize(MemAllocator* allocator, AllocatorProperties*) override {
    const long bytes = current_.subtype == SubType::MJPG
                           ? 2L * current_.width * current_.height
                           : PackedPictureBytes(current_.subtype, current_.width, current_.height);
    AllocatorProperties actual;
    return allocator->SetProperties({2, bytes, 1, 0}, &actual);
  }
  HRESULT Active() override {
    // failRun makes Active fail before the streaming thread is started.
    if (owner_->options_.failRun) return E_FAIL;
    return SourceStream::Active();
  }

 protected:
  HRESULT OnThreadStartPlay() override {
    // The picture is built once per run and copied into every sample. deliveryFps, when positive,
    // replaces the mode's rate for pacing and timestamps.
    picture_ = Picture(current_, owner_->options_);
    sent_ = 0;
    const int fps = owner_->options_.deliveryFps > 0 ? owner_->options_.deliveryFps : current_.fps;
    period_ = kUnitsPerSecond / std::max(fps, 1);
    startedAt_ = std::chrono::steady_clock::now();
    return S_OK;
  }
  HRESULT FillBuffer(MediaSample* sample) override {
    // abortAfter 3 delivers pictures 0, 1 and 2, then fails on the next call, which ends the
    // stream with an error. abortAfter 0 fails at once.
    if (owner_->options_.abortAfter >= 0 && sent_ >= owner_->options_.abortAfter) return E_FAIL;
    // Real-time pacing: picture n is due n periods after the start.
    const auto due = startedAt_ + std::chrono::microseconds(sent_ * period_ / 10);
    if (WaitForStop(due)) return S_FALSE;
    // MJPG samples carry no data.
    const long bytes = current_.subtype == SubType::MJPG ? 0 : static_cast<long>(picture_.size());
    // A sample too small for the picture ends the stream as a failure rather than being cut short.
    if (bytes > sample->GetSize()) return E_UNEXPECTED;
    if (bytes > 0) std::memcpy(sample->GetPointer(), picture_.data(), static_cast<size_t>(bytes));
    sample->SetActualDataLength(bytes);
    if (owner_->options_.timestamps) {
      REFERENCE_TIME start = sent_ * period_, end = start + period_;
      sample->SetTime(&start, &end);
    }
    sample->SetSyncPoint(true);
    ++sent_;
    ++owner_->delivered_;
    return S_OK;
  }

 private:
  SyntheticCamera* owner_;
  Mode current_;  // control thread; read by the streaming thread only while it runs
  // Streaming thread only.
  std::vector<uint8_t> picture_;
  int64_t sent_ = 0;
  REFERENCE_TIME period_ = 0;
  std::chrono::steady_clock::time_point startedAt_;
};

SyntheticCamera::SyntheticCamera(const Options& options)
    : BaseFilter(CLSID_CastoraCaptureSource, L"Synthetic camera"), options_(options) {
  // A default mode is added first, so the Pin constructor's modes.front() always has an element.
  if (options_.modes.empty()) options_.modes.push_back({SubType::YUY2, 640, 480, 30});
  pin_ = std::make_unique<Pin>(this);
}

SyntheticCamera::~SyntheticCamera() { Stop(); }

BasePin* SyntheticCamera::GetPin(int n) { return n == 0 ? pin_.get() : nullptr; }

DeviceMoniker SyntheticCamera::Moniker(const std::wstring& name, const Options& options) {
  return SyntheticMoniker<SyntheticCamera>(name, "synthetic-camera", options);
}

}  // namespace mediagraph
