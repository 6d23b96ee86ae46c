// CVideoRenderRGB: the base of the engine's RGB renderers. It takes bottom-up RGB pictures of one
// bit depth (24) and keeps the connection's picture header; samples render on the streaming
// thread that delivers them, connection happens on the graph's control thread. Also the RGB
// media-type helpers shared with the preview's picture source.
#pragma once

#include <cstdint>

#include "platform/mediagraph/BaseRenderer.h"

// A zeroed picture header: biSize 40, the size, one plane, the depth, biSizeImage w x bits x h / 8.
BITMAPINFOHEADER InitBitmapHeader(int width, int height, int bits);
// The RGB subtype of a depth (16 bits is RGB555); SubType::None for a depth RGB does not have.
mediagraph::SubType RgbSubtypeForDepth(int bits);
// Video of the depth's RGB subtype with a zeroed 1112-byte VIDEOINFO block: fixed-size samples of
// w x bits x h / 8 bytes, no temporal compression, 333333 per frame, bit rate 240 x the sample
// size. E_FAIL for a width or height that is not positive (or a picture too large for a format
// block to describe), E_OUTOFMEMORY when the block cannot be had.
HRESULT MakeRgbMediaType(mediagraph::MediaType* mt, int width, int height, int bits);

class CVideoRenderRGB : public mediagraph::BaseRenderer {
 public:
  // The only depth this renderer takes.
  static constexpr int kBitDepth = 24;

  CVideoRenderRGB(const GUID& classId, std::wstring name);
  ~CVideoRenderRGB() override;

  // Video, RGB24, a VideoInfo or VideoInfo2 block (else E_UNEXPECTED), width and height not
  // negative (else E_INVALIDARG): bottom-up RGB24 only.
  HRESULT CheckMediaType(const mediagraph::MediaType& mt) override;
  // Keeps the picture header and the frame size; E_FAIL for another format type or no block.
  HRESULT SetMediaType(const mediagraph::MediaType& mt) override;

 protected:
  // Written while connecting (stopped), read by DoRenderSample on the streaming thread.
  BITMAPINFOHEADER header_{};
  int64_t frameSize_ = 0;  // biWidth x biHeight x biBitCount / 8
};
