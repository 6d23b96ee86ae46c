// Draws known scenes on a test X display: a patterned desktop, plain coloured windows, a small
// pixmap cursor and the pointer's place. Every call has finished on the server when it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/wintypes.h"

struct xcb_connection_t;

namespace testsupport {

// A desktop pattern (0x00RRGGBB) in which every pixel differs from its neighbours in each channel,
// so a shifted, flipped or channel-swapped copy cannot pass for it.
uint32_t DistinctPattern(int x, int y);

// What a capture of the desktop shows at (x, y) when the pointer is at (cx, cy) and the scene's
// test cursor is set: the cursor's colour where it covers the point, else desktopRgb.
uint32_t WithTestCursor(int x, int y, int cx, int cy, uint32_t desktopRgb);

class X11Scene {
 public:
  explicit X11Scene(const std::string& display);
  ~X11Scene();
  X11Scene(const X11Scene&) = delete;
  X11Scene& operator=(const X11Scene&) = delete;

  bool ok() const;
  int width() const { return width_; }
  int height() const { return height_; }
  // The root window: the desktop itself (Fill paints it plain).
  uint32_t root() const { return root_; }

  // Makes the desktop background rgbAt(x, y) (0x00RRGGBB) everywhere, so uncovered parts keep
  // showing it.
  void PaintDesktop(const std::function<uint32_t(int x, int y)>& rgbAt);
  // A mapped window with a plain background, on top of the others.
  uint32_t CreateWindow(const RECT& r, uint32_t rgb);
  uint32_t CreateChild(uint32_t parent, const RECT& inParent, uint32_t rgb);
  // Gives a window another plain background colour and repaints it.
  void Fill(uint32_t window, uint32_t rgb);
  // The same for several windows (window, rgb) at once: no other client sees some of them changed
  // and the others not yet.
  void Fill(const std::vector<std::pair<uint32_t, uint32_t>>& windows);
  void Move(uint32_t window, int x, int y);
  void Resize(uint32_t window, int width, int height);
  void Map(uint32_t window);
  void Unmap(uint32_t window);
  void Destroy(uint32_t window);
  // An 8 x 8 cursor for the whole desktop: in rows, '#' is the fore colour, '+' the back colour
  // and '.' lets the desktop show through.
  void SetCursor(const char* const rows[8], int xhot, int yhot, uint32_t foreRgb, uint32_t backRgb);
  // A small arrow (red outline, green inside, hot spot off its corner) that captures are checked
  // for with WithTestCursor.
  void SetTestCursor();
  void WarpPointer(int x, int y);
  // Names the window: _NET_WM_NAME (UTF-8) when netWmName, else WM_NAME (Latin-1 bytes).
  void SetTitle(uint32_t window, const std::string& title, bool netWmName);
  // Plays a window manager's client list on the root (_NET_CLIENT_LIST, mapping order); an empty
  // list removes it.
  void SetClientList(const std::vector<uint32_t>& windows);
  // Asks a window to close as a window manager does for Alt+F4 or its close button: a
  // WM_PROTOCOLS client message with WM_DELETE_WINDOW and a server time stamp, sent to the
  // client's top-level window (the caller names it), the connection kept open.
  void CloseWindow(uint32_t window);
  // Plays a system tray: takes the screen's tray selection (_NET_SYSTEM_TRAY_S0) and announces it
  // to the root's clients as a tray does. Icons that ask to dock stay undocked.
  void PlaySystemTray();

 private:
  void Sync();
  // The server's time now, as a window manager has it from the event it acts on.
  uint32_t ServerTime();

  xcb_connection_t* conn_ = nullptr;
  uint32_t root_ = 0;
  uint8_t depth_ = 0;
  int width_ = 0;
  int height_ = 0;
  uint32_t timeWindow_ = 0;  // a window of the scene's own whose property changes give the time
};

}  // namespace testsupport
