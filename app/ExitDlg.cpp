// CExitDlg: the exit confirmation's buttons. UI thread only.
#include "app/ExitDlg.h"

#include "app/skin/Controls.h"

void CExitDlg::SetText(const std::wstring& text) {
  if (skin::CControlUI* label = m_PaintManager.FindControl("exitText")) label->SetText(text);
}

void CExitDlg::OnClick(skin::TNotifyUI& msg) {
  if (msg.pSender == nullptr) return;
  // Buttons are matched by their skin names rather than stored pointers, so this dialog needs no
  // InitWindow.
  const std::string& name = msg.pSender->GetName();
  if (name == "comfirm") {
    Close(skin::IDOK);
    // Quit is posted after Close, so the message loop ends with code 18.
    skin::PostQuitMessage(kQuitCodeExit);
  } else if (name == "cancel" || name == "closebtn") {
    Close(skin::IDCANCEL);
  }
}
