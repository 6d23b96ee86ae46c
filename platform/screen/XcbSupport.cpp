// Shared pieces of the X11 layers: the shared-memory segment, the pixel layout, the monitors.
#include "platform/screen/XcbSupport.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

namespace platform {

XcbConnectionPtr ConnectXcb(const char* display, int* screenNumber, std::string* error) {
  // xcb_connect returns a connection object even when it fails, so the error flag is checked too;
  // returning nullptr still lets the owner disconnect it.
  XcbConnectionPtr conn(xcb_connect(display, screenNumber));
  if (!conn || xcb_connection_has_error(conn.get())) {
    if (error) {
      // The message names the display that was tried: the argument, else $DISPLAY, else empty
      // quotes.
      const char* name = display ? display : std::getenv("DISPLAY");
      *error = std::string("cannot open X display \"") + (name ? name : "") + "\"";
    }
    return nullptr;
  }
  return conn;
}

xcb_screen_t* ScreenOf(xcb_connection_t* conn, int screenNumber) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  xcb_screen_t* first = it.data;
  // Steps at most screenNumber times. When the setup lists fewer screens, rem reaches 0 and the
  // first screen is returned, e.g. asking for screen 3 of 2 gives screen 0.
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  return it.rem ? it.data : first;
}

ShmSegment::ShmSegment(xcb_connection_t* conn, size_t bytes) : conn_(conn), size_(bytes) {
  // The segment is read-write for the owner only. On failure id_ stays negative and seg_ stays 0,
  // so ok() is false.
  id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id_ < 0) return;
  void* addr = shmat(id_, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    // A segment that cannot be mapped here is removed at once, so none is left behind.
    shmctl(id_, IPC_RMID, nullptr);
    id_ = -1;
    return;
  }
  addr_ = static_cast<uint8_t*>(addr);
  xcb_shm_seg_t seg = xcb_generate_id(conn_);
  XcbPtr<xcb_generic_error_t> err(
      xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg, id_, 0)));
  // Marked for removal only after the server's attach request has been checked, whether or not it
  // succeeded. Each attachment keeps the segment alive until it detaches.
  shmctl(id_, IPC_RMID, nullptr);
  if (!err) seg_ = seg;
}

ShmSegment::~ShmSegment() {
  // The server's attachment is released before the local mapping.
  if (seg_) xcb_shm_detach(conn_, seg_);
  if (addr_) shmdt(addr_);
}

bool HaveShm(xcb_connection_t* conn) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_shm_id);
  if (!ext || !ext->present) return false;
  XcbPtr<xcb_shm_query_version_reply_t> v(
      xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr));
  // The extension data shows the extension is present; the version round trip confirms the server
  // answers.
  return v != nullptr;
}

bool PixelsAreBGRX(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool bpp32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    // The last pixmap format listed for the root depth decides. Depth 24 stored in 32 bits passes;
    // depth 24 stored in 24 bits does not.
    if (f.data->depth == screen->root_depth) bpp32 = f.data->bits_per_pixel == 32;
  }
  if (!bpp32) return false;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      // Only the root visual counts: red in the third byte, green in the second, blue in the
      // lowest.
      if (v.data->visual_id != screen->root_visual) continue;
      return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000 &&
             v.data->green_mask == 0x00ff00 && v.data->blue_mask == 0x0000ff;
    }
  }
  return false;
}

RECT PrimaryMonitorRect(xcb_connection_t* conn, xcb_window_t root, const RECT& fallback) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
  if (!ext || !ext->present) return fallback;
  XcbPtr<xcb_randr_query_version_reply_t> v(
      xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
  // Monitor objects need RandR 1.5, so an older server gets the fallback.
  if (!v || v->major_version < 1 || (v->major_version == 1 && v->minor_version < 5)) {
    return fallback;
  }
  XcbPtr<xcb_randr_get_monitors_reply_t> m(
      xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), nullptr));
  if (!m) return fallback;
  RECT primary = fallback;
  bool first = true;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(m.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* mon = it.data;
    // The first monitor is kept unless a later one is primary, e.g. A then primary B gives B. The
    // loop stops at the first primary.
    if (first || mon->primary) {
      primary = RECT{mon->x, mon->y, mon->x + mon->width, mon->y + mon->height};
    }
    first = false;
    if (mon->primary) break;
  }
  return primary;
}

}  // namespace platform
