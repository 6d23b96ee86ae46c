// The preview's windows on X11: one xcb connection and an event thread that polls it together
// with an eventfd (posted messages, timer changes, stop), the next timer due setting the timeout.
// xcb reports errors per request, so no process-wide error handler is installed and an error
// never ends the process; errors of requests nobody waits for arrive as events and are logged.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/PlatformLog.h"
#include "platform/preview/PreviewWindow.h"
#include "platform/preview/X11Painter.h"
#include "platform/screen/XcbSupport.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kKeysymEscape = 0xff1b;
constexpr uint8_t kLeftButton = 1;
// Posted messages waiting for the event thread. Equal messages coalesce, so only a poster
// naming many windows or messages could reach this; beyond it the newest is dropped and counted.
constexpr size_t kMaxPosted = 64;
constexpr char kWindowText[] = "WindowText";

constexpr uint32_t kWindowEvents = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS |
                                   XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_POINTER_MOTION |
                                   XCB_EVENT_MASK_STRUCTURE_NOTIFY;

// The display whose event thread is running on this thread, if any.
thread_local const void* tlsEventThreadOf = nullptr;

uint16_t Side(LONG from, LONG to) {
  return static_cast<uint16_t>(std::clamp<LONG>(to - from, 1, 65535));
}

class X11PreviewDisplay final : public PreviewDisplay {
 public:
  X11PreviewDisplay(XcbConnectionPtr conn, int screenNumber, Procedure procedure)
      : conn_(std::move(conn)),
        screen_(ScreenOf(conn_.get(), screenNumber)),
        procedure_(std::move(procedure)) {
    xcb_connection_t* c = conn_.get();
    primary_ = PrimaryMonitorRect(c, screen_->root,
                                  RECT{0, 0, screen_->width_in_pixels, screen_->height_in_pixels});
    InternAtoms();
    MakeBlankCursor();
    painter_ = std::make_unique<X11Painter>(c, screen_);
    ReadEscapeKeys();
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    xcb_flush(c);
  }

  bool StartThread(std::string* error) {
    if (wakeFd_ < 0) {
      if (error) *error = "no eventfd for the preview's event thread";
      return false;
    }
    try {
      thread_ = std::thread(&X11PreviewDisplay::ThreadMain, this);
    } catch (const std::system_error&) {
      if (error) *error = "no thread for the preview's events";
      return false;
    }
    return true;
  }

  ~X11PreviewDisplay() override {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    xcb_connection_t* c = conn_.get();
    for (const auto& [window, state] : windows_) {
      xcb_destroy_window(c, static_cast<xcb_window_t>(window));
    }
    if (blankCursor_) xcb_free_cursor(c, blankCursor_);
    if (droppedPosts_ > 0) {
      PLATFORM_LOG_INFO("X11PreviewDisplay::~X11PreviewDisplay", "%llu posted messages dropped",
                        static_cast<unsigned long long>(droppedPosts_));
    }
    painter_.reset();
    xcb_flush(c);
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  RECT PrimaryMonitor() const override { return primary_; }

  WindowHandle CreateWindow(const RECT& r, bool fullScreen) override {
    xcb_connection_t* c = conn_.get();
    const xcb_window_t id = xcb_generate_id(c);
    // The root's depth and visual with a colormap of their own: the window may go into a host
    // of another depth (a toolkit's ARGB window), which a copied visual could not.
    const uint32_t values[] = {screen_->black_pixel, screen_->black_pixel, kWindowEvents,
                               screen_->default_colormap};
    XcbPtr<xcb_generic_error_t> err(xcb_request_check(
        c, xcb_create_window_checked(
               c, screen_->root_depth, id, screen_->root, static_cast<int16_t>(r.left),
               static_cast<int16_t>(r.top), Side(r.left, r.right), Side(r.top, r.bottom), 0,
               XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
               XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
               values)));
    WakeIfOffThread();
    if (err) {
      PLATFORM_LOG_INFO("X11PreviewDisplay::CreateWindow", "X error %d", int{err->error_code});
      return 0;
    }
    const auto textLength = static_cast<uint32_t>(std::strlen(kWindowText));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        textLength, kWindowText);
    if (netWmName_ && utf8String_) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, netWmName_, utf8String_, 8, textLength,
                          kWindowText);
    }
    if (fullScreen && netWmState_ && fullScreenState_ && aboveState_) {
      const xcb_atom_t states[] = {fullScreenState_, aboveState_};
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, netWmState_, XCB_ATOM_ATOM, 32, 2, states);
    }
    {
      std::lock_guard lock(mu_);
      windows_[id] = WindowState{fullScreen, false, 0, r.left, r.top};
    }
    xcb_flush(c);
    return id;
  }

  void DestroyWindow(WindowHandle window) override {
    if (!Forget(window)) return;
    xcb_destroy_window(conn_.get(), static_cast<xcb_window_t>(window));
    xcb_flush(conn_.get());
  }

  bool SetParent(WindowHandle window, WindowHandle parent, const RECT& r) override {
    if (parent == 0 || parent > UINT32_MAX || parent == window || !Known(window)) return false;
    xcb_connection_t* c = conn_.get();
    XcbPtr<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, static_cast<xcb_window_t>(parent)), nullptr));
    WakeIfOffThread();
    if (!g) return false;
    xcb_reparent_window(c, static_cast<xcb_window_t>(window), static_cast<xcb_window_t>(parent),
                        static_cast<int16_t>(r.left), static_cast<int16_t>(r.top));
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(window);
      if (it != windows_.end()) it->second.parent = parent;
    }
    Move(window, r);
    return true;
  }

  bool ClientSize(WindowHandle window, int* width, int* height) override {
    if (window == 0 || window > UINT32_MAX) return false;
    xcb_connection_t* c = conn_.get();
    XcbPtr<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, static_cast<xcb_window_t>(window)), nullptr));
    WakeIfOffThread();
    if (!g) return false;
    if (width) *width = g->width;
    if (height) *height = g->height;
    return true;
  }

  void Move(WindowHandle window, const RECT& r) override {
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(window);
      if (it == windows_.end()) return;
      it->second.x = r.left;
      it->second.y = r.top;
    }
    const uint32_t values[] = {static_cast<uint32_t>(r.left), static_cast<uint32_t>(r.top),
                               Side(r.left, r.right), Side(r.top, r.bottom)};
    xcb_configure_window(conn_.get(), static_cast<xcb_window_t>(window),
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(conn_.get());
  }

  void Show(WindowHandle window, bool show) override {
    bool fullScreen = false;
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(window);
      if (it == windows_.end()) return;
      it->second.shown = show;
      fullScreen = it->second.fullScreen;
    }
    xcb_connection_t* c = conn_.get();
    const auto id = static_cast<xcb_window_t>(window);
    if (!show) {
      xcb_unmap_window(c, id);
    } else if (!fullScreen) {
      xcb_map_window(c, id);
    } else {
      const uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c, id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_map_window(c, id);
      // Without a window manager nobody else gives it the keyboard, and Escape must reach it.
      // With one, the map may still be pending: the focus then fails harmlessly (logged).
      xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, id, XCB_CURRENT_TIME);
    }
    xcb_flush(c);
  }

  bool IsShown(WindowHandle window) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.shown;
  }

  void SetCursorVisible(WindowHandle window, bool visible) override {
    if (!Known(window)) return;
    // None: the pointer looks as it does over the parent.
    const uint32_t cursor = visible ? XCB_NONE : blankCursor_;
    xcb_change_window_attributes(conn_.get(), static_cast<xcb_window_t>(window), XCB_CW_CURSOR,
                                 &cursor);
    xcb_flush(conn_.get());
  }

  void SetTimer(WindowHandle window, int id, int periodMs) override {
    {
      std::lock_guard lock(mu_);
      if (windows_.find(window) == windows_.end()) return;
      const auto period = std::chrono::milliseconds(std::max(periodMs, 1));
      auto it = std::find_if(timers_.begin(), timers_.end(),
                             [&](const Timer& t) { return t.window == window && t.id == id; });
      if (it == timers_.end()) it = timers_.insert(timers_.end(), Timer{window, id, period, {}});
      it->period = period;
      it->due = Clock::now() + period;
    }
    Wake();
  }

  void KillTimer(WindowHandle window, int id) override {
    std::lock_guard lock(mu_);
    std::erase_if(timers_, [&](const Timer& t) { return t.window == window && t.id == id; });
  }

  void Post(WindowHandle window, int message) override {
    {
      std::lock_guard lock(mu_);
      if (windows_.find(window) == windows_.end()) return;
      const std::pair<WindowHandle, int> m{window, message};
      if (std::find(posted_.begin(), posted_.end(), m) != posted_.end()) return;
      if (posted_.size() >= kMaxPosted) {
        ++droppedPosts_;
        return;
      }
      posted_.push_back(m);
    }
    Wake();
  }

  void ForwardButtonDown(WindowHandle window) override {
    if (tlsEventThreadOf != this || !press_ || press_->event != window) return;
    WindowHandle parent = 0;
    int x = 0, y = 0;
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(window);
      if (it == windows_.end() || it->second.parent == 0) return;
      parent = it->second.parent;
      x = it->second.x;
      y = it->second.y;
    }
    xcb_button_press_event_t ev = *press_;
    ev.response_type = XCB_BUTTON_PRESS;
    ev.event = static_cast<xcb_window_t>(parent);
    ev.child = XCB_NONE;
    ev.event_x = static_cast<int16_t>(ev.event_x + x);
    ev.event_y = static_cast<int16_t>(ev.event_y + y);
    static_assert(sizeof ev == 32, "X events are 32 bytes");
    xcb_send_event(conn_.get(), 0, ev.event, XCB_EVENT_MASK_BUTTON_PRESS,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(conn_.get());
  }

  bool Paint(WindowHandle window, const PictureView& picture, const RECT& area) override {
    if (!Known(window)) return false;
    const bool ok = painter_->Paint(static_cast<xcb_window_t>(window), picture, area);
    WakeIfOffThread();
    return ok;
  }

  bool FillBlack(WindowHandle window, const RECT& area) override {
    if (!Known(window)) return false;
    const bool ok = painter_->FillBlack(static_cast<xcb_window_t>(window), area);
    WakeIfOffThread();
    return ok;
  }

 private:
  struct WindowState {
    bool fullScreen = false;
    bool shown = false;
    WindowHandle parent = 0;  // set by SetParent; 0 while top-level
    LONG x = 0, y = 0;        // position in the parent
  };
  struct Timer {
    WindowHandle window;
    int id;
    std::chrono::milliseconds period;
    Clock::time_point due;
  };

  void InternAtoms() {
    xcb_connection_t* c = conn_.get();
    const char* names[] = {"_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_ABOVE",
                           "_NET_WM_NAME", "UTF8_STRING"};
    xcb_atom_t* atoms[] = {&netWmState_, &fullScreenState_, &aboveState_, &netWmName_,
                           &utf8String_};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (size_t i = 0; i < std::size(names); ++i) {
      cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
    }
    for (size_t i = 0; i < std::size(names); ++i) {
      XcbPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
      *atoms[i] = r ? r->atom : XCB_NONE;
    }
  }

  // A cursor of one transparent pixel.
  void MakeBlankCursor() {
    xcb_connection_t* c = conn_.get();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, pixmap, screen_->root, 1, 1);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const uint32_t zero = 0;
    xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &zero);
    const xcb_rectangle_t pixel{0, 0, 1, 1};
    xcb_poly_fill_rectangle(c, pixmap, gc, 1, &pixel);
    blankCursor_ = xcb_generate_id(c);
    xcb_create_cursor(c, blankCursor_, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, pixmap);
  }

  // The key codes that give Escape in any column of the keyboard map. Event thread, except
  // during construction.
  void ReadEscapeKeys() {
    xcb_connection_t* c = conn_.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    XcbPtr<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)), nullptr));
    escapeKeys_.clear();
    if (!map || map->keysyms_per_keycode == 0) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int n = xcb_get_keyboard_mapping_keysyms_length(map.get());
    for (int i = 0; i < n; ++i) {
      if (syms[i] != kKeysymEscape) continue;
      const auto code =
          static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
      if (std::find(escapeKeys_.begin(), escapeKeys_.end(), code) == escapeKeys_.end()) {
        escapeKeys_.push_back(code);
      }
    }
  }

  bool Known(WindowHandle window) {
    std::lock_guard lock(mu_);
    return windows_.find(window) != windows_.end();
  }

  // Drops the window with its timers and posted messages; false when it was not held.
  bool Forget(WindowHandle window) {
    std::lock_guard lock(mu_);
    if (windows_.erase(window) == 0) return false;
    std::erase_if(timers_, [&](const Timer& t) { return t.window == window; });
    std::erase_if(posted_, [&](const auto& m) { return m.first == window; });
    return true;
  }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }

  // A reply read on another thread may have pulled events into xcb's queue, where the event
  // thread's poll would not see them: it is woken to look.
  void WakeIfOffThread() {
    if (tlsEventThreadOf != this) Wake();
  }

  void Deliver(PreviewEvent event, WindowHandle window, int id = 0, int x = 0, int y = 0) {
    if (procedure_) procedure_(PreviewMessage{event, window, id, x, y});
  }

  void ThreadMain() {
    tlsEventThreadOf = this;
    xcb_connection_t* c = conn_.get();
    bool connected = true;
    while (!stop_) {
      RunDueTimers();
      RunPosted();
      if (connected) {
        // Until xcb's queue is empty: handling an event may read replies that queue more.
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
          XcbPtr<xcb_generic_event_t> event(e);
          Dispatch(event.get());
        }
        if (xcb_connection_has_error(c)) {
          PLATFORM_LOG_INFO("X11PreviewDisplay::ThreadMain", "%s", "the X connection is lost");
          connected = false;
        }
      }
      if (stop_) break;
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
      poll(fds, connected ? 2 : 1, TimeoutMs());
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = read(wakeFd_, &count, sizeof count);
    }
  }

  // Milliseconds until the next timer is due; -1 without timers.
  int TimeoutMs() {
    std::lock_guard lock(mu_);
    if (timers_.empty()) return -1;
    Clock::time_point next = timers_.front().due;
    for (const Timer& t : timers_) next = std::min(next, t.due);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(wait, 0, INT32_MAX));
  }

  void RunDueTimers() {
    std::vector<std::pair<WindowHandle, int>> due;
    {
      std::lock_guard lock(mu_);
      const Clock::time_point now = Clock::now();
      for (Timer& t : timers_) {
        if (t.due > now) continue;
        due.emplace_back(t.window, t.id);
        // A late timer is not caught up: the next one comes a period from now.
        t.due = now + t.period;
      }
    }
    for (const auto& [window, id] : due) Deliver(PreviewEvent::kTimer, window, id);
  }

  void RunPosted() {
    std::deque<std::pair<WindowHandle, int>> posted;
    {
      std::lock_guard lock(mu_);
      posted.swap(posted_);
    }
    for (const auto& [window, message] : posted) {
      if (Known(window)) Deliver(PreviewEvent::kPosted, window, message);
    }
  }

  void Dispatch(const xcb_generic_event_t* e) {
    switch (e->response_type & ~0x80) {
      case 0: {
        const auto* err = reinterpret_cast<const xcb_generic_error_t*>(e);
        PLATFORM_LOG_INFO("X11PreviewDisplay::Dispatch", "X error %d of request %d, resource 0x%x",
                          int{err->error_code}, int{err->major_code}, err->resource_id);
        break;
      }
      case XCB_EXPOSE: {
        const auto* ev = reinterpret_cast<const xcb_expose_event_t*>(e);
        // The last of a series: one paint for the whole uncovered area.
        if (ev->count == 0 && Known(ev->window)) Deliver(PreviewEvent::kPaint, ev->window);
        break;
      }
      case XCB_KEY_PRESS: {
        const auto* ev = reinterpret_cast<const xcb_key_press_event_t*>(e);
        const bool escape =
            std::find(escapeKeys_.begin(), escapeKeys_.end(), ev->detail) != escapeKeys_.end();
        if (escape && Known(ev->event)) Deliver(PreviewEvent::kEscape, ev->event);
        break;
      }
      case XCB_BUTTON_PRESS: {
        const auto* ev = reinterpret_cast<const xcb_button_press_event_t*>(e);
        if (ev->detail == kLeftButton && Known(ev->event)) OnLeftButton(*ev);
        break;
      }
      case XCB_MOTION_NOTIFY: {
        const auto* ev = reinterpret_cast<const xcb_motion_notify_event_t*>(e);
        if (Known(ev->event)) {
          Deliver(PreviewEvent::kPointerMove, ev->event, 0, ev->event_x, ev->event_y);
        }
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        // Destroyed with a host that went away: nothing more is asked of it.
        const auto* ev = reinterpret_cast<const xcb_destroy_notify_event_t*>(e);
        Forget(ev->window);
        break;
      }
      case XCB_MAPPING_NOTIFY: {
        const auto* ev = reinterpret_cast<const xcb_mapping_notify_event_t*>(e);
        if (ev->request == XCB_MAPPING_KEYBOARD) ReadEscapeKeys();
        break;
      }
      default:
        break;
    }
  }

  // The window system has no double click of its own: a second press of the same window soon
  // after and close by (by the server's times, so a late event thread does not matter) is one,
  // and the press after it starts a new pair.
  void OnLeftButton(const xcb_button_press_event_t& ev) {
    const bool isDouble = lastPress_ && lastPress_->event == ev.event &&
                          ev.time - lastPress_->time <= static_cast<uint32_t>(kDoubleClickMs) &&
                          std::abs(ev.root_x - lastPress_->root_x) <= kDoubleClickDistance &&
                          std::abs(ev.root_y - lastPress_->root_y) <= kDoubleClickDistance;
    if (isDouble) {
      lastPress_.reset();
      Deliver(PreviewEvent::kDoubleClick, ev.event, 0, ev.event_x, ev.event_y);
      return;
    }
    lastPress_ = ev;
    press_ = &ev;
    Deliver(PreviewEvent::kButtonDown, ev.event, 0, ev.event_x, ev.event_y);
    press_ = nullptr;
  }

  XcbConnectionPtr conn_;  // first member: closed after everything that uses it
  xcb_screen_t* screen_;
  const Procedure procedure_;
  RECT primary_{};
  xcb_atom_t netWmState_ = XCB_NONE, fullScreenState_ = XCB_NONE, aboveState_ = XCB_NONE;
  xcb_atom_t netWmName_ = XCB_NONE, utf8String_ = XCB_NONE;
  xcb_cursor_t blankCursor_ = XCB_NONE;
  std::unique_ptr<X11Painter> painter_;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // started after construction, joined by the destructor

  std::mutex mu_;
  std::map<WindowHandle, WindowState> windows_;      // guarded by mu_
  std::vector<Timer> timers_;                        // guarded by mu_
  std::deque<std::pair<WindowHandle, int>> posted_;  // guarded by mu_
  uint64_t droppedPosts_ = 0;                        // guarded by mu_

  // Event thread only (and the constructor, before the thread starts).
  std::vector<xcb_keycode_t> escapeKeys_;
  std::optional<xcb_button_press_event_t> lastPress_;
  const xcb_button_press_event_t* press_ = nullptr;  // the press being handled
};

}  // namespace

std::unique_ptr<PreviewDisplay> OpenX11PreviewDisplay(const char* display,
                                                      PreviewDisplay::Procedure procedure,
                                                      std::string* error) {
  int screenNumber = 0;
  XcbConnectionPtr conn = ConnectXcb(display, &screenNumber, error);
  if (!conn) return nullptr;
  auto previewDisplay =
      std::make_unique<X11PreviewDisplay>(std::move(conn), screenNumber, std::move(procedure));
  if (!previewDisplay->StartThread(error)) return nullptr;
  return previewDisplay;
}

}  // namespace platform
