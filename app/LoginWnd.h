// CLoginWnd: the first window the presenter sees. It checks that a name and a password are typed,
// starts the login request with an animated button, and hands an accepted login to the main
// window. UI thread only: the request's continuation posts its result to this window by handle,
// so a result that arrives after the window is gone is dropped.
#pragma once

#include <string>

#include "app/skin/Window.h"

class CMainWnd;
struct UserInfo;

namespace skin {
class CButtonUI;
class CEditUI;
class CLabelUI;
}  // namespace skin

class CLoginWnd : public skin::WindowImplBase {
 public:
  explicit CLoginWnd(CMainWnd* mainWnd);

  void DoLogin();
  void OnAnimationTimer();
  // The login's result, on the UI thread; reply is the record the request filled.
  void OnLoginResult(int code, const std::wstring& message, const UserInfo& reply);

 protected:
  std::string GetWindowClassName() const override { return "LoginDlg"; }
  std::wstring GetSkinFile() override { return L"wnd_Login.xml"; }
  void InitWindow() override;
  void OnClick(skin::TNotifyUI& msg) override;
  skin::LRESULT HandleCustomMessage(UINT message, skin::WPARAM wParam, skin::LPARAM lParam,
                                    bool& handled) override;
  void OnFinalMessage(HWND window) override;

 private:
  skin::CButtonUI* m_pLoginBtn = nullptr;
  skin::CControlUI* m_pCloseBtn = nullptr;
  skin::CEditUI* m_pUserEdit = nullptr;
  skin::CEditUI* m_pPwdEdit = nullptr;
  skin::CLabelUI* m_pVersionLabel = nullptr;
  CMainWnd* const m_pMainWnd;
};
