// CLoginWnd: the login request and its result. UI thread; the request's continuation only posts.
#include "app/LoginWnd.h"

#include <memory>

#include "app/MainWnd.h"
#include "app/skin/Controls.h"
#include "app/skin/Dialogs.h"
#include "common/AppConfig.h"
#include "common/FileUtil.h"
#include "common/TextConvert.h"
#include "common/TextUtil.h"
#include "common/UserInfo.h"

using namespace skin;

namespace {

constexpr UINT kAnimationPeriodMs = 100;
constexpr int kAnimationFrames = 4;
// These are the reply codes OnLoginResult tells apart; any other code counts as an authentication
// failure.
constexpr int kLoginAccepted = 100;
constexpr int kLoginFailed = 500;
// The quit code of a closed login window.
constexpr int kQuitCodeLogin = 2;

// The button's animation frame, 1..4, for the whole run (UI thread only).
int g_animationFrame = 1;

}  // namespace

CLoginWnd::CLoginWnd(CMainWnd* mainWnd) : m_pMainWnd(mainWnd) {}

void CLoginWnd::InitWindow() {
  // This replaces the whole style with WS_THICKFRAME instead of adding the bit.
  SetStyle(WS_THICKFRAME);
  m_pCloseBtn = m_PaintManager.FindControl("closebtn");
  m_pLoginBtn = m_PaintManager.FindControl<CButtonUI>("login");
  m_pUserEdit = m_PaintManager.FindControl<CEditUI>("editUser");
  m_pPwdEdit = m_PaintManager.FindControl<CEditUI>("editPwd");
  m_pVersionLabel = m_PaintManager.FindControl<CLabelUI>("loginVersion");
  if (m_pVersionLabel != nullptr) m_pVersionLabel->SetText(L"V" + GetExeVersionW());
  const UserInfo* account = UserInfo::GetInstance();
  // Saved credentials fill the edits only when non-empty, so the skin's defaults stay otherwise.
  if (m_pUserEdit != nullptr && !account->user.empty()) m_pUserEdit->SetText(account->user);
  if (m_pPwdEdit != nullptr && !account->pwd.empty()) m_pPwdEdit->SetText(account->pwd);
  if (AppConfig::GetInstance()->AUTO_UPDATE != 0) m_pMainWnd->CheckForUpdate(true);
}

void CLoginWnd::OnClick(TNotifyUI& msg) {
  if (msg.pSender == nullptr) return;
  if (msg.pSender->GetName() == "closebtn") {
    // Closing the login window ends the message loop with code 2; OnFinalMessage posts the same
    // code.
    PostQuitMessage(kQuitCodeLogin);
  } else if (msg.pSender->GetName() == "login") {
    DoLogin();
  }
}

LRESULT CLoginWnd::HandleCustomMessage(UINT message, WPARAM wParam, LPARAM, bool& handled) {
  if (message == WM_KEYDOWN) {
    // Enter starts a login; every key press is marked handled, whatever the key.
    if (wParam == VK_RETURN) DoLogin();
    handled = true;
  } else if (message == WM_TIMER && wParam == TIMER_LOGIN_ANIMATION) {
    OnAnimationTimer();
  }
  return 0;
}

void CLoginWnd::OnFinalMessage(HWND window) {
  WindowImplBase::OnFinalMessage(window);
  PostQuitMessage(kQuitCodeLogin);
}

void CLoginWnd::DoLogin() {
  const std::wstring pwd = m_pPwdEdit != nullptr ? m_pPwdEdit->GetText() : L"";
  const std::wstring user = m_pUserEdit != nullptr ? m_pUserEdit->GetText() : L"";
  if (user.empty()) {
    MessageBox(GetHWND(), L"请输入用户名！", L"提示", MB_OK);
    return;
  }
  if (pwd.empty()) {
    MessageBox(GetHWND(), L"请输入密码！", L"提示", MB_OK);
    return;
  }
  // The animation starts only after both fields pass validation, and OnLoginResult stops it.
  SetTimer(GetHWND(), TIMER_LOGIN_ANIMATION, kAnimationPeriodMs);

  // The request fills a copy of the account on its own thread; the result is taken over here.
  auto reply = std::make_shared<UserInfo>(*UserInfo::GetInstance());
  const HWND self = GetHWND();
  // Begin here and End in the continuation bracket the request, so the main window can tell a
  // login is still in flight.
  std::shared_ptr<PendingRequests> pending = m_pMainWnd->PendingShared();
  pending->Begin();
  reply->Login(AppConfig::GetInstance()->URL, user, pwd,
               [this, self, pending, reply](int32_t code, std::wstring message, UserInfo*) {
                 PostTask(self,
                          [this, code, message, reply] { OnLoginResult(code, message, *reply); });
                 pending->End();
               });
}

void CLoginWnd::OnAnimationTimer() {
  const int frame = g_animationFrame;
  // The frame counter cycles 1, 2, 3, 4, 1, and the button shows the value read before it
  // advances.
  g_animationFrame = frame % kAnimationFrames + 1;
  if (m_pLoginBtn == nullptr) return;
  m_pLoginBtn->SetNormalImage(L"wnd_Login/logoing" + std::to_wstring(frame) + L".png");
  // The button stays disabled during each tick, so a second click cannot start another request.
  m_pLoginBtn->SetEnabled(false);
}

void CLoginWnd::OnLoginResult(int code, const std::wstring& message, const UserInfo& reply) {
  UserInfo* account = UserInfo::GetInstance();
  // The waiting ends before any message box: its loop would go on animating (and disabling) the
  // button while the presenter reads it.
  KillTimer(GetHWND(), TIMER_LOGIN_ANIMATION);
  if (m_pLoginBtn != nullptr) {
    m_pLoginBtn->SetNormalImage(L"wnd_Login/loginBtn_n.png");
    m_pLoginBtn->SetHotImage(L"wnd_Login/loginBtn_h.png");
  }
  const std::string now = Int64ToString(GetLocalTimeMs());
  // Only code 100 with an empty message counts as a success; a message with code 100 falls through
  // to the failure path.
  if (code == kLoginAccepted && message.empty()) {
    // Settings from the request's copy are taken into the shared account before any event is
    // recorded or anything is saved.
    TakeServerSettings(reply, *account);
    m_pMainWnd->Event("Click", CMainWnd::Segmentation{{"type", "LoginSucceed"}, {"time", now}});
    m_pMainWnd->Event("UserJson", account->ToMap());
    m_pMainWnd->SetupCrashReport(0);
    m_pMainWnd->Event("PutClick", L"LoginSuc", account->ToMap());
    ShowWindow(false);
    if (auto proxy = m_pMainWnd->GetProxy()) proxy->ApplyAccountSettings();
    account->SaveUserInfo(CMainWnd::ExeDir() + L"user.json");
    m_pMainWnd->OnLoginSucceeded();
    return;
  }
  // On a network failure the password is kept, both in the edit and in the saved file.
  if (code == kLoginFailed) {
    m_pMainWnd->Event(
        "Click",
        CMainWnd::Segmentation{{"type", "LoginFailed"}, {"content", "HttpError"}, {"time", now}});
    if (m_pLoginBtn != nullptr) m_pLoginBtn->SetEnabled(true);
    account->SaveUserInfo(CMainWnd::ExeDir() + L"user.json");
    MessageBox(GetHWND(), L"网络连接失败", L"提示", MB_OK);
    return;
  }
  m_pMainWnd->Event("PutClick", L"LoginFail");
  if (m_pPwdEdit != nullptr) m_pPwdEdit->SetText(L"");
  // On an authentication failure the password is cleared in the edit and in the account before
  // saving, so the saved file no longer holds it.
  account->pwd.clear();
  if (m_pLoginBtn != nullptr) m_pLoginBtn->SetEnabled(true);
  account->SaveUserInfo(CMainWnd::ExeDir() + L"user.json");
  // The server's message is shown if it sent one; otherwise a fixed text is shown.
  MessageBox(GetHWND(), message.empty() ? std::wstring(L"认证失败") : message, L"提示", MB_OK);
}
