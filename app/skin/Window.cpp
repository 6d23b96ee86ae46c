// CWindowWnd and WindowImplBase over a frameless top-level QWidget: messages posted to it, Qt's
// events turned into window messages, dragging by the caption and borders, timers, the modal loop
// and destruction in the order the windows rely on. UI thread only.
#include "app/skin/Window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>

#include "app/skin/Registry.h"
#include "app/skin/SkinBuilder.h"

namespace skin {

// Shared between ShowModal and Destroy through a shared_ptr, so ShowModal can still read closed
// and code after the window object has been deleted inside its loop.
struct ModalState {
  QEventLoop* loop = nullptr;
  bool closed = false;
  UINT code = 0;
};

namespace {

QPoint PointOf(LPARAM l) { return QPoint(LowPart(l), HighPart(l)); }
LPARAM ParamOf(const QPoint& p) { return MakeLParam(p.x(), p.y()); }

// The virtual key of a key event; 0 for keys the windows never look at.
UINT VirtualKey(const QKeyEvent& e) {
  const int key = e.key();
  // Letters and digits map to their uppercase ASCII codes, so Qt::Key_C gives 'C' and Qt::Key_7
  // gives '7'.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<UINT>('A' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<UINT>('0' + (key - Qt::Key_0));
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return VK_F1 + static_cast<UINT>(key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VK_RETURN;
    case Qt::Key_Space:
      return VK_SPACE;
    case Qt::Key_Escape:
      return VK_ESCAPE;
    case Qt::Key_Tab:
      return VK_TAB;
    case Qt::Key_Backspace:
      return VK_BACK;
    case Qt::Key_Delete:
      return VK_DELETE;
    case Qt::Key_Left:
      return VK_LEFT;
    case Qt::Key_Up:
      return VK_UP;
    case Qt::Key_Right:
      return VK_RIGHT;
    case Qt::Key_Down:
      return VK_DOWN;
    default:
      return 0;
  }
}

// HTCAPTION, HTCLIENT and any other code give no edges; BeginDrag treats no edges as a move for
// HTCAPTION and as nothing to do otherwise.
Qt::Edges EdgesOf(LRESULT hit) {
  switch (hit) {
    case HTLEFT:
      return Qt::LeftEdge;
    case HTRIGHT:
      return Qt::RightEdge;
    case HTTOP:
      return Qt::TopEdge;
    case HTBOTTOM:
      return Qt::BottomEdge;
    case HTTOPLEFT:
      return Qt::TopEdge | Qt::LeftEdge;
    case HTTOPRIGHT:
      return Qt::TopEdge | Qt::RightEdge;
    case HTBOTTOMLEFT:
      return Qt::BottomEdge | Qt::LeftEdge;
    case HTBOTTOMRIGHT:
      return Qt::BottomEdge | Qt::RightEdge;
    default:
      return {};
  }
}

Qt::CursorShape CursorOf(LRESULT hit) {
  switch (hit) {
    case HTLEFT:
    case HTRIGHT:
      return Qt::SizeHorCursor;
    case HTTOP:
    case HTBOTTOM:
      return Qt::SizeVerCursor;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT:
      return Qt::SizeFDiagCursor;
    case HTTOPRIGHT:
    case HTBOTTOMLEFT:
      return Qt::SizeBDiagCursor;
    default:
      return Qt::ArrowCursor;
  }
}

}  // namespace

// The window's widget: it receives the posted messages and turns Qt's events into messages.
class SkinWindowWidget : public QWidget {
 public:
  explicit SkinWindowWidget(CWindowWnd* w) : window(w) {
    // Tracking delivers moves with no button held, so the cursor follows the hit test everywhere;
    // StrongFocus lets the widget receive key presses.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
  }

  CWindowWnd* window;  // null once the window is destroyed
  // Set at the end of Create, it keeps the resizing and moving done there from being reported as
  // WM_MOVE or windowsize.
  bool created = false;

  // The toolkit's handling of a press on the caption or a border: the window manager moves or
  // resizes the window where it can; without one, the window follows the pointer itself.
  void BeginDrag(LRESULT hit, const QPoint& global) {
    const Qt::Edges edges = EdgesOf(hit);
    if (hit != HTCAPTION && edges == Qt::Edges()) return;
    QWindow* native = windowHandle();
    if (native != nullptr &&
        (hit == HTCAPTION ? native->startSystemMove() : native->startSystemResize(edges))) {
      return;
    }
    dragEdges_ = edges;
    dragging_ = true;
    dragStart_ = global;
    // The press point and the geometry at that moment are the base for every later Follow.
    startGeometry_ = geometry();
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() != detail::PostedMessageEvent::EventType()) return QWidget::event(e);
    auto* m = static_cast<detail::PostedMessageEvent*>(e);
    // A window gone since the post drops it; the registry's lock also orders the payload's
    // writes on the posting thread before the reads here.
    if (window != nullptr && IsWindow(m->target)) {
      window->Dispatch(m->message, m->wParam, m->lParam, m->payload.get());
    }
    // Returns true even for a dropped message, so the posted event is treated as handled and not
    // passed on.
    return true;
  }

  void closeEvent(QCloseEvent* e) override {
    // A close from outside (the window manager) is the window's WM_CLOSE to decide.
    e->ignore();
    // Posting rather than dispatching lets WM_CLOSE run from the loop after this event handler has
    // returned.
    if (window != nullptr) PostMessage(window->GetHWND(), WM_CLOSE);
  }

  void moveEvent(QMoveEvent*) override {
    if (window != nullptr && created) {
      // Sent only after creation; lParam carries the window's top left packed like other points.
      window->Dispatch(WM_MOVE, 0, ParamOf(geometry().topLeft()), nullptr);
    }
  }

  void resizeEvent(QResizeEvent*) override {
    if (window == nullptr) return;
    CControlUI* root = window->m_PaintManager.GetRoot();
    if (root == nullptr) return;
    // The root's widget fills the client area before anything hears of the new size.
    if (QWidget* content = root->GetWidget()) content->setGeometry(rect());
    if (created) window->m_PaintManager.SendNotify(root, "windowsize");
  }

  void keyPressEvent(QKeyEvent* e) override {
    const UINT vk = VirtualKey(*e);
    // Typing stays in an edit; only its Return reaches the window.
    const bool inEdit = qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr;
    // Keys with no virtual key, and typing in a line edit other than Return, go to Qt; the window
    // sees only WM_KEYDOWN with the key in wParam.
    if (window == nullptr || vk == 0 || (inEdit && vk != VK_RETURN)) {
      QWidget::keyPressEvent(e);
      return;
    }
    window->Dispatch(WM_KEYDOWN, vk, 0, nullptr);
  }

  void mousePressEvent(QMouseEvent* e) override {
    if (window == nullptr || e->button() != Qt::LeftButton) {
      QWidget::mousePressEvent(e);
      return;
    }
    const QPoint global = e->globalPosition().toPoint();
    // A handler of WM_NCHITTEST may destroy the window, which clears window, hence the check after
    // each dispatch.
    const LRESULT hit = window->Dispatch(WM_NCHITTEST, 0, ParamOf(global), nullptr);
    if (window == nullptr) return;
    // Remembered so the release is sent as WM_NCLBUTTONUP or WM_LBUTTONUP to match the press, even
    // if the pointer has moved since.
    nonClientPress_ = hit != HTCLIENT;
    if (nonClientPress_) {
      window->Dispatch(WM_NCLBUTTONDOWN, static_cast<WPARAM>(hit), ParamOf(global), nullptr);
    } else {
      window->Dispatch(WM_LBUTTONDOWN, 0, ParamOf(e->position().toPoint()), nullptr);
    }
  }

  void mouseMoveEvent(QMouseEvent* e) override {
    if (window == nullptr) return;
    const QPoint global = e->globalPosition().toPoint();
    if (dragging_) {
      // While the manual drag runs there is no hit test and no WM_MOUSEMOVE; the window just
      // follows the pointer.
      Follow(global);
      return;
    }
    const LRESULT hit = window->Dispatch(WM_NCHITTEST, 0, ParamOf(global), nullptr);
    if (window == nullptr) return;
    setCursor(CursorOf(hit));
    window->Dispatch(WM_MOUSEMOVE, 0, ParamOf(e->position().toPoint()), nullptr);
  }

  void mouseReleaseEvent(QMouseEvent* e) override {
    if (window == nullptr || e->button() != Qt::LeftButton) return;
    dragging_ = false;
    const QPoint global = e->globalPosition().toPoint();
    if (std::exchange(nonClientPress_, false)) {
      const LRESULT hit = window->Dispatch(WM_NCHITTEST, 0, ParamOf(global), nullptr);
      if (window != nullptr) {
        window->Dispatch(WM_NCLBUTTONUP, static_cast<WPARAM>(hit), ParamOf(global), nullptr);
      }
    } else {
      window->Dispatch(WM_LBUTTONUP, 0, ParamOf(e->position().toPoint()), nullptr);
    }
  }

 private:
  // Moves the window by the pointer's offset from the press, or shifts only the dragged edges,
  // each held so it cannot pass the opposite one: from left 100 and right 300, dragging the left
  // edge 250 to the right gives left min(350, 300) = 300.
  void Follow(const QPoint& global) {
    const QPoint delta = global - dragStart_;
    if (dragEdges_ == Qt::Edges()) {
      move(startGeometry_.topLeft() + delta);
      return;
    }
    QRect g = startGeometry_;
    if (dragEdges_ & Qt::LeftEdge) g.setLeft(std::min(g.left() + delta.x(), g.right()));
    if (dragEdges_ & Qt::RightEdge) g.setRight(std::max(g.right() + delta.x(), g.left()));
    if (dragEdges_ & Qt::TopEdge) g.setTop(std::min(g.top() + delta.y(), g.bottom()));
    if (dragEdges_ & Qt::BottomEdge) g.setBottom(std::max(g.bottom() + delta.y(), g.top()));
    setGeometry(g);
  }

  bool nonClientPress_ = false;
  bool dragging_ = false;
  Qt::Edges dragEdges_;
  QPoint dragStart_;
  QRect startGeometry_;
};

// ---- CWindowWnd

CWindowWnd::CWindowWnd() = default;

CWindowWnd::~CWindowWnd() {
  // Also when a handler deleted the object while its window was being destroyed.
  destroying_ = false;
  // Destroy(false) skips WM_DESTROY and OnFinalMessage: in the base destructor virtual calls no
  // longer reach the derived class, whose members are already gone.
  if (hwnd_ != 0) Destroy(false);
  *alive_ = false;
}

HWND CWindowWnd::Create(HWND parent, const std::wstring& title, DWORD style, DWORD exStyle, int x,
                        int y, int cx, int cy) {
  // An object makes at most one window at a time, and only on the UI thread; otherwise the result
  // is 0.
  if (hwnd_ != 0 || !IsUiThread()) return 0;
  // Windows come and go while the program runs; only PostQuitMessage ends it.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  style_ = style;
  exStyle_ = exStyle;
  owner_ = IsWindow(parent) ? parent : 0;
  widget_ = new SkinWindowWidget(this);
  widget_->setObjectName(QString::fromStdString(GetWindowClassName()));
  widget_->setWindowTitle(QString::fromStdWString(title));
  ApplyWindowFlags();
  // The handle exists before OnCreate, so the skin building it runs already has a window and paint
  // widget to attach to.
  hwnd_ = detail::Register(this, widget_, title, owner_);
  m_PaintManager.Init(hwnd_, widget_);

  std::string error;
  if (!OnCreate(&error)) {
    std::fprintf(stderr, "skin: window %s not made: %s\n", GetWindowClassName().c_str(),
                 error.c_str());
    // Undoing in reverse: the handle goes, the manager lets go, the widget forgets the window so
    // late events are dropped, and the widget is disposed.
    detail::Unregister(hwnd_);
    hwnd_ = 0;
    m_PaintManager.ReleaseWindow();
    widget_->window = nullptr;
    detail::DisposeWidget(std::exchange(widget_, nullptr));
    return 0;
  }
  const SIZE skinSize = m_PaintManager.GetInitSize();
  const SIZE minimum = m_PaintManager.GetMinInfo();
  widget_->setMinimumSize(minimum.cx, minimum.cy);
  // CW_USEDEFAULT is judged per side: cx = CW_USEDEFAULT and cy = 400 with a skin size of 990,690
  // gives 990 by 400.
  widget_->resize(cx == CW_USEDEFAULT ? skinSize.cx : cx, cy == CW_USEDEFAULT ? skinSize.cy : cy);
  if (x != CW_USEDEFAULT && y != CW_USEDEFAULT) widget_->move(x, y);
  widget_->created = true;

  // Kept in a local since OnCreated may destroy the window, which resets hwnd_, or delete the
  // object; the result is 0 then.
  const HWND self = hwnd_;
  OnCreated();
  if (IsWindow(self) && (style_ & WS_VISIBLE) != 0) ShowWindow(true, true);
  return IsWindow(self) ? self : 0;
}

QWidget* CWindowWnd::GetWidget() const { return Alive() ? widget_ : nullptr; }

bool CWindowWnd::Alive() const { return hwnd_ != 0 && widget_ != nullptr; }

void CWindowWnd::ShowWindow(bool show, bool takeFocus) {
  if (!Alive()) return;
  if (!show) {
    widget_->hide();
    return;
  }
  widget_->setWindowState(widget_->windowState() & ~Qt::WindowMinimized);
  widget_->show();
  // The owner keeps this window above it.
  if (CWindowWnd* owner = detail::Find(owner_); owner != nullptr && owner->widget_ != nullptr) {
    QWindow* mine = widget_->windowHandle();
    QWindow* theirs = owner->widget_->windowHandle();
    if (mine != nullptr && theirs != nullptr) mine->setTransientParent(theirs);
  }
  if (takeFocus) {
    widget_->raise();
    widget_->activateWindow();
  }
}

void CWindowWnd::CenterWindow() {
  if (!Alive()) return;
  QRect area;
  CWindowWnd* owner = detail::Find(owner_);
  // A visible owner's outer frame is the area to centre on; otherwise the screen's available area,
  // the widget's own screen first, then the primary one.
  if (owner != nullptr && owner->widget_ != nullptr && owner->widget_->isVisible()) {
    area = owner->widget_->frameGeometry();
  } else {
    QScreen* screen =
        widget_->screen() != nullptr ? widget_->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    area = screen->availableGeometry();
  }
  QRect frame = widget_->frameGeometry();
  frame.moveCenter(area.center());
  widget_->move(frame.topLeft());
}

UINT CWindowWnd::ShowModal() {
  if (!Alive()) return 0;
  // Only locals after the loop: the window object may be gone by then.
  const HWND self = hwnd_;
  const HWND owner = owner_;
  // Registered in modal_ so Destroy can end this loop and hand over the close code.
  auto state = std::make_shared<ModalState>();
  modal_ = state;
  // The owner takes no input while the modal loop runs; it is re-enabled after it and, when still
  // visible, activated.
  EnableWindow(owner, false);
  ShowWindow(true, true);
  QEventLoop loop;
  state->loop = &loop;
  const int result = detail::RunLoop(loop);
  state->loop = nullptr;
  EnableWindow(owner, true);
  // Looked up by handle, since this may be gone; a window destroyed in the loop already reset
  // modal_ itself.
  if (CWindowWnd* me = detail::Find(self)) me->modal_.reset();
  if (CWindowWnd* o = detail::Find(owner); o != nullptr && o->widget_ != nullptr) {
    if (o->widget_->isVisible()) o->widget_->activateWindow();
  }
  // A close delivers the WM_CLOSE code; any other exit of the loop, such as a quit, gives the
  // loop's own result.
  return state->closed ? state->code : static_cast<UINT>(result);
}

// The code rides in wParam to WM_CLOSE, which stores it as the close code; the window closes when
// the message is handled, not here.
void CWindowWnd::Close(UINT code) { PostMessage(WM_CLOSE, code); }

bool CWindowWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam,
                             std::unique_ptr<MessagePayload> payload) {
  return skin::PostMessage(hwnd_, message, wParam, lParam, std::move(payload));
}

// Only stored: style_ is read by Create's WS_VISIBLE test and by HitTest, so a change shows at the
// next hit test.
void CWindowWnd::SetStyle(DWORD style) { style_ = style; }

void CWindowWnd::SetExStyle(DWORD exStyle) {
  exStyle_ = exStyle;
  if (Alive()) ApplyWindowFlags();
}

void CWindowWnd::ApplyWindowFlags() {
  // Every window is frameless, with its caption and borders found by HitTest; topmost comes from
  // either SetWindowPos or the extended style.
  Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint;
  if ((exStyle_ & WS_EX_TOOLWINDOW) != 0) flags |= Qt::Tool;
  if (topmost_ || (exStyle_ & WS_EX_TOPMOST) != 0) flags |= Qt::WindowStaysOnTopHint;
  if (widget_->windowFlags() == flags) return;
  // Qt hides the window and makes a new native one for new flags; it comes back where it was.
  const bool visible = widget_->isVisible();
  const QRect geometry = widget_->geometry();
  widget_->setWindowFlags(flags);
  widget_->setGeometry(geometry);
  if (visible) widget_->show();
}

LRESULT CWindowWnd::Dispatch(UINT message, WPARAM wParam, LPARAM lParam, MessagePayload* payload) {
  // The scope defers widget deletion, and the copy of alive_ outlives this object if a handler
  // deletes it.
  const detail::BusyScope busy;
  const std::shared_ptr<bool> alive = alive_;
  // Nested dispatches each see their own payload; the outer one is put back afterwards, as long as
  // the object survives.
  const MessagePayload* outer = std::exchange(payload_, payload);
  LRESULT result = 0;
  if (message == detail::kRunTaskMessage) {
    if (auto* task = dynamic_cast<detail::TaskPayload*>(payload)) task->fn();
  } else {
    result = HandleMessage(message, wParam, lParam);
  }
  if (*alive) payload_ = outer;  // the handler may have deleted the window object
  return result;
}

LRESULT CWindowWnd::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (!Alive()) return 0;
  switch (message) {
    case WM_CLOSE:
      closeCode_ = static_cast<UINT>(wParam);
      Destroy(true);
      return 0;
    case WM_NCHITTEST:
      return HitTest(PointOf(lParam));
    case WM_NCLBUTTONDOWN:
      widget_->BeginDrag(static_cast<LRESULT>(wParam), PointOf(lParam));
      return 0;
    case WM_PAINT:
      widget_->update();
      return 0;
    default:
      return 0;
  }
}

// Border bands count only for WS_THICKFRAME windows, corners before sides: with width 990 and
// sizebox 4,4,4,4, x = 987 lies in the right band since 987 >= 990 - 4.
LRESULT CWindowWnd::HitTest(const QPoint& global) const {
  const QPoint p = widget_->mapFromGlobal(global);
  const int w = widget_->width();
  const int h = widget_->height();
  if ((style_ & WS_THICKFRAME) != 0) {
    const RECT box = m_PaintManager.GetSizeBox();
    const bool left = p.x() < box.left, right = p.x() >= w - box.right;
    const bool top = p.y() < box.top, bottom = p.y() >= h - box.bottom;
    if (top && left) return HTTOPLEFT;
    if (top && right) return HTTOPRIGHT;
    if (bottom && left) return HTBOTTOMLEFT;
    if (bottom && right) return HTBOTTOMRIGHT;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
  }
  const RECT caption = m_PaintManager.GetCaptionRect();
  // Caption left, top and right are insets, but bottom is the strip's lower edge: caption 0,0,0,36
  // makes every point with y below 36 HTCAPTION, unless a border band claimed it first.
  const int captionBottom = caption.bottom == -1 ? h : caption.bottom;
  if (p.x() >= caption.left && p.x() < w - caption.right && p.y() >= caption.top &&
      p.y() < captionBottom) {
    return HTCAPTION;
  }
  return HTCLIENT;
}

void CWindowWnd::Destroy(bool final) {
  // destroying_ stops re-entry, as when a WM_DESTROY handler destroys its own window again.
  if (hwnd_ == 0 || destroying_) return;
  destroying_ = true;
  const HWND self = hwnd_;
  const std::shared_ptr<bool> alive = alive_;
  // Owned windows go first, as their owner's WM_DESTROY may still count on them.
  for (HWND owned : detail::Owned(self)) DestroyWindow(owned);
  // Only a final destroy sends WM_DESTROY; if a handler deleted the object, Destroy returns at
  // once without touching any member.
  if (final) {
    Dispatch(WM_DESTROY, 0, 0, nullptr);
    if (!*alive) return;
  }
  detail::Unregister(self);
  hwnd_ = 0;
  for (auto& [id, timer] : timers_) {
    timer->stop();
    // deleteLater, since a timer's own tick may be on the stack.
    timer->deleteLater();
  }
  timers_.clear();
  if (modal_ != nullptr) {
    modal_->closed = true;
    modal_->code = closeCode_;
    // Ends a running modal loop with the close code, which ShowModal also reads from the state.
    if (modal_->loop != nullptr) modal_->loop->exit(static_cast<int>(closeCode_));
    modal_.reset();
  }
  m_PaintManager.ReleaseWindow();
  widget_->window = nullptr;
  detail::DisposeWidget(std::exchange(widget_, nullptr));
  destroying_ = false;
  if (final) OnFinalMessage(self);  // last: it may delete this
}

void CWindowWnd::OnFinalMessage(HWND) {}

// ---- NotifyMap, WindowImplBase

WindowImplBase::~WindowImplBase() { m_PaintManager.RemoveNotifier(this); }

bool NotifyMap::Dispatch(WindowImplBase* window, TNotifyUI& msg) const {
  // Walks from the most derived map through its bases; the first entry of the message type wins,
  // so a derived "click" entry hides WindowImplBase::OnClick. False when none matches.
  for (const NotifyMap* map = this; map != nullptr; map = map->base_) {
    for (const Entry& entry : map->entries_) {
      if (entry.type == msg.sType) {
        entry.handler(window, msg);
        return true;
      }
    }
  }
  return false;
}

void WindowImplBase::Notify(TNotifyUI& msg) {
  if (const NotifyMap* map = GetMessageMap()) map->Dispatch(this, msg);
}

// The default makes no custom controls, so every unknown class is reported and skipped.
CControlUI* WindowImplBase::CreateControl(std::string_view) { return nullptr; }

LRESULT WindowImplBase::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  bool handled = false;
  // The handled flag, not the result, decides whether the base class sees the message.
  const LRESULT result = HandleCustomMessage(message, wParam, lParam, handled);
  if (handled) return result;
  return CWindowWnd::HandleMessage(message, wParam, lParam);
}

LRESULT WindowImplBase::HandleCustomMessage(UINT, WPARAM, LPARAM, bool&) { return 0; }

void WindowImplBase::OnClick(TNotifyUI& msg) {
  if (msg.pSender == nullptr) return;
  const std::string& name = msg.pSender->GetName();
  // Reacts to controls by name: "closebtn" posts a close, "minbtn" minimises the paint window.
  if (name == "closebtn") {
    Close();
  } else if (name == "minbtn") {
    if (QWidget* w = m_PaintManager.GetPaintWindow()) w->showMinimized();
  }
}

const NotifyMap* WindowImplBase::GetMessageMap() const {
  static const NotifyMap map =
      NotifyMap::Of<WindowImplBase>(nullptr, {{"click", &WindowImplBase::OnClick}});
  return &map;
}

bool WindowImplBase::OnCreate(std::string* error) {
  std::vector<std::string> problems;
  const bool built = CDialogBuilder::Create(GetSkinFile(), this, &m_PaintManager, error, &problems);
  for (const std::string& problem : problems) std::fprintf(stderr, "skin: %s\n", problem.c_str());
  return built;
}

void WindowImplBase::OnCreated() {
  // Registered only after creation succeeded, and before InitWindow, so notifications sent from
  // InitWindow already reach the window.
  m_PaintManager.AddNotifier(this);
  InitWindow();
}

// ---- Operations by handle

namespace {
// The window object of a live handle, on the UI thread only.
CWindowWnd* Live(HWND window) { return IsUiThread() ? detail::Find(window) : nullptr; }
}  // namespace

bool DestroyWindow(HWND window) {
  CWindowWnd* w = Live(window);
  if (w == nullptr) return false;
  // The full path with WM_DESTROY and OnFinalMessage; false off the UI thread or for a dead
  // handle.
  w->Destroy(true);
  return true;
}

HWND GetParent(HWND window) {
  CWindowWnd* w = Live(window);
  return w != nullptr && IsWindow(w->owner_) ? w->owner_ : 0;
}

bool EnableWindow(HWND window, bool enable) {
  CWindowWnd* w = Live(window);
  if (w == nullptr) return false;
  w->widget_->setEnabled(enable);
  return true;
}

bool IsWindowVisible(HWND window) {
  CWindowWnd* w = Live(window);
  return w != nullptr && w->widget_->isVisible();
}

bool SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  CWindowWnd* w = Live(window);
  if (w == nullptr) return false;
  // Only HWND_TOPMOST and HWND_NOTOPMOST change the z-order; other insertAfter values are ignored.
  if ((flags & SWP_NOZORDER) == 0 &&
      (insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST)) {
    w->topmost_ = insertAfter == HWND_TOPMOST;
    w->ApplyWindowFlags();
  }
  QWidget* widget = w->widget_;
  if ((flags & SWP_NOMOVE) == 0) widget->move(x, y);
  if ((flags & SWP_NOSIZE) == 0) widget->resize(cx, cy);
  if ((flags & SWP_HIDEWINDOW) != 0) widget->hide();
  if ((flags & SWP_SHOWWINDOW) != 0) w->ShowWindow(true, (flags & SWP_NOACTIVATE) == 0);
  return true;
}

bool MoveWindow(HWND window, int x, int y, int width, int height, bool repaint) {
  CWindowWnd* w = Live(window);
  if (w == nullptr) return false;
  w->widget_->setGeometry(x, y, width, height);
  if (repaint) w->widget_->update();
  return true;
}

bool GetWindowRect(HWND window, RECT* rect) {
  CWindowWnd* w = Live(window);
  if (w == nullptr || rect == nullptr) return false;
  // Right and bottom are exclusive: left 10 and width 100 give right 110, one past QRect::right().
  const QRect g = w->widget_->frameGeometry();
  *rect = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
  return true;
}

bool GetClientRect(HWND window, RECT* rect) {
  CWindowWnd* w = Live(window);
  if (w == nullptr || rect == nullptr) return false;
  *rect = RECT{0, 0, w->widget_->width(), w->widget_->height()};
  return true;
}

bool ClientToScreen(HWND window, POINT* point) {
  CWindowWnd* w = Live(window);
  if (w == nullptr || point == nullptr) return false;
  const QPoint p = w->widget_->mapToGlobal(QPoint(point->x, point->y));
  *point = POINT{p.x(), p.y()};
  return true;
}

bool ScreenToClient(HWND window, POINT* point) {
  CWindowWnd* w = Live(window);
  if (w == nullptr || point == nullptr) return false;
  const QPoint p = w->widget_->mapFromGlobal(QPoint(point->x, point->y));
  *point = POINT{p.x(), p.y()};
  return true;
}

bool SetTimer(HWND window, UINT id, UINT periodMs) {
  CWindowWnd* w = Live(window);
  if (w == nullptr) return false;
  // One timer per id; setting an id again restarts it with the new period.
  QTimer*& timer = w->timers_[id];
  if (timer == nullptr) {
    timer = new QTimer(w->widget_);
    // The tick looks the window up by handle, so one that fires after the window is gone does
    // nothing.
    QObject::connect(timer, &QTimer::timeout, [window, id] {
      if (CWindowWnd* target = detail::Find(window)) target->Dispatch(WM_TIMER, id, 0, nullptr);
    });
  }
  timer->start(static_cast<int>(periodMs));
  return true;
}

bool KillTimer(HWND window, UINT id) {
  CWindowWnd* w = Live(window);
  if (w == nullptr) return false;
  auto it = w->timers_.find(id);
  if (it == w->timers_.end()) return false;
  // Stopped now; freed once the loop runs, as this may be the timer's own tick.
  it->second->stop();
  it->second->deleteLater();
  w->timers_.erase(it);
  return true;
}

}  // namespace skin
