// The X11 painter behind WindowPainter and the preview display: pictures widened and stretched by
// libyuv straight into a shared-memory segment and put with MIT-SHM (core PutImage in bands of
// rows where the server cannot share memory). Callers are serialised by the painter's lock.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/preview/PreviewWindow.h"
#include "platform/screen/XcbSupport.h"

namespace platform {

class X11Painter {
 public:
  // Draws on windows of the screen's root depth and visual (a GC on the root serves them all).
  X11Painter(xcb_connection_t* conn, const xcb_screen_t* screen);
  ~X11Painter();
  X11Painter(const X11Painter&) = delete;
  X11Painter& operator=(const X11Painter&) = delete;

  bool Paint(xcb_window_t window, const PictureView& picture, const RECT& area);
  bool FillBlack(xcb_window_t window, const RECT& area);

 private:
  bool FillBlackLocked(xcb_window_t window, const RECT& area);
  // Puts the w x h picture in `pixels` at (x, y) with core requests small enough for the server.
  bool PutInBands(xcb_window_t window, const uint8_t* pixels, int x, int y, int w, int h);

  xcb_connection_t* const conn_;
  const uint8_t depth_;
  const bool bgrx_;
  xcb_gcontext_t gc_ = 0;

  std::mutex mu_;
  bool tryShm_;                        // guarded by mu_
  std::unique_ptr<ShmSegment> shm_;    // guarded by mu_
  std::vector<uint8_t> wide_, bands_;  // guarded by mu_: the picture widened; the fallback's copy
};

}  // namespace platform
