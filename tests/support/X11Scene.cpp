// The test scene painter: a plain xcb client of its own on the test display.
#include "tests/support/X11Scene.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace testsupport {
namespace {

// Rows per PutImage request: 64 rows of a 4K-wide desktop stay far below the request limit.
constexpr int kRowsPerRequest = 64;

// Widens an 8-bit channel to X's 16-bit range: 0xff*257 = 0xffff, and 0x80*257 = 0x8080.
uint16_t Channel16(uint32_t rgb, int shift) {
  return static_cast<uint16_t>(((rgb >> shift) & 0xff) * 257);
}

}  // namespace

// Neighbouring pixels differ in every channel: (1,0) gives 0x070101, and (0,1) gives 0x0d0103.
uint32_t DistinctPattern(int x, int y) {
  return (uint32_t((x * 7 + y * 13) & 0xff) << 16) | (uint32_t((x ^ y) & 0xff) << 8) |
         uint32_t((x + 3 * y) & 0xff);
}

namespace {

// A '#' shows the foreground colour, a '+' the background, and a '.' nothing. SetCursor and
// WithTestCursor read the same rows, so the predicted picture matches the real cursor.
const char* const kTestCursorRows[8] = {"##......", "#+#.....", "#++#....", "#+++#...",
                                        "#++++#..", "#+++++#.", "########", "........"};
constexpr int kTestCursorHotX = 1, kTestCursorHotY = 2;
constexpr uint32_t kTestCursorFore = 0xff0000, kTestCursorBack = 0x00ff00;

}  // namespace

uint32_t WithTestCursor(int x, int y, int cx, int cy, uint32_t desktopRgb) {
  // The image's top-left corner sits at the cursor position minus the hotspot. With the cursor at
  // (10,10), pixel (9,8) is row 0, column 0 ('#'), so it returns 0xff0000.
  const int sx = x - (cx - kTestCursorHotX), sy = y - (cy - kTestCursorHotY);
  if (sx >= 0 && sx < 8 && sy >= 0 && sy < 8) {
    if (kTestCursorRows[sy][sx] == '#') return kTestCursorFore;
    if (kTestCursorRows[sy][sx] == '+') return kTestCursorBack;
  }
  return desktopRgb;
}

void X11Scene::SetTestCursor() {
  SetCursor(kTestCursorRows, kTestCursorHotX, kTestCursorHotY, kTestCursorFore, kTestCursorBack);
}

X11Scene::X11Scene(const std::string& display) {
  conn_ = xcb_connect(display.c_str(), nullptr);
  // On failure root_ stays 0, so ok() is false; the destructor still disconnects.
  if (xcb_connection_has_error(conn_)) return;
  // Only the first screen is used.
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  root_ = screen->root;
  depth_ = screen->root_depth;
  width_ = screen->width_in_pixels;
  height_ = screen->height_in_pixels;
}

X11Scene::~X11Scene() {
  if (conn_) xcb_disconnect(conn_);
}

bool X11Scene::ok() const { return conn_ && !xcb_connection_has_error(conn_) && root_ != 0; }

void X11Scene::Sync() {
  // A round trip: when the reply arrives, the server has processed every earlier request of this
  // connection, so the scene is in place before the test looks.
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

// Paints an off-screen pixmap first and then makes it the root's background, so the root changes
// to the whole picture at once.
void X11Scene::PaintDesktop(const std::function<uint32_t(int, int)>& rgbAt) {
  xcb_pixmap_t pixmap = xcb_generate_id(conn_);
  xcb_create_pixmap(conn_, depth_, pixmap, root_, width_, height_);
  xcb_gcontext_t gc = xcb_generate_id(conn_);
  xcb_create_gc(conn_, gc, pixmap, 0, nullptr);
  std::vector<uint32_t> band(static_cast<size_t>(width_) * kRowsPerRequest);
  for (int top = 0; top < height_; top += kRowsPerRequest) {
    // The last band may be shorter: 1080 rows give 16 bands of 64 rows and one of 56.
    const int rows = std::min(kRowsPerRequest, height_ - top);
    for (int y = 0; y < rows; ++y) {
      // Each pixel is one 32-bit word with the top byte cleared, which matches the byte count
      // passed below (rows * width * 4).
      for (int x = 0; x < width_; ++x) band[size_t(y) * width_ + x] = rgbAt(x, top + y) & 0xffffff;
    }
    xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, width_, rows, 0, top, 0, depth_,
                  static_cast<uint32_t>(rows * width_ * 4),
                  reinterpret_cast<uint8_t*>(band.data()));
  }
  xcb_change_window_attributes(conn_, root_, XCB_CW_BACK_PIXMAP, &pixmap);
  // Width and height 0 mean clearing to the window's edges, which repaints it with the new
  // background.
  xcb_clear_area(conn_, 0, root_, 0, 0, 0, 0);
  xcb_free_gc(conn_, gc);
  // Freeing the pixmap right after setting it leaves the root's background in place; the server
  // keeps the contents.
  xcb_free_pixmap(conn_, pixmap);
  Sync();
}

uint32_t X11Scene::CreateChild(uint32_t parent, const RECT& r, uint32_t rgb) {
  xcb_window_t w = xcb_generate_id(conn_);
  const uint32_t values[] = {rgb & 0xffffff};
  // RECT right and bottom are exclusive, so the width is right - left.
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, parent, static_cast<int16_t>(r.left),
                    static_cast<int16_t>(r.top), static_cast<uint16_t>(r.right - r.left),
                    static_cast<uint16_t>(r.bottom - r.top), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
  xcb_map_window(conn_, w);
  Sync();
  return w;
}

uint32_t X11Scene::CreateWindow(const RECT& r, uint32_t rgb) { return CreateChild(root_, r, rgb); }

void X11Scene::Fill(uint32_t window, uint32_t rgb) { Fill({{window, rgb}}); }

void X11Scene::Fill(const std::vector<std::pair<uint32_t, uint32_t>>& windows) {
  // Other clients' requests wait while the server is grabbed.
  if (windows.size() > 1) xcb_grab_server(conn_);
  for (const auto& [window, rgb] : windows) {
    const uint32_t values[] = {rgb & 0xffffff};
    xcb_change_window_attributes(conn_, window, XCB_CW_BACK_PIXEL, values);
    xcb_clear_area(conn_, 0, window, 0, 0, 0, 0);
  }
  if (windows.size() > 1) xcb_ungrab_server(conn_);
  Sync();
}

void X11Scene::Move(uint32_t window, int x, int y) {
  const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
  xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  Sync();
}

void X11Scene::Resize(uint32_t window, int width, int height) {
  const uint32_t values[] = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  Sync();
}

void X11Scene::Map(uint32_t window) {
  xcb_map_window(conn_, window);
  Sync();
}

void X11Scene::Unmap(uint32_t window) {
  xcb_unmap_window(conn_, window);
  Sync();
}

void X11Scene::Destroy(uint32_t window) {
  xcb_destroy_window(conn_, window);
  Sync();
}

void X11Scene::SetCursor(const char* const rows[8], int xhot, int yhot, uint32_t foreRgb,
                         uint32_t backRgb) {
  xcb_pixmap_t source = xcb_generate_id(conn_);
  xcb_pixmap_t mask = xcb_generate_id(conn_);
  xcb_create_pixmap(conn_, 1, source, root_, 8, 8);
  xcb_create_pixmap(conn_, 1, mask, root_, 8, 8);
  xcb_gcontext_t gc = xcb_generate_id(conn_);
  uint32_t zero = 0;
  // Both 1-bit pixmaps are first filled with 0; then the required bits are set to 1 with the same
  // GC.
  xcb_create_gc(conn_, gc, source, XCB_GC_FOREGROUND, &zero);
  const xcb_rectangle_t all{0, 0, 8, 8};
  xcb_poly_fill_rectangle(conn_, source, gc, 1, &all);
  xcb_poly_fill_rectangle(conn_, mask, gc, 1, &all);
  uint32_t one = 1;
  xcb_change_gc(conn_, gc, XCB_GC_FOREGROUND, &one);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const xcb_point_t p{static_cast<int16_t>(x), static_cast<int16_t>(y)};
      // In the source, bit 1 picks the foreground and 0 the background. A mask bit of 0 makes the
      // pixel transparent, so '+' gives the background colour and '.' nothing.
      if (rows[y][x] == '#') xcb_poly_point(conn_, XCB_COORD_MODE_ORIGIN, source, gc, 1, &p);
      if (rows[y][x] != '.') xcb_poly_point(conn_, XCB_COORD_MODE_ORIGIN, mask, gc, 1, &p);
    }
  }
  xcb_cursor_t cursor = xcb_generate_id(conn_);
  xcb_create_cursor(conn_, cursor, source, mask, Channel16(foreRgb, 16), Channel16(foreRgb, 8),
                    Channel16(foreRgb, 0), Channel16(backRgb, 16), Channel16(backRgb, 8),
                    Channel16(backRgb, 0), static_cast<uint16_t>(xhot),
                    static_cast<uint16_t>(yhot));
  xcb_change_window_attributes(conn_, root_, XCB_CW_CURSOR, &cursor);
  // The root keeps using the cursor after this ID is freed, until the cursor is replaced.
  xcb_free_cursor(conn_, cursor);
  xcb_free_gc(conn_, gc);
  xcb_free_pixmap(conn_, source);
  xcb_free_pixmap(conn_, mask);
  Sync();
}

void X11Scene::WarpPointer(int x, int y) {
  // Moves the pointer to absolute root coordinates. A source of XCB_NONE means the pointer's
  // current position is not checked.
  xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(x),
                   static_cast<int16_t>(y));
  Sync();
}

}  // namespace testsupport

namespace testsupport {
namespace {

xcb_atom_t InternAtom(xcb_connection_t* c, const char* name) {
  // only_if_exists 0 creates the atom when it is missing. On error the reply is null and XCB_NONE
  // is returned.
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = r ? r->atom : XCB_NONE;
  std::free(r);
  return atom;
}

}  // namespace

void X11Scene::SetTitle(uint32_t window, const std::string& title, bool netWmName) {
  const xcb_atom_t property =
      netWmName ? InternAtom(conn_, "_NET_WM_NAME") : xcb_atom_t{XCB_ATOM_WM_NAME};
  const xcb_atom_t type =
      netWmName ? InternAtom(conn_, "UTF8_STRING") : xcb_atom_t{XCB_ATOM_STRING};
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, property, type, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  Sync();
}

void X11Scene::SetClientList(const std::vector<uint32_t>& windows) {
  const xcb_atom_t property = InternAtom(conn_, "_NET_CLIENT_LIST");
  if (windows.empty()) {
    // An empty list deletes the property rather than storing zero entries.
    xcb_delete_property(conn_, root_, property);
  } else {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, property, XCB_ATOM_WINDOW, 32,
                        static_cast<uint32_t>(windows.size()), windows.data());
  }
  Sync();
}

void X11Scene::CloseWindow(uint32_t window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = InternAtom(conn_, "WM_PROTOCOLS");
  event.data.data32[0] = InternAtom(conn_, "WM_DELETE_WINDOW");
  // The message's timestamp is a real server time, taken through ServerTime.
  event.data.data32[1] = ServerTime();
  xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  Sync();
}

uint32_t X11Scene::ServerTime() {
  // Created once and then reused: an input-only, never-mapped window that selects property-change
  // events.
  if (timeWindow_ == 0) {
    timeWindow_ = xcb_generate_id(conn_);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_, 0, timeWindow_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  }
  // A zero-length append changes nothing but is stamped with the server's time.
  xcb_change_property(conn_, XCB_PROP_MODE_APPEND, timeWindow_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                      8, 0, nullptr);
  xcb_flush(conn_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // Polls instead of blocking, so a missing event ends at the 5-second deadline. Other events
    // read in the meantime are discarded.
    xcb_generic_event_t* event = xcb_poll_for_event(conn_);
    if (event == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    // The top bit of response_type marks events sent with SendEvent; masking it lets those match
    // too.
    const bool ours =
        (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && change->window == timeWindow_;
    const uint32_t time = ours ? change->time : 0;
    std::free(event);
    if (ours) return time;
  }
  // At the deadline this returns XCB_CURRENT_TIME.
  return XCB_CURRENT_TIME;
}

void X11Scene::PlaySystemTray() {
  // Plays a system tray: it owns this selection with a window and announces the owner to the root
  // in a MANAGER client message.
  const xcb_atom_t selection = InternAtom(conn_, "_NET_SYSTEM_TRAY_S0");
  const uint32_t tray = CreateWindow(RECT{0, 0, 1, 1}, 0);
  // Unmapped so the tray window never shows in the scene; owning the selection needs only the
  // window.
  Unmap(tray);
  xcb_set_selection_owner(conn_, tray, selection, XCB_CURRENT_TIME);
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = root_;
  event.type = InternAtom(conn_, "MANAGER");
  event.data.data32[0] = XCB_CURRENT_TIME;
  event.data.data32[1] = selection;
  event.data.data32[2] = tray;
  // Sent with the structure-notify mask, so clients that select structure events on the root
  // receive it.
  xcb_send_event(conn_, 0, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  Sync();
}

}  // namespace testsupport
