// Scale-to-fit: shrinking through libyuv (1080p to 720p in under 2 ms on one core; libswscale
// needs about 15 ms for the same quality and 5-7 ms for its area filter, see bench/), enlarging
// through the engine's own bilinear filter. libyuv's filter weights lose up to 1 % on a flat
// colour (220 becomes 218).
// The fitted picture is written straight into its place in the output, so no staging area and no
// lock are needed, and any output size works.
#include "engine/ScaleToFit.h"

#include <libyuv/scale_rgb.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

constexpr int kBytesPerPixel = 3;

// The engine's bilinear filter, kept exactly as pictures have always been enlarged: in single
// precision, with the second sample at the rounded source position rather than the next one.
void EnlargeBilinear(const uint8_t* src, int w, int h, uint8_t* out, size_t outStride, int fw,
                     int fh) {
  std::vector<int> x0(fw), x1(fw);
  std::vector<float> fx(fw);
  for (int j = 0; j < fw; ++j) {
    const float sx = static_cast<float>(j) * static_cast<float>(w - 1) / static_cast<float>(fw);
    x0[j] = static_cast<int>(sx);
    x1[j] = static_cast<int>(sx + 0.5f);
    fx[j] = sx - static_cast<float>(x0[j]);
  }
  const size_t srcStride = static_cast<size_t>(w) * kBytesPerPixel;
  for (int i = 0; i < fh; ++i) {
    const float sy = static_cast<float>(i) * static_cast<float>(h - 1) / static_cast<float>(fh);
    const int y0 = static_cast<int>(sy);
    const int y1 = static_cast<int>(sy + 0.5f);
    const float fy = sy - static_cast<float>(y0);
    const uint8_t* row0 = src + y0 * srcStride;
    const uint8_t* row1 = src + y1 * srcStride;
    uint8_t* o = out + i * outStride;
    for (int j = 0; j < fw; ++j) {
      const float a = fx[j];
      const uint8_t* p00 = row0 + x0[j] * kBytesPerPixel;
      const uint8_t* p01 = row0 + x1[j] * kBytesPerPixel;
      const uint8_t* p10 = row1 + x0[j] * kBytesPerPixel;
      const uint8_t* p11 = row1 + x1[j] * kBytesPerPixel;
      for (int c = 0; c < kBytesPerPixel; ++c) {
        const float v = p01[c] * a * (1 - fy) + p00[c] * (1 - a) * (1 - fy) +
                        p10[c] * (1 - a) * fy + p11[c] * a * fy;
        o[j * kBytesPerPixel + c] = static_cast<uint8_t>(static_cast<int>(v));
      }
    }
  }
}

}  // namespace

void ScaleToFit(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth,
                int dstHeight) {
  if (!src || !dst || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return;
  const size_t dstStride = static_cast<size_t>(dstWidth) * kBytesPerPixel;
  const size_t dstBytes = dstStride * static_cast<size_t>(dstHeight);
  if (srcWidth == dstWidth && srcHeight == dstHeight) {
    std::memcpy(dst, src, dstBytes);
    return;
  }
  std::memset(dst, 0, dstBytes);

  // One factor for both directions, so that the picture fills the output in one of them.
  const float rw = static_cast<float>(srcWidth) / static_cast<float>(dstWidth);
  const float rh = static_cast<float>(srcHeight) / static_cast<float>(dstHeight);
  float factor;
  int fw, fh;
  if (rw >= rh) {
    factor = rw;
    fw = dstWidth;
    fh = static_cast<int>(static_cast<float>(srcHeight) / rw);
  } else {
    factor = rh;
    fw = static_cast<int>(static_cast<float>(srcWidth) / rh);
    fh = dstHeight;
  }
  // The encoder and the preview want sides that are multiples of 4.
  fw -= fw % 4;
  fh -= fh % 4;
  if (fw <= 0 || fh <= 0) return;  // a sliver too thin to show: the output stays black

  const int x0 = (dstWidth - fw) / 2;
  const int y0 = (dstHeight - fh) / 2;
  uint8_t* placed = dst + static_cast<size_t>(y0) * dstStride + static_cast<size_t>(x0) * 3;
  if (factor > 1) {
    // On failure (no memory for libyuv's row buffers) the picture stays black for this frame.
    libyuv::RGBScale(src, srcWidth * kBytesPerPixel, srcWidth, srcHeight, placed,
                     static_cast<int>(dstStride), fw, fh, libyuv::kFilterBox);
  } else {
    EnlargeBilinear(src, srcWidth, srcHeight, placed, dstStride, fw, fh);
  }
}
