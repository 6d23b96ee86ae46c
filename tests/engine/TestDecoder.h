// Decodes what an encoder under test made, with libavcodec, so tests check the pictures and sound
// a viewer would get. Single-threaded; one decoder per test.
#pragma once

#include <vector>

#include "platform/ffmpeg/FFmpegHandles.h"

namespace testsupport {

class TestDecoder {
 public:
  // Opens the decoder for the encoder context's codec with its header (extradata) and format.
  // With a header given, it stands in for the encoder context's own.
  explicit TestDecoder(const AVCodecContext* encoder, const std::vector<uint8_t>* header = nullptr);
  bool ok() const { return ctx_ != nullptr; }
  AVCodecContext* context() const { return ctx_.get(); }

  // Feeds one packet; returns the frames that came out of it (none while the decoder fills up).
  std::vector<AvFramePtr> Decode(const AVPacket* packet);
  // Ends the stream and returns what the decoder still held.
  std::vector<AvFramePtr> Drain();

 private:
  std::vector<AvFramePtr> Collect();
  AvCodecContextPtr ctx_;
};

// A picture converted to 24-bit blue-green-red, rows of width x 3 bytes.
std::vector<uint8_t> ToBgr24(const AVFrame* frame);

// Peak signal-to-noise ratio of two equally long 8-bit buffers, in dB (99 when identical).
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace testsupport
