// The desktop on an X server through xcb: MIT-SHM grabs of the root window with GetImage as the
// fallback, the XFixes cursor sprite, window geometry and the inverted frames drawn on the root.
// xcb reports errors per request, so no process-wide error handler is installed and a lost
// connection only makes every call fail. Each object is used by one thread at a time.
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/screen/Screen.h"
#include "platform/screen/XcbSupport.h"

namespace platform {
namespace {

// Window titles are read up to this many bytes; a picker shows far less of them.
constexpr uint32_t kMaxTitleBytes = 1024;
// A client list longer than this is not a desktop's; the bound keeps one reply sane.
constexpr uint32_t kMaxClientWindows = 4096;

// WM_NAME of type STRING is Latin-1; everything else is kept as UTF-8.
std::string Latin1ToUtf8(const char* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Window trees are shallow; the bound only guards against a server that answers nonsense.
constexpr int kMaxWindowDepth = 64;

// Copies h rows of w pixels from the server's packed image into dst, setting each pixel's
// fourth byte (whatever the server keeps there) to 255 on the way: one pass instead of a copy and
// a second pass over every grabbed pixel. dst may be the image itself (a stride of w * 4).
void CopyOpaque(const uint8_t* src, int w, int h, uint8_t* dst, size_t dstStride) {
  const size_t rowBytes = static_cast<size_t>(w) * 4;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + y * rowBytes;
    uint8_t* d = dst + y * dstStride;
    int x = 0;
#if defined(__SSE2__)
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));  // little-endian words
    for (; x + 4 <= w; x += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x * 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 4), _mm_or_si128(v, opaque));
    }
#endif
    for (; x < w; ++x) {
      std::memmove(d + x * 4, s + x * 4, 3);  // d may be s
      d[x * 4 + 3] = 255;
    }
  }
}

// A graphics context on the root that inverts whatever it fills, windows included.
class InvertGc {
 public:
  InvertGc(xcb_connection_t* conn, xcb_window_t root) : conn_(conn) {
    gc_ = xcb_generate_id(conn_);
    const uint32_t values[] = {XCB_GX_INVERT, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
    xcb_create_gc(conn_, gc_, root, XCB_GC_FUNCTION | XCB_GC_SUBWINDOW_MODE, values);
  }
  ~InvertGc() { xcb_free_gc(conn_, gc_); }
  InvertGc(const InvertGc&) = delete;
  InvertGc& operator=(const InvertGc&) = delete;
  xcb_gcontext_t get() const { return gc_; }

 private:
  xcb_connection_t* conn_;
  xcb_gcontext_t gc_;
};

bool Inside(const RECT& r, const RECT& bounds) {
  return r.left >= bounds.left && r.top >= bounds.top && r.right <= bounds.right &&
         r.bottom <= bounds.bottom && r.left < r.right && r.top < r.bottom;
}

class X11Screen final : public Screen {
 public:
  // Members are destroyed in reverse order: the segment and the GC go before the connection.
  explicit X11Screen(XcbConnectionPtr conn, int screenNumber) : conn_(std::move(conn)) {
    xcb_connection_t* c = conn_.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    screen_ = ScreenOf(c, screenNumber);
    root_ = screen_->root;
    desktop_ = RECT{0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
    pixelsAreBGRX_ = PixelsAreBGRX(setup, screen_);
    invertGc_ = std::make_unique<InvertGc>(c, root_);

    tryShm_ = HaveShm(c);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (ext && ext->present) {
      // XFixes answers GetCursorImage only after the client has announced its version.
      XcbPtr<xcb_xfixes_query_version_reply_t> v(
          xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
      haveXFixes_ = v != nullptr;
    }
    primary_ = PrimaryMonitorRect(c, root_, desktop_);
  }

  RECT VirtualScreen() const override { return desktop_; }
  RECT PrimaryMonitor() const override { return primary_; }

  bool Pointer(POINT& at) override {
    xcb_connection_t* c = conn_.get();
    XcbPtr<xcb_query_pointer_reply_t> r(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, root_), nullptr));
    if (!r || !r->same_screen) return false;
    at = POINT{r->root_x, r->root_y};
    return true;
  }

  bool Cursor(CursorImage& out) override {
    if (!haveXFixes_) return false;
    xcb_connection_t* c = conn_.get();
    XcbPtr<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!r) return false;
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
    if (n < 0 || static_cast<int64_t>(n) != int64_t{r->width} * r->height) return false;
    const uint32_t* words = xcb_xfixes_get_cursor_image_cursor_image(r.get());
    out.x = r->x;
    out.y = r->y;
    out.xhot = r->xhot;
    out.yhot = r->yhot;
    out.width = r->width;
    out.height = r->height;
    out.argb.assign(words, words + n);
    return true;
  }

  uint8_t* GrabSharedBGRX(const RECT& area, bool opaque) override {
    if (!pixelsAreBGRX_ || !tryShm_ || !Inside(area, desktop_)) return nullptr;
    const int w = area.right - area.left;
    const int h = area.bottom - area.top;
    if (!RequestShm(area, w, h)) return nullptr;
    // The segment's rows are packed: the fourth bytes are set where they lie.
    uint8_t* pixels = shm_->data();
    if (opaque) CopyOpaque(pixels, w, h, pixels, static_cast<size_t>(w) * 4);
    return pixels;
  }

  bool GrabBGRX(const RECT& area, uint8_t* dst, size_t dstStride) override {
    if (!dst || !pixelsAreBGRX_ || !Inside(area, desktop_)) return false;
    const int w = area.right - area.left;
    const int h = area.bottom - area.top;
    if (dstStride < static_cast<size_t>(w) * 4) return false;
    if (tryShm_ && GrabShm(area, w, h, dst, dstStride)) return true;
    if (!GrabGetImage(area, w, h, dst, dstStride)) return false;
    // The plain request works where the shared one failed: stay with it from now on.
    tryShm_ = false;
    shm_.reset();
    return true;
  }

  bool WindowRect(WindowHandle window, RECT& out) override {
    if (window == 0 || window > UINT32_MAX) return false;
    xcb_connection_t* c = conn_.get();
    auto win = static_cast<xcb_window_t>(window);
    XcbPtr<xcb_get_window_attributes_reply_t> attr(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, win), nullptr));
    // Viewable means mapped with every ancestor mapped: an iconified window is not.
    if (!attr || attr->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    xcb_window_t top = win;
    for (int depth = 0; depth < kMaxWindowDepth; ++depth) {
      XcbPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr));
      if (!tree) return false;
      if (tree->parent == root_ || tree->parent == XCB_NONE) break;
      top = tree->parent;
    }
    XcbPtr<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr));
    if (!g) return false;
    // A top-level window's position is its outer corner on the root, border included.
    const LONG outerW = g->width + 2 * g->border_width;
    const LONG outerH = g->height + 2 * g->border_width;
    out = RECT{g->x, g->y, g->x + outerW, g->y + outerH};
    return true;
  }

  WindowHandle WindowAt(POINT at) override {
    if (at.x < desktop_.left || at.y < desktop_.top || at.x >= desktop_.right ||
        at.y >= desktop_.bottom) {
      return 0;
    }
    xcb_connection_t* c = conn_.get();
    XcbPtr<xcb_translate_coordinates_reply_t> r(xcb_translate_coordinates_reply(
        c,
        xcb_translate_coordinates(c, root_, root_, static_cast<int16_t>(at.x),
                                  static_cast<int16_t>(at.y)),
        nullptr));
    return r ? r->child : 0;
  }

  std::vector<TopWindow> TopWindows() override {
    xcb_connection_t* c = conn_.get();
    // Bottom to top: the manager's stacking list, its mapping order, or the root's children.
    std::vector<xcb_window_t> windows = ClientList("_NET_CLIENT_LIST_STACKING");
    if (windows.empty()) windows = ClientList("_NET_CLIENT_LIST");
    if (windows.empty()) {
      XcbPtr<xcb_query_tree_reply_t> tree(
          xcb_query_tree_reply(c, xcb_query_tree(c, root_), nullptr));
      if (tree) {
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        windows.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
      }
    }
    std::reverse(windows.begin(), windows.end());
    const xcb_atom_t netName = Atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = Atom("UTF8_STRING");
    // Every request first, then the replies: one round trip for the whole list.
    struct Pending {
      xcb_get_window_attributes_cookie_t attr;
      xcb_get_property_cookie_t netName, name;
    };
    std::vector<Pending> pending;
    pending.reserve(windows.size());
    for (xcb_window_t w : windows) {
      Pending p{};
      p.attr = xcb_get_window_attributes(c, w);
      if (netName != XCB_NONE) {
        p.netName = xcb_get_property(c, 0, w, netName, utf8, 0, kMaxTitleBytes / 4);
      }
      p.name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                kMaxTitleBytes / 4);
      pending.push_back(p);
    }
    std::vector<TopWindow> out;
    for (size_t i = 0; i < windows.size(); ++i) {
      XcbPtr<xcb_get_window_attributes_reply_t> attr(
          xcb_get_window_attributes_reply(c, pending[i].attr, nullptr));
      XcbPtr<xcb_get_property_reply_t> net;
      if (netName != XCB_NONE) net.reset(xcb_get_property_reply(c, pending[i].netName, nullptr));
      XcbPtr<xcb_get_property_reply_t> name(xcb_get_property_reply(c, pending[i].name, nullptr));
      if (!attr) continue;  // gone while we asked
      TopWindow top;
      top.window = windows[i];
      top.viewable = attr->map_state == XCB_MAP_STATE_VIEWABLE;
      if (net && net->type == utf8 && xcb_get_property_value_length(net.get()) > 0) {
        top.title.assign(static_cast<const char*>(xcb_get_property_value(net.get())),
                         static_cast<size_t>(xcb_get_property_value_length(net.get())));
      } else if (name && name->format == 8 && xcb_get_property_value_length(name.get()) > 0) {
        const auto* text = static_cast<const char*>(xcb_get_property_value(name.get()));
        const auto n = static_cast<size_t>(xcb_get_property_value_length(name.get()));
        top.title = name->type == XCB_ATOM_STRING ? Latin1ToUtf8(text, n) : std::string(text, n);
      }
      out.push_back(std::move(top));
    }
    return out;
  }

  bool InvertRect(const RECT& area) override {
    RECT r = area;
    r.left = std::max(r.left, desktop_.left);
    r.top = std::max(r.top, desktop_.top);
    r.right = std::min(r.right, desktop_.right);
    r.bottom = std::min(r.bottom, desktop_.bottom);
    if (r.left >= r.right || r.top >= r.bottom) return false;
    xcb_connection_t* c = conn_.get();
    const xcb_rectangle_t box{static_cast<int16_t>(r.left), static_cast<int16_t>(r.top),
                              static_cast<uint16_t>(r.right - r.left),
                              static_cast<uint16_t>(r.bottom - r.top)};
    XcbPtr<xcb_generic_error_t> err(
        xcb_request_check(c, xcb_poly_fill_rectangle_checked(c, root_, invertGc_->get(), 1, &box)));
    return !err;
  }

  void Invalidate(WindowHandle window) override {
    if (window == 0 || window > UINT32_MAX) return;
    xcb_connection_t* c = conn_.get();
    // Checked, so that an error for a window that is gone is collected here and never piles up
    // unread in the event queue.
    XcbPtr<xcb_generic_error_t> err(xcb_request_check(
        c, xcb_clear_area_checked(c, 1, static_cast<xcb_window_t>(window), 0, 0, 0, 0)));
  }

 private:
  // The atom of that name; XCB_NONE when the server has none (nothing ever set it).
  xcb_atom_t Atom(const char* name) {
    xcb_connection_t* c = conn_.get();
    XcbPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : XCB_NONE;
  }

  // A window list the window manager keeps on the root; empty when none runs.
  std::vector<xcb_window_t> ClientList(const char* property) {
    const xcb_atom_t atom = Atom(property);
    if (atom == XCB_NONE) return {};
    xcb_connection_t* c = conn_.get();
    XcbPtr<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root_, atom, XCB_ATOM_WINDOW, 0, kMaxClientWindows), nullptr));
    if (!r || r->format != 32) return {};
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
    return std::vector<xcb_window_t>(ids, ids + xcb_get_property_value_length(r.get()) / 4);
  }

  bool GrabShm(const RECT& area, int w, int h, uint8_t* dst, size_t dstStride) {
    if (!RequestShm(area, w, h)) return false;
    CopyOpaque(shm_->data(), w, h, dst, dstStride);
    return true;
  }

  // Has the server write the w x h pixels of area into the shared segment, packed.
  bool RequestShm(const RECT& area, int w, int h) {
    xcb_connection_t* c = conn_.get();
    if (!shm_) {
      // One segment the size of the whole desktop, made once and reused for every grab.
      const size_t bytes = static_cast<size_t>(desktop_.right) * desktop_.bottom * 4;
      shm_ = std::make_unique<ShmSegment>(c, bytes);
      if (!shm_->ok()) {
        // The server cannot share memory with us (another host, or no permission).
        shm_.reset();
        tryShm_ = false;
        return false;
      }
    }
    xcb_generic_error_t* e = nullptr;
    XcbPtr<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, root_, static_cast<int16_t>(area.left), static_cast<int16_t>(area.top),
                          static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->seg(), 0),
        &e));
    XcbPtr<xcb_generic_error_t> err(e);
    return r != nullptr;
  }

  bool GrabGetImage(const RECT& area, int w, int h, uint8_t* dst, size_t dstStride) {
    xcb_connection_t* c = conn_.get();
    xcb_generic_error_t* e = nullptr;
    XcbPtr<xcb_get_image_reply_t> r(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(area.left),
                      static_cast<int16_t>(area.top), static_cast<uint16_t>(w),
                      static_cast<uint16_t>(h), ~0u),
        &e));
    XcbPtr<xcb_generic_error_t> err(e);
    if (!r) return false;
    const size_t rowBytes = static_cast<size_t>(w) * 4;
    const int len = xcb_get_image_data_length(r.get());
    if (len < 0 || static_cast<size_t>(len) < rowBytes * h) return false;
    CopyOpaque(xcb_get_image_data(r.get()), w, h, dst, dstStride);
    return true;
  }

  XcbConnectionPtr conn_;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  RECT desktop_{};
  RECT primary_{};
  bool pixelsAreBGRX_ = false;
  bool tryShm_ = false;
  bool haveXFixes_ = false;
  std::unique_ptr<InvertGc> invertGc_;
  std::unique_ptr<ShmSegment> shm_;
};

}  // namespace

std::unique_ptr<Screen> OpenX11Screen(const char* display, std::string* error) {
  int screenNumber = 0;
  XcbConnectionPtr conn = ConnectXcb(display, &screenNumber, error);
  if (!conn) return nullptr;
  return std::make_unique<X11Screen>(std::move(conn), screenNumber);
}

}  // namespace platform
