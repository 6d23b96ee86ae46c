// One input's time line, measured rate and rate correction; every member under the clock's own
// lock.
#include "engine/InputClock.h"

#include <algorithm>
#include <cmath>

#include "engine/MediaFormat.h"

namespace {

// The rate is measured once this many windows have their bounds.
constexpr int kLeastWindows = 4;

}  // namespace

void InputClock::Reset() {
  std::lock_guard lock(mu_);
  any_ = false;
  runFrom_ = 0;
  rate_ = 1;
  weight_ = 0;
  count_ = 0;
  next_ = 0;
  window_ = -1;
  holding_ = false;
}

void InputClock::EndRun() {
  std::lock_guard lock(mu_);
  any_ = false;
  holding_ = false;
}

void InputClock::Arrived(uint64_t atMs, int64_t fromBytes, int64_t storedBytes) {
  const auto at = static_cast<double>(atMs);
  const auto stored = static_cast<double>(storedBytes);
  std::lock_guard lock(mu_);
  if (!any_ || atMs > lastMs_ + kIdleMs) {
    // A new run: its time line starts at this block, and its rate is measured from it on.
    any_ = true;
    runFrom_ = fromBytes;
    lastMs_ = atMs;
    anchorMs_ = at;
    anchorPosition_ = stored;
    rate_ = 1;
    weight_ = 0;
    count_ = 0;
    next_ = 0;
    window_ = -1;
  } else {
    const double perMs = kSoundBytesPerMs * rate_;
    if (at >= anchorMs_) {
      const double crept = anchorPosition_ + (at - anchorMs_) * perMs * (1 - kCreepShare);
      anchorPosition_ = std::max(crept, stored);
      anchorMs_ = at;
    } else {
      // An instant before the last one (an input that tells capture times may report them out of
      // order): it bounds the time line there.
      anchorPosition_ = std::max(anchorPosition_, stored + (anchorMs_ - at) * perMs);
    }
    lastMs_ = std::max(lastMs_, atMs);
  }

  // The rate: the promptest arrival of each window.
  if (window_ < 0) runStartMs_ = atMs;
  const int64_t window = static_cast<int64_t>((atMs - std::min(atMs, runStartMs_)) / kRateWindowMs);
  const Bound bound{at, at - stored / kSoundBytesPerMs};
  if (window != window_) {
    if (window_ >= 0) {
      bounds_[static_cast<size_t>(next_)] = current_;
      next_ = (next_ + 1) % kRateWindows;
      count_ = std::min(count_ + 1, kRateWindows);
      MeasureLocked();
    }
    window_ = window;
    current_ = bound;
  } else if (bound.byteZeroMs < current_.byteZeroMs) {
    current_ = bound;
  }
}

void InputClock::MeasureLocked() {
  if (count_ < kLeastWindows) return;
  // A straight line through the bounds: its slope is how much later byte 0 seems captured each
  // millisecond, which is what the input's clock loses against the engine's.
  double meanAt = 0, meanBound = 0;
  for (int k = 0; k < count_; ++k) {
    meanAt += bounds_[static_cast<size_t>(k)].atMs;
    meanBound += bounds_[static_cast<size_t>(k)].byteZeroMs;
  }
  meanAt /= count_;
  meanBound /= count_;
  double spreadAt = 0, together = 0;
  for (int k = 0; k < count_; ++k) {
    const Bound& b = bounds_[static_cast<size_t>(k)];
    spreadAt += (b.atMs - meanAt) * (b.atMs - meanAt);
    together += (b.atMs - meanAt) * (b.byteZeroMs - meanBound);
  }
  if (spreadAt <= 0) return;
  const double slope = together / spreadAt;
  double scatter = 0;
  for (int k = 0; k < count_; ++k) {
    const Bound& b = bounds_[static_cast<size_t>(k)];
    const double off = b.byteZeroMs - meanBound - slope * (b.atMs - meanAt);
    scatter += off * off;
  }
  // The bounds' own scatter, with what is expected of it counted as one more window's.
  scatter = (scatter + kExpectedScatterMs * kExpectedScatterMs) / (count_ - 1);
  // How far the slope may be off, as a share; the measurement counts for as much as it is sure
  // against what devices are expected to be.
  const double unsure = scatter / spreadAt;
  weight_ = kRateSpread * kRateSpread / (kRateSpread * kRateSpread + unsure);
  rate_ = std::clamp(1 - slope * weight_, 1 - kMostCorrection, 1 + kMostCorrection);
}

bool InputClock::PositionAt(double atMs, double* position) const {
  std::lock_guard lock(mu_);
  if (!any_ || atMs > static_cast<double>(lastMs_ + kIdleMs)) return false;
  *position = anchorPosition_ + (atMs - anchorMs_) * kSoundBytesPerMs * rate_;
  return true;
}

int64_t InputClock::RunFrom() const {
  std::lock_guard lock(mu_);
  return runFrom_;
}

double InputClock::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

void InputClock::Hold(double setPointMs) {
  std::lock_guard lock(mu_);
  holding_ = true;
  setPointMs_ = setPointMs;
  smoothedMs_ = 0;
}

void InputClock::Shift(double ms) {
  std::lock_guard lock(mu_);
  setPointMs_ += ms;
}

void InputClock::Release() {
  std::lock_guard lock(mu_);
  holding_ = false;
}

double InputClock::SetPoint() const {
  std::lock_guard lock(mu_);
  return setPointMs_;
}

double InputClock::Steer(double distanceMs, double frameMs) {
  std::lock_guard lock(mu_);
  if (!holding_) return rate_;
  if (!KnownLocked()) setPointMs_ = std::max(setPointMs_, distanceMs);
  const double seconds = frameMs / 1000;
  smoothedMs_ += (distanceMs - setPointMs_ - smoothedMs_) * std::min(1.0, seconds / kSmoothSeconds);
  const double correction = smoothedMs_ / 1000 / kSteerSeconds;
  return std::clamp(rate_ + correction, 1 - kMostCorrection, 1 + kMostCorrection);
}
