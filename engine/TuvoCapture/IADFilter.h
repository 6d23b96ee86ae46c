// IADFilter: a filter graph for single pictures, fed one picture at a time and read one picture at
// a time (24-bit B, G, R out). Each object is used by one thread at a time. IADFilterNotify is
// the listener a filter is made with; it is kept for the callers' sake and never called.
#pragma once

#include "engine/StreamcoreApi.h"

class IADFilterNotify {
 protected:
  virtual ~IADFilterNotify() = default;
};

class IADFilter {
 public:
  // Builds the graph for pictures of width x height in pixelFormat (an FFmpeg AVPixelFormat)
  // through the filters of description (null or empty: none). 0, or FFmpeg's negative error.
  virtual int Init(const char* description, int width, int height, int pixelFormat) = 0;
  // Feeds one picture of the format Init named; size may not exceed that picture's size. 0, or a
  // negative error (-1 for missing data or no graph).
  virtual int PushFrame(const void* data, int size) = 0;
  // Takes one filtered picture into out, which must hold width x height x 3 bytes of the size
  // Init described, rows top-down without padding; *size receives the byte count. 0, or FFmpeg's
  // negative error (AVERROR(EAGAIN) when no picture is ready; AVERROR(EINVAL), with *size 0 and
  // the picture dropped, when the filters made it larger than that).
  virtual int PullFrame(void* out, int* size) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~IADFilter() = default;
};

// Exported with C++ linkage, as the callers declare it.
STREAMCORE_API IADFilter* CreateFilter(IADFilterNotify* notify);
