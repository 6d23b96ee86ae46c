#include "engine/ScreenPacer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using GrabResult = ScreenPacer::GrabResult;

TEST(ScreenPacer, Similarity) {
  const int w = 4, h = 2;
  const std::vector<uint8_t> base(w * h * 3, 100);
  auto changed = [&](int delta, int pixels, int channels) {
    std::vector<uint8_t> out = base;
    for (int p = 0; p < pixels; ++p) {
      for (int c = 0; c < channels; ++c) out[p * 3 + c] = static_cast<uint8_t>(100 + delta);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> current;
    double want;
  };
  const Case cases[] = {
      {"identical", base, 1.0},
      {"every byte +5", changed(5, 8, 3), 0.0},
      {"every byte +4", changed(4, 8, 3), 1.0},
      {"every byte -4", changed(-4, 8, 3), 1.0},
      {"half the pixels changed", changed(40, 4, 3), 0.5},
      {"one channel changed counts the pixel", changed(-5, 8, 1), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(Similarity(c.current.data(), base.data(), w, h), c.want);
  }
}

// Pictures large enough for the block-wise count, with tails that are not whole blocks: bytes
// changed by -6..+6 in a share of the pixels, against a plain count. With a floor the result is
// exact above it and at most the floor otherwise.
TEST(ScreenPacer, SimilarityCountsEveryPixelOfLargePictures) {
  struct Case {
    int w, h;
    double changed;  // share of pixels whose bytes move
  };
  const Case kCases[] = {{17, 3, 0.5},      {33, 1, 0.9},     {1280, 720, 0.05},
                         {1280, 720, 0.25}, {1280, 720, 0.5}, {1366, 768, 0.95}};
  constexpr double kFloor = 0.7;
  std::mt19937 random(7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << ", " << c.changed << " changed");
    const size_t pixels = size_t(c.w) * c.h;
    std::vector<uint8_t> previous(pixels * 3), current(pixels * 3);
    for (uint8_t& b : previous) b = uint8_t(random());
    current = previous;
    std::uniform_real_distribution<double> share(0, 1);
    std::uniform_int_distribution<int> delta(-6, 6);
    for (size_t p = 0; p < pixels; ++p) {
      if (share(random) >= c.changed) continue;
      for (int k = 0; k < 3; ++k) current[p * 3 + k] = uint8_t(current[p * 3 + k] + delta(random));
    }
    size_t same = 0;
    for (size_t p = 0; p < pixels; ++p) {
      bool all = true;
      for (int k = 0; k < 3; ++k)
        all = all && std::abs(current[p * 3 + k] - previous[p * 3 + k]) < 5;
      same += all;
    }
    const double want = double(same) / double(pixels);
    EXPECT_DOUBLE_EQ(Similarity(current.data(), previous.data(), c.w, c.h), want);
    const double bounded = Similarity(current.data(), previous.data(), c.w, c.h, kFloor);
    if (want > kFloor) {
      EXPECT_DOUBLE_EQ(bounded, want);
    } else {
      EXPECT_LE(bounded, kFloor);
    }
  }
}

// Drives a pacer on virtual time the way the video thread does: each pass at the time the last
// one asked for. The screen shows `content(n)` at the n-th grab.
struct Drive {
  int fps = 10;
  bool active = true;
  std::vector<GrabResult> script;  // results of the first grabs; kOk after it runs out
  std::function<uint8_t(int grab, int pixel)> content = [](int, int) { return uint8_t{0}; };

  std::vector<uint64_t> grabs, deliveries;
  std::vector<int64_t> dues;
  uint64_t now = 0;
  ScreenPacer pacer{{[this] { return active; }, [this] { return fps; },
                     [this](uint8_t* frame, int width, int height) {
                       grabs.push_back(now);
                       const size_t n = grabs.size() - 1;
                       if (n < script.size() && script[n] != GrabResult::kOk) return script[n];
                       for (int p = 0; p < width * height; ++p) {
                         std::memset(frame + p * 3, content(static_cast<int>(n), p), 3);
                       }
                       return GrabResult::kOk;
                     },
                     [this](const uint8_t*, int length, int64_t due) {
                       EXPECT_EQ(length, 8 * 4 * 3);
                       deliveries.push_back(now);
                       dues.push_back(due);
                     }}};

  Drive() { pacer.Resize(8 * 4 * 3, 8, 4); }
  void RunUntil(uint64_t end) {
    while (now <= end) now = pacer.Pass(now);
  }
};

TEST(ScreenPacer, GrabTimesFollowTheRateAndTheScreensStillness) {
  struct Case {
    const char* name;
    int fps;
    std::function<uint8_t(int, int)> content;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      // The rate drop applies from the interval after the one that saw it.
      {"still at 10 fps", 10, [](int, int) { return uint8_t{7}; }, {0, 100, 200, 351, 502, 653}},
      {"changing at 10 fps",
       10,
       [](int n, int) { return static_cast<uint8_t>(n * 10); },
       {0, 100, 200, 300, 400, 500, 600}},
      {"three quarters still at 10 fps",
       10,
       [](int n, int p) { return static_cast<uint8_t>(p % 4 == 0 ? n * 10 : 0); },
       {0, 100, 200, 325, 450, 575}},
      {"still at 7 fps", 7, [](int, int) { return uint8_t{7}; }, {0, 142, 284, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    d.fps = c.fps;
    d.content = c.content;
    d.now = 1000;
    d.pacer.Begin(1000);
    d.RunUntil(1000 + c.want.back());
    std::vector<uint64_t> got;
    for (uint64_t t : d.grabs) got.push_back(t - 1000);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(d.deliveries, d.grabs);
    // Each picture carries the time it was due.
    for (size_t i = 0; i < d.dues.size(); ++i) EXPECT_EQ(d.dues[i], static_cast<int64_t>(got[i]));
  }
}

TEST(ScreenPacer, ActivationStartsTimingAfreshAndKeepsTheRate) {
  Drive d;
  d.content = [](int, int) { return uint8_t{7}; };
  d.active = false;
  d.pacer.Begin(0);
  d.RunUntil(50);
  EXPECT_TRUE(d.grabs.empty());
  // Turned on: the next look (within 5 ms) grabs at once; timing counts from the last look that
  // found the screen off.
  d.active = true;
  const uint64_t on = d.now;
  const uint64_t lastOffLook = on - 5;
  d.RunUntil(on + 250);
  ASSERT_GE(d.grabs.size(), 3u);
  EXPECT_EQ(d.grabs[0], on);
  EXPECT_EQ(d.grabs[1], lastOffLook + 100);
  EXPECT_EQ(d.dues[0], 0);

  d.active = false;
  d.RunUntil(d.now + 1000);
  const size_t before = d.grabs.size();
  d.active = true;
  const uint64_t again = d.now;
  d.RunUntil(again + 160);
  // Grabbed at once, then at the still screen's lower rate it had before.
  ASSERT_EQ(d.grabs.size(), before + 2);
  EXPECT_EQ(d.grabs[before], again);
  EXPECT_EQ(d.grabs[before + 1], again - 5 + 151);
  EXPECT_EQ(d.dues[before], 0);
}

TEST(ScreenPacer, FailedAndMismatchedGrabsAreRetriedAMillisecondLater) {
  Drive d;
  d.script = {GrabResult::kMismatch, GrabResult::kMismatch, GrabResult::kFailed,
              GrabResult::kNoCapture, GrabResult::kOk};
  d.pacer.Begin(0);
  d.RunUntil(100);
  ASSERT_EQ(d.grabs.size(), 6u);
  EXPECT_EQ(std::vector<uint64_t>(d.grabs.begin(), d.grabs.begin() + 5),
            (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  ASSERT_FALSE(d.deliveries.empty());
  EXPECT_EQ(d.deliveries[0], 4u);
  EXPECT_EQ(d.dues[0], 0);
  // The late first picture makes the next one come sooner: timing keeps to the running total.
  EXPECT_EQ(d.grabs[5], 100u);
}

}  // namespace
