// The capture-area frame: its shape, its reports, the follow timer and the ratio drag. UI thread.
#include "app/CaptureDlg.h"

#include <QCursor>
#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QWidget>

#include <algorithm>

#include "app/ScreenCaptureProxy.h"
#include "common/UserInfo.h"

using namespace skin;

// Example: a 400x300 frame with the pointer at (100, 50) gives half = 150 and max(50, 119) = 119,
// so the corner is (-100, -31); the caption sits above the screen and the captured area starts at
// y = 0.
POINT FollowPosition(POINT cursor, int frameWidth, int frameHeight) {
  const int half = frameHeight / 2;
  return POINT{cursor.x - frameWidth / 2,
               std::max<LONG>(cursor.y, half - kCaptureCaptionHeight) - half};
}

std::optional<SIZE> RatioResize(const RECT& window, int x, int y, int outWidth, int outHeight,
                                const RECT& virtualScreen) {
  // Example: a landscape window at left 1500, x = 640, output 1600x800 (ratio 2). This gives
  // 640x320 at first; the right edge 2140 passes a desktop edge of 1920, so the size is cut to
  // 420x210.
  if (x < 0 || y < 0 || outWidth <= 0 || outHeight <= 0) return std::nullopt;
  const float ratio = static_cast<float>(outWidth) / static_cast<float>(outHeight);
  int width = 0, height = 0;
  // A window whose width and height are equal counts as portrait and follows y.
  if (window.right - window.left > window.bottom - window.top) {
    width = x;
    height = static_cast<int>(static_cast<float>(width) / ratio);
  } else {
    height = y;
    width = static_cast<int>(static_cast<float>(height) * ratio);
  }
  // Checked against the new edges, so the frame never reaches past the desktop.
  if (window.left + width > virtualScreen.right) {
    width = virtualScreen.right - window.left;
    height = static_cast<int>(static_cast<float>(width) / ratio);
  }
  if (window.top + height > virtualScreen.bottom) {
    height = virtualScreen.bottom - window.top;
    width = static_cast<int>(static_cast<float>(height) * ratio);
  }
  return SIZE{width, height};
}

CCaptureDlg::CCaptureDlg(CCaptureNotify* notify) : m_pNotify(notify) {}

CCaptureDlg::~CCaptureDlg() = default;

void CCaptureDlg::SetProxy(std::shared_ptr<CScreenCaptureProxy> proxy) {
  m_pProxy = std::move(proxy);
}

RECT CCaptureDlg::GetLastRect() {
  // m_lock guards m_rcLast, which Report writes.
  std::lock_guard lk(m_lock);
  return m_rcLast;
}

void CCaptureDlg::InitWindow() {
  SetStyle(GetStyle() & WS_THICKFRAME);
  SetExStyle(GetExStyle() ^ WS_EX_TOOLWINDOW);
  m_pCapture = m_PaintManager.FindControl("capture");
  m_pWidthLabel = m_PaintManager.FindControl("widthLabel");
  m_pHeightLabel = m_PaintManager.FindControl("heightLabel");
  PostMessage(WM_PAINT);
  m_pAccount = UserInfo::GetInstance();
  // The flags are copied once here. FollowCursor re-reads the follow flag on each tick, while the
  // smooth flag changes only through SetSmooth.
  m_bSmooth = m_pAccount->_iSmoothZoom ? 1 : 0;
  m_bFollow = m_pAccount->_iMouseFollow ? 1 : 0;
  // The follow timer belongs to the window: it stops when the window goes, before the object.
  SetTimer(*this, kFollowTimer, kFollowPeriodMs);
  // The shape is cut and the first rectangle reported as soon as the controls are found, without
  // waiting for a size notification.
  UpdateShape();
  ReportCaptureRect();
}

const NotifyMap* CCaptureDlg::GetMessageMap() const {
  static const NotifyMap map = NotifyMap::Of<CCaptureDlg>(
      WindowImplBase::GetMessageMap(), {{"windowsize", &CCaptureDlg::OnWindowSize}});
  return &map;
}

void CCaptureDlg::Notify(TNotifyUI& msg) {
  // The shape follows every size, whatever the flags say about reporting it.
  if (msg.sType == "windowsize") UpdateShape();
  WindowImplBase::Notify(msg);
}

RECT CCaptureDlg::CaptureClientRect() const {
  RECT client{};
  GetClientRect(GetHWND(), &client);
  // Example: a client area of 400x331 gives {0, 31, 400, 331}. One only 20 pixels high gives a top
  // of 20 and therefore an empty rectangle.
  return RECT{0, std::min<LONG>(kCaptureCaptionHeight, client.bottom), client.right, client.bottom};
}

bool CCaptureDlg::CaptureRect(RECT& screen) const {
  if (m_pCapture == nullptr) return false;
  const RECT r = CaptureClientRect();
  POINT topLeft{r.left, r.top};
  if (!ClientToScreen(GetHWND(), &topLeft)) return false;
  // Only the top-left corner is converted; the width and height carry over unchanged from the
  // client rectangle.
  screen =
      RECT{topLeft.x, topLeft.y, topLeft.x + (r.right - r.left), topLeft.y + (r.bottom - r.top)};
  return true;
}

void CCaptureDlg::UpdateShape() {
  QWidget* widget = GetWidget();
  if (widget == nullptr) return;
  const RECT c = CaptureClientRect();
  // Example: for the capture rectangle {0, 31, 400, 331}, the hole starts at (3, 34) and is
  // 394x294 pixels.
  const QRect hole(c.left + kCaptureBorder, c.top + kCaptureBorder,
                   c.right - c.left - 2 * kCaptureBorder, c.bottom - c.top - 2 * kCaptureBorder);
  QRegion shape(widget->rect());
  // A frame too small for a hole with positive width and height keeps the whole window opaque.
  if (hole.isValid()) shape -= QRegion(hole);
  widget->setMask(shape);
}

void CCaptureDlg::ShowSize(const RECT& rect) {
  if (m_pWidthLabel == nullptr || m_pHeightLabel == nullptr) return;
  // The labels show the captured area without the ring, so a rectangle 400 pixels wide reads 394.
  m_pWidthLabel->SetText(std::to_wstring(rect.right - rect.left - 2 * kCaptureBorder));
  m_pHeightLabel->SetText(std::to_wstring(rect.bottom - rect.top - 2 * kCaptureBorder));
}

void CCaptureDlg::Report(const RECT& rect) {
  // A hidden frame stands for nothing: full-screen capture or a chosen window hid it, and its
  // rectangle must not take the capture back from them.
  if (!IsWindowVisible(GetHWND())) return;
  // The rectangle is stored and handed on under the lock, so GetLastRect never reads it half
  // written.
  std::lock_guard lk(m_lock);
  m_rcLast = rect;
  if (m_pNotify != nullptr) m_pNotify->OnCaptureRectChanged(m_rcLast);
}

void CCaptureDlg::ReportCaptureRect() {
  RECT rect{};
  if (!CaptureRect(rect)) return;
  ShowSize(rect);
  Report(rect);
}

void CCaptureDlg::OnWindowSize(TNotifyUI&) {
  // With neither flag set, sizes are reported from the WM_NCHITTEST path in HandleMessage instead.
  if (m_bSmooth == 0 && m_bFollow == 0) return;
  ReportCaptureRect();
}

bool CCaptureDlg::IsInCaption(POINT screen) const {
  POINT p = screen;
  if (!ScreenToClient(GetHWND(), &p)) return false;
  RECT client{};
  GetClientRect(GetHWND(), &client);
  const RECT caption = m_PaintManager.GetCaptionRect();
  // A caption bottom of -1 means the caption runs the full client height; caption.right is an
  // inset from the right edge, not a coordinate.
  const LONG bottom = caption.bottom == -1 ? client.bottom : caption.bottom;
  return caption.left + client.left <= p.x && p.x < client.right - caption.right &&
         caption.top <= p.y && p.y < bottom;
}

void CCaptureDlg::ResizeKeepingRatio(int x, int y) {
  if (m_pProxy == nullptr) return;
  RECT window{};
  if (!GetWindowRect(GetHWND(), &window)) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect v = screen->virtualGeometry();
  const RECT desktop{v.left(), v.top(), v.left() + v.width(), v.top() + v.height()};
  const std::optional<SIZE> size =
      RatioResize(window, x, y, m_pProxy->m_iOutWidth, m_pProxy->m_iOutHeight, desktop);
  if (!size) return;
  // Only the size changes; the left and top are kept, so the frame grows and shrinks from its
  // top-left corner.
  MoveWindow(GetHWND(), window.left, window.top, size->cx, size->cy, true);
}

void CCaptureDlg::FollowCursor() {
  // The flag is re-read on each tick, so a change to the account takes effect while the frame is
  // open.
  m_bFollow = m_pAccount != nullptr && m_pAccount->_iMouseFollow ? 1 : 0;
  if (m_bFollow == 0 || !IsWindowVisible(GetHWND())) return;
  const QPoint cursor = QCursor::pos();
  RECT window{};
  if (!GetWindowRect(GetHWND(), &window)) return;
  const POINT to = FollowPosition(POINT{cursor.x(), cursor.y()}, window.right - window.left,
                                  window.bottom - window.top);
  // When the pointer has not moved the frame, nothing is requested from the display.
  if (to.x == window.left && to.y == window.top) return;
  SetWindowPos(GetHWND(), HWND_TOPMOST, to.x, to.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOREDRAW);
}

LRESULT CCaptureDlg::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // In the ratio mode, a press on the border starts a drag of its own and is swallowed, so the
  // toolkit never starts its own free resize.
  if (m_iMode == CAPTURE_MODE_RATIO) {
    switch (message) {
      case WM_NCLBUTTONDOWN:
        if (IsInCaption(POINT{LowPart(lParam), HighPart(lParam)})) break;  // the toolkit moves it
        m_iDragging = 1;  // the press holds the pointer until it is let go
        return 0;
      case WM_NCLBUTTONUP:
      case WM_LBUTTONUP:
        if (m_iDragging == 0) break;
        m_iDragging = 0;
        return 0;
      case WM_MOUSEMOVE: {
        // Every mouse move is swallowed in this mode, dragging or not, so the base handler never
        // sees one.
        if (m_iDragging != 0) {
          const int x = LowPart(lParam), y = HighPart(lParam);
          POINT screen{x, y};
          ClientToScreen(GetHWND(), &screen);
          // The client point is used directly as the width and height candidates; points inside
          // the caption strip are ignored.
          if (!IsInCaption(screen)) ResizeKeepingRatio(x, y);
        }
        return 0;
      }
      default:
        break;
    }
  }
  // When not following, each hit test re-reports the rectangle; this covers frames that WM_MOVE
  // and OnWindowSize leave unreported when smoothing is also off.
  if (message == WM_NCHITTEST && m_bFollow == 0) ReportCaptureRect();
  return WindowImplBase::HandleMessage(message, wParam, lParam);
}

LRESULT CCaptureDlg::HandleCustomMessage(UINT message, WPARAM wParam, LPARAM, bool& handled) {
  switch (message) {
    case WM_DESTROY:
      // Destroying the frame posts quit, which ends the message loop and so the program.
      PostQuitMessage(0);
      handled = true;
      return 0;
    case WM_CLOSE:
      // Destroying the frame ends the program: a close from outside is the receiver's question.
      if (m_pNotify != nullptr) {
        m_pNotify->OnCaptureClose();
        handled = true;
      }
      return 0;
    case WM_MOVE:
      // Moves are reported only when smoothing or following is on.
      if (m_pCapture != nullptr && (m_bSmooth != 0 || m_bFollow != 0)) ReportCaptureRect();
      return 0;
    case WM_KEYDOWN:
      // Every key press is swallowed, so keys do nothing to the frame.
      handled = true;
      return 0;
    case WM_TIMER:
      // Other timers are left unhandled.
      if (wParam == kFollowTimer) {
        FollowCursor();
        handled = true;
      }
      return 0;
    default:
      return 0;
  }
}
