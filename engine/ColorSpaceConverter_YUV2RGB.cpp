// The engine's YUV to RGB24 transform filter.
#include "engine/ColorSpaceConverter_YUV2RGB.h"

#include <algorithm>
#include <array>
#include <climits>

using namespace mediagraph;

namespace {

using InputForm = CColorSpaceConverter_YUV2RGB::InputForm;

// Packed RGB24 is three bytes per pixel, and no size computed here adds row padding.
constexpr int kBytesPerPixel = 3;

uint8_t Clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// (K x (i - 128)) >> 8 for every byte i; the shift is arithmetic, so negative terms round down.
struct ChromaTables {
  std::array<int, 256> blueU, greenU, greenV, redV;
  // Example for redV at i = 0: 359 x -128 = -45952, which is -179.5 times 256, and the shift gives
  // -180. At i = 128 every entry is 0.
  ChromaTables() {
    for (int i = 0; i < 256; ++i) {
      blueU[i] = (454 * (i - 128)) >> 8;
      greenU[i] = (88 * (i - 128)) >> 8;
      greenV[i] = (183 * (i - 128)) >> 8;
      redV[i] = (359 * (i - 128)) >> 8;
    }
  }
};

const ChromaTables& Tables() {
  // Built on first use, and the language runs that initialisation once even when threads reach it
  // together.
  static const ChromaTables tables;
  return tables;
}

// Any subtype other than YV12 and YUY2 maps to kNone, which CheckInputType refuses.
InputForm FormOf(SubType subtype) {
  if (subtype == SubType::YV12) return CColorSpaceConverter_YUV2RGB::kYV12;
  if (subtype == SubType::YUY2) return CColorSpaceConverter_YUV2RGB::kYUY2;
  return CColorSpaceConverter_YUV2RGB::kNone;
}

// The picture bytes of an input of this form and size.
int64_t InputBytes(int form, int64_t w, int64_t h) {
  // Example, 640 x 480: YV12 needs 307200 luma bytes plus two 320 x 240 chroma planes, 460800 in
  // all, while YUY2 needs 614400. The 64-bit arithmetic keeps large sizes from wrapping.
  return form == CColorSpaceConverter_YUV2RGB::kYV12 ? w * h + 2 * (w / 2) * (h / 2) : w * h * 2;
}

}  // namespace

CColorSpaceConverter_YUV2RGB::CColorSpaceConverter_YUV2RGB() : TransformFilter(kClassId, L"") {}

CColorSpaceConverter_YUV2RGB::~CColorSpaceConverter_YUV2RGB() { Stop(); }

HRESULT CColorSpaceConverter_YUV2RGB::CheckInputType(const MediaType& in) {
  // Stored before any test, so GetMediaType later reads whatever type was checked last.
  inputType_ = in;
  if (in.majortype != MajorType::Video) return E_INVALIDARG;
  const InputForm form = FormOf(in.subtype);
  if (form == kNone) return E_INVALIDARG;
  // Pixels come in pairs (and YV12 rows too): an odd size would run the conversion past both
  // pictures' ends.
  const BITMAPINFOHEADER* h = in.VideoHeader();
  if (!h || h->biWidth <= 0 || h->biHeight <= 0 || h->biWidth % 2 != 0) return E_INVALIDARG;
  if (form == kYV12 && h->biHeight % 2 != 0) return E_INVALIDARG;
  // The output size must fit an int, since GetMediaType casts it to a DWORD and Transform passes
  // it on as a long. For example, 32768 x 32768 x 3 is refused.
  if (int64_t{h->biWidth} * h->biHeight * kBytesPerPixel > INT_MAX) return E_INVALIDARG;
  return S_OK;
}

HRESULT CColorSpaceConverter_YUV2RGB::CheckTransform(const MediaType& in, const MediaType& out) {
  HRESULT hr = CheckInputType(in);
  if (FAILED(hr)) return hr;
  // The output buffers are sized from the output type and Transform writes the input's size.
  const BITMAPINFOHEADER* hin = in.VideoHeader();
  const BITMAPINFOHEADER* hout = out.VideoHeader();
  if (out.majortype != MajorType::Video || out.subtype != SubType::RGB24 || !hout ||
      hout->biWidth != hin->biWidth || hout->biHeight != hin->biHeight) {
    return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT CColorSpaceConverter_YUV2RGB::GetMediaType(int position, MediaType* mt) {
  // The output type is derived from the input's header, so nothing can be offered before the input
  // is connected.
  if (!InputPin()->IsConnected()) return E_UNEXPECTED;
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  if (!mt) return E_POINTER;
  const BITMAPINFOHEADER* hin = inputType_.VideoHeader();
  if (!hin) return E_UNEXPECTED;
  VIDEOINFOHEADER vih{};
  vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = hin->biWidth;
  vih.bmiHeader.biHeight = hin->biHeight;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = 24;
  vih.bmiHeader.biCompression = BI_RGB;
  vih.bmiHeader.biSizeImage =
      static_cast<DWORD>(int64_t{hin->biWidth} * hin->biHeight * kBytesPerPixel);
  MediaType out;
  out.majortype = MajorType::Video;
  out.subtype = SubType::RGB24;
  out.formattype = FormatType::VideoInfo;
  out.bTemporalCompression = true;
  out.lSampleSize = vih.bmiHeader.biSizeImage;
  out.SetFormat(&vih, sizeof vih);
  // Size and type are recorded when the type is enumerated, and SetMediaType may later replace
  // outputType_ with the type actually connected.
  outputWidth_ = hin->biWidth;
  outputHeight_ = hin->biHeight;
  outputType_ = out;
  *mt = std::move(out);
  return S_OK;
}

HRESULT CColorSpaceConverter_YUV2RGB::SetMediaType(PinDirection direction, const MediaType& mt) {
  if (direction == PinDirection::Input) {
    inputType_ = mt;
    // inputForm_ changes only here, so Transform returns E_UNEXPECTED until an input type has been
    // set.
    inputForm_ = FormOf(mt.subtype);
  } else {
    outputType_ = mt;
  }
  return S_OK;
}

HRESULT CColorSpaceConverter_YUV2RGB::DecideBufferSize(MemAllocator* allocator,
                                                       AllocatorProperties*) {
  if (!InputPin()->IsConnected()) return E_UNEXPECTED;
  const BITMAPINFOHEADER* h = outputType_.VideoHeader();
  if (!h) return E_UNEXPECTED;
  // Delivery is synchronous: one picture is downstream at a time, a second lets the next be made.
  const AllocatorProperties want{2, static_cast<long>(h->biSizeImage), 1, 0};
  AllocatorProperties actual;
  HRESULT hr = allocator->SetProperties(want, &actual);
  if (FAILED(hr)) return hr;
  // The allocator may grant amounts other than those asked for, and fewer or smaller buffers than
  // the picture needs are refused.
  return actual.cBuffers < want.cBuffers || actual.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

void CColorSpaceConverter_YUV2RGB::ConvertYV12(const uint8_t* yv12, int w, int h, uint8_t* rgb) {
  // Nothing is written for an empty picture or one narrower than two pixels.
  if (int64_t{w} * h < 1 || w < 2) return;
  const ChromaTables& t = Tables();
  const size_t cw = static_cast<size_t>(w / 2);
  const uint8_t* planeV = yv12 + static_cast<size_t>(w) * h;
  // The planes come in the order luma, V, U, and each chroma plane holds a quarter as many samples
  // as the luma plane.
  const uint8_t* planeU = planeV + cw * static_cast<size_t>(h / 2);
  const size_t row = static_cast<size_t>(w) * kBytesPerPixel;
  for (int i = 0; i < h; ++i) {
    const uint8_t* y = yv12 + static_cast<size_t>(i) * w;
    const uint8_t* v = planeV + static_cast<size_t>(i / 2) * cw;
    const uint8_t* u = planeU + static_cast<size_t>(i / 2) * cw;
    uint8_t* out = rgb + row * static_cast<size_t>(h - 1 - i);  // bottom-up
    for (int j = 0; j < w; ++j) {
      // Each chroma sample serves a 2 x 2 block, since rows i and i+1 share chroma row i/2 and
      // columns j and j+1 share column j/2. For example, Y=100 with U=V=128 gives 100,100,100,
      // because every table entry at 128 is zero.
      const int Y = y[j], U = u[j / 2], V = v[j / 2];
      // Bytes are written blue, green, red, which is the bitmap order of RGB24.
      out[0] = Clamp(Y + t.blueU[U]);
      out[1] = Clamp(Y - t.greenU[U] - t.greenV[V]);
      out[2] = Clamp(Y + t.redV[V]);
      out += kBytesPerPixel;
    }
  }
}

void CColorSpaceConverter_YUV2RGB::ConvertYUY2(const uint8_t* yuy2, int w, int h, uint8_t* rgb) {
  const size_t row = static_cast<size_t>(w) * kBytesPerPixel;
  // Limited range stretches Y 16..235 over 0..255. Example: Y=126 with U=V=128 gives 110 x
  // 1.164383 = 128.08, stored as 128 in all three bytes, and Y=16 gives black.
  auto put = [](uint8_t* px, int Y, int U, int V) {
    const double a = (Y - 16) * 1.164383;
    // Conversion to int truncates toward zero, before the clamp.
    px[0] = Clamp(static_cast<int>(a + 2.017232 * (U - 128)));
    px[1] = Clamp(static_cast<int>(a - 0.812968 * (V - 128) - 0.391762 * (U - 128)));
    px[2] = Clamp(static_cast<int>(a + 1.596027 * (V - 128)));
  };
  for (int i = 0; i < h; ++i) {
    const uint8_t* in = yuy2 + static_cast<size_t>(i) * w * 2;
    uint8_t* out = rgb + row * static_cast<size_t>(h - 1 - i);  // bottom-up
    for (int pair = 0; pair < w / 2; ++pair) {
      // Each 4-byte group is Y0, U, Y1, V, so both pixels of the pair share in[1] as U and in[3]
      // as V. Input rows are exactly w x 2 bytes apart.
      put(out, in[0], in[1], in[3]);
      put(out + kBytesPerPixel, in[2], in[1], in[3]);
      in += 4;
      out += 2 * kBytesPerPixel;
    }
  }
}

HRESULT CColorSpaceConverter_YUV2RGB::Transform(MediaSample* in, MediaSample* out) {
  const BITMAPINFOHEADER* h = inputType_.VideoHeader();
  if (!h || inputForm_ == kNone) return E_UNEXPECTED;
  const int w = h->biWidth, ht = h->biHeight;
  const int64_t outBytes = int64_t{w} * ht * kBytesPerPixel;
  // The test uses the allocated size, so a buffer smaller than the picture is refused before
  // anything is written.
  if (out->GetSize() < outBytes) return E_UNEXPECTED;
  // A camera may hand over a short frame (a driver's error, a cut transfer): it is dropped.
  if (in->GetActualDataLength() < InputBytes(inputForm_, w, ht)) return S_FALSE;
  if (inputForm_ == kYV12) {
    ConvertYV12(in->GetPointer(), w, ht, out->GetPointer());
  } else {
    ConvertYUY2(in->GetPointer(), w, ht, out->GetPointer());
  }

  REFERENCE_TIME start = 0, end = 0;
  if (in->GetTime(&start, &end) == S_OK) out->SetTime(&start, &end);
  LONGLONG mediaStart = 0, mediaEnd = 0;
  if (in->GetMediaTime(&mediaStart, &mediaEnd) == S_OK) out->SetMediaTime(&mediaStart, &mediaEnd);
  struct Flag {
    HRESULT (MediaSample::*get)() const;
    HRESULT (MediaSample::*set)(bool);
  };
  static constexpr Flag kFlags[] = {
      {&MediaSample::IsSyncPoint, &MediaSample::SetSyncPoint},
      {&MediaSample::IsPreroll, &MediaSample::SetPreroll},
      {&MediaSample::IsDiscontinuity, &MediaSample::SetDiscontinuity}};
  for (const Flag& f : kFlags) {
    const HRESULT state = (in->*f.get)();
    // The getters answer S_OK for set and S_FALSE for clear. Any other answer returns E_UNEXPECTED
    // after the picture is written but before its length is set.
    if (state != S_OK && state != S_FALSE) return E_UNEXPECTED;
    (out->*f.set)(state == S_OK);
  }
  out->SetActualDataLength(static_cast<long>(outBytes));
  return S_OK;
}
