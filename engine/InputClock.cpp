// One input's time line; every member under the clock's own lock.
#include "engine/InputClock.h"

#include <algorithm>

#include "engine/MediaFormat.h"

void InputClock::Reset() {
  std::lock_guard lock(mu_);
  any_ = false;
}

void InputClock::Arrived(uint64_t atMs, int64_t storedBytes) {
  const auto at = static_cast<double>(atMs);
  const auto stored = static_cast<double>(storedBytes);
  std::lock_guard lock(mu_);
  if (!any_ || atMs > lastMs_ + kIdleMs) {
    any_ = true;
    firstMs_ = atMs;
    lastMs_ = atMs;
    anchorMs_ = at;
    anchorPosition_ = stored;
    return;
  }
  if (at >= anchorMs_) {
    const double crept = anchorPosition_ + (at - anchorMs_) * kSoundBytesPerMs * (1 - kCreepShare);
    anchorPosition_ = std::max(crept, stored);
    anchorMs_ = at;
  } else {
    // An instant before the last one (an input that tells capture times may report them out of
    // order): it bounds the time line there.
    anchorPosition_ = std::max(anchorPosition_, stored + (anchorMs_ - at) * kSoundBytesPerMs);
  }
  lastMs_ = std::max(lastMs_, atMs);
}

bool InputClock::PositionAt(double atMs, double* position, uint64_t* liveSinceMs) const {
  std::lock_guard lock(mu_);
  if (!any_ || atMs > static_cast<double>(lastMs_ + kIdleMs)) return false;
  *position = anchorPosition_ + (atMs - anchorMs_) * kSoundBytesPerMs;
  if (liveSinceMs != nullptr) *liveSinceMs = firstMs_;
  return true;
}
