// An in-memory desktop for tests: pixels, pointer, cursor sprite and windows that the test sets
// directly, seen through Screen views. Thread-safe: the test thread changes the desktop while
// capture threads read it through their views.
#pragma once

#include <map>
#include <mutex>

#include "platform/screen/Screen.h"

namespace platform {

class SyntheticDesktop {
 public:
  // A black desktop of the given size; its primary monitor is all of it.
  SyntheticDesktop(int width, int height);

  // Pixels are words 0x00RRGGBB, stored as the bytes B, G, R, X like an X server's.
  void Fill(const RECT& area, uint32_t rgb);
  uint32_t Pixel(int x, int y) const;
  void SetPointer(POINT at);
  // The sprite drawn at the pointer (its x and y are ignored); an empty sprite means none.
  void SetCursor(const CursorImage& sprite);
  // Adds or moves a window on top of the others; hidden windows have no rectangle.
  void SetWindow(WindowHandle window, const RECT& rect, bool shown = true);
  void RemoveWindow(WindowHandle window);
  // The title TopWindows reports for the window (UTF-8).
  void SetWindowTitle(WindowHandle window, const std::string& title);
  int InvalidateCount(WindowHandle window) const;

  // A view on this desktop; views keep the desktop's state alive.
  std::unique_ptr<Screen> Open() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
