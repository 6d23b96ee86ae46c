// ScaleToFit: placement and borders, the shrink and enlarge paths, copies and refused sizes.
#include "engine/ScaleToFit.h"

#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_rgb.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using Picture = std::vector<uint8_t>;

Picture Flat(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  Picture p(size_t(w) * h * 3);
  for (size_t i = 0; i < p.size(); i += 3) {
    p[i] = b;
    p[i + 1] = g;
    p[i + 2] = r;
  }
  return p;
}

struct Box {
  int x, y, w, h;
};

TEST(ScaleToFit, FitsCentredOnBlack) {
  struct Case {
    const char* name;
    int w, h, W, H;
    Box want;
    int tolerance;  // how far a flat colour may come out lower inside the picture
  };
  // The enlarge filter truncates, so a flat colour may lose one step; the shrinker's 7-bit column
  // weights lose at most 1 % (two steps at the top of the range).
  const Case kCases[] = {
      {"shrink by 2, bands above and below", 1280, 720, 640, 480, {0, 60, 640, 360}, 2},
      {"factor 1 in one direction", 640, 360, 640, 480, {0, 60, 640, 360}, 1},
      {"enlarge to fill", 320, 240, 640, 480, {0, 0, 640, 480}, 1},
      {"square into landscape", 1000, 1000, 640, 480, {80, 0, 480, 480}, 2},
      {"height lowered to a multiple of 4", 1000, 700, 640, 480, {0, 16, 640, 448}, 2},
      {"fitted picture larger than full HD", 640, 480, 2560, 1440, {320, 0, 1920, 1440}, 1},
  };
  const uint8_t kB = 30, kG = 140, kR = 220;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Picture src = Flat(c.w, c.h, kB, kG, kR);
    Picture dst(size_t(c.W) * c.H * 3, 0x55);
    ScaleToFit(src.data(), c.w, c.h, dst.data(), c.W, c.H);
    int wrong = 0;
    for (int y = 0; y < c.H && wrong < 5; ++y) {
      for (int x = 0; x < c.W && wrong < 5; ++x) {
        const uint8_t* p = &dst[(size_t(y) * c.W + x) * 3];
        const bool inside =
            x >= c.want.x && x < c.want.x + c.want.w && y >= c.want.y && y < c.want.y + c.want.h;
        const uint8_t want[3] = {inside ? kB : uint8_t(0), inside ? kG : uint8_t(0),
                                 inside ? kR : uint8_t(0)};
        for (int k = 0; k < 3; ++k) {
          const int tol = inside ? c.tolerance : 0;
          if (std::abs(int(p[k]) - int(want[k])) > tol) {
            ADD_FAILURE() << "pixel (" << x << "," << y << ") byte " << k << " is " << int(p[k])
                          << ", want " << int(want[k]);
            ++wrong;
            break;
          }
        }
      }
    }
  }
}

// Source columns and rows 0, 1, 2 hold 0, 100, 200. Enlarged 3 -> 8 the filter samples at
// j * 2 / 8 and takes its second sample at the rounded position, so columns 1 and 5 repeat a
// source value instead of blending towards the next one.
TEST(ScaleToFit, EnlargesWithTheEnginesBilinearFilter) {
  Picture src(3 * 3 * 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) {
      uint8_t* p = &src[(y * 3 + x) * 3];
      p[0] = uint8_t(100 * x);
      p[1] = uint8_t(100 * y);
      p[2] = 7;
    }
  }
  const int kAlong[8] = {0, 0, 50, 75, 100, 100, 150, 175};
  Picture dst(8 * 8 * 3, 0x55);
  ScaleToFit(src.data(), 3, 3, dst.data(), 8, 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      SCOPED_TRACE(testing::Message() << "pixel (" << x << "," << y << ")");
      const uint8_t* p = &dst[(y * 8 + x) * 3];
      EXPECT_EQ(p[0], kAlong[x]);
      EXPECT_EQ(p[1], kAlong[y]);
      EXPECT_EQ(p[2], 7);
    }
  }
}

TEST(ScaleToFit, ShrinkAveragesAndKeepsRowsTopDown) {
  // Top half white, bottom half black, shrunk by 2: the picture keeps its orientation and the
  // seam row averages the two.
  const int w = 64, h = 64;
  Picture src(size_t(w) * h * 3, 0);
  std::fill(src.begin(), src.begin() + w * (h / 2) * 3, 255);
  Picture dst(32 * 32 * 3, 0x55);
  ScaleToFit(src.data(), w, h, dst.data(), 32, 32);
  EXPECT_EQ(dst[0], 255);
  EXPECT_EQ(dst[(15 * 32 + 5) * 3], 255);
  EXPECT_EQ(dst[(16 * 32 + 5) * 3], 0);
  EXPECT_EQ(dst[(31 * 32 + 31) * 3 + 2], 0);
}

TEST(ScaleToFit, EqualSizesAreCopied) {
  Picture src(16 * 4 * 3);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7);
  Picture dst(src.size(), 0x55);
  ScaleToFit(src.data(), 16, 4, dst.data(), 16, 4);
  EXPECT_EQ(dst, src);
}

TEST(ScaleToFit, RefusedArgumentsLeaveTheOutputUntouched) {
  struct Case {
    int w, h, W, H;
    bool nullSrc, nullDst;
  };
  const Case kCases[] = {{0, 10, 8, 8, false, false},  {10, -1, 8, 8, false, false},
                         {10, 10, 0, 8, false, false}, {10, 10, 8, -8, false, false},
                         {10, 10, 8, 8, true, false},  {10, 10, 8, 8, false, true}};
  Picture src = Flat(10, 10, 1, 2, 3);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " into " << c.W << "x" << c.H);
    Picture dst(8 * 8 * 3, 0x55);
    ScaleToFit(c.nullSrc ? nullptr : src.data(), c.w, c.h, c.nullDst ? nullptr : dst.data(), c.W,
               c.H);
    EXPECT_EQ(dst, Picture(8 * 8 * 3, 0x55));
  }
}

TEST(ScaleToFit, ThinSliverGivesABlackOutput) {
  // Fitted height 1000x2 -> 640x1 is below one multiple of 4: nothing to place.
  Picture src = Flat(1000, 2, 9, 9, 9);
  Picture dst(640 * 480 * 3, 0x55);
  ScaleToFit(src.data(), 1000, 2, dst.data(), 640, 480);
  EXPECT_EQ(dst, Picture(640 * 480 * 3, 0));
}

Picture Noise(size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  Picture p(bytes);
  for (uint8_t& b : p) b = uint8_t(random());
  return p;
}

// How pictures were shrunk before the fit learnt 32-bit sources and kept its work pictures: the
// whole output cleared, then libyuv's 24-bit scaler into the placed rectangle.
Picture ShrunkAsBefore(const Picture& src, int w, int h, int W, int H, Box at) {
  Picture dst(size_t(W) * H * 3, 0);
  libyuv::RGBScale(src.data(), w * 3, w, h, &dst[(size_t(at.y) * W + at.x) * 3], W * 3, at.w, at.h,
                   libyuv::kFilterBox);
  return dst;
}

// Every path of the fit from a 24-bit and from a 32-bit source gives the same bytes, and the
// shrink the same as before; over an output full of stale bytes, with noise in every channel (and
// in the ignored fourth byte).
TEST(ScaleToFit, ThirtyTwoBitSourcesFitLikeTheirTwentyFourBitPicture) {
  struct Case {
    const char* name;
    int w, h, W, H;
    Box shrunk;  // where a shrunk picture lands; w = 0 when the case does not shrink
  };
  const Case kCases[] = {
      {"full HD to 720p", 1920, 1080, 1280, 720, {0, 0, 1280, 720}},
      {"wide screen a little larger", 1366, 768, 1280, 720, {0, 2, 1280, 716}},
      {"square into landscape", 1000, 1000, 640, 480, {80, 0, 480, 480}},
      {"tall window", 400, 900, 1280, 720, {480, 0, 320, 720}},
      {"equal sizes", 640, 360, 640, 360, {}},
      {"factor 1 in one direction", 640, 360, 640, 480, {}},
      {"enlarge", 100, 60, 640, 480, {}},
      {"sliver", 1000, 2, 640, 480, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Picture bgrx = Noise(size_t(c.w) * c.h * 4, uint32_t(c.w * 7 + c.h));
    Picture bgr(size_t(c.w) * c.h * 3);
    libyuv::ARGBToRGB24(bgrx.data(), c.w * 4, bgr.data(), c.w * 3, c.w, c.h);

    Picture from24(size_t(c.W) * c.H * 3, 0x55), from32(from24);
    ScaleToFit(bgr.data(), c.w, c.h, from24.data(), c.W, c.H);
    ScaleToFitBGRX(bgrx.data(), c.w, c.h, from32.data(), c.W, c.H);
    EXPECT_TRUE(from32 == from24);
    if (c.shrunk.w > 0) {
      EXPECT_TRUE(from24 == ShrunkAsBefore(bgr, c.w, c.h, c.W, c.H, c.shrunk));
    }
    // Once more over the last output: nothing of it may survive.
    ScaleToFitBGRX(bgrx.data(), c.w, c.h, from32.data(), c.W, c.H);
    EXPECT_TRUE(from32 == from24);
  }
}

TEST(ScaleToFit, ConcurrentCallersDoNotInterfere) {
  // The screen thread and a camera thread scale at the same time, each its own pictures.
  auto worker = [](uint8_t colour, bool* ok) {
    Picture src = Flat(1280, 720, colour, colour, colour);
    Picture dst(640 * 480 * 3);
    for (int i = 0; i < 20; ++i) {
      ScaleToFit(src.data(), 1280, 720, dst.data(), 640, 480);
      if (dst[(240 * 640 + 320) * 3] != colour) *ok = false;
    }
  };
  bool ok1 = true, ok2 = true;
  std::thread a(worker, uint8_t(40), &ok1), b(worker, uint8_t(200), &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

}  // namespace
