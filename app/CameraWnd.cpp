// The two camera windows. UI thread only.
#include "app/CameraWnd.h"

#include "app/ScreenCaptureProxy.h"
#include "app/SourceHost.h"
#include "common/UserInfo.h"

using namespace skin;

CCameraDevWnd::CCameraDevWnd(std::shared_ptr<CScreenCaptureProxy> proxy)
    : m_pProxy(std::move(proxy)) {}

CCameraDevWnd::~CCameraDevWnd() = default;

const NotifyMap* CCameraDevWnd::GetMessageMap() const {
  // The map is built once on first use and shared by every instance, CCameraInWnd included; it
  // chains the base map and sends "itemselect" to OnItemSelect.
  static const NotifyMap map = NotifyMap::Of<CCameraDevWnd>(
      WindowImplBase::GetMessageMap(), {{"itemselect", &CCameraDevWnd::OnItemSelect}});
  return &map;
}

void CCameraDevWnd::InitWindow() {
  SetStyle(GetStyle() & ~WS_THICKFRAME);
  m_pCloseBtn = m_PaintManager.FindControl("closebtn");
  m_pConfirmBtn = m_PaintManager.FindControl("comfirm");
  m_pCameraList = m_PaintManager.FindControl<CListUI>("cameraList");
  if (m_pCameraList == nullptr) return;
  // The skin's own rows are cleared first, so row i shows device i of the proxy's list, which the
  // saved index depends on.
  m_pCameraList->RemoveAll();
  if (m_pProxy != nullptr) {
    for (const std::wstring& name : m_pProxy->m_vecVideoDevices) {
      auto* item = new CListLabelElementUI;
      item->SetText(name);
      m_pCameraList->Add(item);
    }
  }
  // The account's saved index sets both the highlighted row and the proxy's video device, so the
  // two start out agreeing.
  const int index = UserInfo::GetInstance()->_camIndex;
  m_pCameraList->SelectItem(index, false);
  if (m_pProxy != nullptr) m_pProxy->m_iVideoDevice = index;
  if (!HasCamera()) {
    if (CControlUI* none = m_PaintManager.FindControl("noCameraLabel")) none->SetVisible(true);
    if (m_pConfirmBtn != nullptr) m_pConfirmBtn->SetEnabled(false);
  }
}

bool CCameraDevWnd::HasCamera() const {
  return m_pProxy != nullptr && !m_pProxy->m_vecVideoDevices.empty();
}

void CCameraDevWnd::OnItemSelect(TNotifyUI& msg) {
  if (msg.pSender == nullptr || msg.pSender != m_pCameraList) return;
  UserInfo* account = UserInfo::GetInstance();
  // Only the account changes here; the proxy's m_iVideoDevice keeps the value InitWindow gave it.
  account->_camIndex = m_pCameraList->GetCurSel();
  account->_strCam = m_pCameraList->GetText();
}

void CCameraDevWnd::OnClick(TNotifyUI& msg) {
  if (msg.pSender != nullptr && msg.pSender == m_pCloseBtn) {
    Close();
  } else if (msg.pSender != nullptr && msg.pSender == m_pConfirmBtn) {
    // The switch is posted to the owner rather than sent. Without a camera nothing is posted, and
    // the window still closes.
    if (HasCamera()) skin::PostMessage(GetParent(GetHWND()), WM_SWITCH_SOURCE, PROXY_SOURCE_CAMERA);
    Close();
  } else {
    WindowImplBase::OnClick(msg);
  }
}

// Each window here ends in delete this, so it must be created with new and never used once its
// window is gone.
void CCameraDevWnd::OnFinalMessage(HWND) { delete this; }

void CCameraInWnd::InitWindow() {
  // The base setup runs first, so the list, the buttons and the proxy device are ready before the
  // layout options are looked up.
  CCameraDevWnd::InitWindow();
  m_pCind = m_PaintManager.FindControl<COptionUI>("cind");
  m_pDinc = m_PaintManager.FindControl<COptionUI>("dinc");
}

void CCameraInWnd::OnClick(TNotifyUI& msg) {
  if (msg.pSender != nullptr && msg.pSender == m_pCloseBtn) {
    Close();
  } else if (msg.pSender != nullptr && msg.pSender == m_pConfirmBtn) {
    const HWND owner = GetParent(GetHWND());
    // Without a camera, confirming closes the window and the owner's layout stays unchanged.
    if (!HasCamera()) {
      // Nothing to lay out.
    } else if (m_pCind != nullptr && m_pCind->IsSelected()) {
      // "cind" posts layout 1 and "dinc" posts layout 0. If neither option is selected, nothing is
      // posted but the window still closes.
      skin::PostMessage(owner, WM_CAMERA_LAYOUT, 1);
    } else if (m_pDinc != nullptr && m_pDinc->IsSelected()) {
      skin::PostMessage(owner, WM_CAMERA_LAYOUT, 0);
    }
    Close();
  } else {
    WindowImplBase::OnClick(msg);
  }
}
