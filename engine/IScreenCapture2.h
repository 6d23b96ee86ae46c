// The second desktop picture source: one monitor of the desktop (at first the primary one) as
// 32-bit pictures with the cursor drawn in. All operations come from one thread.
#pragma once

#include "engine/StreamcoreApi.h"
#include "platform/wintypes.h"

class IScreenCapture2 {
 public:
  // Stores the rectangle (desktop coordinates) to grab; a new size makes the buffers anew.
  virtual void SetCaptureRect(const RECT* rect) = 0;
  virtual RECT GetCaptureRect() = 0;
  // One picture, B, G, R, 255 per pixel, top row first. Header and data stay owned by the object
  // and are valid until the next call on it. False when no picture could be taken.
  virtual bool Grab(const BITMAPINFOHEADER** header, const BYTE** data, int* size) = 0;
  virtual void Release() = 0;
  // Makes the buffers for the rectangle's size; false when that size cannot be grabbed.
  virtual bool CreateTextures() = 0;

 protected:
  virtual ~IScreenCapture2() = default;
};

// A source on $DISPLAY's primary monitor, or null when there is no desktop to capture.
extern "C" STREAMCORE_API IScreenCapture2* CreateScreenCapture2();
