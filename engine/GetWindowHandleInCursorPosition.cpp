// The window picker's thread: one pass about every 33 ms, each framing the window under the
// pointer and removing the frame from the window framed before.
#include "engine/GetWindowHandleInCursorPosition.h"

#include <algorithm>
#include <chrono>

#include "engine/LogWriter.h"

namespace {

// About 30 passes a second: the frame keeps up with a hand moving the mouse.
constexpr auto kPassInterval = std::chrono::milliseconds(33);
// Thickness of the frame's strips in pixels.
constexpr int kFrameThickness = 4;

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

CGetWindowHandleInCursorPosition::CGetWindowHandleInCursorPosition(ScreenOpener opener)
    : opener_(std::move(opener)) {}

CGetWindowHandleInCursorPosition::~CGetWindowHandleInCursorPosition() { Stop(); }

void CGetWindowHandleInCursorPosition::Start() {
  std::lock_guard owner(ownerMu_);
  if (started_) return;
  if (!screen_ && opener_) {
    std::string error;
    screen_ = opener_(&error);
    if (screen_) {
      const RECT primary = screen_->PrimaryMonitor();
      screenWidth_ = primary.right - primary.left;
      screenHeight_ = primary.bottom - primary.top;
    } else {
      SC_LOG_INFO("CGetWindowHandleInCursorPosition::Start", "no desktop to pick from: %s",
                  error.c_str());
    }
  }
  running_ = true;
  if (!CTVThread::Start()) {
    SC_LOG_INFO("CGetWindowHandleInCursorPosition::Start", "the picker thread did not start");
  }
  started_ = true;
}

WindowHandle CGetWindowHandleInCursorPosition::Stop() {
  std::lock_guard owner(ownerMu_);
  if (started_) {
    {
      std::lock_guard lk(mu_);
      running_ = false;
    }
    wake_.notify_all();
    StopThread();
    started_ = false;
  }
  std::lock_guard lk(mu_);
  RemoveFrameLocked();
  return picked_;
}

int CGetWindowHandleInCursorPosition::ThreadProcMain() {
  auto next = std::chrono::steady_clock::now();
  while (running_) {
    Pass();
    next += kPassInterval;
    std::unique_lock lk(mu_);
    wake_.wait_until(lk, next, [this] { return !running_; });
  }
  std::lock_guard lk(mu_);
  RemoveFrameLocked();
  return 0;
}

void CGetWindowHandleInCursorPosition::Pass() {
  if (!screen_) return;
  POINT at;
  RECT rect;
  if (!screen_->Pointer(at)) return;
  const WindowHandle window = screen_->WindowAt(at);
  if (window == 0 || !screen_->WindowRect(window, rect)) return;

  std::lock_guard lk(mu_);
  if (framed_) {
    if (window == picked_ && SameRect(rect, framedRect_)) return;
    // Repainting the window framed before removes its frame.
    screen_->Invalidate(picked_);
    framed_ = false;
  } else {
    screen_->Invalidate(window);
  }
  DrawWindowFrame(rect);
  framed_ = true;
  framedRect_ = rect;
  picked_ = window;
}

void CGetWindowHandleInCursorPosition::RemoveFrameLocked() {
  if (!framed_) return;
  if (screen_) screen_->Invalidate(picked_);
  framed_ = false;
}

void CGetWindowHandleInCursorPosition::DrawWindowFrame(const RECT& r) {
  if (r.right <= 0 || r.bottom <= 0) return;
  const LONG left = std::max<LONG>(r.left, 0);
  const LONG top = std::max<LONG>(r.top, 0);
  const LONG right = std::min<LONG>(r.right, screenWidth_);
  const LONG bottom = std::min<LONG>(r.bottom, screenHeight_);
  const LONG t = kFrameThickness;
  const RECT strips[] = {
      {left, top + t, left + t, bottom - t},    // left
      {left, top, right, top + t},              // top
      {right - t, top + t, right, bottom - t},  // right
      {left, bottom - t, right, bottom},        // bottom
  };
  for (const RECT& s : strips) {
    // A window thinner than two strips leaves some of them empty or inside out: skip those.
    if (s.left < s.right && s.top < s.bottom) screen_->InvertRect(s);
  }
}
