// AAC encoder: blocks of 1024 interleaved 16-bit stereo sample frames at 44100 Hz, encoded with
// "libfdk_aac" where FFmpeg has it, else FFmpeg's own "aac" (fed float planar). EncodeFrame runs
// on the audio send thread; the low-bit-rate switch and Reopen come from the caller's thread.
#pragma once

#include "engine/RtmpStreamer/MediaEncoder.h"

class EncodeAAC : public MediaEncoder {
 public:
  // The engine's sound is always 44100 Hz, 2 channels, 16 bit; sampleRate, channels and
  // bitsPerSample come from the account and are only compared with it (a difference is logged).
  EncodeAAC(int bitrate, int sampleRate, int channels, int bitsPerSample);

  int EncodeFrame(EncodeBuffer** item) override;

  // Sets the open context's bit rate to 16000 (on) or the configured one (off). The running codec
  // keeps its rate; the value applies from the next opening (Reopen).
  void SetLowAudioBitrate(bool on);

 protected:
  int OpenLocked() override;

 private:
  const int bitrate_;
  const int sampleRate_;
  const int channels_;
  const int bitsPerSample_;
  bool lowBitrate_ = false;
  AVSampleFormat sampleFormat_ = AV_SAMPLE_FMT_NONE;  // what the open codec takes
};
