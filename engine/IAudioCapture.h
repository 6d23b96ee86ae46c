// The microphone capture (IAudioCapture) and its listener (IAudioCaptureNotify). IAudioCapture is
// created, started, stopped and released on the manager's host thread; the listener is called on
// the capture's streaming thread.
#pragma once

#include <cstdint>
#include <string>

#include "engine/StreamcoreApi.h"
#include "platform/wintypes.h"

// How the capture's report (code 0) ends when its graph ended while it ran: the device, or the
// sound server, went away.
inline constexpr char kAudioCaptureAbortText[] = "user abort";

class IAudioCaptureNotify {
 public:
  // One block of sound in the capture's format; data is valid only during the call. Times are
  // milliseconds (0 when the block carried none).
  virtual bool OnAudioData(int kind, const uint8_t* data, int length, int64_t start,
                           int64_t end) = 0;
  virtual bool OnError(std::string message, int code) = 0;
  // The audio renderer list, handed out as IVornManager::GetVideoDeviceNames hands out its list.
  virtual int GetRenderDeviceNames(const wchar_t*** names, unsigned* count) = 0;
  // Selects a renderer as IVornManager::SelectVideoDevice selects a camera.
  virtual int SelectRenderDevice(int index) = 0;
  // A block as OnAudioData, from a device that tells when its last sample was captured:
  // capturedUs, in microseconds on the monotonic clock (std::chrono::steady_clock). A listener
  // that does not take the instant hears OnAudioData.
  virtual bool OnAudioDataAt(int kind, const uint8_t* data, int length, int64_t start, int64_t end,
                             int64_t capturedUs) {
    (void)capturedUs;
    return OnAudioData(kind, data, length, start, end);
  }

 protected:
  virtual ~IAudioCaptureNotify() = default;
};

class IAudioCapture {
 public:
  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  // The flag given at creation, passed back as the kind of every block.
  virtual int GetFlag() = 0;
  virtual void Release() = 0;
  // The format the listener receives; false when it is unknown.
  virtual bool GetFormat(WAVEFORMATEX* format) = 0;
  virtual bool SelectStereoMix() = 0;
  virtual bool SelectMicrophone() = 0;

 protected:
  virtual ~IAudioCapture() = default;
};

// Opens the nameId-th of the input devices called deviceName (UTF-8; empty matches every input),
// knowing of nameSum such devices. channels is not read; sampleRate and bitsPerSample are. Sets
// *ok, appends failure texts to *error (kept alive while the capture may rebuild its graph) and
// returns null when the capture could not be built.
extern "C" STREAMCORE_API IAudioCapture* CreateAudioCapture(
    IAudioCaptureNotify* notify, int flag, const char* deviceName, int nameId, int nameSum,
    int* channels, int* sampleRate, uint16_t* bitsPerSample, bool* ok, std::string* error);
