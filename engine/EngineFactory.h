// The creators the manager builds its devices, sources, encoder facade and preview with. The
// library's own objects are wired in by DefaultEngineFactory; tests hand the manager fakes.
// Read on the manager's host thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class IAudioCapture;
class IAudioCaptureNotify;
class IDesktopAudioCapture;
class IDesktopAudioCaptureNotify;
class IDeviceList;
class IDeviceListNotfiy;
class IRtmpStreamer;
class IScreenCapture;
class ITuvoCapture;
class ITuvoCaptureNotify;
class IVideoCapture;
class IVideoCaptureNotify;
class IVideoShowVMR;
class IVornManagerNotify;
namespace mediagraph {
class DeviceWatch;
}

// Each creator has the signature of the matching exported factory (the watch has no export). An
// empty creator means the object cannot be made in this build: the manager then takes its "object
// absent" path.
struct EngineFactory {
  std::function<IDeviceList*(IDeviceListNotfiy* notify)> deviceList;
  std::function<IAudioCapture*(IAudioCaptureNotify* notify, int flag, const char* deviceName,
                               int nameId, int nameSum, int* channels, int* sampleRate,
                               uint16_t* bitsPerSample, bool* ok, std::string* error)>
      microphone;
  std::function<IDesktopAudioCapture*(IDesktopAudioCaptureNotify* notify)> desktopAudio;
  std::function<IVideoCapture*(IVideoCaptureNotify* notify, int kind, const char* deviceName,
                               int nameId, int nameSum, int* width, int* height, int* fps, bool* ok,
                               std::string* error)>
      camera;
  std::function<IScreenCapture*()> screen;
  std::function<ITuvoCapture*(ITuvoCaptureNotify* notify, const char* path, int width, int height,
                              int unused1, int unused2, int fps)>
      mediaFile;
  std::function<IRtmpStreamer*(const char* url, IVornManagerNotify* notify)> streamer;
  std::function<IVideoShowVMR*()> preview;
  // Calls its argument, on a thread of the platform's that must not be held up, whenever the
  // audio inputs may have changed, while the watch it returns lives; null where nothing can tell.
  std::function<std::unique_ptr<mediagraph::DeviceWatch>(std::function<void()> onChange)>
      audioInputWatch;
};

// The library's own objects, for every one that this build has.
EngineFactory DefaultEngineFactory();
