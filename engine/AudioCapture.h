// CAudioCapture: records one audio input device through a media graph (device filter ->
// CAudioRender) and hands its sound, converted to the wanted format when the device delivers
// another, to an IAudioCaptureNotify listener. It can also point itself, and the sound card,
// at the stereo mix or the microphone (recording-line selection).
// Threads: the creating thread builds, starts, stops, selects and releases it; the source's
// streaming thread (the PulseAudio mainloop) delivers samples and is the only user of the
// converter; the capture's own event thread drains the graph's events. The listener hears from all
// three.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "engine/AcmConverter.h"
#include "engine/AudioRender.h"
#include "engine/ByteBuffer.h"
#include "engine/DeviceList.h"
#include "engine/IAudioCapture.h"
#include "engine/ITamburo.h"
#include "engine/RecordingLine.h"
#include "engine/TVThread.h"
#include "platform/mediagraph/FilterGraph.h"

class CAudioCapture : public IAudioCapture,
                      public IAudioRenderNotify,
                      public CTVThread,
                      public IDeviceListNotfiy,
                      public ITamburoNotify {
 public:
  // The export's body: builds the capture's graph; null (with "AudioCapture create err" appended)
  // when that fails.
  static IAudioCapture* Create(IAudioCaptureNotify* notify, int flag, const char* deviceName,
                               int nameId, int nameSum, int* channels, int* sampleRate,
                               uint16_t* bitsPerSample, bool* ok, std::string* error);

  bool Start() override;
  bool Stop() override;
  int GetFlag() override { return flag_; }
  void Release() override;
  bool GetFormat(WAVEFORMATEX* format) override;
  bool SelectStereoMix() override;
  bool SelectMicrophone() override;

  void OnRenderSample(mediagraph::MediaSample* sample) override;

  // The conversion buffer's size: one second of engine sound.
  static constexpr int kConversionBytes = 176400;
  // Buffers asked of the device: six blocks of about 23 ms of engine sound.
  static constexpr int kBufferCount = 6;
  static constexpr int kBufferBytes = 4096;

 protected:
  int ThreadProcMain() override;

 private:
  CAudioCapture(IAudioCaptureNotify* notify, int flag, int sampleRate, int bits);
  ~CAudioCapture() override;

  // Builds the graph for the device; failure texts go to errorOut.
  bool BuildGraph(const std::wstring& name, bool nameGiven, int nameId, int nameSum,
                  std::string* errorOut);
  // Finds the nameId-th input called name (all inputs for an empty name). countMatches tells
  // whether the number of such inputs equals nameSum.
  std::shared_ptr<mediagraph::BaseFilter> FindDevice(const std::wstring& name, bool nameGiven,
                                                     int nameId, int nameSum, bool* countMatches);
  void NegotiateFormat(mediagraph::BaseFilter* device);
  // Both recording-line selections: by device and volume plug-in where a sound server runs,
  // else through the sound card's mixer.
  bool SelectLine(RecordingLine line);
  bool SelectByDevice(RecordingLine line);
  void ReleaseGraph();
  // Appends to the own error text and reports the whole of it.
  void Report(const char* text, int code);
  void AppendOwnError(const char* text);

  std::atomic<bool> running_{false};
  const int flag_;
  IAudioCaptureNotify* const notify_;
  std::mutex errorMu_;
  std::string ownError_;  // guarded by errorMu_; only grows
  std::unique_ptr<mediagraph::FilterGraph> graph_;
  std::shared_ptr<CAudioRender> renderer_;
  WAVEFORMATEX wanted_{};
  WAVEFORMATEX connection_{};
  ByteBuffer conversion_;   // streaming thread only
  AcmConverter converter_;  // streaming thread only
  struct DeviceListRelease {
    void operator()(CDeviceList* l) const {
      if (l) l->Release();
    }
  };
  std::unique_ptr<CDeviceList, DeviceListRelease> deviceList_;
  bool started_ = false;
  std::wstring deviceName_;
  // The volume plug-in's object, made at the first selection that finds the plug-in.
  struct ControlRelease {
    void operator()(ITamburoControl* c) const {
      if (c) c->Release();
    }
  };
  std::unique_ptr<ITamburoControl, ControlRelease> volumeControl_;
};
