// The desktop sound capture (IDesktopAudioCapture) and its listener. The capture is created,
// started, stopped and released on the manager's host thread; the listener is called on the
// capture's own loopback thread (OnStop on the thread that stopped it, OnError on either).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/StreamcoreApi.h"
#include "platform/wintypes.h"

class IDesktopAudioCaptureNotify {
 public:
  // Every message of the capture, already formatted.
  virtual void OnError(const std::string& text) = 0;
  // One block of the engine's sound (44100 Hz, 2 channels, 16 bit), whole frames only; format
  // always describes that target format. The data is valid only during the call; flags are the
  // packet flags (0x2: the block stands for lost sound and is silent).
  virtual void OnAudioData(const WAVEFORMATEX* format, BYTE* data, int* length, DWORD* flags) = 0;
  // Once per run, before capturing starts, with the mix format in use.
  virtual int OnGetAudioFormat(WAVEFORMATEX* format) = 0;
  // After a successful Stop.
  virtual void OnStop() = 0;
  // A block as OnAudioData, with when its last sample was played: playedUs, in microseconds on
  // the monotonic clock (std::chrono::steady_clock), from the sound server's timing; it may lie
  // a little ahead of now (a sink's monitor hands on sound before it is heard). A listener that
  // does not take the instant hears OnAudioData.
  virtual void OnAudioDataAt(const WAVEFORMATEX* format, BYTE* data, int* length, DWORD* flags,
                             int64_t playedUs) {
    (void)playedUs;
    OnAudioData(format, data, length, flags);
  }
  // A capture that follows the system's default output device (none was selected) has moved to
  // the device named name (its friendly name, UTF-8; on the loopback thread), or, with null, has
  // none left and waits for one. The sound after it is another stream's, on its own time line.
  virtual void OnDeviceChanged(const char* name) { (void)name; }

 protected:
  virtual ~IDesktopAudioCaptureNotify() = default;
};

// Results are 0 on success, else an error number.
class IDesktopAudioCapture {
 public:
  // Appends the names of all active output devices.
  virtual int EnumerateDevices(std::vector<std::wstring>* names) = 0;
  virtual int SelectDevice(const wchar_t* name) = 0;
  // Starts the loopback thread and waits until it captures.
  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual void Release() = 0;
  virtual ~IDesktopAudioCapture() = default;
};

// Null when the capture cannot be built.
extern "C" STREAMCORE_API IDesktopAudioCapture* CreateDesktopAudioCapture(
    IDesktopAudioCaptureNotify* notify);
