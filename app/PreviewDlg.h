// PreviewDlg, the window the engine shows its preview in, and CWndUI, the skin control
// "WndMediaDisplay" that hosts a native child window (its X11 id goes to the engine, which paints
// into it). The hosted window is the control's own widget, so it keeps the control's place and
// visibility. UI thread only.
#pragma once

#include "app/skin/Window.h"

class ISourceHost;

class CWndUI : public skin::CControlUI {
 public:
  CWndUI();
  std::string GetClass() const override { return "WndMediaDisplay"; }
  // The hosted native window, for the engine; 0 when it could not be made.
  WindowHandle GetNativeWindow() const;
};

class PreviewDlg : public skin::WindowImplBase {
 public:
  explicit PreviewDlg(ISourceHost* host);

  CWndUI* GetMediaControl() const { return m_pWndMedia; }
  skin::CControlUI* CreateControl(std::string_view className) override;

 protected:
  std::string GetWindowClassName() const override { return "Preivew"; }
  std::wstring GetSkinFile() override { return L"dlg_Preview.xml"; }
  void InitWindow() override;
  // The dialog lives as long as the program; its window's end leaves the object to its owner.
  void OnFinalMessage(HWND) override {}
  // A close from outside (the window manager's, as with Alt+F4) only hides the dialog: the engine
  // paints into its window until the program ends, and the next showing brings it back.
  skin::LRESULT HandleCustomMessage(UINT message, skin::WPARAM wParam, skin::LPARAM lParam,
                                    bool& handled) override;

 private:
  ISourceHost* m_pHost;
  CWndUI* m_pWndMedia = nullptr;
};
