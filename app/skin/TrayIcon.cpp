// The tray icon over QSystemTrayIcon. UI thread only.
#include "app/skin/TrayIcon.h"

#include <QSystemTrayIcon>

#include "app/skin/PaintManager.h"

namespace skin {

TrayIcon::TrayIcon() = default;

TrayIcon::~TrayIcon() { Remove(); }

bool TrayIcon::Add(HWND window, UINT callbackMessage, UINT id, const std::wstring& iconPath,
                   const std::wstring& tip) {
  // Removing first makes a second Add replace the icon instead of adding another.
  Remove();
  icon_ = std::make_unique<QSystemTrayIcon>(QIcon(CPaintManagerUI::GetImage(iconPath)));
  icon_->setToolTip(QString::fromStdWString(tip));
  // The click handler captures the window's handle and message, not the window object, and ignores
  // activations other than a single click and the context request.
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                   [window, callbackMessage, id](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) {
                       PostMessage(window, callbackMessage, id, WM_LBUTTONDOWN);
                     } else if (reason == QSystemTrayIcon::Context) {
                       PostMessage(window, callbackMessage, id, WM_RBUTTONDOWN);
                     }
                   });
  // The icon and its connection are made before the tray check, so GetIcon returns it even when
  // Add returns false.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  icon_->show();
  return true;
}

void TrayIcon::Remove() {
  if (icon_ != nullptr) icon_->hide();
  icon_.reset();
}

}  // namespace skin
