// The camera source (IVideoCapture) and the picture listener (IVideoCaptureNotify) that the
// manager implements. The camera is created, run, stopped and released on the manager's host
// thread; the listener is called on the camera's streaming and event threads, the screen loop's
// video thread and the media-file source's delivery thread.
#pragma once

#include <cstdint>
#include <string>

#include "engine/StreamcoreApi.h"

class IVideoCaptureNotify {
 public:
  virtual bool GetScreenPublish() = 0;
  virtual bool GetMirrorImage() = 0;
  // A 24-bit top-down picture for the encoder; data is valid only during the call. Times in ms.
  virtual bool OnVideoFrame(int kind, const uint8_t* data, int length, int64_t start,
                            int64_t end) = 0;
  // The same picture for the preview window.
  virtual bool OnPreviewFrame(int kind, const uint8_t* data, int length, int64_t start,
                              int64_t end) = 0;
  virtual bool OnRawFrame(int kind, const uint8_t* data, int length, int64_t start,
                          int64_t end) = 0;
  // A camera message: kind 0 an error, kind 1 a notice.
  virtual bool OnHDVideoCapNotify(std::string message, int kind) = 0;

 protected:
  virtual ~IVideoCaptureNotify() = default;
};

class IVideoCapture {
 public:
  virtual bool Run() = 0;
  virtual bool Stop() = 0;
  // The source kind given at creation.
  virtual int GetKind() = 0;
  // 16-bit stereo PCM; length in bytes.
  virtual void FeedAudioLevel(const int16_t* samples, int length) = 0;
  virtual void ShowLevelBar(bool& show) = 0;
  // Stops, then destroys the object.
  virtual void Release() = 0;

 protected:
  virtual ~IVideoCapture() = default;
};

// Opens the nameId-th of the cameras called deviceName (UTF-8), knowing of nameSum such cameras,
// asking for *width x *height at *fps (read, never written back). Sets *ok, appends failure texts
// to *error and returns null when the camera could not be built.
extern "C" STREAMCORE_API IVideoCapture* CreateVideoCapture(IVideoCaptureNotify* notify, int kind,
                                                            const char* deviceName, int nameId,
                                                            int nameSum, int* width, int* height,
                                                            int* fps, bool* ok, std::string* error);
