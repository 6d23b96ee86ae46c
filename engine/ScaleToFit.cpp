// Scale-to-fit: shrinking through libyuv (1080p to 720p in under 2 ms on one core; libswscale
// needs about 15 ms for the same quality and 5-7 ms for its area filter, see bench/), enlarging
// through the engine's own bilinear filter. libyuv's filter weights lose up to 1 % on a flat
// colour (220 becomes 218).
// The fitted picture is written straight into its place in the output, so no staging area and no
// lock are needed, and any output size works. The shrink works on 4-byte pixels: a 32-bit source
// is scaled as it stands, a 24-bit one is widened first. Each thread keeps its own work pictures.
#include "engine/ScaleToFit.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/ByteBuffer.h"

namespace {

constexpr int kBytesPerPixel = 3;  // of the output, and of a 24-bit source
constexpr int kWideBytesPerPixel = 4;

// The shrink's 4-byte pictures, kept per thread so a picture costs no allocation: the source
// widened (24-bit sources only) and the fitted picture before it is narrowed into the output.
struct ShrinkScratch {
  std::vector<uint8_t> source, fitted;
};

// Shrinks w x h source pixels of srcBytesPerPixel (3 or 4) bytes to fw x fh 24-bit pixels at out.
// False (out untouched) when the work pictures cannot be had.
bool Shrink(const uint8_t* src, int srcBytesPerPixel, int w, int h, uint8_t* out, size_t outStride,
            int fw, int fh) {
  thread_local ShrinkScratch scratch;
  const int wideStride = w * kWideBytesPerPixel;
  const uint8_t* wide = src;
  if (srcBytesPerPixel == kBytesPerPixel) {
    if (!ResizeWorkBuffer(scratch.source,
                          static_cast<size_t>(wideStride) * static_cast<size_t>(h))) {
      return false;
    }
    libyuv::RGB24ToARGB(src, w * kBytesPerPixel, scratch.source.data(), wideStride, w, h);
    wide = scratch.source.data();
  }
  const int fittedStride = fw * kWideBytesPerPixel;
  if (!ResizeWorkBuffer(scratch.fitted,
                        static_cast<size_t>(fittedStride) * static_cast<size_t>(fh))) {
    return false;
  }
  // Each channel is filtered on its own, so the fourth byte never reaches B, G or R.
  if (libyuv::ARGBScale(wide, wideStride, w, h, scratch.fitted.data(), fittedStride, fw, fh,
                        libyuv::kFilterBox) != 0) {
    return false;
  }
  libyuv::ARGBToRGB24(scratch.fitted.data(), fittedStride, out, static_cast<int>(outStride), fw,
                      fh);
  return true;
}

// The engine's bilinear filter, kept exactly as pictures have always been enlarged: in single
// precision, with the second sample at the rounded source position rather than the next one.
// Each output row first gathers the source bytes it needs into float rows (conversions are exact),
// so the arithmetic runs over plain arrays in the same order of operations as the formula.
// srcBytesPerPixel (3 or 4) only says where a source pixel's B, G, R bytes are.
void EnlargeBilinear(const uint8_t* src, int srcBytesPerPixel, int w, int h, uint8_t* out,
                     size_t outStride, int fw, int fh) {
  const size_t n = static_cast<size_t>(fw) * kBytesPerPixel;
  std::vector<int> near0(n), near1(n);  // source byte offsets in a row: x0 and x1 columns
  std::vector<float> a(n), oneMinusA(n);
  for (int j = 0; j < fw; ++j) {
    const float sx = static_cast<float>(j) * static_cast<float>(w - 1) / static_cast<float>(fw);
    const int x0 = static_cast<int>(sx);
    const int x1 = static_cast<int>(sx + 0.5f);
    const float fx = sx - static_cast<float>(x0);
    for (int c = 0; c < kBytesPerPixel; ++c) {
      const size_t k = static_cast<size_t>(j) * kBytesPerPixel + c;
      near0[k] = x0 * srcBytesPerPixel + c;
      near1[k] = x1 * srcBytesPerPixel + c;
      a[k] = fx;
      oneMinusA[k] = 1 - fx;
    }
  }
  // p00 = P(y0, x0), p01 = P(y0, x1), p10 = P(y1, x0), p11 = P(y1, x1), per output byte.
  std::vector<float> p00(n), p01(n), p10(n), p11(n);
  auto gather = [&](int y, std::vector<float>& at0, std::vector<float>& at1) {
    const uint8_t* row = src + static_cast<size_t>(y) * w * srcBytesPerPixel;
    for (size_t k = 0; k < n; ++k) {
      at0[k] = row[near0[k]];
      at1[k] = row[near1[k]];
    }
  };
  int gathered0 = -1, gathered1 = -1;
  for (int i = 0; i < fh; ++i) {
    const float sy = static_cast<float>(i) * static_cast<float>(h - 1) / static_cast<float>(fh);
    const int y0 = static_cast<int>(sy);
    const int y1 = static_cast<int>(sy + 0.5f);
    const float fy = sy - static_cast<float>(y0);
    const float oneMinusFy = 1 - fy;
    if (y0 != gathered0) gather(gathered0 = y0, p00, p01);
    if (y1 != gathered1) gather(gathered1 = y1, p10, p11);
    uint8_t* o = out + i * outStride;
    for (size_t k = 0; k < n; ++k) {
      const float v = p01[k] * a[k] * oneMinusFy + p00[k] * oneMinusA[k] * oneMinusFy +
                      p10[k] * oneMinusA[k] * fy + p11[k] * a[k] * fy;
      o[k] = static_cast<uint8_t>(static_cast<int>(v));
    }
  }
}

void Fit(const uint8_t* src, int srcBytesPerPixel, int srcWidth, int srcHeight, uint8_t* dst,
         int dstWidth, int dstHeight) {
  if (!src || !dst || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return;
  const size_t dstStride = static_cast<size_t>(dstWidth) * kBytesPerPixel;
  const size_t dstBytes = dstStride * static_cast<size_t>(dstHeight);
  if (srcWidth == dstWidth && srcHeight == dstHeight) {
    if (srcBytesPerPixel == kBytesPerPixel) {
      std::memcpy(dst, src, dstBytes);
    } else {
      libyuv::ARGBToRGB24(src, srcWidth * kWideBytesPerPixel, dst, static_cast<int>(dstStride),
                          dstWidth, dstHeight);
    }
    return;
  }

  const FitPlacement place = PlaceFitted(srcWidth, srcHeight, dstWidth, dstHeight);
  if (place.width == 0) {  // a sliver too thin to show: the output stays black
    std::memset(dst, 0, dstBytes);
    return;
  }
  const int fw = place.width, fh = place.height;
  ClearAround(dst, dstStride, dstHeight, place);
  uint8_t* placed = dst + static_cast<size_t>(place.y) * dstStride +
                    static_cast<size_t>(place.x) * kBytesPerPixel;
  if (srcWidth > dstWidth || srcHeight > dstHeight) {
    if (!Shrink(src, srcBytesPerPixel, srcWidth, srcHeight, placed, dstStride, fw, fh)) {
      // No memory for the work pictures: the picture stays black for this frame.
      for (int y = 0; y < fh; ++y) {
        std::memset(placed + static_cast<size_t>(y) * dstStride, 0,
                    static_cast<size_t>(fw) * kBytesPerPixel);
      }
    }
  } else {
    EnlargeBilinear(src, srcBytesPerPixel, srcWidth, srcHeight, placed, dstStride, fw, fh);
  }
}

}  // namespace

FitPlacement PlaceFitted(int srcWidth, int srcHeight, int dstWidth, int dstHeight) {
  if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return {};
  // One factor for both directions, so that the picture fills the output in one of them.
  const float rw = static_cast<float>(srcWidth) / static_cast<float>(dstWidth);
  const float rh = static_cast<float>(srcHeight) / static_cast<float>(dstHeight);
  int fw, fh;
  if (rw >= rh) {
    fw = dstWidth;
    fh = static_cast<int>(static_cast<float>(srcHeight) / rw);
  } else {
    fw = static_cast<int>(static_cast<float>(srcWidth) / rh);
    fh = dstHeight;
  }
  fw -= fw % 4;
  fh -= fh % 4;
  if (fw <= 0 || fh <= 0) return {};
  return {(dstWidth - fw) / 2, (dstHeight - fh) / 2, fw, fh};
}

void ClearAround(uint8_t* dst, size_t stride, int height, const FitPlacement& place) {
  std::memset(dst, 0, static_cast<size_t>(place.y) * stride);
  const size_t left = static_cast<size_t>(place.x) * kBytesPerPixel;
  const size_t right = static_cast<size_t>(place.x + place.width) * kBytesPerPixel;
  for (int y = place.y; y < place.y + place.height; ++y) {
    uint8_t* row = dst + static_cast<size_t>(y) * stride;
    std::memset(row, 0, left);
    std::memset(row + right, 0, stride - right);
  }
  std::memset(dst + static_cast<size_t>(place.y + place.height) * stride, 0,
              static_cast<size_t>(height - place.y - place.height) * stride);
}

void ScaleToFit(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth,
                int dstHeight) {
  Fit(src, kBytesPerPixel, srcWidth, srcHeight, dst, dstWidth, dstHeight);
}

void ScaleToFitBGRX(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth,
                    int dstHeight) {
  Fit(src, kWideBytesPerPixel, srcWidth, srcHeight, dst, dstWidth, dstHeight);
}
