// CPaintManagerUI: one per window. It owns the window's controls (built from the skin), finds them
// by name, keeps the option groups and sends notifications to the window at once. Its static part
// holds the program and skin folders, the image cache and the message loop. UI thread only.
#pragma once

#include <QPixmap>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/skin/Controls.h"
#include "app/skin/Messages.h"

namespace skin {

class COptionUI;

// A control event. Types: "click", "selectchanged", "itemselect", "itemclick", "killfocus",
// "valuechanged", "windowsize".
struct TNotifyUI {
  std::string sType;
  CControlUI* pSender = nullptr;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

class INotifyUI {
 public:
  virtual void Notify(TNotifyUI& msg) = 0;

 protected:
  ~INotifyUI() = default;
};

// Makes the controls of skin classes the toolkit does not know; null for an unknown class.
class IDialogBuilderCallback {
 public:
  virtual CControlUI* CreateControl(std::string_view className) = 0;

 protected:
  ~IDialogBuilderCallback() = default;
};

struct SIZE {
  LONG cx;
  LONG cy;
};

class CPaintManagerUI {
 public:
  CPaintManagerUI();
  ~CPaintManagerUI();
  CPaintManagerUI(const CPaintManagerUI&) = delete;
  CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

  // The program folder, with a trailing "/": the running program's unless set, so that tests run
  // side by side, each in a folder of its own. Every file the program keeps beside itself lies
  // there. The skin folder: the program folder's "zel_skin/" unless set.
  static void SetInstancePath(const std::wstring& path);
  static std::wstring GetInstancePath();
  static void SetResourcePath(const std::wstring& path);
  static std::wstring GetResourcePath();
  // A skin path as a file name: relative paths lie in the skin folder; "\" counts as "/".
  static std::wstring ResolvePath(const std::wstring& path);
  // The image at a skin path, loaded once; a null pixmap when it cannot be read.
  static QPixmap GetImage(const std::wstring& path);

  // Runs the UI thread's messages until PostQuitMessage; returns its code.
  static int MessageLoop();

  // The window this manager serves and its widget (null before Create and after the window is
  // gone).
  HWND GetWindow() const { return window_; }
  QWidget* GetPaintWindow() const { return paintWindow_.data(); }

  CControlUI* GetRoot() const { return root_.get(); }
  // The control of that name, or null.
  CControlUI* FindControl(std::string_view name) const;
  // The control of that name as T; null when there is none or it is of another class.
  template <class T>
  T* FindControl(std::string_view name) const {
    return dynamic_cast<T*>(FindControl(name));
  }
  // Delivers the notification to every notifier before it returns.
  void SendNotify(CControlUI* control, std::string_view type, WPARAM wParam = 0, LPARAM lParam = 0);
  void AddNotifier(INotifyUI* notifier);
  void RemoveNotifier(INotifyUI* notifier);
  // The options of a group, in the order they joined it.
  const std::vector<COptionUI*>& GetOptionGroup(const std::string& group) const;

  // The skin's window attributes. caption: left, top, right, bottom inset of the draggable strip,
  // where bottom -1 means the whole height. sizebox: the width of each resizing border.
  SIZE GetInitSize() const { return initSize_; }
  RECT GetCaptionRect() const { return caption_; }
  RECT GetSizeBox() const { return sizeBox_; }
  SIZE GetMinInfo() const { return minInfo_; }

 private:
  friend class CControlUI;
  friend class COptionUI;
  friend class CDialogBuilder;
  friend class CWindowWnd;

  void Init(HWND window, QWidget* paintWindow);
  void AttachDialog(std::unique_ptr<CControlUI> root);
  void ReleaseWindow();
  void NameControl(CControlUI* control, const std::string& oldName);
  void ForgetControl(CControlUI* control);
  void JoinGroup(COptionUI* option);
  void LeaveGroup(COptionUI* option);

  HWND window_ = 0;
  QPointer<QWidget> paintWindow_;
  std::unique_ptr<CControlUI> root_;
  std::multimap<std::string, CControlUI*, std::less<>> names_;
  std::map<std::string, std::vector<COptionUI*>, std::less<>> groups_;
  std::vector<INotifyUI*> notifiers_;
  SIZE initSize_{0, 0};
  RECT caption_{0, 0, 0, 0};
  RECT sizeBox_{0, 0, 0, 0};
  SIZE minInfo_{0, 0};
};

}  // namespace skin
