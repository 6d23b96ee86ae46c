// The RGB renderer base and the RGB media-type helpers.
#include "engine/VideoRenderRGB.h"

#include <cstdint>
#include <new>

using namespace mediagraph;

namespace {

// What every RGB picture type says of its frame rate: 30 pictures a second.
constexpr REFERENCE_TIME kRgbFrameTime = 333333;
// The bit rate field counts the bytes of 30 pictures a second in bits: size x 8 x 30.
constexpr int64_t kBitRatePerByte = 240;

int64_t PictureBytes(int64_t width, int64_t height, int64_t bits) {
  return width * bits * height / 8;
}

}  // namespace

BITMAPINFOHEADER InitBitmapHeader(int width, int height, int bits) {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(bits);
  h.biSizeImage = static_cast<DWORD>(PictureBytes(width, height, bits));
  return h;
}

SubType RgbSubtypeForDepth(int bits) {
  switch (bits) {
    case 1:
      return SubType::RGB1;
    case 4:
      return SubType::RGB4;
    case 8:
      return SubType::RGB8;
    case 16:
      return SubType::RGB555;
    case 24:
      return SubType::RGB24;
    case 32:
      return SubType::RGB32;
    default:
      return SubType::None;
  }
}

HRESULT MakeRgbMediaType(MediaType* mt, int width, int height, int bits) {
  if (!mt) return E_POINTER;
  if (width <= 0 || height <= 0) return E_FAIL;
  const int64_t size = PictureBytes(width, height, bits);
  // A sample size is 32 bits wide; a picture beyond that cannot be described.
  if (size < 0 || size > UINT32_MAX) return E_FAIL;
  VIDEOINFO* info = nullptr;
  try {
    mt->format.assign(sizeof(VIDEOINFO), 0);
    info = reinterpret_cast<VIDEOINFO*>(mt->format.data());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  info->AvgTimePerFrame = kRgbFrameTime;
  info->dwBitRate = static_cast<DWORD>(size * kBitRatePerByte);
  info->bmiHeader = InitBitmapHeader(width, height, bits);
  mt->majortype = MajorType::Video;
  mt->subtype = RgbSubtypeForDepth(bits);
  mt->formattype = FormatType::VideoInfo;
  mt->bFixedSizeSamples = true;
  mt->bTemporalCompression = false;
  mt->lSampleSize = static_cast<uint32_t>(size);
  return S_OK;
}

CVideoRenderRGB::CVideoRenderRGB(const GUID& classId, std::wstring name)
    : BaseRenderer(classId, std::move(name)) {}

CVideoRenderRGB::~CVideoRenderRGB() { Stop(); }

HRESULT CVideoRenderRGB::CheckMediaType(const MediaType& mt) {
  const BITMAPINFOHEADER* h = mt.VideoHeader();
  if (mt.majortype != MajorType::Video || mt.subtype != RgbSubtypeForDepth(kBitDepth) || !h) {
    return E_UNEXPECTED;
  }
  if (h->biWidth < 0 || h->biHeight < 0) return E_INVALIDARG;
  return S_OK;
}

HRESULT CVideoRenderRGB::SetMediaType(const MediaType& mt) {
  const BITMAPINFOHEADER* h = mt.VideoHeader();
  if (!h) return E_FAIL;
  header_ = *h;
  frameSize_ = PictureBytes(h->biWidth, h->biHeight, h->biBitCount);
  return S_OK;
}
