// The in-memory desktop and its Screen views. Every access goes through the desktop's one lock.
#include "platform/screen/SyntheticScreen.h"

#include <algorithm>
#include <cstring>

namespace platform {

// Shared through a shared_ptr by the desktop and every view it opened, so it outlives the desktop
// while a view holds it; every field below is read and written only with mu held.
struct SyntheticDesktop::State {
  struct Window {
    RECT rect;
    bool shown;
    uint64_t order;  // higher is nearer the top
    std::string title;
  };
  // Mutable so that const readers such as VirtualScreen, Pixel and InvalidateCount can lock it.
  mutable std::mutex mu;
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // guarded by mu, like everything below
  POINT pointer{0, 0};
  CursorImage cursor;
  std::map<WindowHandle, Window> windows;
  // Counts Invalidate calls per handle, including handles that were never set as windows or were
  // removed.
  std::map<WindowHandle, int> invalidated;
  // Pre-incremented in SetWindow, so the first window gets order 1 and every later call gets a
  // larger, unique one.
  uint64_t nextOrder = 0;
};

namespace {

class SyntheticScreen final : public Screen {
 public:
  explicit SyntheticScreen(std::shared_ptr<SyntheticDesktop::State> s) : s_(std::move(s)) {}

  RECT VirtualScreen() const override {
    std::lock_guard lk(s_->mu);
    return RECT{0, 0, s_->width, s_->height};
  }
  // Locks through VirtualScreen, so it must not be called with mu already held: std::mutex is not
  // recursive.
  RECT PrimaryMonitor() const override { return VirtualScreen(); }

  bool Pointer(POINT& at) override {
    std::lock_guard lk(s_->mu);
    at = s_->pointer;
    return true;
  }

  bool Cursor(CursorImage& out) override {
    std::lock_guard lk(s_->mu);
    // An empty sprite means no cursor; the sprite's own x and y are replaced by the current
    // pointer.
    if (s_->cursor.argb.empty()) return false;
    out = s_->cursor;
    out.x = s_->pointer.x;
    out.y = s_->pointer.y;
    return true;
  }

  bool GrabBGRX(const RECT& a, uint8_t* dst, size_t dstStride) override {
    std::lock_guard lk(s_->mu);
    if (!dst || a.left < 0 || a.top < 0 || a.right > s_->width || a.bottom > s_->height ||
        a.left >= a.right || a.top >= a.bottom) {
      return false;
    }
    for (int y = a.top; y < a.bottom; ++y) {
      uint8_t* row = dst + (y - a.top) * dstStride;
      for (int x = a.left; x < a.right; ++x) {
        // Words are 0x00RRGGBB, so the low byte is blue: 0x00112233 is written as 0x33, 0x22,
        // 0x11, 255.
        const uint32_t rgb = s_->pixels[size_t(y) * s_->width + x];
        uint8_t* p = row + (x - a.left) * 4;
        p[0] = static_cast<uint8_t>(rgb);
        p[1] = static_cast<uint8_t>(rgb >> 8);
        p[2] = static_cast<uint8_t>(rgb >> 16);
        p[3] = 255;
      }
    }
    return true;
  }

  // Stands in for a server's shared memory with a buffer of the view's own; the fourth bytes are
  // what the desktop stores there (0) unless asked to be opaque.
  uint8_t* GrabSharedBGRX(const RECT& a, bool opaque) override {
    // Widths are taken in 64 bits so that extreme LONG edges cannot overflow; the size check
    // bounds the buffer before the resize, and GrabBGRX then checks the area's position.
    const int64_t w = int64_t{a.right} - a.left, h = int64_t{a.bottom} - a.top;
    const RECT desktop = VirtualScreen();
    if (w <= 0 || h <= 0 || w > desktop.right || h > desktop.bottom) return nullptr;
    shared_.resize(static_cast<size_t>(w * h * 4));
    if (!GrabBGRX(a, shared_.data(), static_cast<size_t>(w) * 4)) return nullptr;
    // Fill and InvertRect keep every stored top byte at 0, so a non-opaque picture reports 0 in
    // the fourth bytes.
    if (!opaque) {
      for (size_t i = 3; i < shared_.size(); i += 4) shared_[i] = 0;
    }
    return shared_.data();
  }

  bool WindowRect(WindowHandle window, RECT& out) override {
    std::lock_guard lk(s_->mu);
    auto it = s_->windows.find(window);
    if (it == s_->windows.end() || !it->second.shown) return false;
    out = it->second.rect;
    return true;
  }

  // Among shown windows that contain the point (right and bottom edges excluded), the highest
  // order wins: windows of order 2 and 5 both under the point give the one of order 5.
  WindowHandle WindowAt(POINT at) override {
    std::lock_guard lk(s_->mu);
    WindowHandle best = 0;
    uint64_t bestOrder = 0;
    for (const auto& [h, w] : s_->windows) {
      const RECT& r = w.rect;
      if (w.shown && at.x >= r.left && at.x < r.right && at.y >= r.top && at.y < r.bottom &&
          (best == 0 || w.order > bestOrder)) {
        best = h;
        bestOrder = w.order;
      }
    }
    return best;
  }

  // Hidden windows are listed too, with viewable false; orders are unique, so the descending sort
  // puts the most recently set window first.
  std::vector<TopWindow> TopWindows() override {
    std::lock_guard lk(s_->mu);
    std::vector<std::pair<uint64_t, TopWindow>> byOrder;
    for (const auto& [h, w] : s_->windows)
      byOrder.push_back({w.order, TopWindow{h, w.title, w.shown}});
    std::sort(byOrder.begin(), byOrder.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<TopWindow> out;
    for (auto& [order, w] : byOrder) out.push_back(std::move(w));
    return out;
  }

  bool InvertRect(const RECT& a) override {
    std::lock_guard lk(s_->mu);
    // Clips the area to the desktop and refuses only when nothing is left of it.
    const int l = std::max<int>(a.left, 0), t = std::max<int>(a.top, 0);
    const int r = std::min<int>(a.right, s_->width), b = std::min<int>(a.bottom, s_->height);
    if (l >= r || t >= b) return false;
    for (int y = t; y < b; ++y) {
      // Flips only the colour bits, so the top byte stays 0 and a second call restores the pixels:
      // 0x00102030 becomes 0x00efdfcf.
      for (int x = l; x < r; ++x) s_->pixels[size_t(y) * s_->width + x] ^= 0x00ffffffu;
    }
    return true;
  }

  void Invalidate(WindowHandle window) override {
    std::lock_guard lk(s_->mu);
    ++s_->invalidated[window];
  }

 private:
  std::shared_ptr<SyntheticDesktop::State> s_;
  std::vector<uint8_t> shared_;  // the last GrabSharedBGRX picture
};

}  // namespace

SyntheticDesktop::SyntheticDesktop(int width, int height) : state_(std::make_shared<State>()) {
  state_->width = width;
  state_->height = height;
  // Zero words are black.
  state_->pixels.assign(size_t(width) * height, 0);
}

// Clips silently to the desktop and drops the top byte, keeping the stored X byte at 0.
void SyntheticDesktop::Fill(const RECT& a, uint32_t rgb) {
  std::lock_guard lk(state_->mu);
  for (int y = std::max<int>(a.top, 0); y < std::min<int>(a.bottom, state_->height); ++y) {
    for (int x = std::max<int>(a.left, 0); x < std::min<int>(a.right, state_->width); ++x) {
      state_->pixels[size_t(y) * state_->width + x] = rgb & 0x00ffffffu;
    }
  }
}

uint32_t SyntheticDesktop::Pixel(int x, int y) const {
  std::lock_guard lk(state_->mu);
  // An index outside the pixel vector throws std::out_of_range through at().
  return state_->pixels.at(size_t(y) * state_->width + x);
}

void SyntheticDesktop::SetPointer(POINT at) {
  std::lock_guard lk(state_->mu);
  state_->pointer = at;
}

void SyntheticDesktop::SetCursor(const CursorImage& sprite) {
  std::lock_guard lk(state_->mu);
  state_->cursor = sprite;
}

// Creates the window or updates it, and every call raises it above all others; an existing title
// is kept.
void SyntheticDesktop::SetWindow(WindowHandle window, const RECT& rect, bool shown) {
  std::lock_guard lk(state_->mu);
  State::Window& w = state_->windows[window];
  w.rect = rect;
  w.shown = shown;
  w.order = ++state_->nextOrder;
}

// The window's invalidate count is kept.
void SyntheticDesktop::RemoveWindow(WindowHandle window) {
  std::lock_guard lk(state_->mu);
  state_->windows.erase(window);
}

void SyntheticDesktop::SetWindowTitle(WindowHandle window, const std::string& title) {
  std::lock_guard lk(state_->mu);
  auto it = state_->windows.find(window);
  // A title for a handle that SetWindow has not added is dropped, so SetWindow must come first.
  if (it != state_->windows.end()) it->second.title = title;
}

int SyntheticDesktop::InvalidateCount(WindowHandle window) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->invalidated.find(window);
  return it == state_->invalidated.end() ? 0 : it->second;
}

std::unique_ptr<Screen> SyntheticDesktop::Open() const {
  // Each call makes a separate view with its own shared picture buffer, all over the same state.
  return std::make_unique<SyntheticScreen>(state_);
}

}  // namespace platform
