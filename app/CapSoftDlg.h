// CCapSoftDlg: the window chooser. It lists the titles of the shown top-level windows (the desktop
// layer's list, read when the dialog opens), hands the chosen window to the engine, and on
// confirmation makes the desktop the source. Modal; it deletes itself once its window has gone.
// UI thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/skin/Lists.h"
#include "app/skin/Window.h"
#include "platform/screen/Screen.h"

class CScreenCaptureProxy;
class ISourceHost;

class CCapSoftDlg : public skin::WindowImplBase {
 public:
  // screen: where the windows are listed; null opens the X display of the program.
  CCapSoftDlg(std::shared_ptr<CScreenCaptureProxy> proxy, ISourceHost* host,
              std::unique_ptr<platform::Screen> screen = nullptr);
  ~CCapSoftDlg() override;

  // The first entry, which stands for no window.
  static constexpr const wchar_t* kChooseText = L"请选择";

 protected:
  std::string GetWindowClassName() const override { return "CapSoftDlg"; }
  std::wstring GetSkinFile() override { return L"dlg_CapSoft.xml"; }
  void InitWindow() override;
  void OnClick(skin::TNotifyUI& msg) override;
  void OnFinalMessage(HWND window) override;
  const skin::NotifyMap* GetMessageMap() const override;

 private:
  void OnItemSelect(skin::TNotifyUI& msg);
  // "请选择" and the titles, with "请选择" selected.
  void FillList();

  skin::CListUI* m_pSoftwareList = nullptr;
  // Title -> window, ordered by the titles' UTF-16 code units; a later window of a title wins.
  std::map<std::u16string, WindowHandle> m_mapWindows;
  skin::CControlUI* m_pConfirmBtn = nullptr;
  skin::CControlUI* m_pCancelBtn = nullptr;
  std::shared_ptr<CScreenCaptureProxy> m_pProxy;
  ISourceHost* m_pHost;
  std::unique_ptr<platform::Screen> m_pScreen;
};
