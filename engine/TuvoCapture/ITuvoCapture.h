// The media-file source (ITuvoCapture) and its listener (ITuvoCaptureNotify). The source is
// created, driven and released on the manager's host thread; the listener is called on the
// source's decode and delivery threads.
#pragma once

#include <cstdint>

#include "engine/StreamcoreApi.h"
#include "platform/wintypes.h"

class ITuvoCaptureNotify {
 public:
  // The file played to its end with looping off (decode thread).
  virtual void OnTuvoCapturePlayComplete() = 0;
  virtual void Reserved() = 0;
  // One picture of the output size, 24-bit top-down; data is valid only during the call.
  virtual bool OnVideoFrame(const BITMAPINFOHEADER* format, const uint8_t* data, int length,
                            int64_t pts) = 0;
  // One block of 44100 Hz stereo 16-bit sound; data is valid only during the call.
  virtual int OnAudioData(const WAVEFORMATEX* format, const uint8_t* data, int length,
                          int64_t pts) = 0;
  // A message of the source (any thread).
  virtual void OnTuvoCaptureStatus(int category, int code, int status, const wchar_t* message) = 0;

 protected:
  virtual ~ITuvoCaptureNotify() = default;
};

class ITuvoCapture {
 public:
  virtual bool Play() = 0;
  virtual bool Pause() = 0;
  virtual bool Stop() = 0;
  virtual bool GetDuration(int64_t* first, int64_t* seconds) = 0;
  virtual bool Seek(int64_t ms) = 0;
  virtual int64_t GetPos() = 0;
  virtual void SetLoop(bool loop) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~ITuvoCapture() = default;
};

// Opens path (UTF-8, a local file) for pictures fitted into width x height at fps. The two unused
// ints are kept for the callers' sake.
extern "C" STREAMCORE_API ITuvoCapture* CreateTuvoCapture(ITuvoCaptureNotify* notify,
                                                          const char* path, int width, int height,
                                                          int unused1, int unused2, int fps);
