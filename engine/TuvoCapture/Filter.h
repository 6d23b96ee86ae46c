// CFilter: IADFilter over a libavfilter graph (see IADFilter.h). One thread at a time.
#pragma once

#include <vector>

#include "engine/TuvoCapture/FilterGraph.h"
#include "engine/TuvoCapture/IADFilter.h"
#include "platform/ffmpeg/FFmpegHandles.h"

class CFilter final : public IADFilter {
 public:
  static IADFilter* Create(IADFilterNotify* notify);
  explicit CFilter(IADFilterNotify* notify);
  CFilter(const CFilter&) = delete;
  CFilter& operator=(const CFilter&) = delete;

  int Init(const char* description, int width, int height, int pixelFormat) override;
  int PushFrame(const void* data, int size) override;
  int PullFrame(void* out, int* size) override;
  void Release() override;

 private:
  ~CFilter() override = default;
  void notyError(const char* text);

  IADFilterNotify* const notify_;  // kept, never called
  AvFramePtr in_, out_;
  std::vector<uint8_t> input_;  // the picture being fed; in_'s planes point into it
  size_t outputBytes_ = 0;      // what PullFrame may write: the picture Init described, 24-bit
  PictureFilterGraph graph_;
};
