// What the X11 layers share: owners of xcb handles, a shared-memory segment attached in the server,
// the pixel layout check and the primary monitor. Each connection is used as xcb allows (any
// thread); a segment by one thread at a time.
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/wintypes.h"

namespace platform {

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnectionPtr = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// Replies and errors from xcb are malloc'ed and the caller frees them.
struct FreeWithFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeWithFree>;

// Connects to the display named (null: $DISPLAY). Null, with the reason in *error, when there is
// no display to open.
XcbConnectionPtr ConnectXcb(const char* display, int* screenNumber, std::string* error);
// The screen of that number (the first when there is no such screen).
xcb_screen_t* ScreenOf(xcb_connection_t* conn, int screenNumber);

// A System V shared-memory segment attached both here and in the X server. It is marked for
// removal as soon as the server holds it, so nothing outlives the two processes.
class ShmSegment {
 public:
  ShmSegment(xcb_connection_t* conn, size_t bytes);
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  bool ok() const { return seg_ != 0; }
  size_t size() const { return size_; }
  xcb_shm_seg_t seg() const { return seg_; }
  uint8_t* data() const { return addr_; }

 private:
  xcb_connection_t* conn_;
  size_t size_;
  int id_ = -1;
  uint8_t* addr_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
};

// Whether the server answers MIT-SHM requests on this connection.
bool HaveShm(xcb_connection_t* conn);

// Whether the screen's own pixels are stored as 32 bits, blue in the lowest byte, least
// significant byte first (every 24- and 32-bit TrueColor server on a PC does): the layout the
// layers copy bytes in as they stand.
bool PixelsAreBGRX(const xcb_setup_t* setup, const xcb_screen_t* screen);

// The RandR 1.5 primary monitor, else the first one, else `fallback` (the whole screen).
RECT PrimaryMonitorRect(xcb_connection_t* conn, xcb_window_t root, const RECT& fallback);

}  // namespace platform
