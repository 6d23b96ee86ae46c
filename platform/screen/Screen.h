// The desktop as the screen capture and the window picker see it: its pixels, the pointer, the
// cursor sprite and window geometry. One object per owner; an object is used by one thread at a
// time. Backends: X11 over xcb (X11Screen.cpp) and the in-memory SyntheticScreen for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace platform {

// The cursor sprite where it stands on the desktop: premultiplied ARGB words (0xAARRGGBB), rows
// top-down, width x height of them.
struct CursorImage {
  int x = 0;  // pointer position on the desktop
  int y = 0;
  int xhot = 0;  // hot spot inside the sprite
  int yhot = 0;
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;
};

// A top-level window as the window picker lists it.
struct TopWindow {
  WindowHandle window = 0;
  std::string title;      // UTF-8; empty when the window has none
  bool viewable = false;  // mapped, with every ancestor mapped
};

class Screen {
 public:
  virtual ~Screen() = default;

  // The whole desktop in its own coordinates, (0, 0, width, height); read once when opened.
  virtual RECT VirtualScreen() const = 0;
  // The primary monitor, else the first one, else the whole desktop; read once when opened.
  virtual RECT PrimaryMonitor() const = 0;

  virtual bool Pointer(POINT& at) = 0;
  virtual bool Cursor(CursorImage& out) = 0;

  // Copies `area`, which must lie inside VirtualScreen() and not be empty, as B, G, R, 255 bytes
  // per pixel into rows dstStride bytes apart. Anything else is refused before it reaches the
  // server.
  virtual bool GrabBGRX(const RECT& area, uint8_t* dst, size_t dstStride) = 0;
  // The same picture of `area` without a copy: in memory this object shares with the desktop's
  // server, rows (right - left) * 4 bytes apart, the caller's to read and draw on until the next
  // call on this object. With opaque the fourth bytes are 255, else whatever the server keeps
  // there (a pass over the picture saved for a caller that reads only B, G, R). Null when the
  // backend shares no memory (or the grab fails): the caller then uses GrabBGRX.
  virtual uint8_t* GrabSharedBGRX(const RECT& /*area*/, bool /*opaque*/) { return nullptr; }

  // The desktop rectangle of the top-level window that holds `window` (its frame, when a window
  // manager framed it). False when the window is gone or not shown (unmapped, iconified).
  virtual bool WindowRect(WindowHandle window, RECT& out) = 0;
  // The top-level window under a desktop point; 0 over the bare desktop.
  virtual WindowHandle WindowAt(POINT at) = 0;
  // The top-level windows, the top of the stacking order first: the window manager's clients
  // when one runs, else the root's children.
  virtual std::vector<TopWindow> TopWindows() = 0;

  // Inverts the desktop pixels of `area`, drawing over every window.
  virtual bool InvertRect(const RECT& area) = 0;
  // Asks a window to repaint itself: its background is restored and its client told to draw.
  virtual void Invalidate(WindowHandle window) = 0;
};

// Opens the X display named (null: $DISPLAY). Returns null, with the reason in *error, when there
// is no display to open.
std::unique_ptr<Screen> OpenX11Screen(const char* display, std::string* error);

}  // namespace platform
