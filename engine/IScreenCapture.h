// The desktop and window picture source. Created, configured and released on the manager's host
// thread; Grab is called on the engine's video thread (the manager keeps the two apart).
#pragma once

#include <cstdint>

#include "engine/StreamcoreApi.h"
#include "platform/wintypes.h"

class UserInfo;

class IScreenCapture {
 public:
  // Stored, never read.
  virtual void SetUserInfo(UserInfo* user) = 0;
  virtual void Release() = 0;
  virtual void SetDrawCursor(bool on) = 0;
  virtual bool GetDrawCursor() = 0;
  virtual void SetFollowCursor(bool on) = 0;
  virtual bool GetFollowCursor() = 0;
  // 1, 4, 8, 16, 24 or 32; any other value is ignored.
  virtual void SetBitDepth(uint16_t bits) = 0;
  virtual uint16_t GetBitDepth() = 0;
  virtual void SetCaptureRect(const RECT* rect) = 0;
  virtual RECT GetCaptureRect() = 0;
  virtual void SetHighlight(bool on) = 0;
  virtual bool GetHighlight() = 0;
  // Two ints: width, height.
  virtual void SetHighlightDimensions(const int* widthHeight) = 0;
  virtual void GetHighlightDimensions(int* widthHeight) = 0;
  virtual void SetHighlightForm(int form) = 0;
  virtual int GetHighlightForm() = 0;
  virtual void SetHighlightAlpha(BYTE alpha) = 0;
  virtual BYTE GetHighlightAlpha() = 0;
  virtual void SetHighlightColor(BYTE red, BYTE green, BYTE blue) = 0;
  virtual void GetHighlightColor(BYTE* red, BYTE* green, BYTE* blue) = 0;
  // One picture, top row first. Header and data stay owned by the object and are valid until the
  // next Grab or Release; setters called meanwhile never touch them.
  virtual bool Grab(const BITMAPINFOHEADER** header, const BYTE** data, int* size, RECT* rect) = 0;
  virtual void EnableWindowCapture(bool on) = 0;
  virtual bool IsWindowCapture() = 0;
  virtual void StartPickWindow() = 0;
  virtual WindowHandle StopPickWindow() = 0;
  // Stores the window and turns window capture on.
  virtual void SetCaptureWindow(WindowHandle window) = 0;

 protected:
  virtual ~IScreenCapture() = default;
};

extern "C" STREAMCORE_API IScreenCapture* CreateScreenCapture();
