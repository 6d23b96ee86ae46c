// The audio clock and the pictures' stamps; every member under the clock's own lock.
#include "engine/AudioClock.h"

#include <algorithm>
#include <cmath>

#include "engine/MediaFormat.h"

void AudioClock::Reset() {
  std::lock_guard lock(mu_);
  mixed_ = false;
  stamp_ = 0;
  nextStamp_ = FrameStampMs(0);
  lastPicture_ = -1;
  lastSource_ = -1;
  shown_ = false;
  followed_ = false;
  jumpedMs_ = 0;
  taken_ = Taken();
}

void AudioClock::BeginFrames() {
  std::lock_guard lock(mu_);
  mixed_ = false;
  stamp_ = 0;
  nextStamp_ = FrameStampMs(0);
}

void AudioClock::FrameMixed(int64_t stamp, uint64_t dueMs, int64_t nextStamp, const Taken& taken) {
  std::lock_guard lock(mu_);
  mixed_ = true;
  stamp_ = stamp;
  dueMs_ = dueMs;
  nextStamp_ = nextStamp;
  taken_ = taken;
}

int64_t AudioClock::Now() const {
  std::lock_guard lock(mu_);
  return stamp_;
}

int64_t AudioClock::PictureStamp(uint64_t grabMs) {
  std::lock_guard lock(mu_);
  lastSource_ = -1;
  return RisingLocked(GrabbedLocked(grabMs));
}

int64_t AudioClock::GrabbedLocked(uint64_t grabMs) const {
  if (!mixed_) return stamp_;
  // Frames are due one frame's length apart, so an instant before this frame was due (a
  // picture stamped only after the frame was mixed, or one that shows the screen from an
  // earlier grab on) lies as far before its stamp.
  const int64_t since = static_cast<int64_t>(grabMs) - static_cast<int64_t>(dueMs_);
  return std::min(stamp_ + since, nextStamp_);
}

int64_t AudioClock::LivePictureStamp(uint64_t shownMs, const double (&positions)[kInputs],
                                     bool mixed) {
  std::lock_guard lock(mu_);
  bool following = false;
  double target = 0;
  for (int i = 0; i < kInputs; ++i) {
    if (positions[i] < 0) continue;
    const double at = StampAtLocked(i, positions[i]);
    target = following ? std::max(target, at) : at;
    following = true;
  }
  if (!following) {
    // Before the run's first frame the clock stands at 0 and says nothing of the time line yet.
    if (!mixed_) return RisingLocked(stamp_);
    if (followed_) {
      // The input the pictures followed is away (switched off, stalled, its device gone): it comes
      // back where it left, and the pictures keep their distance for it. Slid to the clock
      // meanwhile, the first pictures after its return would go as far ahead of their sound.
      lastShownMs_ = std::max(lastShownMs_, shownMs);
      lastSource_ = -1;
      return RisingLocked(std::llround(static_cast<double>(shownMs) + shownOffset_));
    }
    target = static_cast<double>(GrabbedLocked(shownMs));
  }
  const double offset = target - static_cast<double>(shownMs);
  if (!shown_) firstShownMs_ = shownMs;
  const bool starting = following && shownMs < firstShownMs_ + kStartMs && offset > shownOffset_ &&
                        jumpedMs_ + offset - shownOffset_ <= static_cast<double>(kStartJumpMs);
  if (starting) {
    jumpedMs_ += offset - shownOffset_;
    shownOffset_ = offset;
  } else if (!shown_ || shownMs > lastShownMs_ + kSlewRestartMs) {
    shownOffset_ = offset;
  } else {
    // Pictures handed over out of their order get no say in the offset.
    const double step = static_cast<double>(shownMs - std::min(shownMs, lastShownMs_)) * kSlewShare;
    shownOffset_ += std::clamp(offset - shownOffset_, -step, step);
  }
  shown_ = true;
  followed_ = followed_ || (following && mixed);
  lastShownMs_ = std::max(lastShownMs_, shownMs);
  lastSource_ = -1;
  return RisingLocked(std::llround(static_cast<double>(shownMs) + shownOffset_));
}

double AudioClock::StampAtLocked(int input, double position) const {
  const double aheadMs = (position - taken_.next[input]) / (taken_.ratio[input] * kSoundBytesPerMs);
  return static_cast<double>(nextStamp_) + aheadMs;
}

int64_t AudioClock::SourcePictureStamp(uint64_t grabMs, int64_t sourceMs, int input,
                                       double position) {
  std::lock_guard lock(mu_);
  int64_t at = 0;
  if (position >= 0) {
    at = std::llround(StampAtLocked(input, position));
  } else if (lastSource_ >= 0 && sourceMs > lastSource_ && sourceMs - lastSource_ <= kStampJumpMs) {
    at = lastPicture_ + (sourceMs - lastSource_);
  } else {
    at = GrabbedLocked(grabMs);
  }
  lastSource_ = sourceMs;
  return RisingLocked(at);
}

int64_t AudioClock::RisingLocked(int64_t at) {
  at = std::max(at, lastPicture_ + 1);
  lastPicture_ = at;
  return at;
}
