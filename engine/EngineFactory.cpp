// Wires the library's own objects into the manager. A creator stays empty until its object is
// part of the library; the manager then behaves as when the object cannot be made.
#include "engine/EngineFactory.h"

#include "engine/AudioCapture.h"
#include "engine/DesktopAudioCapture.h"
#include "engine/DeviceList.h"
#include "engine/RtmpStreamer/VideoEncoder.h"
#include "engine/ScreenCapture.h"
#include "engine/TuvoCapture/TuvoCapture.h"
#include "engine/VideoCapture.h"
#include "engine/VideoShowMain.h"
#include "platform/mediagraph/DeviceEnumerator.h"

EngineFactory DefaultEngineFactory() {
  EngineFactory factory;
  factory.deviceList = &CDeviceList::Create;
  factory.microphone = &CAudioCapture::Create;
  factory.camera = &CVideoCapture::Create;
  factory.desktopAudio = &CDesktopAudioCapture::Create;
  // The manager only fits the screen's pictures into its 24-bit output.
  factory.screen = &CScreenCapture::CreateForColoursOnly;
  factory.streamer = &VideoEncoder::Create;
  factory.preview = [] { return CVideoShowMain::Create(); };
  factory.mediaFile = &TuvoCapture::Create;
  factory.audioInputWatch = [](std::function<void()> onChange) {
    return mediagraph::WatchDevices(mediagraph::DeviceCategory::AudioInput, std::move(onChange));
  };
  return factory;
}
