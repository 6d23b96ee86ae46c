// The program's icon in the system tray. Its clicks reach a window as a posted message: wParam
// the icon's id, lParam WM_LBUTTONDOWN (a left click) or WM_RBUTTONDOWN (the context click).
// UI thread only.
#pragma once

#include <memory>
#include <string>

#include "app/skin/Messages.h"

class QSystemTrayIcon;

namespace skin {

class TrayIcon {
 public:
  TrayIcon();
  ~TrayIcon();  // removes the icon
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Puts the icon (a skin path) with its tip into the tray. False when the desktop has no tray;
  // the icon then stays out of sight, but its clicks would still be posted.
  bool Add(HWND window, UINT callbackMessage, UINT id, const std::wstring& iconPath,
           const std::wstring& tip);
  void Remove();
  // The Qt icon while added, else null.
  QSystemTrayIcon* GetIcon() const { return icon_.get(); }

 private:
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace skin
