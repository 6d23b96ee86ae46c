// CMainWnd: the source and settings part of the main window (sources, devices, sizes, recording,
// the stored settings), and the capture-area frame and preview dialog it owns. UI thread only.
#include "app/MainWnd.h"

using namespace skin;

void CMainWnd::Notify(TNotifyUI& msg) { WindowImplBase::Notify(msg); }
void CMainWnd::OnSelectChanged(TNotifyUI&) {}
void CMainWnd::OnItemSelect(TNotifyUI&) {}
void CMainWnd::OnKillFocus(TNotifyUI&) {}
void CMainWnd::OnValueChanged(TNotifyUI&) {}
void CMainWnd::OnCaptureRectChanged(const RECT&) {}
void CMainWnd::SwitchSource(int) {}
void CMainWnd::ReapplySource() {}
void CMainWnd::ApplyCaptureSize(const std::wstring&) {}
void CMainWnd::UseDesktopSteps() {}
void CMainWnd::ResizeCaptureFrame(int, int) {}
void CMainWnd::ApplyStoredSettings() {}
void CMainWnd::ChooseMediaFile() {}
void CMainWnd::ChooseRecordFolder() {}
void CMainWnd::StartRecord() {}
void CMainWnd::StopRecord() {}

void CMainWnd::ShowNotice(const std::wstring& text, DWORD color) {
  if (m_pPubMsgLabelDown == nullptr) return;
  m_pPubMsgLabelDown->SetText(text);
  m_pPubMsgLabelDown->SetTextColor(color);
}

void CMainWnd::FillResolutionList() {}
void CMainWnd::CreateCaptureFrameAndPreview() {}
void CMainWnd::DeleteCaptureFrame() {}
HWND CMainWnd::CaptureFrameWindow() const { return 0; }
WindowHandle CMainWnd::PreviewNativeWindow() const { return 0; }
void CMainWnd::ShowCaptureFrameAfterLogin() {}
void CMainWnd::ShowCaptureSizeDialog() {}
void CMainWnd::ShowCameraChooser() {}
void CMainWnd::ShowWindowChooser() {}
void CMainWnd::OnCameraLayout(WPARAM) {}
CControlUI* CMainWnd::NewMediaDisplay() { return nullptr; }
