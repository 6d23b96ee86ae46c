// Screen pacing: the video thread's grab schedule and the similarity of successive pictures.
#include "engine/ScreenPacer.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// While the screen source is off the loop only looks every few milliseconds.
constexpr uint64_t kIdlePollMs = 5;
// A failed or inconsistent grab is tried again this much later, so a persisting mismatch does
// not spin the processor.
constexpr uint64_t kRetryMs = 1;
// Bytes of one pixel differing by less than this count as unchanged.
constexpr int kPixelTolerance = 5;
// A screen this similar to its last picture is grabbed at a lower rate: above kStill at 66 per
// cent, above kQuiet at 80 per cent of the frame rate.
constexpr double kStill = 0.8;
constexpr double kStillRate = 0.66;
constexpr double kQuiet = 0.7;
constexpr double kQuietRate = 0.8;

}  // namespace

double Similarity(const uint8_t* current, const uint8_t* previous, int width, int height) {
  if (current == nullptr || previous == nullptr || width <= 0 || height <= 0) return 0.0;
  const int64_t pixels = int64_t{width} * height;
  int64_t same = 0;
  for (int64_t p = 0; p < pixels; ++p) {
    const uint8_t* a = current + p * 3;
    const uint8_t* b = previous + p * 3;
    if (std::abs(a[0] - b[0]) < kPixelTolerance && std::abs(a[1] - b[1]) < kPixelTolerance &&
        std::abs(a[2] - b[2]) < kPixelTolerance) {
      ++same;
    }
  }
  return static_cast<double>(same) / static_cast<double>(pixels);
}

bool ScreenPacer::Resize(int bytes, int width, int height) {
  std::vector<uint8_t> frame, previous;
  try {
    frame.assign(static_cast<size_t>(bytes), 0);
    previous.assign(static_cast<size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  frame_.swap(frame);
  previous_.swap(previous);
  width_ = width;
  height_ = height;
  previousPresent_ = false;
  return true;
}

void ScreenPacer::Begin(uint64_t nowMs) {
  startMs_ = nowMs;
  dueMs_ = 0;
  rate_ = hooks_.frameRate();
}

uint64_t ScreenPacer::Pass(uint64_t nowMs) {
  if (!hooks_.screenActive()) {
    // Timing starts afresh when the screen turns active: its first picture is due at once.
    startMs_ = nowMs;
    dueMs_ = 0;
    return nowMs + kIdlePollMs;
  }
  // Computed before this grab lowers the rate: a change of rate applies from the next interval.
  const int interval = static_cast<int>(1000.0 / rate_);
  const uint64_t due = startMs_ + static_cast<uint64_t>(dueMs_);
  if (nowMs < due) return due;

  if (hooks_.grab(frame_.data(), width_, height_) != GrabResult::kOk) return nowMs + kRetryMs;

  const double similarity =
      previousPresent_ ? Similarity(frame_.data(), previous_.data(), width_, height_) : 0.0;
  hooks_.deliver(frame_.data(), static_cast<int>(frame_.size()), dueMs_);
  // Grabs follow the running total, not the time of the last grab, so a late grab is followed
  // by the next one sooner.
  dueMs_ += interval;
  previous_ = frame_;
  previousPresent_ = true;
  const double fps = hooks_.frameRate();
  rate_ = similarity > kStill ? fps * kStillRate : similarity > kQuiet ? fps * kQuietRate : fps;
  return std::max(nowMs + kRetryMs, startMs_ + static_cast<uint64_t>(dueMs_));
}
