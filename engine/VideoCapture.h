// CVideoCapture: one camera through a media graph: the camera's filter, then the engine's YUV
// converter or the system's colour converter as the camera's format needs, then the camera
// renderer, which hands upright pictures of the wanted size to the IVideoCaptureNotify listener.
// Threads: created, run, stopped and released on the caller's thread; pictures arrive on the
// camera's streaming thread and graph errors on the event thread, so the listener hears from
// both.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/ColorSpaceConverter_YUV2RGB.h"
#include "engine/DShowApplication.h"
#include "engine/IVideoCapture.h"
#include "engine/PeakMeter.h"
#include "engine/VideoCaptureRender.h"

class CVideoCapture : public IVideoCapture, public CDShowApplication {
 public:
  // How fast the level bar's peak falls.
  static constexpr int16_t kPeakDecay = 1500;

  // The export's body: opens the nameId-th camera called name (UTF-8; every camera for "", none
  // for null) asking for width x height at fps (below 1 counts as 1). Null, with the failure
  // texts and "HD videocapture create err" appended to *error, when the graph cannot be built.
  static IVideoCapture* Create(IVideoCaptureNotify* notify, int kind, const char* name, int nameId,
                               int nameSum, int* width, int* height, int* fps, bool* ok,
                               std::string* error);

  bool Run() override { return CDShowApplication::Run(); }
  bool Stop() override { return CDShowApplication::Stop(); }
  int GetKind() override { return kind_; }
  void FeedAudioLevel(const int16_t* samples, int length) override;
  void ShowLevelBar(bool& show) override;
  void Release() override;

  // The picture header the camera delivers (the request, or the closest format it offers).
  BITMAPINFOHEADER WantedFormat() const { return wanted_; }

 protected:
  void OnGraphMessage(long code, intptr_t param, const std::wstring& text) override;

 private:
  CVideoCapture(IVideoCaptureNotify* notify, int kind);
  ~CVideoCapture() override;

  bool BuildCameraGraph(const char* name, int nameId, int nameSum, int width, int height, int fps,
                        std::string* error);
  // The nameId-th camera whose whole name is name; *count receives how many have it.
  std::shared_ptr<mediagraph::BaseFilter> FindVideoDevice(const std::wstring& name, bool nameGiven,
                                                          int nameId, size_t* count);
  bool SetCaptureFormat(int fps);
  // The offered format whose area is that of the smallest offered width and height not below the
  // wanted ones; false when none has that area.
  bool FindClosestFormat(int width, int height, mediagraph::MediaType* out);

  IVideoCaptureNotify* const notify_;
  const int kind_;
  BITMAPINFOHEADER wanted_{};
  std::shared_ptr<mediagraph::BaseFilter> captureFilter_;
  std::shared_ptr<CColorSpaceConverter_YUV2RGB> converter_;
  std::shared_ptr<mediagraph::BaseFilter> systemConverter_;
  std::shared_ptr<CVideoCaptureRender> renderer_;
  std::atomic<float> level_{0.0f};
  PeakMeter peakMeter_;  // the caller's thread
};
