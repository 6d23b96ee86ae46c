// CVideoCaptureRender: the sink of the camera graph. Each bottom-up RGB24 picture is turned
// upright (mirrored unless the listener's mirror switch is on), stamped when it has no time,
// held back when the camera delivers much faster than asked, fitted into the wanted size and
// handed to the IVideoCaptureNotify listener.
// Threads: created, sized and connected on the camera's control thread; DoRenderSample on the
// streaming thread; the level and the level-bar switch may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/Clock.h"
#include "engine/IVideoCapture.h"
#include "engine/VideoRenderRGB.h"

class CVideoCaptureRender : public CVideoRenderRGB {
 public:
  static constexpr GUID kClassId = {
      0x973DBDD9, 0x4260, 0x441F, {0xA4, 0x19, 0xFD, 0xDE, 0x6D, 0xCB, 0x1B, 0xA4}};
  // The rate guard measures the camera's rate over windows of this length...
  static constexpr uint64_t kRateWindowMs = 5000;
  // ...and holds a camera back once it delivers more than this many pictures a second above the
  // rate asked for; from then on pictures closer than 1 / (fps + slack) s apart are dropped.
  static constexpr int kRateSlack = 5;

  // fps below 1 counts as 1. Pictures are delivered only once SetWantedSize has succeeded (or
  // when they already have the initial wanted size, 2048 x 2048). clock: the millisecond tick for
  // untimed pictures and the rate window; null for the system's monotonic clock.
  CVideoCaptureRender(int kind, IVideoCaptureNotify* notify, int fps, IClock* clock = nullptr);
  ~CVideoCaptureRender() override;

  // The size pictures are delivered in; the fitting buffer is made for it here, so delivery
  // allocates nothing. False, nothing changed, for a size that is not positive or whose buffer
  // cannot be had. Only while stopped.
  bool SetWantedSize(int width, int height);
  // The level bar's level, 0..1, and whether the bar is drawn.
  void SetLevel(float level) { level_ = level; }
  void ShowLevelBar(bool on) { levelBar_ = on; }

  HRESULT SetMediaType(const mediagraph::MediaType& mt) override;
  HRESULT DoRenderSample(mediagraph::MediaSample* sample) override;

 private:
  void Turn(uint8_t* picture, bool mirror);
  void DrawLevelBar(uint8_t* picture, float level);

  const int kind_;
  IVideoCaptureNotify* const notify_;
  const int fps_;
  IClock* const clock_;

  // Streaming thread only (and the control thread while stopped).
  REFERENCE_TIME lastDelivered_ = 0;
  bool windowStarted_ = false;
  uint64_t windowStart_ = 0;
  int windowFrames_ = 0;
  bool throttled_ = false;  // never cleared: a camera once too fast stays held back
  bool firstPicture_ = true;
  uint64_t firstTick_ = 0;
  int wantedWidth_ = 2048;
  int wantedHeight_ = 2048;
  std::vector<uint8_t> scaled_;   // wanted width x height x 3
  std::vector<uint8_t> scratch_;  // one picture row, for turning

  std::atomic<float> level_{0.0f};
  std::atomic<bool> levelBar_{true};
};
