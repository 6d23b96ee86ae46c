// ScreenGrabber: clip, grab, cursor and conversion to the picture's bit depth.
#include "engine/ScreenGrabber.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/ByteBuffer.h"

ScreenGrabber::ScreenGrabber(std::unique_ptr<platform::Screen> screen)
    : screen_(std::move(screen)) {}

int64_t ScreenGrabber::Grab(const RECT& rect, uint8_t* dst, int bitDepth, bool drawCursor) {
  if (!screen_ || !dst) return 0;
  if (bitDepth != 16 && bitDepth != 24 && bitDepth != 32) return 0;
  const int64_t w = int64_t{rect.right} - rect.left;
  const int64_t h = int64_t{rect.bottom} - rect.top;
  // The row length in bytes must fit the converters' int arguments.
  if (w <= 0 || h <= 0 || w > INT32_MAX / 4 || h > INT32_MAX) return 0;

  // Only the part on the desktop is asked of the server: a request reaching outside the root
  // window would be refused.
  const RECT desktop = screen_->VirtualScreen();
  const RECT visible{std::max(rect.left, desktop.left), std::max(rect.top, desktop.top),
                     std::min(rect.right, desktop.right), std::min(rect.bottom, desktop.bottom)};
  if (visible.left >= visible.right || visible.top >= visible.bottom) return 0;

  // At 32 bits the picture is grabbed in place; other depths go through the 32-bit buffer, which
  // keeps its storage from grab to grab.
  const size_t stride = static_cast<size_t>(w) * 4;
  const size_t bytes = stride * static_cast<size_t>(h);
  uint8_t* bgrx = dst;
  if (bitDepth != 32) {
    if (!ResizeWorkBuffer(bgrx_, bytes)) return 0;
    bgrx = bgrx_.data();
  }
  // Only a rectangle reaching off the desktop has pixels the grab does not write; they must be
  // black (and opaque, as every grabbed pixel), whatever an earlier picture left there.
  const bool offDesktop = visible.left != rect.left || visible.top != rect.top ||
                          visible.right != rect.right || visible.bottom != rect.bottom;
  if (offDesktop) {
    for (size_t i = 0; i < bytes; i += 4) {
      bgrx[i] = bgrx[i + 1] = bgrx[i + 2] = 0;
      bgrx[i + 3] = 255;
    }
  }
  uint8_t* at = bgrx + static_cast<size_t>(visible.top - rect.top) * stride +
                static_cast<size_t>(visible.left - rect.left) * 4;
  if (!screen_->GrabBGRX(visible, at, stride)) return 0;
  if (drawCursor) DrawCursor(rect, static_cast<int>(w), static_cast<int>(h), bgrx);

  const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
  switch (bitDepth) {
    case 32:
      break;
    case 24:
      libyuv::ARGBToRGB24(bgrx, static_cast<int>(stride), dst, static_cast<int>(w) * 3,
                          static_cast<int>(w), static_cast<int>(h));
      break;
    default: {  // 16: x RRRRR GGGGG BBBBB, little-endian words
      const uint8_t* s = bgrx;
      for (size_t i = 0; i < pixels; ++i, s += 4) {
        const uint16_t v =
            static_cast<uint16_t>(((s[2] >> 3) << 10) | ((s[1] >> 3) << 5) | (s[0] >> 3));
        dst[i * 2] = static_cast<uint8_t>(v & 0xff);
        dst[i * 2 + 1] = static_cast<uint8_t>(v >> 8);
      }
      break;
    }
  }
  return static_cast<int64_t>(pixels) * bitDepth / 8;
}

uint8_t* ScreenGrabber::GrabShared(const RECT& rect, bool drawCursor, bool opaque) {
  if (!screen_) return nullptr;
  const RECT desktop = screen_->VirtualScreen();
  if (rect.left < desktop.left || rect.top < desktop.top || rect.right > desktop.right ||
      rect.bottom > desktop.bottom) {
    return nullptr;
  }
  uint8_t* bgrx = screen_->GrabSharedBGRX(rect, opaque);
  if (bgrx != nullptr && drawCursor) {
    DrawCursor(rect, rect.right - rect.left, rect.bottom - rect.top, bgrx);
  }
  return bgrx;
}

// The sprite's words are premultiplied, so each channel is sprite + picture x (255 - alpha) / 255.
void ScreenGrabber::DrawCursor(const RECT& rect, int w, int h, uint8_t* bgrx) {
  if (!screen_->Cursor(cursor_)) return;
  const int64_t originX = int64_t{cursor_.x} - cursor_.xhot - rect.left;
  const int64_t originY = int64_t{cursor_.y} - cursor_.yhot - rect.top;
  for (int sy = 0; sy < cursor_.height; ++sy) {
    const int64_t y = originY + sy;
    if (y < 0 || y >= h) continue;
    for (int sx = 0; sx < cursor_.width; ++sx) {
      const int64_t x = originX + sx;
      if (x < 0 || x >= w) continue;
      const uint32_t argb = cursor_.argb[static_cast<size_t>(sy) * cursor_.width + sx];
      const uint32_t alpha = argb >> 24;
      if (alpha == 0 && (argb & 0x00ffffffu) == 0) continue;
      uint8_t* p = bgrx + (static_cast<size_t>(y) * w + static_cast<size_t>(x)) * 4;
      const uint32_t source[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};
      for (int c = 0; c < 3; ++c) {
        const uint32_t v = source[c] + (p[c] * (255 - alpha) + 127) / 255;
        p[c] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
      }
    }
  }
}
