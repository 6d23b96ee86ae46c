// Skinned windows. CWindowWnd is one top-level window (a frameless Qt widget) with a handle,
// styles, window messages, timers and a modal loop; WindowImplBase builds its controls from a skin
// and routes their notifications. The rules the windows rely on:
// - Create loads the skin, makes the controls (asking CreateControl for unknown classes), makes
//   the window its controls' notifier, then calls InitWindow, all before it returns.
// - A notification reaches Notify first; the base Notify applies the message map, whose base
//   entry sends "click" to OnClick.
// - Messages go to HandleMessage; WindowImplBase's hands each to HandleCustomMessage with the
//   handled flag false first, and does the toolkit's own handling only for what it leaves.
// - Destroying the window destroys its owned windows first, then sends WM_DESTROY; OnFinalMessage
//   comes last. From then on the handle is dead: posts to it fail and every operation on the
//   object is a no-op, while its controls still keep their state. OnFinalMessage may delete this.
// Everything here runs on the UI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/skin/Messages.h"
#include "app/skin/PaintManager.h"

class QPoint;
class QWidget;
class QTimer;

namespace skin {

// Window styles and the flags of SetWindowPos, as the windows pass them.
inline constexpr DWORD WS_POPUP = 0x80000000u;
inline constexpr DWORD WS_VISIBLE = 0x10000000u;
inline constexpr DWORD WS_CLIPSIBLINGS = 0x04000000u;
inline constexpr DWORD WS_CLIPCHILDREN = 0x02000000u;
inline constexpr DWORD WS_CAPTION = 0x00C00000u;
inline constexpr DWORD WS_SYSMENU = 0x00080000u;
inline constexpr DWORD WS_THICKFRAME = 0x00040000u;  // resizable through the skin's sizebox
inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000u;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008u;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080u;  // no task-bar entry
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
inline constexpr HWND HWND_TOP = 0;
inline constexpr HWND HWND_TOPMOST = static_cast<HWND>(-1);
inline constexpr HWND HWND_NOTOPMOST = static_cast<HWND>(-2);
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOREDRAW = 0x0008;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;

class SkinWindowWidget;
class WindowImplBase;

class CWindowWnd {
 public:
  CWindowWnd();
  virtual ~CWindowWnd();  // destroys a window that is still there, without OnFinalMessage
  CWindowWnd(const CWindowWnd&) = delete;
  CWindowWnd& operator=(const CWindowWnd&) = delete;

  // Makes the window: owned by parent (0: none), titled, with the styles. A size of CW_USEDEFAULT
  // is the skin's; a position of CW_USEDEFAULT is left to the platform. Shown at the end when the
  // style (as InitWindow left it) has WS_VISIBLE. Returns 0 when the window cannot be made (its
  // skin cannot be loaded).
  HWND Create(HWND parent, const std::wstring& title, DWORD style, DWORD exStyle,
              int x = CW_USEDEFAULT, int y = CW_USEDEFAULT, int cx = CW_USEDEFAULT,
              int cy = CW_USEDEFAULT);
  HWND GetHWND() const { return hwnd_; }
  operator HWND() const { return hwnd_; }
  // The window's top-level widget; null before Create and once the window is gone.
  QWidget* GetWidget() const;

  void ShowWindow(bool show = true, bool takeFocus = true);
  // Centres on the owner, or on the screen without a visible owner.
  void CenterWindow();
  // Shows the window, disables its owner and runs a nested loop until the window is destroyed
  // (the code of its Close) or a quit arrives (the quit's code, which also ends the outer loops).
  UINT ShowModal();
  // Posts WM_CLOSE with the code; unless the window handles it, the window is destroyed.
  void Close(UINT code = IDOK);
  bool PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0,
                   std::unique_ptr<MessagePayload> payload = nullptr);

  DWORD GetStyle() const { return style_; }
  void SetStyle(DWORD style);
  DWORD GetExStyle() const { return exStyle_; }
  void SetExStyle(DWORD exStyle);

  // The message procedure: the toolkit's own handling of every message (closing, dragging the
  // caption and borders, hit tests). Subclasses handle first and call this for the rest.
  virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  virtual std::string GetWindowClassName() const = 0;
  // Builds the content; false (with the reason) cancels the creation.
  virtual bool OnCreate(std::string* error) = 0;
  // Once the window has its content and size, before Create returns.
  virtual void OnCreated() {}
  // Last of all, once the window is gone. May delete this.
  virtual void OnFinalMessage(HWND window);
  // The payload of the posted message being handled; null for none.
  const MessagePayload* CurrentPayload() const { return payload_; }

  CPaintManagerUI m_PaintManager;

 private:
  friend class SkinWindowWidget;
  friend bool DestroyWindow(HWND);
  friend HWND GetParent(HWND);
  friend bool EnableWindow(HWND, bool);
  friend bool IsWindowVisible(HWND);
  friend bool SetWindowPos(HWND, HWND, int, int, int, int, UINT);
  friend bool MoveWindow(HWND, int, int, int, int, bool);
  friend bool GetWindowRect(HWND, RECT*);
  friend bool GetClientRect(HWND, RECT*);
  friend bool ClientToScreen(HWND, POINT*);
  friend bool ScreenToClient(HWND, POINT*);
  friend bool SetTimer(HWND, UINT, UINT);
  friend bool KillTimer(HWND, UINT);

  // Runs a message on the UI thread with its payload at hand.
  LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam, MessagePayload* payload);
  // final: the window's own destruction, with WM_DESTROY and OnFinalMessage; otherwise the
  // object's destructor taking a window that is still there down with it.
  void Destroy(bool final);
  void ApplyWindowFlags();
  LRESULT HitTest(const QPoint& global) const;
  bool Alive() const;

  HWND hwnd_ = 0;
  HWND owner_ = 0;
  SkinWindowWidget* widget_ = nullptr;
  DWORD style_ = 0;
  DWORD exStyle_ = 0;
  bool topmost_ = false;
  bool destroying_ = false;
  UINT closeCode_ = 0;
  std::map<UINT, QTimer*> timers_;
  std::shared_ptr<struct ModalState> modal_;
  const MessagePayload* payload_ = nullptr;
  // False once the object is gone; held by code that may outlive it on the stack.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A window's notification map: notification type -> handler. Entries of a map are tried in order;
// the first whose type matches handles the notification, else the base map is asked.
class NotifyMap {
 public:
  using Handler = std::function<void(WindowImplBase*, TNotifyUI&)>;
  struct Entry {
    std::string type;
    Handler handler;
  };

  // A map of window class W continuing in base: {{"itemselect", &W::OnItemSelect}, ...}.
  template <class W>
  static NotifyMap Of(const NotifyMap* base,
                      std::initializer_list<std::pair<const char*, void (W::*)(TNotifyUI&)>> list) {
    NotifyMap map(base);
    for (const auto& [type, method] : list) {
      map.entries_.push_back({type, [method](WindowImplBase* w, TNotifyUI& msg) {
                                (static_cast<W*>(w)->*method)(msg);
                              }});
    }
    return map;
  }
  // True when an entry took the notification.
  bool Dispatch(WindowImplBase* window, TNotifyUI& msg) const;

 private:
  explicit NotifyMap(const NotifyMap* base) : base_(base) {}
  const NotifyMap* base_;
  std::vector<Entry> entries_;
};

class WindowImplBase : public CWindowWnd, public INotifyUI, public IDialogBuilderCallback {
 public:
  // Takes the window off its controls' notifiers first: CWindowWnd's destructor destroys a window
  // that is still there, and a control that loses the focus then must not reach this half-gone
  // object.
  ~WindowImplBase() override;
  // Notify first; the base applies the message map.
  void Notify(TNotifyUI& msg) override;
  CControlUI* CreateControl(std::string_view className) override;
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  CPaintManagerUI& GetPaintManager() { return m_PaintManager; }

 protected:
  // The skin file under the skin folder.
  virtual std::wstring GetSkinFile() = 0;
  // Called once the controls exist and the window takes their notifications.
  virtual void InitWindow() {}
  // The base map's "click": "closebtn" closes the window, "minbtn" minimises it.
  virtual void OnClick(TNotifyUI& msg);
  virtual const NotifyMap* GetMessageMap() const;
  // The messages the toolkit leaves; set handled to keep the toolkit's handling off.
  virtual LRESULT HandleCustomMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);

  // The payload of the posted message being handled, as T; null when it has none of that type.
  template <class T>
  const T* GetMessagePayload() const {
    return dynamic_cast<const T*>(CurrentPayload());
  }

 private:
  bool OnCreate(std::string* error) override;
  void OnCreated() override;
};

// Operations on a window by its handle; each does nothing (false) when the window is gone.
bool DestroyWindow(HWND window);
HWND GetParent(HWND window);  // the owner
bool EnableWindow(HWND window, bool enable);
bool IsWindowVisible(HWND window);
bool SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
bool MoveWindow(HWND window, int x, int y, int width, int height, bool repaint = true);
bool GetWindowRect(HWND window, RECT* rect);  // in screen coordinates
bool GetClientRect(HWND window, RECT* rect);  // 0, 0, width, height
bool ClientToScreen(HWND window, POINT* point);
bool ScreenToClient(HWND window, POINT* point);
// A timer of the window: WM_TIMER with the id every period. Setting an id again restarts it with
// the new period.
bool SetTimer(HWND window, UINT id, UINT periodMs);
bool KillTimer(HWND window, UINT id);

}  // namespace skin
