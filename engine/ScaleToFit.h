// Fits a picture into the output size without distortion, centred on black. Called for every
// picture on the video thread and on camera streaming threads; calls never share state.
#pragma once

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
