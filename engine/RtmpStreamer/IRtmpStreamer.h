// The encoder facade: the one object through which the manager publishes. Set up, started,
// stopped and released on the manager's host thread; pictures are pushed from the video threads
// and sound from the audio thread.
#pragma once

#include <cstdint>

#include "engine/StreamcoreApi.h"

class IVornManagerNotify;

class IRtmpStreamer {
 public:
  // 0, or the encoder's error.
  virtual int InitVideoEecoder(int width, int height, int fps, int bitrate, int gop) = 0;
  virtual int InitAudioEncoder(int sampleRate, int channels, int bitrate, int bitsPerSample) = 0;
  // 0, or -1 when the output could not be started.
  virtual int StartPublish() = 0;
  // Empties the queues.
  virtual int Drain() = 0;
  virtual int Stop() = 0;
  // The video settings below apply at the encoder's next opening (ReopenVideoEncoder).
  virtual void SetVideoBitrate(int bitrate) = 0;
  virtual void SetFrameRate(int fps) = 0;
  virtual void SetGop(int gop) = 0;
  virtual void SetMaxBFrames(int frames) = 0;
  virtual void SetMinQuantizer(int q) = 0;
  // The high quantiser (qmax; qmin 5 below it), taken only from 6 to 51; any other value keeps
  // the current one (30 at first).
  virtual void SetMaxQuantizer(int q) = 0;
  // The same operation as SetMinQuantizer; the manager calls this one on a source switch.
  virtual void SetMinQuantizer2(int q) = 0;
  virtual void SetLowAudioBitrate(bool on) = 0;
  virtual void ReopenVideoEncoder() = 0;
  // Pictures: the queue length after the push, or -1 while the video encoder is not ready.
  virtual int PushVideo(const void* data, int size, int64_t pts) = 0;
  virtual int PushVideo(const void* data, int size, int64_t pts, int width, int height) = 0;
  // The same as the five-argument PushVideo; the manager's picture path.
  virtual int PushVideo2(const void* data, int size, int64_t pts, int width, int height) = 0;
  // Sound: the queued item count before the push, or -1 while the audio encoder is not ready.
  virtual int PushAudio(const void* data, int size, int64_t pts) = 0;
  virtual void Release() = 0;
  // The path must stay valid and unchanged while recording can be switched on (the streamer keeps
  // the pointer). -1 unless both encoders are ready.
  virtual int SetRecordFile(const char* path) = 0;
  virtual int EnableRecord(bool on) = 0;
  // Accepted for the host's sake; the encoders have no use for it.
  virtual void SetVBRQuality(int quality) { (void)quality; }
  virtual ~IRtmpStreamer() = default;
};

// url must stay valid until StartPublish has returned.
extern "C" STREAMCORE_API IRtmpStreamer* CreateStreamer(const char* url,
                                                        IVornManagerNotify* notify);
