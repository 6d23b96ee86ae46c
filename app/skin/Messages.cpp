// The registry of live windows, posting to them from any thread, and the message loops. A post
// holds the registry's lock while it queues the event, and a window leaves the registry under the
// same lock before its widget goes, so a post never reaches a freed window; events still queued
// for a window that is gone are dropped, and their payloads freed, with its widget.
#include "app/skin/Messages.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QWidget>

#include <map>
#include <mutex>

#include "app/skin/Registry.h"
#include "app/skin/Window.h"

namespace skin {
namespace {

// The first handle; handles count up from here and are never reused in a run.
constexpr HWND kFirstHandle = 0x10000;

struct Entry {
  CWindowWnd* window;
  QObject* receiver;
  std::wstring title;
  HWND owner;
};

struct Registry {
  std::mutex mu;
  std::map<HWND, Entry> windows;  // guarded by mu
  HWND next = kFirstHandle;       // guarded by mu
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives to the end of the process
  return *registry;
}

// UI thread only.
std::vector<QEventLoop*>& Loops() {
  static std::vector<QEventLoop*> loops;
  return loops;
}
int& BusyDepth() {
  static int depth = 0;
  return depth;
}
std::optional<int>& PendingQuit() {
  static std::optional<int> code;
  return code;
}

void TakeQuit(int code) {
  PendingQuit() = code;
  for (QEventLoop* loop : Loops()) loop->exit(code);
}

}  // namespace

namespace detail {

QEvent::Type PostedMessageEvent::EventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

PostedMessageEvent::PostedMessageEvent(HWND t, UINT m, WPARAM w, LPARAM l,
                                       std::unique_ptr<MessagePayload> p)
    : QEvent(EventType()), target(t), message(m), wParam(w), lParam(l), payload(std::move(p)) {}

HWND Register(CWindowWnd* window, QObject* receiver, const std::wstring& title, HWND owner) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  const HWND handle = r.next++;
  r.windows.emplace(handle, Entry{window, receiver, title, owner});
  return handle;
}

void Unregister(HWND window) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.windows.erase(window);
}

void Retitle(HWND window, const std::wstring& title) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.windows.find(window);
  if (it != r.windows.end()) it->second.title = title;
}

CWindowWnd* Find(HWND window) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.windows.find(window);
  return it == r.windows.end() ? nullptr : it->second.window;
}

std::vector<HWND> Owned(HWND owner) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<HWND> owned;
  for (auto it = r.windows.rbegin(); it != r.windows.rend(); ++it) {
    if (it->second.owner == owner) owned.push_back(it->first);
  }
  return owned;
}

int RunLoop(QEventLoop& loop) {
  if (PendingQuit()) return *PendingQuit();
  Loops().push_back(&loop);
  const int code = loop.exec();
  Loops().pop_back();
  return PendingQuit() ? *PendingQuit() : code;
}

std::optional<int> TakePendingQuit() { return std::exchange(PendingQuit(), std::nullopt); }

bool QuitPending() { return PendingQuit().has_value(); }

BusyScope::BusyScope() { ++BusyDepth(); }
BusyScope::~BusyScope() { --BusyDepth(); }

void DisposeWidget(QWidget* widget) {
  if (widget == nullptr) return;
  widget->hide();
  if (BusyDepth() > 0) {
    widget->deleteLater();
  } else {
    delete widget;
  }
}

}  // namespace detail

bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                 std::unique_ptr<MessagePayload> payload) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.windows.find(window);
  if (it == r.windows.end()) return false;  // the payload goes with this frame
  QCoreApplication::postEvent(
      it->second.receiver,
      new detail::PostedMessageEvent(window, message, wParam, lParam, std::move(payload)));
  return true;
}

bool PostTask(HWND window, std::function<void()> fn) {
  return PostMessage(window, detail::kRunTaskMessage, 0, 0,
                     std::make_unique<detail::TaskPayload>(std::move(fn)));
}

bool RunOnUi(HWND window, std::function<void()> fn) {
  if (!IsUiThread()) return PostTask(window, std::move(fn));
  if (!IsWindow(window)) return false;
  fn();
  return true;
}

void PostQuitMessage(int code) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(
      app, [code] { TakeQuit(code); }, Qt::QueuedConnection);
}

bool IsWindow(HWND window) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  return r.windows.count(window) != 0;
}

HWND FindWindowByTitle(const std::wstring& title) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  for (auto it = r.windows.rbegin(); it != r.windows.rend(); ++it) {
    if (it->second.title == title) return it->first;
  }
  return 0;
}

bool IsUiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace skin
