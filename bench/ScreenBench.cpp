// Per-frame cost of the desktop picture path: grabbing 1920x1080 from a private Xvfb (MIT-SHM and
// the GetImage fallback) and fitting 1920x1080 into 1280x720. The shrink candidates, libyuv and
// libswscale, are measured side by side with their quality against an exact area average.
// Run on one core: taskset -c 2 build/bench/bench_screen
#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_rgb.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "engine/ScaleToFit.h"
#include "engine/ScreenCapture.h"
#include "tests/support/X11Scene.h"
#include "tests/support/XvfbServer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shrinking 1920x1080 to 1280x720 is a factor of 1.5 on each axis, so an output pixel covers 1.5 x
// 1.5 source pixels, part of some pixels included.
constexpr int kSrcW = 1920, kSrcH = 1080, kDstW = 1280, kDstH = 720;

// Desktop-like content: smooth gradients, hard-edged blocks and thin dark lines, where a poor
// shrinker shows as aliasing or smearing.
const Bytes& Source() {
  // The picture is built once, on the first call, and shared by every benchmark. ReportQuality
  // makes that first call outside the timed loop.
  static const Bytes src = [] {
    Bytes s(size_t(kSrcW) * kSrcH * 3);
    for (int y = 0; y < kSrcH; ++y) {
      for (int x = 0; x < kSrcW; ++x) {
        uint8_t* p = &s[(size_t(y) * kSrcW + x) * 3];
        // Channel 0 is a smooth wave of 128 ± 100, so it stays within 28..228.
        p[0] = uint8_t(128 + 100 * std::sin(x * 0.031) * std::cos(y * 0.017));
        // Channel 1 holds diagonal steps of 0..6 x 36, that is 0..216.
        p[1] = uint8_t(((x / 3 + y / 5) % 7) * 36);
        p[2] = uint8_t(x * 255 / kSrcW);
        // A 40-pixel checkerboard inverts channel 1, giving hard edges.
        if ((x / 40 + y / 40) % 2 == 0) p[1] = 255 - p[1];
        if (x % 97 < 2) p[0] = p[1] = p[2] = 0;
      }
    }
    return s;
  }();
  return src;
}

// The exact area average: each output pixel is the mean of the source area it covers.
const Bytes& AreaReference() {
  static const Bytes ref = [] {
    const Bytes& s = Source();
    Bytes d(size_t(kDstW) * kDstH * 3);
    const double fx = double(kSrcW) / kDstW, fy = double(kSrcH) / kDstH;
    for (int y = 0; y < kDstH; ++y) {
      for (int x = 0; x < kDstW; ++x) {
        // Take x = 1: x0 = 1.5 and x1 = 3.0, so source column 1 weighs 0.5, column 2 weighs 1.0,
        // and the area is 1.5.
        const double x0 = x * fx, x1 = (x + 1) * fx, y0 = y * fy, y1 = (y + 1) * fy;
        for (int c = 0; c < 3; ++c) {
          double sum = 0, area = 0;
          // The range runs from int(y0) to ceil(y1), so the partly covered rows at both ends are
          // included with their overlap as weight.
          for (int sy = int(y0); sy < int(std::ceil(y1)); ++sy) {
            const double wy = std::min(y1, sy + 1.0) - std::max(y0, double(sy));
            for (int sx = int(x0); sx < int(std::ceil(x1)); ++sx) {
              const double wx = std::min(x1, sx + 1.0) - std::max(x0, double(sx));
              sum += wx * wy * s[(size_t(sy) * kSrcW + sx) * 3 + c];
              area += wx * wy;
            }
          }
          d[(size_t(y) * kDstW + x) * 3 + c] = uint8_t(std::lround(sum / area));
        }
      }
    }
    return d;
  }();
  return ref;
}

using Shrinker = std::function<void(const uint8_t* src, uint8_t* dst)>;

// Quality figures, measured once outside the timed loop: PSNR against the area average, and the
// largest error on a flat colour (a shrinker should keep a plain slide's colour exactly).
void ReportQuality(benchmark::State& state, const Shrinker& shrink) {
  Bytes out(size_t(kDstW) * kDstH * 3);
  shrink(Source().data(), out.data());
  const Bytes& ref = AreaReference();
  double err = 0;
  // The difference is taken in int, so a negative error does not wrap around.
  for (size_t i = 0; i < out.size(); ++i) err += double(out[i] - ref[i]) * (out[i] - ref[i]);
  err /= double(out.size());
  // PSNR is 10 log10(255² / MSE); an MSE of 6.5 gives about 40.0 dB. A perfect match would be
  // infinite, so it reads 99.
  state.counters["psnr_dB"] = err == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / err);

  // Every pixel is (30, 140, 220), so flat[i % 3] is the expected value of each output byte.
  Bytes flat(Source().size());
  for (size_t i = 0; i < flat.size(); i += 3) {
    flat[i] = 30;
    flat[i + 1] = 140;
    flat[i + 2] = 220;
  }
  shrink(flat.data(), out.data());
  int worst = 0;
  for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - flat[i % 3]));
  state.counters["flat_err"] = worst;
}

void RunShrinker(benchmark::State& state, const Shrinker& shrink) {
  // Quality is measured before the loop, so it adds nothing to the timed figures.
  ReportQuality(state, shrink);
  Bytes out(size_t(kDstW) * kDstH * 3);
  for (auto _ : state) {
    shrink(Source().data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Fit_1920x1080_Into_1280x720(benchmark::State& state) {
  RunShrinker(state,
              [](const uint8_t* s, uint8_t* d) { ScaleToFit(s, kSrcW, kSrcH, d, kDstW, kDstH); });
}

void BM_Fit_Enlarge_640x360_Into_1280x720(benchmark::State& state) {
  // A uniform source of value 90; enlarging gets no quality figures, only time.
  Bytes src(640 * 360 * 3, 90), out(size_t(kDstW) * kDstH * 3);
  for (auto _ : state) {
    ScaleToFit(src.data(), 640, 360, out.data(), kDstW, kDstH);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Shrink_Libyuv_RGBScaleBox(benchmark::State& state) {
  RunShrinker(state, [](const uint8_t* s, uint8_t* d) {
    // The box filter works directly on packed 3-byte pixels, with strides of width x 3.
    libyuv::RGBScale(s, kSrcW * 3, kSrcW, kSrcH, d, kDstW * 3, kDstW, kDstH, libyuv::kFilterBox);
  });
}

void BM_Shrink_Libyuv_PlanarBox(benchmark::State& state) {
  // Planes 0..2 hold the source channels and 3..5 the shrunk ones. They are allocated once, but
  // the split and merge run inside the timed loop and count towards the cost.
  Bytes planes[6];
  for (int i = 0; i < 3; ++i) planes[i].resize(size_t(kSrcW) * kSrcH);
  for (int i = 3; i < 6; ++i) planes[i].resize(size_t(kDstW) * kDstH);
  RunShrinker(state, [&](const uint8_t* s, uint8_t* d) {
    libyuv::SplitRGBPlane(s, kSrcW * 3, planes[0].data(), kSrcW, planes[1].data(), kSrcW,
                          planes[2].data(), kSrcW, kSrcW, kSrcH);
    for (int i = 0; i < 3; ++i) {
      libyuv::ScalePlane(planes[i].data(), kSrcW, kSrcW, kSrcH, planes[i + 3].data(), kDstW, kDstW,
                         kDstH, libyuv::kFilterBox);
    }
    libyuv::MergeRGBPlane(planes[3].data(), kDstW, planes[4].data(), kDstW, planes[5].data(), kDstW,
                          d, kDstW * 3, kDstW, kDstH);
  });
}

struct SwsCloser {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

void RunSwscale(benchmark::State& state, AVPixelFormat format, int flags) {
  std::unique_ptr<SwsContext, SwsCloser> ctx(
      sws_getContext(kSrcW, kSrcH, format, kDstW, kDstH, format, flags, nullptr, nullptr, nullptr));
  if (!ctx) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  Bytes planes[6];
  for (int i = 0; i < 3; ++i) planes[i].resize(size_t(kSrcW) * kSrcH);
  for (int i = 3; i < 6; ++i) planes[i].resize(size_t(kDstW) * kDstH);
  RunShrinker(state, [&](const uint8_t* s, uint8_t* d) {
    if (format == AV_PIX_FMT_BGR24) {
      const uint8_t* sp[1] = {s};
      const int ss[1] = {kSrcW * 3};
      uint8_t* dp[1] = {d};
      const int ds[1] = {kDstW * 3};
      sws_scale(ctx.get(), sp, ss, 0, kSrcH, dp, ds);
      return;
    }
    // Planar G, B, R, split from and merged back into the packed picture.
    libyuv::SplitRGBPlane(s, kSrcW * 3, planes[1].data(), kSrcW, planes[0].data(), kSrcW,
                          planes[2].data(), kSrcW, kSrcW, kSrcH);
    const uint8_t* sp[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
    const int ss[3] = {kSrcW, kSrcW, kSrcW};
    uint8_t* dp[3] = {planes[3].data(), planes[4].data(), planes[5].data()};
    const int ds[3] = {kDstW, kDstW, kDstW};
    sws_scale(ctx.get(), sp, ss, 0, kSrcH, dp, ds);
    libyuv::MergeRGBPlane(planes[4].data(), kDstW, planes[3].data(), kDstW, planes[5].data(), kDstW,
                          d, kDstW * 3, kDstW, kDstH);
  });
}

void BM_Shrink_Swscale_AreaPacked(benchmark::State& s) {
  RunSwscale(s, AV_PIX_FMT_BGR24, SWS_AREA);
}
void BM_Shrink_Swscale_AreaPlanar(benchmark::State& s) { RunSwscale(s, AV_PIX_FMT_GBRP, SWS_AREA); }
void BM_Shrink_Swscale_BilinearPacked(benchmark::State& s) {
  RunSwscale(s, AV_PIX_FMT_BGR24, SWS_BILINEAR);
}
void BM_Shrink_Swscale_BicubicPacked(benchmark::State& s) {
  RunSwscale(s, AV_PIX_FMT_BGR24, SWS_BICUBIC);
}

// One grab of the whole 1920x1080 desktop at 24 bits with the cursor drawn in, as the video
// thread does it every frame. Argument 1: MIT-SHM, 0: the GetImage fallback.
void BM_Grab_1920x1080(benchmark::State& state) {
  testsupport::XvfbServer xvfb;
  std::vector<std::string> extra;
  // Xvfb's "-extension MIT-SHM" switches the extension off, so the capture has to use the GetImage
  // path.
  if (state.range(0) == 0) extra = {"-extension", "MIT-SHM"};
  if (!xvfb.Start(kSrcW, kSrcH, extra)) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  testsupport::X11Scene scene(xvfb.display());
  // The pixel value depends on both x and y, so the desktop is not a flat colour.
  scene.PaintDesktop([](int x, int y) { return uint32_t(x * 977 + y * 131); });
  scene.WarpPointer(700, 500);
  const std::string display = xvfb.display();
  IScreenCapture* cap = new CScreenCapture(
      [display](std::string* error) { return platform::OpenX11Screen(display.c_str(), error); });
  const RECT all{0, 0, kSrcW, kSrcH};
  cap->SetCaptureRect(&all);
  const BITMAPINFOHEADER* header;
  const BYTE* data;
  int size;
  RECT rect;
  for (auto _ : state) {
    // A failed grab ends the loop and marks the run as skipped rather than timing failures.
    if (!cap->Grab(&header, &data, &size, &rect)) {
      state.SkipWithError("grab failed");
      break;
    }
    benchmark::DoNotOptimize(data);
  }
  // Released after the loop, while xvfb (declared earlier) is still alive.
  cap->Release();
}

}  // namespace

// The MIT-SHM run (1) is reported first, then the GetImage fallback (0).
BENCHMARK(BM_Grab_1920x1080)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fit_1920x1080_Into_1280x720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fit_Enlarge_640x360_Into_1280x720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shrink_Libyuv_RGBScaleBox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shrink_Libyuv_PlanarBox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shrink_Swscale_AreaPacked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shrink_Swscale_AreaPlanar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shrink_Swscale_BilinearPacked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shrink_Swscale_BicubicPacked)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
