// CColorSpaceConverter_YUV2RGB: the engine's own colour converter for cameras. It turns YV12 and
// YUY2 pictures into bottom-up RGB24 with fixed formulas (YV12 full range in integer tables, YUY2
// limited range in doubles), so camera colours are the same on every machine.
// Threads: type negotiation on the graph's control thread; Transform on the streaming thread.
#pragma once

#include "platform/mediagraph/TransformFilter.h"

class CColorSpaceConverter_YUV2RGB : public mediagraph::TransformFilter {
 public:
  static constexpr GUID kClassId = {
      0xE46378E4, 0xA325, 0x45FD, {0x8C, 0x00, 0xE4, 0x2F, 0x31, 0x78, 0xC1, 0xEB}};
  // The input forms; the output is always RGB24.
  enum InputForm { kNone = 0, kYV12 = 1, kYUY2 = 2 };

  CColorSpaceConverter_YUV2RGB();
  ~CColorSpaceConverter_YUV2RGB() override;

  // Video YV12 or YUY2 of a positive size with an even width (and, for YV12, an even height),
  // else E_INVALIDARG. The type is kept as the input type even when refused.
  HRESULT CheckInputType(const mediagraph::MediaType& in) override;
  // The input as CheckInputType; the output must be RGB24 of the input's size.
  HRESULT CheckTransform(const mediagraph::MediaType& in,
                         const mediagraph::MediaType& out) override;
  // Two buffers of the output picture's size; E_FAIL when fewer or smaller are granted.
  HRESULT DecideBufferSize(mediagraph::MemAllocator* allocator,
                           mediagraph::AllocatorProperties* request) override;
  // Position 0: bottom-up RGB24 of the input's size.
  HRESULT GetMediaType(int position, mediagraph::MediaType* mt) override;
  HRESULT SetMediaType(mediagraph::PinDirection direction,
                       const mediagraph::MediaType& mt) override;
  // S_FALSE (the sample is dropped) when the input is shorter than its picture.
  HRESULT Transform(mediagraph::MediaSample* in, mediagraph::MediaSample* out) override;

  // The conversions, on packed pictures of an even width (and even height for YV12); rgb receives
  // w x h x 3 bytes, its last row from the input's first.
  static void ConvertYV12(const uint8_t* yv12, int w, int h, uint8_t* rgb);
  static void ConvertYUY2(const uint8_t* yuy2, int w, int h, uint8_t* rgb);

 private:
  mediagraph::MediaType inputType_;
  mediagraph::MediaType outputType_;
  int outputWidth_ = 0;
  int outputHeight_ = 0;
  InputForm inputForm_ = kNone;  // of the connected input type
};
