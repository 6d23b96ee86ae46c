// Windows that show pictures inside a host's window, on a display connection of their own: the
// preview's windows with an event thread that hands their input, timers and posted messages to
// one procedure, and a painter that stretches 24-bit pictures over a window. Backend: X11 over
// xcb (X11PreviewDisplay.cpp, X11Painter.cpp). Threads: see each class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/wintypes.h"

namespace platform {

// A picture of packed 24-bit B, G, R rows (width x 3 bytes each, no padding), row 0 at the top
// unless bottomUp. A picture whose length does not cover its rows is painted black.
struct PictureView {
  const uint8_t* data = nullptr;
  size_t length = 0;
  int width = 0;
  int height = 0;
  bool bottomUp = false;
};

// Paints into one window. One thread at a time (the painter's own lock serialises callers).
class WindowPainter {
 public:
  virtual ~WindowPainter() = default;
  // Stretches the picture over `area` (window coordinates) and returns once the server has it.
  // False when the window is gone; black where the picture cannot be painted.
  virtual bool Paint(const PictureView& picture, const RECT& area) = 0;
  virtual bool FillBlack(const RECT& area) = 0;
};

// A painter for any window of the display named (null: $DISPLAY), on a connection of its own.
// Null, with the reason in *error, when the display cannot be opened.
std::unique_ptr<WindowPainter> OpenX11WindowPainter(const char* display, WindowHandle window,
                                                    std::string* error);

// What happened to a preview window, as its procedure receives it.
enum class PreviewEvent {
  kPaint,        // the window was uncovered and needs painting
  kEscape,       // the Escape key went down in the window (it has the keyboard focus)
  kTimer,        // a timer of the window is due (id)
  kPointerMove,  // the pointer moved over the window (x, y)
  kButtonDown,   // the left button went down (x, y)
  kDoubleClick,  // the left button went down again soon after and close by (x, y)
  kPosted,       // a message posted with Post (id)
};

struct PreviewMessage {
  PreviewEvent event = PreviewEvent::kPaint;
  WindowHandle window = 0;
  int id = 0;
  int x = 0;  // pointer position inside the window
  int y = 0;
};

// The preview's windows on one display. The procedure runs on the display's event thread only,
// one message at a time; every other operation may be called from any thread, also from the
// procedure. Destruction ends the event thread first (so the procedure is never running once the
// destructor has begun destroying windows), then destroys the windows still held.
class PreviewDisplay {
 public:
  using Procedure = std::function<void(const PreviewMessage&)>;
  // A left-button press and the next one count as a double click within this time and distance.
  static constexpr int kDoubleClickMs = 500;
  static constexpr int kDoubleClickDistance = 4;

  virtual ~PreviewDisplay() = default;

  // The primary monitor, else the first one, else the whole screen, in desktop coordinates.
  virtual RECT PrimaryMonitor() const = 0;

  // A hidden top-level window with a black background at r; 0 when it cannot be made. A full-screen
  // window asks a window manager, where one runs, to keep it full screen and above the others.
  virtual WindowHandle CreateWindow(const RECT& r, bool fullScreen) = 0;
  virtual void DestroyWindow(WindowHandle window) = 0;
  // Makes the window a child of parent (a window of any client), placed at r inside it. False,
  // changing nothing, when parent is not a window.
  virtual bool SetParent(WindowHandle window, WindowHandle parent, const RECT& r) = 0;
  // The inside size of any window; false when it is gone.
  virtual bool ClientSize(WindowHandle window, int* width, int* height) = 0;
  // Places the window at r (parent coordinates); sides below 1 become 1.
  virtual void Move(WindowHandle window, const RECT& r) = 0;
  // Shows or hides the window. A shown full-screen window is raised and takes the keyboard focus.
  virtual void Show(WindowHandle window, bool show) = 0;
  // Whether the window is shown (as this display last set it).
  virtual bool IsShown(WindowHandle window) = 0;
  // Shows the pointer over the window as it is elsewhere, or a blank one (this window only).
  virtual void SetCursorVisible(WindowHandle window, bool visible) = 0;
  // A timer that posts kTimer to the window every periodMs until killed; setting it again
  // restarts it.
  virtual void SetTimer(WindowHandle window, int id, int periodMs) = 0;
  virtual void KillTimer(WindowHandle window, int id) = 0;
  // Queues message for the procedure. A message already waiting for the same window is not
  // queued twice, so a fast poster cannot grow the queue.
  virtual void Post(WindowHandle window, int message) = 0;
  // Event thread only, while handling kButtonDown: passes that press on to the window's parent
  // as if it had happened there (best effort: some toolkits ignore such events).
  virtual void ForwardButtonDown(WindowHandle window) = 0;
  // Paint into one of these windows, as WindowPainter does.
  virtual bool Paint(WindowHandle window, const PictureView& picture, const RECT& area) = 0;
  virtual bool FillBlack(WindowHandle window, const RECT& area) = 0;
};

// Opens the display named (null: $DISPLAY) and starts its event thread. Null, with the reason in
// *error, when there is no display to open.
std::unique_ptr<PreviewDisplay> OpenX11PreviewDisplay(const char* display,
                                                      PreviewDisplay::Procedure procedure,
                                                      std::string* error);

}  // namespace platform
