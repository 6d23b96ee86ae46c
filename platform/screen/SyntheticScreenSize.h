// The synthetic screen-size backend that tests link in place of the X11 one: QueryScreens answers
// what the test set last (nullopt, "no display", until then). Safe from any thread.
#pragma once

#include "platform/screen/ScreenSize.h"

namespace platform {

void SetSyntheticScreens(std::optional<ScreenInfo> screens);

}  // namespace platform
