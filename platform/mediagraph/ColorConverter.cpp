// Colour conversion of camera pictures with libswscale (and libavcodec for MJPEG).
#include "platform/mediagraph/ColorConverter.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace mediagraph {
namespace {

// Line alignment and tail of the conversion scratch, as libswscale's vector writers want them.
constexpr int kScratchAlign = 32;
constexpr size_t kScratchPadding = 64;

// Maps each subtype to the libswscale format that describes the same bytes. I420 and YV12 share
// one format because Planes swaps their chroma pointers. AV_PIX_FMT_NONE marks a subtype this
// converter cannot read.
AVPixelFormat PixelFormat(SubType subtype) {
  switch (subtype) {
    case SubType::RGB24:
      return AV_PIX_FMT_BGR24;  // picture rows in memory are blue, green, red
    case SubType::RGB32:
      return AV_PIX_FMT_BGR0;
    case SubType::RGB565:
      return AV_PIX_FMT_RGB565LE;
    case SubType::RGB555:
      return AV_PIX_FMT_RGB555LE;
    case SubType::YUY2:
      return AV_PIX_FMT_YUYV422;
    case SubType::UYVY:
      return AV_PIX_FMT_UYVY422;
    case SubType::I420:
    case SubType::YV12:
      return AV_PIX_FMT_YUV420P;
    case SubType::NV12:
      return AV_PIX_FMT_NV12;
    default:
      return AV_PIX_FMT_NONE;
  }
}

bool IsRgb(SubType s) {
  return s == SubType::RGB24 || s == SubType::RGB32 || s == SubType::RGB565 || s == SubType::RGB555;
}

// Plane pointers and strides of a picture of the given subtype with packed rows. RGB with a
// positive height is bottom-up: its top row is the last in memory.
void Planes(SubType s, uint8_t* base, int w, int h, bool bottomUp, uint8_t* data[4],
            int stride[4]) {
  for (int i = 0; i < 4; ++i) {
    data[i] = nullptr;
    stride[i] = 0;
  }
  // Chroma planes are half size, rounded up; for example, a 5x3 picture has 3x2 chroma.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (IsRgb(s)) {
    // Example: RGB24 at width 3 gives 3*24/8 = 9 bytes per row. A bottom-up picture starts at base
    // + 9*(h-1) and steps back by 9 bytes per row.
    const int row = w * BitsPerPixel(s) / 8;
    data[0] = bottomUp ? base + static_cast<ptrdiff_t>(row) * (h - 1) : base;
    stride[0] = bottomUp ? -row : row;
    return;
  }
  switch (s) {
    case SubType::YUY2:
    case SubType::UYVY:
      data[0] = base;
      stride[0] = w * 2;
      return;
    case SubType::I420:
    case SubType::YV12: {
      // Example: a 4x2 picture has 8 luma bytes, so the first chroma plane starts at 8 and the
      // second at 8 + 2*1 = 10.
      uint8_t* first = base + static_cast<ptrdiff_t>(w) * h;
      uint8_t* second = first + static_cast<ptrdiff_t>(cw) * ch;
      data[0] = base;
      stride[0] = w;
      data[1] = s == SubType::I420 ? first : second;  // YV12 stores V before U
      data[2] = s == SubType::I420 ? second : first;
      stride[1] = stride[2] = cw;
      return;
    }
    case SubType::NV12:
      data[0] = base;
      // A single plane of interleaved chroma pairs follows the luma, w bytes per row (cw pairs).
      data[1] = base + static_cast<ptrdiff_t>(w) * h;
      stride[0] = stride[1] = w;
      return;
    default:
      return;
  }
}

}  // namespace

ColorConverter::ColorConverter() : TransformFilter(CLSID_ColorSpaceConverter, L"") {}

ColorConverter::~ColorConverter() {
  Stop();
  sws_freeContext(sws_);
}

// Requires video with a header, positive width and non-zero height. MJPG is accepted without a
// format mapping because its pictures are decoded first. Refusals use E_INVALIDARG, which Connect
// treats as a type refusal.
HRESULT ColorConverter::CheckInputType(const MediaType& in) {
  const BITMAPINFOHEADER* h = in.VideoHeader();
  if (in.majortype != MajorType::Video || !h) return E_INVALIDARG;
  if (h->biWidth <= 0 || h->biHeight == 0) return E_INVALIDARG;
  if (in.subtype == SubType::MJPG) return S_OK;
  if (PixelFormat(in.subtype) == AV_PIX_FMT_NONE) return E_INVALIDARG;
  // Only RGB may be stored top-down (negative height).
  if (h->biHeight < 0 && !IsRgb(in.subtype)) return E_INVALIDARG;
  return S_OK;
}

HRESULT ColorConverter::CheckTransform(const MediaType& in, const MediaType& out) {
  HRESULT hr = CheckInputType(in);
  if (FAILED(hr)) return hr;
  const BITMAPINFOHEADER* hin = in.VideoHeader();
  const BITMAPINFOHEADER* hout = out.VideoHeader();
  if (out.majortype != MajorType::Video || !hout) return E_INVALIDARG;
  if (out.subtype != SubType::RGB24 && out.subtype != SubType::RGB32) return E_INVALIDARG;
  // Heights are compared as absolute values, so either orientation is accepted on either side and
  // the converter can flip a top-down input.
  if (hout->biWidth != hin->biWidth || std::abs(hout->biHeight) != std::abs(hin->biHeight)) {
    return E_INVALIDARG;
  }
  return S_OK;
}

// Offers two output types once the input is connected: position 0 is RGB24 and position 1 is
// RGB32. Both are bottom-up at the input's size, so a 640x-480 input yields 640x480.
HRESULT ColorConverter::GetMediaType(int position, MediaType* mt) {
  if (!InputPin()->IsConnected()) return E_UNEXPECTED;
  if (position < 0) return E_INVALIDARG;
  if (position > 1) return VFW_S_NO_MORE_ITEMS;
  const BITMAPINFOHEADER* hin = in_.VideoHeader();
  VIDEOINFOHEADER vin{};
  // The frame duration is read from whichever header the input carries; only AvgTimePerFrame of
  // vin is used.
  if (in_.formattype == FormatType::VideoInfo) {
    vin = *reinterpret_cast<const VIDEOINFOHEADER*>(in_.format.data());
  } else {
    vin.AvgTimePerFrame =
        reinterpret_cast<const VIDEOINFOHEADER2*>(in_.format.data())->AvgTimePerFrame;
  }
  const SubType subtype = position == 0 ? SubType::RGB24 : SubType::RGB32;
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = hin->biWidth;
  h.biHeight = std::abs(hin->biHeight);
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(BitsPerPixel(subtype));
  h.biCompression = BI_RGB;
  h.biSizeImage = static_cast<DWORD>(PackedPictureBytes(subtype, h.biWidth, h.biHeight));
  *mt = MakeVideoMediaType(subtype, h, vin.AvgTimePerFrame);
  return S_OK;
}

HRESULT ColorConverter::SetMediaType(PinDirection direction, const MediaType& mt) {
  (direction == PinDirection::Input ? in_ : out_) = mt;
  return S_OK;
}

// The input pin's request is ignored; the size comes from the output type alone.
HRESULT ColorConverter::DecideBufferSize(MemAllocator* allocator, AllocatorProperties*) {
  if (!InputPin()->IsConnected()) return E_UNEXPECTED;
  const BITMAPINFOHEADER* h = out_.VideoHeader();
  if (!h) return E_UNEXPECTED;
  // Delivery is synchronous: one picture is downstream at a time, a second lets the next be made.
  AllocatorProperties want{2, PackedPictureBytes(out_.subtype, h->biWidth, std::abs(h->biHeight)),
                           1, 0};
  AllocatorProperties actual;
  HRESULT hr = allocator->SetProperties(want, &actual);
  if (FAILED(hr)) return hr;
  // Fails unless the allocator grants at least two buffers of at least one picture each; a larger
  // grant is accepted.
  return actual.cBuffers < want.cBuffers || actual.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

HRESULT ColorConverter::Decode(const uint8_t* data, long length) {
  // The decoder, packet and frame are made on first use and kept. If creation or opening fails,
  // only the decoder is dropped, so the next picture tries again.
  if (!decoder_) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (!codec) return E_FAIL;
    decoder_.reset(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!decoder_ || !packet_ || !frame_ || avcodec_open2(decoder_.get(), codec, nullptr) < 0) {
      decoder_.reset();
      return E_FAIL;
    }
  }
  // The packet borrows the sample's bytes just for the send. It is cleared afterwards so it keeps
  // no pointer into the sample.
  packet_->data = const_cast<uint8_t*>(data);
  packet_->size = static_cast<int>(length);
  int rc = avcodec_send_packet(decoder_.get(), packet_.get());
  packet_->data = nullptr;
  packet_->size = 0;
  if (rc < 0) return E_FAIL;
  // One packet in, one frame out: if no frame is ready after this packet, the picture counts as
  // failed.
  return avcodec_receive_frame(decoder_.get(), frame_.get()) < 0 ? E_FAIL : S_OK;
}

HRESULT ColorConverter::Transform(MediaSample* in, MediaSample* out) {
  const BITMAPINFOHEADER* hin = in_.VideoHeader();
  const BITMAPINFOHEADER* hout = out_.VideoHeader();
  if (!hin || !hout) return E_UNEXPECTED;
  const int w = hin->biWidth, h = std::abs(hin->biHeight);
  const uint8_t* src[4];
  int srcStride[4];
  AVPixelFormat srcFormat;
  // MJPG planes come from the decoded frame in whatever format the decoder produced. Other
  // subtypes are read straight from the sample bytes.
  if (in_.subtype == SubType::MJPG) {
    if (FAILED(Decode(in->GetPointer(), in->GetActualDataLength()))) return S_FALSE;  // dropped
    // The decoded size must match the negotiated size, since conversion is set up for that size
    // only.
    if (frame_->width != w || frame_->height != h) return S_FALSE;
    for (int i = 0; i < 4; ++i) {
      src[i] = frame_->data[i];
      srcStride[i] = frame_->linesize[i];
    }
    srcFormat = static_cast<AVPixelFormat>(frame_->format);
  } else {
    // A sample shorter than a packed picture is dropped rather than read past its end.
    if (in->GetActualDataLength() < PackedPictureBytes(in_.subtype, w, h)) return S_FALSE;
    uint8_t* planes[4];
    Planes(in_.subtype, in->GetPointer(), w, h, hin->biHeight > 0, planes, srcStride);
    for (int i = 0; i < 4; ++i) src[i] = planes[i];
    srcFormat = PixelFormat(in_.subtype);
  }
  const long outBytes = PackedPictureBytes(out_.subtype, w, h);
  if (out->GetSize() < outBytes) return E_UNEXPECTED;
  // The cached context is reused while sizes and formats stay the same, and rebuilt when the
  // decoder's output format changes.
  sws_ = sws_getCachedContext(sws_, w, h, srcFormat, w, h, PixelFormat(out_.subtype), SWS_BILINEAR,
                              nullptr, nullptr, nullptr);
  if (!sws_) return E_FAIL;
  const AVPixelFormat dstFormat = PixelFormat(out_.subtype);
  // The scratch picture uses the output format with 32-byte row alignment. resize keeps its
  // capacity across pictures.
  const int scratchBytes = av_image_get_buffer_size(dstFormat, w, h, kScratchAlign);
  if (scratchBytes <= 0) return E_FAIL;
  scratch_.resize(static_cast<size_t>(scratchBytes) + kScratchPadding);
  uint8_t* tmp[4];
  int tmpStride[4];
  av_image_fill_arrays(tmp, tmpStride, scratch_.data(), dstFormat, w, h, kScratchAlign);
  sws_scale(sws_, src, srcStride, 0, h, tmp, tmpStride);
  uint8_t* dst[4];
  int dstStride[4];
  // Rows are copied one at a time because aligned scratch rows can be longer than packed output
  // rows. With a positive output height, dst steps upward, so the first scratch row lands at the
  // end of the buffer.
  Planes(out_.subtype, out->GetPointer(), w, h, hout->biHeight > 0, dst, dstStride);
  const int row = w * BitsPerPixel(out_.subtype) / 8;
  for (int y = 0; y < h; ++y) {
    std::memcpy(dst[0] + static_cast<ptrdiff_t>(dstStride[0]) * y,
                tmp[0] + static_cast<ptrdiff_t>(tmpStride[0]) * y, static_cast<size_t>(row));
  }
  out->SetActualDataLength(outBytes);

  // Times are copied only when the input sample has them (S_OK). The three flags always mirror the
  // input.
  REFERENCE_TIME start = 0, end = 0;
  if (in->GetTime(&start, &end) == S_OK) out->SetTime(&start, &end);
  LONGLONG mstart = 0, mend = 0;
  if (in->GetMediaTime(&mstart, &mend) == S_OK) out->SetMediaTime(&mstart, &mend);
  out->SetSyncPoint(in->IsSyncPoint() == S_OK);
  out->SetPreroll(in->IsPreroll() == S_OK);
  out->SetDiscontinuity(in->IsDiscontinuity() == S_OK);
  return S_OK;
}

}  // namespace mediagraph
