// H.264 encoder: pictures of 24-bit blue-green-red pixels, converted to YUV 4:2:0 (libyuv: about
// 0.2 ms for 1280x720 where libswscale took 1.4 ms) and encoded with libx264 for low delay.
// EncodeFrame runs on the video send thread; the settings and Reopen come from the caller's thread;
// all of them take the encoder's lock. RequestKeyFrame may come from any thread and takes none.
#pragma once

#include <atomic>

#include "engine/RtmpStreamer/MediaEncoder.h"

class EncodeH264 : public MediaEncoder {
 public:
  EncodeH264(int width, int height, int fps, int bitrate, int gop);

  int EncodeFrame(EncodeBuffer** item) override;
  // The next picture encoded becomes a key picture a decoder can start at (a new record file needs
  // one at once); the regular key-frame distance counts on from it.
  void RequestKeyFrame() { keyFrameRequested_ = true; }

  // Settings; each takes effect at the next opening (Reopen).
  void SetVideoBitrate(int bitrate);  // kept, never used for encoding
  void SetFrameRate(int fps);
  void SetGop(int gop);
  void SetMaxBFrames(int frames);
  void SetMinQuantizer(int q);  // kept, never used for encoding
  void SetMaxQuantizer(int q);  // qmax, 6..51 (else kept); qmin is 5 below it

 protected:
  int OpenLocked() override;

 private:
  const int width_;
  const int height_;
  int frameRate_;
  const int bitrate_;
  int secondBitrate_;
  int gop_;
  int maxBFrames_ = 0;
  int lowQuantizer_ = 10;
  int highQuantizer_ = 30;
  std::atomic<bool> keyFrameRequested_{false};
};
