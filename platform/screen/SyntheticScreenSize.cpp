// The synthetic screen-size backend for tests; the value is guarded by a lock because the code
// under test may query from any thread.
#include "platform/screen/SyntheticScreenSize.h"

#include <mutex>

namespace platform {
namespace {

std::mutex g_lock;
std::optional<ScreenInfo> g_screens;  // guarded by g_lock

}  // namespace

void SetSyntheticScreens(std::optional<ScreenInfo> screens) {
  std::lock_guard lock(g_lock);
  g_screens = screens;
}

std::optional<ScreenInfo> QueryScreens() {
  std::lock_guard lock(g_lock);
  return g_screens;
}

}  // namespace platform
