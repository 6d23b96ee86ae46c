// The exported factory functions of libstreamcore.so; each returns an interface the host releases.
#include "engine/DataAnalysis.h"
#include "engine/EngineFactory.h"
#include "engine/IVornManager.h"
#include "engine/RtmpManager.h"
#include "engine/RtmpStreamer/IRtmpStreamer.h"
#include "engine/RtmpStreamer/VideoEncoder.h"
#include "engine/ScreenCapture.h"
#include "engine/StreamcoreApi.h"
#include "engine/TuvoCapture/Filter.h"
#include "engine/TuvoCapture/TuvoCapture.h"

// Each call makes a new manager on the library's own creators, and the host releases it.
extern "C" STREAMCORE_API IVornManager* CreateVornManager(IVornManagerNotify* notify) {
  return new RtmpManager(notify, DefaultEngineFactory());
}

#include "engine/AudioCapture.h"
#include "engine/DeviceList.h"

// This returns null, after telling notify, when the device layer cannot be set up.
extern "C" STREAMCORE_API IDeviceList* CreateDeviceList(IDeviceListNotfiy* notify) {
  return CDeviceList::Create(notify);
}

// The arguments pass through unchanged. The channel, rate, bit-depth, ok and error out-parameters
// are filled by CAudioCapture::Create.
extern "C" STREAMCORE_API IAudioCapture* CreateAudioCapture(
    IAudioCaptureNotify* notify, int flag, const char* deviceName, int nameId, int nameSum,
    int* channels, int* sampleRate, uint16_t* bitsPerSample, bool* ok, std::string* error) {
  return CAudioCapture::Create(notify, flag, deviceName, nameId, nameSum, channels, sampleRate,
                               bitsPerSample, ok, error);
}

#include "engine/DesktopAudioCapture.h"

// The host releases the returned desktop audio capture.
extern "C" STREAMCORE_API IDesktopAudioCapture* CreateDesktopAudioCapture(
    IDesktopAudioCaptureNotify* notify) {
  return CDesktopAudioCapture::Create(notify);
}

// The statistics object is the exception: it lives until the process ends.
IDataAnalysis* LoadDataAnalysis() { return DataAnalysis::Instance(); }

// This is the plain screen capture, not the colours-only one that the manager's factory uses.
extern "C" STREAMCORE_API IScreenCapture* CreateScreenCapture() { return CScreenCapture::Create(); }

#include "engine/DesktopImageSource.h"

// The opener asks for the X11 screen with a null argument. When that gives no screen, the result
// is null and "Init::errr" has been printed.
extern "C" STREAMCORE_API IScreenCapture2* CreateScreenCapture2() {
  return DesktopImageSource::Create(
      [](std::string* error) { return platform::OpenX11Screen(nullptr, error); });
}
// This is the same creator the manager's factory uses for its streamer.
extern "C" STREAMCORE_API IRtmpStreamer* CreateStreamer(const char* url,
                                                        IVornManagerNotify* notify) {
  return VideoEncoder::Create(url, notify);
}

#include "engine/VideoCapture.h"

// The arguments pass through unchanged. The size, frame-rate, ok and error out-parameters are
// filled by CVideoCapture::Create.
extern "C" STREAMCORE_API IVideoCapture* CreateVideoCapture(IVideoCaptureNotify* notify, int kind,
                                                            const char* deviceName, int nameId,
                                                            int nameSum, int* width, int* height,
                                                            int* fps, bool* ok,
                                                            std::string* error) {
  return CVideoCapture::Create(notify, kind, deviceName, nameId, nameSum, width, height, fps, ok,
                               error);
}

#include "engine/VideoShowMain.h"

// This is the preview creator, the same one the manager's factory wraps in a lambda.
extern "C" STREAMCORE_API IVideoShowVMR* CreateVideoShowVMR() { return CVideoShowMain::Create(); }

// The two unused arguments are still passed on, so the signature matches the factory's mediaFile
// creator.
extern "C" STREAMCORE_API ITuvoCapture* CreateTuvoCapture(ITuvoCaptureNotify* notify,
                                                          const char* path, int width, int height,
                                                          int unused1, int unused2, int fps) {
  return TuvoCapture::Create(notify, path, width, height, unused1, unused2, fps);
}

// C++ linkage, as its callers declare it.
STREAMCORE_API IADFilter* CreateFilter(IADFilterNotify* notify) { return CFilter::Create(notify); }
