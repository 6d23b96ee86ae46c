// CCapResSelectDlg: the capture-size dialog. It lists the account's output sizes, applies a chosen
// one at once through the main window, and on confirmation makes the desktop the source. Modal;
// it deletes itself once its window has gone. UI thread only.
#pragma once

#include "app/skin/Lists.h"
#include "app/skin/Window.h"

class ISourceHost;

class CCapResSelectDlg : public skin::WindowImplBase {
 public:
  explicit CCapResSelectDlg(ISourceHost* host);

 protected:
  std::string GetWindowClassName() const override { return "CapResSelectDlg"; }
  std::wstring GetSkinFile() override { return L"dlg_CapResSelect.xml"; }
  void InitWindow() override;
  void OnClick(skin::TNotifyUI& msg) override;
  void OnFinalMessage(HWND window) override;
  const skin::NotifyMap* GetMessageMap() const override;

 private:
  void OnItemSelect(skin::TNotifyUI& msg);

  skin::CListUI* m_pResolutionList = nullptr;
  skin::CControlUI* m_pConfirmBtn = nullptr;
  skin::CControlUI* m_pCancelBtn = nullptr;
  ISourceHost* m_pHost;
};
