// ColorConverter: the system's colour space converter. It turns the pictures cameras deliver
// (RGB of other depths, packed and planar YUV, MJPEG) into RGB24 or RGB32 with packed rows,
// bottom-up for a positive height, through libswscale (MJPEG decoded by libavcodec first).
// Threads: type negotiation on the graph's thread; Transform on the streaming thread.
#pragma once

#include <vector>

#include "platform/ffmpeg/FFmpegHandles.h"
#include "platform/mediagraph/TransformFilter.h"

namespace mediagraph {

class ColorConverter : public TransformFilter {
 public:
  ColorConverter();
  ~ColorConverter() override;

  HRESULT CheckInputType(const MediaType& in) override;
  HRESULT CheckTransform(const MediaType& in, const MediaType& out) override;
  HRESULT DecideBufferSize(MemAllocator* allocator, AllocatorProperties* request) override;
  HRESULT GetMediaType(int position, MediaType* mt) override;
  HRESULT SetMediaType(PinDirection direction, const MediaType& mt) override;
  HRESULT Transform(MediaSample* in, MediaSample* out) override;

 private:
  HRESULT Decode(const uint8_t* data, long length);

  MediaType in_;  // the connection types, set while connecting
  MediaType out_;
  AvCodecContextPtr decoder_;  // MJPEG input only; streaming thread
  AvPacketPtr packet_;
  AvFramePtr frame_;
  SwsContext* sws_ = nullptr;  // owned; sws_getCachedContext replaces it as sizes change
  // The converted picture, aligned and padded as libswscale's writers need (they may write past
  // a line's end), before its rows are copied into the packed output. Streaming thread only.
  std::vector<uint8_t> scratch_;
};

}  // namespace mediagraph
