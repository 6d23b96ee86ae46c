// The X11 painter: widen, stretch and put pictures. libyuv's box filter averages every source
// pixel when shrinking and interpolates when enlarging, as a halftone stretch does.
#include "platform/preview/X11Painter.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>
#include <xcb/shm.h>

#include <algorithm>
#include <new>

namespace platform {
namespace {

constexpr int kPictureBytesPerPixel = 3;
constexpr int kWindowBytesPerPixel = 4;  // B, G, R, X as the server stores them

// Room for a PutImage request's own fields within the server's request limit.
constexpr size_t kPutImageHeaderBytes = 64;

bool Resize(std::vector<uint8_t>& buffer, size_t bytes) {
  try {
    buffer.resize(bytes);
    return true;
  } catch (const std::bad_alloc&) {
    buffer = {};
    return false;
  }
}

}  // namespace

X11Painter::X11Painter(xcb_connection_t* conn, const xcb_screen_t* screen)
    : conn_(conn),
      depth_(screen->root_depth),
      bgrx_(PixelsAreBGRX(xcb_get_setup(conn), screen)),
      tryShm_(HaveShm(conn)) {
  gc_ = xcb_generate_id(conn_);
  const uint32_t values[] = {screen->black_pixel, 0};
  xcb_create_gc(conn_, gc_, screen->root, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
}

X11Painter::~X11Painter() {
  shm_.reset();
  xcb_free_gc(conn_, gc_);
  xcb_flush(conn_);
}

bool X11Painter::Paint(xcb_window_t window, const PictureView& p, const RECT& area) {
  std::lock_guard lock(mu_);
  const int w = area.right - area.left;
  const int h = area.bottom - area.top;
  if (w <= 0 || h <= 0) return true;
  const size_t rowBytes = static_cast<size_t>(p.width) * kPictureBytesPerPixel;
  // Only pixels the picture really holds are read, and only in a layout the server shares.
  if (!bgrx_ || !p.data || p.width <= 0 || p.height <= 0 ||
      p.length < rowBytes * static_cast<size_t>(p.height)) {
    return FillBlackLocked(window, area);
  }
  const size_t outBytes = static_cast<size_t>(w) * h * kWindowBytesPerPixel;
  if (tryShm_ && (!shm_ || shm_->size() < outBytes)) {
    shm_.reset();
    shm_ = std::make_unique<ShmSegment>(conn_, outBytes);
    if (!shm_->ok()) {
      // The server cannot share memory with us (another host, or no permission).
      shm_.reset();
      tryShm_ = false;
    }
  }
  uint8_t* out = nullptr;
  if (shm_) {
    out = shm_->data();
  } else if (Resize(bands_, outBytes)) {
    out = bands_.data();
  } else {
    return FillBlackLocked(window, area);
  }

  // libyuv reads a negative height as rows from the bottom up.
  const int signedHeight = p.bottomUp ? -p.height : p.height;
  const int outStride = w * kWindowBytesPerPixel;
  if (p.width == w && p.height == h) {
    libyuv::RGB24ToARGB(p.data, static_cast<int>(rowBytes), out, outStride, w, signedHeight);
  } else {
    const int wideStride = p.width * kWindowBytesPerPixel;
    if (!Resize(wide_, static_cast<size_t>(wideStride) * p.height)) {
      return FillBlackLocked(window, area);
    }
    libyuv::RGB24ToARGB(p.data, static_cast<int>(rowBytes), wide_.data(), wideStride, p.width,
                        signedHeight);
    libyuv::ARGBScale(wide_.data(), wideStride, p.width, p.height, out, outStride, w, h,
                      libyuv::kFilterBox);
  }

  if (!shm_) return PutInBands(window, out, area.left, area.top, w, h);
  // Checked: the reply says the server has read the segment, so the next paint may overwrite it.
  XcbPtr<xcb_generic_error_t> err(xcb_request_check(
      conn_, xcb_shm_put_image_checked(conn_, window, gc_, static_cast<uint16_t>(w),
                                       static_cast<uint16_t>(h), 0, 0, static_cast<uint16_t>(w),
                                       static_cast<uint16_t>(h), static_cast<int16_t>(area.left),
                                       static_cast<int16_t>(area.top), depth_,
                                       XCB_IMAGE_FORMAT_Z_PIXMAP, 0, shm_->seg(), 0)));
  return !err;
}

bool X11Painter::PutInBands(xcb_window_t window, const uint8_t* pixels, int x, int y, int w,
                            int h) {
  const size_t limit = static_cast<size_t>(xcb_get_maximum_request_length(conn_)) * 4;
  const size_t rowBytes = static_cast<size_t>(w) * kWindowBytesPerPixel;
  const size_t room = limit > kPutImageHeaderBytes ? limit - kPutImageHeaderBytes : 0;
  const int bandRows = static_cast<int>(std::clamp<size_t>(room / rowBytes, 1, h));
  for (int top = 0; top < h; top += bandRows) {
    const int rows = std::min(bandRows, h - top);
    const auto bytes = static_cast<uint32_t>(rowBytes * rows);
    const uint8_t* band = pixels + rowBytes * top;
    const auto bx = static_cast<int16_t>(x), by = static_cast<int16_t>(y + top);
    if (top + rows < h) {
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc_, static_cast<uint16_t>(w),
                    static_cast<uint16_t>(rows), bx, by, 0, depth_, bytes, band);
      continue;
    }
    // The last band is checked: an error of the earlier ones has reached the event queue by then.
    XcbPtr<xcb_generic_error_t> err(xcb_request_check(
        conn_, xcb_put_image_checked(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc_,
                                     static_cast<uint16_t>(w), static_cast<uint16_t>(rows), bx, by,
                                     0, depth_, bytes, band)));
    return !err;
  }
  return true;
}

bool X11Painter::FillBlack(xcb_window_t window, const RECT& area) {
  std::lock_guard lock(mu_);
  return FillBlackLocked(window, area);
}

bool X11Painter::FillBlackLocked(xcb_window_t window, const RECT& area) {
  const int w = area.right - area.left;
  const int h = area.bottom - area.top;
  if (w <= 0 || h <= 0) return true;
  const xcb_rectangle_t box{static_cast<int16_t>(area.left), static_cast<int16_t>(area.top),
                            static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
  XcbPtr<xcb_generic_error_t> err(
      xcb_request_check(conn_, xcb_poly_fill_rectangle_checked(conn_, window, gc_, 1, &box)));
  return !err;
}

// A painter with a connection of its own, for a window of another client or connection.
namespace {

class X11WindowPainter final : public WindowPainter {
 public:
  X11WindowPainter(XcbConnectionPtr conn, const xcb_screen_t* screen, xcb_window_t window)
      : conn_(std::move(conn)), painter_(conn_.get(), screen), window_(window) {}

  bool Paint(const PictureView& picture, const RECT& area) override {
    const bool ok = painter_.Paint(window_, picture, area);
    DropEvents();
    return ok;
  }
  bool FillBlack(const RECT& area) override {
    const bool ok = painter_.FillBlack(window_, area);
    DropEvents();
    return ok;
  }

 private:
  // Nobody reads this connection's events; errors of unchecked requests would pile up.
  void DropEvents() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_.get())) std::free(e);
  }

  XcbConnectionPtr conn_;  // declared first: destroyed after the painter's GC is freed
  X11Painter painter_;
  const xcb_window_t window_;
};

}  // namespace

std::unique_ptr<WindowPainter> OpenX11WindowPainter(const char* display, WindowHandle window,
                                                    std::string* error) {
  int screenNumber = 0;
  XcbConnectionPtr conn = ConnectXcb(display, &screenNumber, error);
  if (!conn) return nullptr;
  const xcb_screen_t* screen = ScreenOf(conn.get(), screenNumber);
  return std::make_unique<X11WindowPainter>(std::move(conn), screen,
                                            static_cast<xcb_window_t>(window));
}

}  // namespace platform
