// The preview dialog and the native window control. UI thread only.
#include "app/PreviewDlg.h"

#include <QPainter>
#include <QWidget>

#include "app/skin/ControlWidgets.h"

using namespace skin;

namespace {

// A native child window (its own X11 window inside the dialog's) painted in the control's
// background until the engine paints its pictures into it.
class NativeHostWidget : public QWidget, public detail::Backed {
 public:
  NativeHostWidget() {
    setAttribute(Qt::WA_NativeWindow);
    // The parents stay Qt's alien widgets: only this one needs an X window of its own.
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setWindowTitle("WndMediaDisplay");
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (owner == nullptr) return;
    QPainter p(this);
    detail::PaintBackground(p, rect(), *owner);
  }
};

}  // namespace

CWndUI::CWndUI() : CControlUI(new NativeHostWidget) { SetBkColor(0xFF000000); }

WindowHandle CWndUI::GetNativeWindow() const {
  QWidget* widget = GetWidget();
  return widget != nullptr ? static_cast<WindowHandle>(widget->winId()) : 0;
}

PreviewDlg::PreviewDlg(ISourceHost* host) : m_pHost(host) {}

CControlUI* PreviewDlg::CreateControl(std::string_view className) {
  if (QString::fromUtf8(className.data(), static_cast<int>(className.size()))
          .compare(QLatin1String("WndMediaDisplay"), Qt::CaseInsensitive) == 0) {
    return new CWndUI;
  }
  return nullptr;
}

void PreviewDlg::InitWindow() { m_pWndMedia = m_PaintManager.FindControl<CWndUI>("wndMedia"); }

LRESULT PreviewDlg::HandleCustomMessage(UINT message, WPARAM, LPARAM, bool& handled) {
  if (message == WM_CLOSE) {
    ShowWindow(false);
    handled = true;
  }
  return 0;
}
