// The preview graph's picture source.
#include "engine/PlayFilter.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/VideoRenderRGB.h"

using namespace mediagraph;

namespace {

// How long the streaming thread waits for the stop that its wake-up announced.
constexpr auto kStopGrace = std::chrono::seconds(5);

}  // namespace

CPlayFilterOutpuPin::CPlayFilterOutpuPin(BaseFilter* filter, int frameLimit,
                                         const BITMAPINFOHEADER& header)
    : SourceStream(filter, L"Output Pin Name"),
      frameLimit_(frameLimit),
      rowBytes_(header.biWidth > 0 ? header.biWidth * (header.biBitCount / 8) : 0),
      rows_(header.biHeight > 0 ? header.biHeight : 0) {
  // A header that describes no picture leaves the type empty: nothing connects to it.
  if (FAILED(MakeRgbMediaType(&type_, header.biWidth, header.biHeight, header.biBitCount))) {
    type_ = MediaType{};
  }
}

CPlayFilterOutpuPin::~CPlayFilterOutpuPin() {
  // The base joins the streaming thread; it must not be left waiting for a picture.
  {
    std::lock_guard lock(pictureMu_);
    stopping_ = true;
  }
  pictureChanged_.notify_all();
}

bool CPlayFilterOutpuPin::SetFrame(const uint8_t* data, int length) {
  if (length > frameLimit_ || length < 0 || (!data && length > 0)) return false;
  std::lock_guard lock(pictureMu_);
  if (picture_.capacity < length) picture_.Reserve(length);
  if (picture_.capacity < length || !picture_.data) return false;
  const int64_t rows = int64_t{rowBytes_} * rows_;
  if (rowBytes_ > 0 && rows_ > 0 && length >= rows) {
    for (int y = 0; y < rows_; ++y) {
      std::memcpy(picture_.data + int64_t{y} * rowBytes_, data + int64_t{rows_ - 1 - y} * rowBytes_,
                  static_cast<size_t>(rowBytes_));
    }
    std::memcpy(picture_.data + rows, data + rows, static_cast<size_t>(length - rows));
  } else if (length > 0) {
    std::memcpy(picture_.data, data, static_cast<size_t>(length));
  }
  picture_.length = length;
  pending_ = true;
  pictureChanged_.notify_one();
  return true;
}

HRESULT CPlayFilterOutpuPin::CheckMediaType(const MediaType& mt) {
  if (mt.majortype != type_.majortype || mt.subtype != type_.subtype ||
      mt.formattype != type_.formattype) {
    return E_INVALIDARG;
  }
  if (mt.formattype == FormatType::VideoInfo) {
    const BITMAPINFOHEADER* h = mt.VideoHeader();
    if (!h || h->biHeight < 0) return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT CPlayFilterOutpuPin::GetMediaType(int position, MediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  if (!mt) return E_POINTER;
  *mt = type_;
  return S_OK;
}

HRESULT CPlayFilterOutpuPin::DecideBufferSize(MemAllocator* allocator,
                                              AllocatorProperties* request) {
  if (!allocator || !request) return E_POINTER;
  request->cBuffers = 1;
  request->cbBuffer = frameLimit_;
  AllocatorProperties actual;
  const HRESULT hr = allocator->SetProperties(*request, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < frameLimit_) return E_FAIL;
  // Taken now, so that no picture allocates while streaming.
  std::lock_guard lock(pictureMu_);
  if (picture_.capacity < frameLimit_) picture_.Reserve(frameLimit_);
  return picture_.capacity < frameLimit_ ? E_OUTOFMEMORY : S_OK;
}

HRESULT CPlayFilterOutpuPin::Active() {
  {
    std::lock_guard lock(pictureMu_);
    stopping_ = false;
  }
  return SourceStream::Active();
}

HRESULT CPlayFilterOutpuPin::Inactive() {
  {
    std::lock_guard lock(pictureMu_);
    stopping_ = true;
  }
  pictureChanged_.notify_all();
  return SourceStream::Inactive();
}

HRESULT CPlayFilterOutpuPin::FillBuffer(MediaSample* sample) {
  std::unique_lock lock(pictureMu_);
  pictureChanged_.wait(lock, [this] { return pending_ || stopping_; });
  if (!pending_) {
    // Woken for the stop, which is being announced to the streaming loop right now: wait for it,
    // so the loop ends without taking this for the end of the stream.
    lock.unlock();
    WaitForStop(std::chrono::steady_clock::now() + kStopGrace);
    return S_FALSE;
  }
  pending_ = false;
  // Buffers hold the frame limit, which no picture exceeds; bounded all the same.
  const long length = std::min<long>(picture_.length, sample->GetSize());
  if (length > 0) std::memcpy(sample->GetPointer(), picture_.data, static_cast<size_t>(length));
  sample->SetActualDataLength(length);
  sample->SetPreroll(false);
  sample->SetSyncPoint(true);
  sample->SetDiscontinuity(false);
  return S_OK;
}

CPlayFilter::CPlayFilter(int frameLimit, const BITMAPINFOHEADER& header)
    : BaseFilter(CLSID_PlayFilter, L""), pin_(this, frameLimit, header) {}

CPlayFilter::~CPlayFilter() { Stop(); }

BasePin* CPlayFilter::GetPin(int n) { return n == 0 ? &pin_ : nullptr; }
