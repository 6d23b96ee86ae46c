// The capture-size dialog. UI thread only.
#include "app/CapResSelectDlg.h"

#include "app/SourceHost.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"

using namespace skin;

CCapResSelectDlg::CCapResSelectDlg(ISourceHost* host) : m_pHost(host) {}

const NotifyMap* CCapResSelectDlg::GetMessageMap() const {
  static const NotifyMap map = NotifyMap::Of<CCapResSelectDlg>(
      WindowImplBase::GetMessageMap(), {{"itemselect", &CCapResSelectDlg::OnItemSelect}});
  return &map;
}

void CCapResSelectDlg::InitWindow() {
  m_pResolutionList = m_PaintManager.FindControl<CListUI>("resolutionList");
  m_pConfirmBtn = m_PaintManager.FindControl("comfirm");
  m_pCancelBtn = m_PaintManager.FindControl("cancel");
  if (m_pResolutionList == nullptr) return;
  const UserInfo* account = UserInfo::GetInstance();
  m_pResolutionList->RemoveAll();
  // Row i shows _vecOutResolution[i], so the row index kept in _iResolutionIndex is also an index
  // into that vector.
  for (const std::wstring& size : account->_vecOutResolution) {
    auto* item = new CListLabelElementUI;
    item->SetText(size);
    m_pResolutionList->Add(item);
  }
  m_pResolutionList->SelectItem(account->_iResolutionIndex, false);
  // Any non-zero lock mode leaves the sizes visible but not selectable.
  if (account->_iLockMode != 0) m_pResolutionList->SetEnabled(false);
}

void CCapResSelectDlg::OnItemSelect(TNotifyUI& msg) {
  if (msg.pSender == nullptr || msg.pSender != m_pResolutionList) return;
  UserInfo* account = UserInfo::GetInstance();
  const int selected = m_pResolutionList->GetCurSel();
  // Picking the row that is already current returns early, so the host is not asked to apply the
  // same size again.
  if (selected == account->_iResolutionIndex) return;
  account->_iResolutionIndex = selected;
  // The frame follows the list at once; cancelling later keeps it.
  if (m_pHost != nullptr) m_pHost->ApplyCaptureSize(m_pResolutionList->GetText());
}

void CCapResSelectDlg::OnClick(TNotifyUI& msg) {
  if (msg.pSender != nullptr && msg.pSender == m_pCancelBtn) {
    Close(IDOK);
  } else if (msg.pSender != nullptr && msg.pSender == m_pConfirmBtn && m_pHost != nullptr) {
    // With no list, the empty string is both recorded and applied.
    const std::wstring size = m_pResolutionList != nullptr ? m_pResolutionList->GetText() : L"";
    // The analytics wrapper takes code page 936 and sends UTF-8 itself.
    m_pHost->RecordEvent("PutClick", nullptr,
                         {{"msg", "SelectWindows"}, {"CaptureSize", WideToAnsi(size)}});
    // The size is applied before the host switches to the desktop steps, and only then does the
    // dialog close.
    m_pHost->ApplyCaptureSize(size);
    m_pHost->UseDesktopSteps();
    Close(IDOK);
  }
  WindowImplBase::OnClick(msg);
}

void CCapResSelectDlg::OnFinalMessage(HWND) { delete this; }
