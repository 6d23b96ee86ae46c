// Screen pacing: the video thread's grab schedule and the similarity of successive pictures.
#include "engine/ScreenPacer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// The similarity checks after this many pixels whether the rest can still change its outcome.
constexpr int64_t kSimilarityStride = 16 * 1024;
// A screen this similar to its last picture is grabbed at a lower rate: above kStill at 66 per
// cent, above kQuiet at 80 per cent of the frame rate.
constexpr double kStill = 0.8;
constexpr double kStillRate = 0.66;
constexpr double kQuiet = 0.7;
constexpr double kQuietRate = 0.8;

}  // namespace

namespace {

// The number of bits set in x. std::popcount becomes a library call (a table walk) where the
// processor's own instruction is not assumed, as on x86-64's baseline, and this runs for every
// 16 pixels.
constexpr int CountBits(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}
static_assert(CountBits(0) == 0 && CountBits(0x249249249249) == 16 && CountBits(~0ull) == 64);

// Counts the pixels of [begin, end) whose three bytes all lie within the tolerance.
int64_t CountSame(const uint8_t* current, const uint8_t* previous, int64_t begin, int64_t end) {
  int64_t same = 0;
  int64_t p = begin;
#if defined(__SSE2__)
  // 16 pixels are 48 bytes, three registers. A byte is within the tolerance when the saturated
  // difference either way is at most kPixelTolerance - 1; its bit in the 48-bit mask is then
  // set, and a pixel is the same when the three bits from its first byte on are all set.
  constexpr int kBlockPixels = 16;
  constexpr uint64_t kFirstBytes = 0x249249249249;  // every third bit: the pixels' first bytes
  const __m128i limit = _mm_set1_epi8(kPixelTolerance - 1);
  const __m128i zero = _mm_setzero_si128();
  for (; p + kBlockPixels <= end; p += kBlockPixels) {
    uint64_t within = 0;
    for (int r = 0; r < 3; ++r) {
      const auto* a = reinterpret_cast<const __m128i*>(current + p * 3) + r;
      const auto* b = reinterpret_cast<const __m128i*>(previous + p * 3) + r;
      const __m128i x = _mm_loadu_si128(a);
      const __m128i y = _mm_loadu_si128(b);
      const __m128i diff = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
      const __m128i over = _mm_subs_epu8(diff, limit);
      const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(over, zero)));
      within |= uint64_t{bits} << (16 * r);
    }
    same += CountBits(within & (within >> 1) & (within >> 2) & kFirstBytes);
  }
#endif
  for (; p < end; ++p) {
    const uint8_t* a = current + p * 3;
    const uint8_t* b = previous + p * 3;
    if (std::abs(a[0] - b[0]) < kPixelTolerance && std::abs(a[1] - b[1]) < kPixelTolerance &&
        std::abs(a[2] - b[2]) < kPixelTolerance) {
      ++same;
    }
  }
  return same;
}

}  // namespace

double Similarity(const uint8_t* current, const uint8_t* previous, int width, int height,
                  double floor) {
  if (current == nullptr || previous == nullptr || width <= 0 || height <= 0) return 0.0;
  const int64_t pixels = int64_t{width} * height;
  const auto share = [pixels](int64_t same) {
    return static_cast<double>(same) / static_cast<double>(pixels);
  };
  int64_t same = 0;
  for (int64_t begin = 0; begin < pixels; begin += kSimilarityStride) {
    const int64_t end = std::min(pixels, begin + kSimilarityStride);
    same += CountSame(current, previous, begin, end);
    // Even if every pixel still to come were the same, the result would not exceed the floor.
    const double best = share(same + (pixels - end));
    if (best <= floor) return best;
  }
  return share(same);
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

  // Below kQuiet the exact value changes nothing, so the count may stop once it gets there.
  const double similarity =
      previousPresent_ ? Similarity(frame_.data(), previous_.data(), width_, height_, kQuiet) : 0.0;
  hooks_.deliver(frame_.data(), static_cast<int>(frame_.size()), dueMs_);
  // Grabs follow the running total, not the time of the last grab, so a late grab is followed
  // by the next one sooner.
  dueMs_ += interval;
  // The next grab overwrites the whole picture, so the buffers trade places instead of copying.
  frame_.swap(previous_);
  previousPresent_ = true;
  const double fps = hooks_.frameRate();
  rate_ = similarity > kStill ? fps * kStillRate : similarity > kQuiet ? fps * kQuietRate : fps;
  return std::max(nowMs + kRetryMs, startMs_ + static_cast<uint64_t>(dueMs_));
}
