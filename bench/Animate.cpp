// castora-bench-animate: fills the X screen with the same moving picture on every run, so the
// engine and the FFmpeg command line are measured on identical content. One thread.
//
// The picture is a mosaic of tiles, each a colour ramp, panned diagonally by a few pixels per
// frame: every pixel changes from one frame to the next (so a capture that slows down on still
// screens keeps its full rate), while the motion stays one the encoder's search finds.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tiles divide 1920x1080 (and most common screen sizes) exactly, so the picture repeats seamlessly.
constexpr int kTile = 120;
// Pan per frame in pixels. At 60 frames per second that is 420 by 180 pixels per second: fast
// enough that no two grabs of a 30 fps capture match, slow enough for a hexagon search of 16.
constexpr int kPanX = 7;
constexpr int kPanY = 3;
// The colour ramp inside a tile climbs by about one step per pixel of x + y, so a pixel panned by
// (14, 6) between two grabs differs by some 20 steps: far above the capture's stillness threshold.
constexpr int kRampTop = 255;
constexpr int kDefaultFps = 60;
// Lines of "text" in a tile are this many pixels apart.
constexpr int kStripeEvery = 6;

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbPtr = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

uint32_t Hash(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  v ^= v >> 16;
  return v;
}

// One pixel of the endless picture, as 0x00RRGGBB; period width x height.
uint32_t PixelAt(int x, int y, int width, int height) {
  x %= width;
  y %= height;
  const int tx = x / kTile, ty = y / kTile, ix = x % kTile, iy = y % kTile;
  const uint32_t seed = Hash(static_cast<uint32_t>(ty * 1000 + tx));
  const int ramp = (ix + iy) * kRampTop / (2 * kTile - 2);  // 0..255
  // A base colour of 0..127 per channel plus half the ramp (or its mirror) stays below 256.
  int r = static_cast<int>(seed & 0x7f) + ramp / 2;
  int g = static_cast<int>((seed >> 8) & 0x7f) + ramp / 2;
  int b = static_cast<int>((seed >> 16) & 0x7f) + (kRampTop - ramp) / 2;
  // Every third tile carries dark lines of "text" inside a margin.
  constexpr int kMargin = 12;
  if (seed % 3 == 0 && iy % kStripeEvery < 2 && ix > kMargin && ix < kTile - kMargin &&
      iy > kMargin && iy < kTile - kMargin) {
    r = g = b = 24;
  }
  return (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) |
         static_cast<uint32_t>(b);
}

// Reports a failure; the result is the program's exit code.
int Fail(const char* what) {
  std::fprintf(stderr, "castora-bench-animate: %s\n", what);
  return 1;
}

// Fills the pixmap (2 x width by 2 x height) with the picture, in requests the server takes.
bool Paint(xcb_connection_t* c, xcb_pixmap_t pixmap, xcb_gcontext_t gc, int width, int height,
           uint8_t depth) {
  const int pw = 2 * width, ph = 2 * height;
  const size_t rowBytes = static_cast<size_t>(pw) * 4;
  const size_t maxBytes = static_cast<size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
  const int rowsPerRequest = static_cast<int>(maxBytes / rowBytes);
  if (rowsPerRequest < 1) {
    Fail("the server's request limit is below one row");
    return false;
  }
  std::vector<uint32_t> rows(static_cast<size_t>(pw) * rowsPerRequest);
  for (int y0 = 0; y0 < ph; y0 += rowsPerRequest) {
    const int n = std::min(rowsPerRequest, ph - y0);
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < pw; ++x)
        rows[static_cast<size_t>(y) * pw + x] = PixelAt(x, y0 + y, width, height);
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, pw, n, 0, y0, 0, depth,
                  static_cast<uint32_t>(n * rowBytes),
                  reinterpret_cast<const uint8_t*>(rows.data()));
  }
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_copy_area_checked(c, pixmap, pixmap, gc, 0, 0, 0, 0, 1, 1));
  if (error != nullptr) {
    std::free(error);
    Fail("painting the picture failed");
    return false;
  }
  return true;
}

int Run(int fps, double seconds) {
  XcbPtr c(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(c.get())) return Fail("cannot reach the X display (DISPLAY)");
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
  const int width = screen->width_in_pixels, height = screen->height_in_pixels;
  if (screen->root_depth != 24 && screen->root_depth != 32) {
    return Fail("the screen is not a true-colour screen of depth 24 or 32");
  }

  // A window over the whole screen; no window manager runs, so it is placed as asked.
  xcb_window_t window = xcb_generate_id(c.get());
  const uint32_t windowValues[] = {screen->black_pixel, 1};
  xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, windowValues);
  xcb_map_window(c.get(), window);

  xcb_pixmap_t pixmap = xcb_generate_id(c.get());
  xcb_create_pixmap(c.get(), screen->root_depth, pixmap, window, 2 * width, 2 * height);
  xcb_gcontext_t gc = xcb_generate_id(c.get());
  const uint32_t gcValues[] = {0};
  xcb_create_gc(c.get(), gc, pixmap, XCB_GC_GRAPHICS_EXPOSURES, gcValues);
  if (!Paint(c.get(), pixmap, gc, width, height, screen->root_depth)) return 1;

  const auto interval = std::chrono::nanoseconds(1'000'000'000LL / fps);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::duration<double>(seconds));
  auto due = start;
  bool announced = false;
  for (int64_t frame = 0; g_stop == 0 && (seconds <= 0 || due < end); ++frame) {
    const int x = static_cast<int>((frame * kPanX) % width);
    const int y = static_cast<int>((frame * kPanY) % height);
    xcb_copy_area(c.get(), pixmap, window, gc, x, y, 0, 0, width, height);
    // A round trip per frame: the server has drawn this frame before the next is sent, so frames
    // never queue up behind a busy server.
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    if (xcb_connection_has_error(c.get())) return Fail("the X display went away");
    if (!announced) {
      std::printf("ready %dx%d\n", width, height);
      std::fflush(stdout);
      announced = true;
    }
    due += interval;
    std::this_thread::sleep_until(due);
  }
  return 0;
}

void Usage() {
  std::fprintf(
      stderr,
      "usage: castora-bench-animate [--fps N] [--seconds S]\n"
      "Pans a fixed picture over the whole screen of $DISPLAY at N frames per second\n"
      "(default %d) for S seconds (default: until SIGTERM or SIGINT). Prints \"ready WxH\"\n"
      "once the first frame is on the screen.\n",
      kDefaultFps);
}

}  // namespace

int main(int argc, char** argv) {
  int fps = kDefaultFps;
  double seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--fps" && i + 1 < argc) {
      fps = std::atoi(argv[++i]);
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      Usage();
      return 2;
    }
  }
  if (fps < 1 || fps > 240) {
    Usage();
    return 2;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  return Run(fps, seconds);
}
