// CPaintManagerUI: the controls of one window by name and group, notifications, and the
// process-wide folders, image cache and message loop. UI thread only.
#include "app/skin/PaintManager.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QWidget>

#include <algorithm>
#include <cstdio>

#include "app/skin/Registry.h"
#include "common/FileUtil.h"

namespace skin {
namespace {

// One pair of folder overrides for the whole process; the getters compute each fallback on every
// call rather than storing it.
struct Folders {
  std::wstring instance;  // empty: the running program's folder
  std::wstring resource;  // empty: the instance folder's zel_skin/
};
Folders& TheFolders() {
  static Folders folders;
  return folders;
}

// Adds the separator only to a nonempty path without one: "skins" gives "skins/", and "" stays
// empty so that it still selects the fallback.
std::wstring WithSlash(std::wstring path) {
  if (!path.empty() && path.back() != L'/') path += L'/';
  return path;
}

}  // namespace

CPaintManagerUI::CPaintManagerUI() = default;

CPaintManagerUI::~CPaintManagerUI() {
  // The controls leave the name and group maps as they go, so those must outlive them.
  root_.reset();
}

void CPaintManagerUI::SetInstancePath(const std::wstring& path) {
  TheFolders().instance = WithSlash(path);
}

std::wstring CPaintManagerUI::GetInstancePath() {
  const Folders& f = TheFolders();
  return f.instance.empty() ? WithSlash(GetExeDir()) : f.instance;
}

void CPaintManagerUI::SetResourcePath(const std::wstring& path) {
  TheFolders().resource = WithSlash(path);
}

std::wstring CPaintManagerUI::GetResourcePath() {
  const Folders& f = TheFolders();
  // The default skin folder follows the instance folder, so setting only the instance path to
  // "/t/a/" moves the skins to "/t/a/zel_skin/".
  return f.resource.empty() ? GetInstancePath() + L"zel_skin/" : f.resource;
}

std::wstring CPaintManagerUI::ResolvePath(const std::wstring& path) {
  std::wstring file = path;
  std::replace(file.begin(), file.end(), L'\\', L'/');
  // Only a leading slash marks a path absolute; anything else, an empty path too, is joined to the
  // skin folder, so "wnd_Main\x.png" becomes the skin folder plus "wnd_Main/x.png".
  if (!file.empty() && file.front() == L'/') return file;
  return GetResourcePath() + file;
}

QPixmap CPaintManagerUI::GetImage(const std::wstring& path) {
  // Keyed by resolved path and never evicted; a pixmap that failed to load is cached too, so its
  // error prints once and the file is not read again.
  static std::map<std::wstring, QPixmap> cache;
  const std::wstring file = ResolvePath(path);
  auto it = cache.find(file);
  if (it != cache.end()) return it->second;
  QPixmap pixmap(QString::fromStdWString(file));
  if (pixmap.isNull()) {
    std::fprintf(stderr, "skin: image %s cannot be read\n",
                 QString::fromStdWString(file).toUtf8().constData());
  }
  cache.emplace(file, pixmap);
  return pixmap;
}

int CPaintManagerUI::MessageLoop() {
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QEventLoop loop;
  const int code = detail::RunLoop(loop);
  // A code left by PostQuitMessage takes precedence over the loop's own exit code.
  return detail::TakePendingQuit().value_or(code);
}

CControlUI* CPaintManagerUI::FindControl(std::string_view name) const {
  auto it = names_.find(name);
  return it == names_.end() ? nullptr : it->second;
}

void CPaintManagerUI::SendNotify(CControlUI* control, std::string_view type, WPARAM wParam,
                                 LPARAM lParam) {
  TNotifyUI msg{std::string(type), control, wParam, lParam};
  // Held across every notifier call, so widgets freed by a handler are deleted only after the
  // event loop has returned.
  const detail::BusyScope busy;
  // A copy: a notifier may remove itself while it is called.
  const std::vector<INotifyUI*> notifiers = notifiers_;
  for (INotifyUI* notifier : notifiers) notifier->Notify(msg);
}

void CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
  // Duplicates are ignored, so a notifier added twice is called once per notification, in the
  // order of first registration.
  if (std::find(notifiers_.begin(), notifiers_.end(), notifier) == notifiers_.end()) {
    notifiers_.push_back(notifier);
  }
}

void CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
  // During SendNotify this affects only later notifications, since the notifier removed still gets
  // the current one from the copy.
  notifiers_.erase(std::remove(notifiers_.begin(), notifiers_.end(), notifier), notifiers_.end());
}

const std::vector<COptionUI*>& CPaintManagerUI::GetOptionGroup(const std::string& group) const {
  static const std::vector<COptionUI*> kNone;
  auto it = groups_.find(group);
  return it == groups_.end() ? kNone : it->second;
}

void CPaintManagerUI::Init(HWND window, QWidget* paintWindow) {
  window_ = window;
  paintWindow_ = paintWindow;
}

void CPaintManagerUI::AttachDialog(std::unique_ptr<CControlUI> root) {
  root_ = std::move(root);
  // Assigning root_ destroys any previous tree first; the new root joins this manager with no
  // parent control.
  root_->Attach(this, nullptr);
  if (QWidget* w = root_->GetWidget()) {
    w->setParent(paintWindow_.data());
    w->setGeometry(paintWindow_ ? paintWindow_->rect() : QRect());
    w->setVisible(root_->IsVisible());
  }
}

void CPaintManagerUI::ReleaseWindow() {
  window_ = 0;
  paintWindow_ = nullptr;
}

void CPaintManagerUI::NameControl(CControlUI* control, const std::string& oldName) {
  if (!oldName.empty()) {
    // Names may repeat, so only this control's entry under the old name is removed.
    auto [first, last] = names_.equal_range(oldName);
    for (auto it = first; it != last; ++it) {
      if (it->second == control) {
        names_.erase(it);
        break;
      }
    }
  }
  if (!control->GetName().empty()) names_.emplace(control->GetName(), control);
}

void CPaintManagerUI::ForgetControl(CControlUI* control) {
  // Searches under the current name, which NameControl keeps in step with renames.
  auto [first, last] = names_.equal_range(control->GetName());
  for (auto it = first; it != last; ++it) {
    if (it->second == control) {
      names_.erase(it);
      return;
    }
  }
}

void CPaintManagerUI::JoinGroup(COptionUI* option) {
  // operator[] creates the group on first use; joining twice leaves one entry.
  std::vector<COptionUI*>& members = groups_[option->GetGroup()];
  if (std::find(members.begin(), members.end(), option) == members.end()) {
    members.push_back(option);
  }
}

void CPaintManagerUI::LeaveGroup(COptionUI* option) {
  auto it = groups_.find(option->GetGroup());
  if (it == groups_.end()) return;
  auto& members = it->second;
  members.erase(std::remove(members.begin(), members.end(), option), members.end());
}

}  // namespace skin
