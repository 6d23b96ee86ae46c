// CExitDlg: the exit confirmation. "comfirm" closes it and ends the program (quit code 18);
// "cancel" and the close button only close it. UI thread only.
#pragma once

#include <string>

#include "app/skin/Window.h"

// The quit code of a confirmed exit.
inline constexpr int kQuitCodeExit = 18;

class CExitDlg : public skin::WindowImplBase {
 public:
  // The question shown ("exitText"); the skin's own text stays until this is called.
  void SetText(const std::wstring& text);

 protected:
  std::string GetWindowClassName() const override { return "ExitDlg"; }
  std::wstring GetSkinFile() override { return L"dlg_Exit.xml"; }
  void OnClick(skin::TNotifyUI& msg) override;
};
