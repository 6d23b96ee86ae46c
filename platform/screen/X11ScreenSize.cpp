// Screen sizes from the X display named by $DISPLAY. Each call opens its own connection through
// the desktop layer, so any thread may ask (the account record may be created off the UI thread).
#include "platform/screen/Screen.h"
#include "platform/screen/ScreenSize.h"

namespace platform {

std::optional<ScreenInfo> QueryScreens() {
  std::unique_ptr<Screen> screen = OpenX11Screen(nullptr, nullptr);
  if (!screen) return std::nullopt;
  RECT primary = screen->PrimaryMonitor();
  RECT desktop = screen->VirtualScreen();
  return ScreenInfo{primary.right - primary.left, primary.bottom - primary.top,
                    desktop.right - desktop.left, desktop.bottom - desktop.top};
}

}  // namespace platform
