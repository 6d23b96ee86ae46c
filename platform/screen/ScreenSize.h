// The screen sizes the client library reports and sizes its lists by: the primary monitor and the
// virtual screen (the whole desktop). A link-time seam: programs link the X11 backend, tests the
// synthetic one, so the library itself links no X. Any thread may call QueryScreens.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct ScreenInfo {
  int32_t primaryWidth = 0;
  int32_t primaryHeight = 0;
  int32_t virtualWidth = 0;
  int32_t virtualHeight = 0;
};

// The current sizes, or nullopt when no display can be reached.
std::optional<ScreenInfo> QueryScreens();

}  // namespace platform
