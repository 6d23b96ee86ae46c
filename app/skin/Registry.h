// Inside the toolkit: the live windows by handle, the event that carries a posted message to its
// window's widget, and the stack of running message loops with the quit code waiting for them.
// The registry is safe from any thread; the loops belong to the UI thread.
#pragma once

#include <QEvent>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/skin/Messages.h"

class QEventLoop;
class QObject;
class QWidget;

namespace skin {

class CWindowWnd;

namespace detail {

// A message the toolkit runs itself: PostTask's function.
inline constexpr UINT kRunTaskMessage = 0xBFFF;
struct TaskPayload : MessagePayload {
  explicit TaskPayload(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
};

class PostedMessageEvent : public QEvent {
 public:
  static QEvent::Type EventType();
  PostedMessageEvent(HWND target, UINT message, WPARAM wParam, LPARAM lParam,
                     std::unique_ptr<MessagePayload> payload);
  HWND target;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  std::unique_ptr<MessagePayload> payload;
};

// A new handle for the window, whose messages go to receiver. UI thread.
HWND Register(CWindowWnd* window, QObject* receiver, const std::wstring& title, HWND owner);
void Unregister(HWND window);
void Retitle(HWND window, const std::wstring& title);
// The window object of a live handle, or null. UI thread.
CWindowWnd* Find(HWND window);
// The live windows owned by this one, newest first.
std::vector<HWND> Owned(HWND owner);

// Runs the loop as the innermost one; returns its exit code (a quit's code when a quit ended it).
// A quit taken before the loop started ends it at once.
int RunLoop(QEventLoop& loop);
// The quit code waiting for the message loop, which takes it.
std::optional<int> TakePendingQuit();
bool QuitPending();

// While the toolkit runs a window's code from a Qt event, a widget it frees may still be on the
// stack: such widgets are deleted once the event loop has returned, all others at once.
class BusyScope {
 public:
  BusyScope();
  ~BusyScope();
};
void DisposeWidget(QWidget* widget);

}  // namespace detail
}  // namespace skin
