// The camera renderer: turning, time stamps, the rate guard, the level bar, fitting, delivery.
#include "engine/VideoCaptureRender.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/ScaleToFit.h"

using namespace mediagraph;

namespace {

constexpr int kBytesPerPixel = 3;
// The level bar is this many rows high.
constexpr int kLevelBarRows = 3;
constexpr REFERENCE_TIME kUnitsPerMs = 10000;

void ReversePixels(uint8_t* row, int width) {
  for (int a = 0, b = width - 1; a < b; ++a, --b) {
    uint8_t* pa = row + a * kBytesPerPixel;
    uint8_t* pb = row + b * kBytesPerPixel;
    for (int c = 0; c < kBytesPerPixel; ++c) std::swap(pa[c], pb[c]);
  }
}

}  // namespace

CVideoCaptureRender::CVideoCaptureRender(int kind, IVideoCaptureNotify* notify, int fps,
                                         IClock* clock)
    : CVideoRenderRGB(kClassId, L""),
      kind_(kind),
      notify_(notify),
      // At least 1, and small enough that fps + slack stays an int.
      fps_(std::clamp(fps, 1, INT_MAX - kRateSlack)),
      clock_(clock ? clock : &SystemClock()) {}

CVideoCaptureRender::~CVideoCaptureRender() { Stop(); }

bool CVideoCaptureRender::SetWantedSize(int width, int height) {
  if (width <= 0 || height <= 0) return false;
  const int64_t bytes = int64_t{width} * height * kBytesPerPixel;
  if (bytes > INT_MAX) return false;  // the listener takes a picture's length as an int
  try {
    scaled_.assign(static_cast<size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    scaled_.clear();
    return false;
  }
  wantedWidth_ = width;
  wantedHeight_ = height;
  return true;
}

HRESULT CVideoCaptureRender::SetMediaType(const MediaType& mt) {
  HRESULT hr = CVideoRenderRGB::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  if (frameSize_ > INT_MAX) return E_FAIL;  // the listener takes a picture's length as an int
  try {
    scratch_.assign(static_cast<size_t>(header_.biWidth) * kBytesPerPixel, 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CVideoCaptureRender::Turn(uint8_t* picture, bool mirror) {
  const int w = header_.biWidth, h = header_.biHeight;
  const size_t row = static_cast<size_t>(w) * kBytesPerPixel;
  // Bottom-up rows become top-down. Without the mirror switch the picture turns by half a turn
  // (each row also reversed), which shows the presenter as a mirror would.
  for (int i = 0; i < h / 2; ++i) {
    uint8_t* a = picture + row * static_cast<size_t>(i);
    uint8_t* b = picture + row * static_cast<size_t>(h - 1 - i);
    std::memcpy(scratch_.data(), a, row);
    std::memcpy(a, b, row);
    std::memcpy(b, scratch_.data(), row);
    if (!mirror) {
      ReversePixels(a, w);
      ReversePixels(b, w);
    }
  }
  if (h % 2 == 1 && !mirror) ReversePixels(picture + row * static_cast<size_t>(h / 2), w);
}

void CVideoCaptureRender::DrawLevelBar(uint8_t* picture, float level) {
  const int w = header_.biWidth;
  const int half = w / 2;
  const int length = std::min(static_cast<int>(static_cast<float>(w) * level), w);
  if (length < 1 || half < 1) return;
  const size_t row = static_cast<size_t>(w) * kBytesPerPixel;
  // Green to yellow over the first half, yellow to red over the second; each bar byte replaces
  // the picture's at full weight.
  auto put = [](uint8_t* px, int b, int g, int r) {
    px[0] = static_cast<uint8_t>((b * 255) >> 8);
    px[1] = static_cast<uint8_t>((g * 255) >> 8);
    px[2] = static_cast<uint8_t>((r * 255) >> 8);
  };
  for (int y = 0; y < std::min(kLevelBarRows, header_.biHeight); ++y) {
    uint8_t* line = picture + row * static_cast<size_t>(y);
    for (int k = 0; k < std::min(length, half); ++k) {
      put(line + k * kBytesPerPixel, 0, 255, k * 255 / half);
    }
    for (int k = half; k < length; ++k) {
      put(line + k * kBytesPerPixel, 0, static_cast<uint8_t>((255 / half) * (half - k) - 1), 255);
    }
  }
}

HRESULT CVideoCaptureRender::DoRenderSample(MediaSample* sample) {
  uint8_t* picture = sample->GetPointer();
  if (!picture) return E_POINTER;
  // Every allocator upstream hands out buffers of a whole frame of the connection's type; the
  // turning and fitting below rely on that.
  if (sample->GetSize() < frameSize_) return E_UNEXPECTED;

  Turn(picture, notify_ && notify_->GetMirrorImage());

  const uint64_t now = clock_->NowMs();
  REFERENCE_TIME start = 0, end = 0;
  if (FAILED(sample->GetTime(&start, &end))) {
    if (firstPicture_) {
      firstPicture_ = false;
      firstTick_ = now;
    }
    start = static_cast<REFERENCE_TIME>(now - firstTick_) * kUnitsPerMs;
    end = start + 1;
    sample->SetTime(&start, &end);
  }

  ++windowFrames_;
  if (!windowStarted_) {
    windowStarted_ = true;
    windowStart_ = now;
  }
  if (now - windowStart_ >= kRateWindowMs) {
    const int seconds = static_cast<int>(kRateWindowMs / 1000);
    if (windowFrames_ / seconds > fps_ + kRateSlack) throttled_ = true;
    windowFrames_ = 0;
    windowStart_ = now;
  }
  if (throttled_ && std::llabs(start - lastDelivered_) < kUnitsPerSecond / (fps_ + kRateSlack)) {
    return S_OK;
  }

  const int frameBytes = static_cast<int>(frameSize_);
  if (notify_)
    notify_->OnRawFrame(kind_, picture, frameBytes, start / kUnitsPerMs, end / kUnitsPerMs);
  if (levelBar_) DrawLevelBar(picture, level_);

  const uint8_t* delivered = picture;
  int deliveredBytes = frameBytes;
  if (wantedWidth_ != header_.biWidth || wantedHeight_ != header_.biHeight) {
    if (scaled_.empty()) return S_OK;  // no wanted size was set: nothing to fit into
    // ScaleToFit writes every byte of the buffer, the black borders included.
    ScaleToFit(picture, header_.biWidth, header_.biHeight, scaled_.data(), wantedWidth_,
               wantedHeight_);
    delivered = scaled_.data();
    deliveredBytes = static_cast<int>(scaled_.size());
  }
  if (notify_) {
    notify_->OnVideoFrame(kind_, delivered, deliveredBytes, start / kUnitsPerMs, end / kUnitsPerMs);
  }
  lastDelivered_ = start;
  return S_OK;
}
