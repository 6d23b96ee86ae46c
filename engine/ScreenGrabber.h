// ScreenGrabber: copies one desktop rectangle into a packed picture with top-down rows, black
// where the rectangle leaves the desktop, with the cursor drawn in. Used by CScreenCapture under
// its lock, so by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/screen/Screen.h"

class ScreenGrabber {
 public:
  // Null: there is no desktop to grab, and every grab fails.
  explicit ScreenGrabber(std::unique_ptr<platform::Screen> screen);

  bool Ready() const { return screen_ != nullptr; }
  // The desktop behind the grabber, for the pointer and window queries of its owner; null when
  // not ready.
  platform::Screen* screen() const { return screen_.get(); }

  // Fills dst with the picture of rect at bitDepth bits per pixel (16 as RGB 5-5-5, 24 as B, G,
  // R, 32 as B, G, R, 255), all of its rows: the part on the desktop at its true place, black
  // around it, and with drawCursor the cursor sprite at its place. dst holds width x height x
  // bitDepth / 8 bytes. Returns that size, or 0 when nothing could be grabbed: not ready, an empty
  // rectangle, one that misses the desktop, a failed request, or a depth without pixels of its
  // own (1, 4, 8).
  int64_t Grab(const RECT& rect, uint8_t* dst, int bitDepth, bool drawCursor);
  // The picture Grab makes at 32 bits, without a copy: in the memory the desktop shares with its
  // server, valid until the next grab; without opaque its fourth bytes are left as the desktop
  // keeps them. Null when there is none for this rectangle (it reaches off the desktop, or the
  // desktop shares no memory): then Grab is what to call.
  uint8_t* GrabShared(const RECT& rect, bool drawCursor, bool opaque);

 private:
  // Blends the cursor sprite into bgrx, the rectangle's picture at 32 bits.
  void DrawCursor(const RECT& rect, int w, int h, uint8_t* bgrx);

  std::unique_ptr<platform::Screen> screen_;
  std::vector<uint8_t> bgrx_;  // the picture at 32 bits before conversion to 16 or 24, reused
  platform::CursorImage cursor_;
};
