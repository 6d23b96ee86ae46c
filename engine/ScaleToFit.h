// Fits a picture into the output size without distortion, centred on black. Called for every
// picture on the video thread and on camera streaming threads; calls never share state.
#pragma once

#include <cstddef>
#include <cstdint>

// src holds srcWidth x srcHeight pixels and dst dstWidth x dstHeight pixels, 3 bytes each (B, G,
// R), rows top-down with no padding. The picture is scaled by one factor so that it fills the
// output in one direction, its fitted width and height lowered to multiples of 4, and placed in
// the middle; the rest of dst becomes black. Equal sizes are copied. A missing buffer or a size
// that is not positive leaves dst untouched.
void ScaleToFit(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth,
                int dstHeight);

// The same fit from a picture of 4 bytes per pixel (B, G, R and one that is ignored), as the
// screen is grabbed: dst receives exactly what ScaleToFit makes of the picture's B, G, R bytes,
// without a 24-bit copy of the source first.
void ScaleToFitBGRX(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth,
                    int dstHeight);

// Where a picture of srcWidth x srcHeight goes in an output of dstWidth x dstHeight: scaled by one
// factor so that it fills the output in one direction, its sides lowered to multiples of 4 (as the
// encoder and the preview want them), and centred. Width and height are 0 when a size is not
// positive or the fitted picture would be a sliver thinner than 4 pixels.
struct FitPlacement {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const FitPlacement&) const = default;
};
FitPlacement PlaceFitted(int srcWidth, int srcHeight, int dstWidth, int dstHeight);

// Blackens what lies around place in a 24-bit picture of `height` rows of `stride` bytes.
void ClearAround(uint8_t* dst, size_t stride, int height, const FitPlacement& place);
