// CMainWnd: the source and settings part of the main window (sources, devices, sizes, recording,
// the stored settings), and the capture-area frame and preview dialog it owns. UI thread only.
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "app/CameraWnd.h"
#include "app/CapResSelectDlg.h"
#include "app/CapSoftDlg.h"
#include "app/CaptureDlg.h"
#include "app/MainWnd.h"
#include "app/PreviewDlg.h"
#include "app/skin/Dialogs.h"
#include "common/AppConfig.h"
#include "common/TextConvert.h"
#include "common/TextUtil.h"
#include "common/UserInfo.h"
#include "platform/text/FormatString.h"

using namespace skin;

namespace {

// Popup, visible, clipping, caption and system menu: the source dialogs.
constexpr DWORD kDialogStyle = 0x96C80000u;
// Visible, overlapped: the frame and the preview dialog (both hidden at once).
constexpr DWORD kFrameStyle = 0x10CF0000u;
// The frame around a captured area: the ring on each side, and the caption strip above.
constexpr int kFrameExtraWidth = 2 * kCaptureBorder;
constexpr int kFrameExtraHeight = kCaptureCaptionHeight + 2 * kCaptureBorder;
// The largest output size when the account names none: the list's own last entry.
constexpr int kMaxListedWidth = 1920;
constexpr int kMaxListedHeight = 1080;
// Typed output sizes: the encoder takes 4:2:0 pictures, so both sides are even, and no side is
// smaller than the engine takes.
constexpr int kMinTypedSide = 16;
constexpr const wchar_t* kFullScreen = L"全屏";
// The next-start notice: the chosen size, then the size the stream keeps.
constexpr const wchar_t* kNextStartSizeText =
    L"输出分辨率 %ls 将在下次开播时生效（本次直播仍为 %ls）";
constexpr const wchar_t* kRecordFolderRefused = L"录制文件夹无法创建或写入，请另选文件夹";

// A typed side: decimal digits only, even, from kMinTypedSide up to most.
std::optional<int> TypedSide(const std::wstring& text, int most) {
  const std::string digits = WideToAnsi(text);
  int value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || digits.front() == '-' || ec != std::errc() || stop != end) {
    return std::nullopt;
  }
  if (value < kMinTypedSide || value > most || value % 2 != 0) return std::nullopt;
  return value;
}

// The record folder, made when missing; false when it cannot be made or written to (the engine
// does not report a record file it cannot open).
bool RecordFolderReady(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return std::filesystem::is_directory(folder, ec) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// Makes a camera window owned by owner, centred and shown with focus; returns its handle. A window
// that cannot be made is deleted (0); one made deletes itself with its window.
HWND ShowCameraWindow(HWND owner, CCameraDevWnd* window, const wchar_t* title) {
  const HWND handle = window->Create(owner, title, kDialogStyle, 0);
  if (handle == 0) {
    delete window;
    return 0;
  }
  window->CenterWindow();
  window->ShowWindow(true, true);
  return handle;
}

void SelectPage(CPaintManagerUI& pm, const char* layout, int page) {
  if (auto* tabs = pm.FindControl<CTabLayoutUI>(layout)) tabs->SelectItem(page);
}

// The index of name among pages (without regard to case), or -1.
template <size_t N>
int PageOf(const std::string& name, const wchar_t* const (&pages)[N]) {
  const std::wstring wide = Utf8ToWide(name);
  for (size_t page = 0; page < N; ++page) {
    if (EqualsNoCase(wide, pages[page])) return static_cast<int>(page);
  }
  return -1;
}

constexpr const wchar_t* kSourcePages[] = {L"desk_tab", L"camera_tab", L"file_tab", L"set_tab"};
constexpr const wchar_t* kTopPages[] = {L"live_tab", L"setting_tab"};
constexpr const wchar_t* kSettingPages[] = {L"video_tab", L"audio_tab", L"recoder_tab",
                                            L"upgrade_tab"};

}  // namespace

IVornManager* CMainWnd::Engine() const { return m_pProxy ? m_pProxy->m_pEngine : nullptr; }

// ---- The frame and the preview dialog

void CMainWnd::CreateCaptureFrameAndPreview() {
  m_pCaptureDlg = new CCaptureDlg(this);
  m_pCaptureDlg->Create(0, L"CaptureDlg", kFrameStyle, 0);
  m_pCaptureDlg->ShowWindow(false);
  m_pPreviewDlg = new PreviewDlg(this);
  m_pPreviewDlg->Create(GetHWND(), L"PreviewDlg", kFrameStyle, 0);
  m_pPreviewDlg->ShowWindow(false);
}

void CMainWnd::DeleteCaptureFrame() {
  delete m_pCaptureDlg;
  m_pCaptureDlg = nullptr;
}

void CMainWnd::DeletePreviewDialog() {
  delete m_pPreviewDlg;
  m_pPreviewDlg = nullptr;
}

HWND CMainWnd::CaptureFrameWindow() const {
  return m_pCaptureDlg != nullptr ? m_pCaptureDlg->GetHWND() : 0;
}

WindowHandle CMainWnd::PreviewNativeWindow() const {
  if (m_pPreviewDlg == nullptr || m_pPreviewDlg->GetMediaControl() == nullptr) return 0;
  return m_pPreviewDlg->GetMediaControl()->GetNativeWindow();
}

CControlUI* CMainWnd::NewMediaDisplay() { return new CWndUI; }

void CMainWnd::OnCaptureRectChanged(const RECT& rect) {
  if (m_pProxy) m_pProxy->OnFrameRectChanged(rect);
}

void CMainWnd::OnCaptureClose() {
  // Posted: the exit question's own loop does not run inside the frame's message.
  PostMessage(WM_CLOSE);
}

void CMainWnd::ShowCaptureFrame() {
  // Before the login the frame stays hidden, whatever the stored options ask of it.
  if (m_pCaptureDlg == nullptr || !frameReleased_) return;
  m_pCaptureDlg->ShowWindow(true, true);
  // One state: a frame shown is the area that goes out, so the whole screen's capture ends here
  // and the frame tells the engine where it lies.
  if (m_bFullScreen) {
    m_bFullScreen = false;
    m_pCaptureDlg->ReportCaptureRect();
    KeepFrameAsCaptureChoice();
  }
}

void CMainWnd::KeepFrameAsCaptureChoice() {
  UserInfo* account = UserInfo::GetInstance();
  const std::vector<std::wstring>& sizes = account->_vecOutResolution;
  const RECT area = m_pCaptureDlg->GetLastRect();
  const int width = area.right - area.left - 2 * kCaptureBorder;
  const int height = area.bottom - area.top - 2 * kCaptureBorder;
  // The frame's own size; one the list lacks takes the largest entry inside it (the first entry
  // when none fits), so the next start's frame is never larger than this one.
  int chosen = -1;
  int64_t chosenArea = -1;
  for (int i = 0; i < static_cast<int>(sizes.size()); ++i) {
    const auto [w, h] = ParseResolution(sizes[i], L"x", 0, 0);
    if (w <= 0 || h <= 0) continue;  // "全屏"
    if (w == width && h == height) {
      chosen = i;
      break;
    }
    if (w <= width && h <= height && int64_t{w} * h > chosenArea) {
      chosen = i;
      chosenArea = int64_t{w} * h;
    }
  }
  account->_iResolutionIndex = chosen >= 0 ? chosen : 0;
}

void CMainWnd::ShowCaptureFrameAfterLogin() {
  frameReleased_ = true;
  const UserInfo* account = UserInfo::GetInstance();
  if (m_pCaptureDlg != nullptr) {
    ShowCaptureFrame();
    // The size comes with the capture size below.
    SetWindowPos(m_pCaptureDlg->GetHWND(), HWND_TOPMOST, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOSIZE);
    const std::vector<std::wstring>& sizes = account->_vecOutResolution;
    if (!sizes.empty()) {
      const int index = account->_iResolutionIndex;
      ApplyCaptureSize(index >= 0 && index < static_cast<int>(sizes.size()) ? sizes[index]
                                                                            : sizes.front());
    }
  }
  if (m_pPreviewDlg != nullptr) {
    RECT client{};
    GetClientRect(GetHWND(), &client);
    POINT corner{client.right, client.top};
    ClientToScreen(GetHWND(), &corner);
    SetWindowPos(m_pPreviewDlg->GetHWND(), 0, corner.x, corner.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

// ---- Notifications

void CMainWnd::Notify(TNotifyUI& msg) {
  if (msg.sType == "selectchanged" && msg.pSender != nullptr) {
    const int page = PageOf(msg.pSender->GetName(), kSourcePages);
    if (page >= 0) SelectPage(m_PaintManager, "tab_switch", page);
    if (page == 3) return;  // the settings page's option does nothing more
  }
  WindowImplBase::Notify(msg);
}

void CMainWnd::OnSelectChanged(TNotifyUI& msg) {
  auto* option = dynamic_cast<COptionUI*>(msg.pSender);
  if (option == nullptr) return;
  const std::string& name = option->GetName();
  const bool on = option->IsSelected();
  UserInfo* account = UserInfo::GetInstance();
  IVornManager* engine = Engine();

  if (name == "nsopen" || name == "nsclose") {
    const bool denoise = name == "nsopen" && on;
    if (name == "nsopen") Event("PubClick", on ? L"NsOpen" : L"NsClose");
    if (engine != nullptr) engine->SetDenoise(denoise);
    account->_antiNoise = denoise;
  } else if (name == "mixopen" || name == "mixclose") {
    const bool mix = name == "mixopen" && on;
    if (name == "mixopen") Event("PubClick", on ? L"MixOpen" : L"MixClose");
    if (engine != nullptr) engine->EnableDesktopAudio(mix);
    account->_audioMix = mix;
  } else if (name == "sysetting" || name == "mansetting") {
    const bool list = name == "sysetting";
    Event("PubClick", list ? L"SySetting" : L"ManSetting");
    if (m_pResolutionContainer != nullptr) m_pResolutionContainer->SetVisible(!list);
    if (m_pResolutionList != nullptr) m_pResolutionList->SetVisible(list);
    // The group tells the cleared option first; the selected one brings its size.
    if (on) SetManualOutputSize(!list);
    return;
  } else if (name == "camein") {
    if (on && (!m_pProxy || m_pProxy->m_vecVideoDevices.empty())) {
      // No camera to lay out: as the camera chooser does, the layout window says so (its "确定"
      // disabled), and the option goes back without an empty preview. Clearing it first hides
      // what an earlier selection showed.
      option->Selected(false);
      ShowCameraLayoutWindow();
      return;
    }
    if (on) {
      ShowCameraLayoutWindow();
      if (m_pPreviewDlg != nullptr) m_pPreviewDlg->ShowWindow(true, true);
    } else {
      if (IsWindow(m_hCameraInWnd)) {
        SetWindowPos(m_hCameraInWnd, 0, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_HIDEWINDOW);
      }
      if (m_pPreviewDlg != nullptr) m_pPreviewDlg->ShowWindow(false);
    }
  } else if (name == "mirrorImage") {
    if (engine != nullptr) engine->SetMirrorImage(on);
  } else if (name == "mouseFollow") {
    account->_iMouseFollow = on;
  } else if (name == "smoothZoom") {
    if (m_pCaptureDlg != nullptr) {
      m_pCaptureDlg->SetSmooth(on);
      account->_iSmoothZoom = on;
    }
  }

  const int top = PageOf(name, kTopPages);
  if (top >= 0) SelectPage(m_PaintManager, "top_tab_switch", top);
  const int setting = PageOf(name, kSettingPages);
  if (setting >= 0) SelectPage(m_PaintManager, "setting_tab_switch", setting);
  if (AppConfig::GetInstance()->SHOW_ABOUT == 0) {
    if (CControlUI* upgrade = m_PaintManager.FindControl("upgrade_tab")) upgrade->SetVisible(false);
  }

  if (name == "lockResolution" || name == "ratioResolution") ApplyFrameMode(name, on);
}

void CMainWnd::ApplyFrameMode(const std::string& sender, bool selected) {
  UserInfo* account = UserInfo::GetInstance();
  if (sender == "lockResolution") m_bSizeLock = selected;
  const int outWidth = m_pProxy ? m_pProxy->m_iOutWidth : m_iManualWidth;
  const int outHeight = m_pProxy ? m_pProxy->m_iOutHeight : m_iManualHeight;
  if (selected && sender == "lockResolution") {
    // Clearing the ratio option comes back here as its own change first.
    if (m_pRatioResolution != nullptr && m_pRatioResolution->IsSelected()) {
      m_pRatioResolution->Selected(false);
    }
    if (m_pCaptureDlg != nullptr) m_pCaptureDlg->SetMode(CAPTURE_MODE_LOCKED);
    ResizeCaptureFrame(outWidth, outHeight);
    account->_iLockMode = 1;
    if (m_pCaptureDlg != nullptr)
      m_pCaptureDlg->SetStyle(m_pCaptureDlg->GetStyle() & ~WS_THICKFRAME);
  } else if (selected) {
    if (m_pLockResolution != nullptr && m_pLockResolution->IsSelected()) {
      m_pLockResolution->Selected(false);
    }
    if (m_pCaptureDlg != nullptr) {
      m_pCaptureDlg->SetStyle(WS_THICKFRAME);
      m_pCaptureDlg->SetMode(CAPTURE_MODE_RATIO);
    }
    ResizeCaptureFrame(outWidth, outHeight);
    account->_iLockMode = 1;
  } else {
    if (m_pCaptureDlg != nullptr) {
      m_pCaptureDlg->SetStyle(WS_THICKFRAME);
      m_pCaptureDlg->SetMode(CAPTURE_MODE_FREE);
    }
    account->_iLockMode = 0;
  }
  ShowCaptureFrame();
}

void CMainWnd::OnItemSelect(TNotifyUI& msg) {
  if (msg.pSender == nullptr) return;
  UserInfo* account = UserInfo::GetInstance();
  if (msg.pSender == m_pAudioDevList) {
    // The engine takes the device at the next start.
    if (m_pProxy) m_pProxy->m_iAudioDevice = m_pAudioDevList->GetCurSel();
    account->_audioDevice = m_pAudioDevList->GetText();
    account->_audioIndex = m_pAudioDevList->GetCurSel();
  } else if (msg.pSender == m_pResolutionList && !revertingSizeChoice_) {
    const std::wstring text = m_pResolutionList->GetText();
    const auto [maxWidth, maxHeight] = MaxOutputSize();
    const auto [width, height] = ParseResolution(text, L"x", maxWidth, maxHeight);
    Event("PutClick", Segmentation{{"msg", "ChangeResolution"}, {"Resolution", WideToAnsi(text)}});
    if (width > maxWidth || height > maxHeight) {
      PostMessage(WM_RESOLUTION_TOO_LARGE);
      // The list shows the size that goes out, not the one refused.
      revertingSizeChoice_ = true;
      m_pResolutionList->SelectItem(ListIndexOf(account->GetOutResolution()));
      revertingSizeChoice_ = false;
      return;
    }
    // Under "手动设置" the typed size goes out; the list only keeps its entry for later.
    if (m_bManualSize) return;
    // The chosen entry is the output size, so list, frame and encoder agree.
    ApplyOutputSize(text);
    if (m_bSizeLock) {
      std::wstring size = account->GetOutResolution();
      ReplaceAll(size, L"*", L"x");
      ApplyCaptureSize(size);
    }
  }
}

int CMainWnd::ListIndexOf(const std::wstring& size) const {
  if (m_pResolutionList == nullptr) return -1;
  for (int i = 0; i < m_pResolutionList->GetCount(); ++i) {
    if (m_pResolutionList->GetItemAt(i)->GetText() == size) return i;
  }
  return -1;
}

std::pair<int, int> CMainWnd::MaxOutputSize() const {
  return UserInfo::GetInstance()->GetMaxOutResolution(kMaxListedWidth, kMaxListedHeight);
}

void CMainWnd::SetManualOutputSize(bool manual) {
  m_bManualSize = manual;
  if (manual) {
    ApplyOutputSize(std::to_wstring(m_iManualWidth) + L"x" + std::to_wstring(m_iManualHeight));
    return;
  }
  if (m_pResolutionList == nullptr || m_pResolutionList->GetCount() == 0) return;
  if (m_pResolutionList->GetCurSel() >= 0) {
    ApplyOutputSize(m_pResolutionList->GetText());
    return;
  }
  // Nothing chosen in the list yet: the typed size's entry, else the first. The selection
  // applies it.
  const int typed =
      ListIndexOf(std::to_wstring(m_iManualWidth) + L"x" + std::to_wstring(m_iManualHeight));
  m_pResolutionList->SelectItem(typed >= 0 ? typed : 0);
}

void CMainWnd::ApplyOutputSize(const std::wstring& size) {
  UserInfo* account = UserInfo::GetInstance();
  const auto [width, height] = ParseResolution(size, L"x", 0, 0);
  if (m_pProxy) m_pProxy->SetOutputSize(width, height);
  account->SetOutResolution(size);
  account->_bManualResolution = m_bManualSize;
  ShowNextStartSizeNotice();
}

void CMainWnd::ShowNextStartSizeNotice() {
  if (!m_pProxy || m_pPubMsgLabelDown == nullptr) return;
  const auto [nextWidth, nextHeight] = m_pProxy->PendingOutputSize();
  const int width = m_pProxy->m_iOutWidth, height = m_pProxy->m_iOutHeight;
  if (m_bLive && (nextWidth != width || nextHeight != height)) {
    sizeNotice_ =
        FormatWString(kNextStartSizeText,
                      (std::to_wstring(nextWidth) + L"x" + std::to_wstring(nextHeight)).c_str(),
                      (std::to_wstring(width) + L"x" + std::to_wstring(height)).c_str());
    ShowNotice(sizeNotice_, kColorAmber);
  } else if (!sizeNotice_.empty() && m_pPubMsgLabelDown->GetText() == sizeNotice_) {
    ShowNotice(L"", kColorGreen);
    sizeNotice_.clear();
  }
}

std::pair<int, int> CMainWnd::LargestListedSize() const {
  std::pair<int, int> largest{0, 0};
  if (m_pResolutionList != nullptr) {
    for (int i = 0; i < m_pResolutionList->GetCount(); ++i) {
      const auto [w, h] = ParseResolution(m_pResolutionList->GetItemAt(i)->GetText(), L"x", 0, 0);
      if (int64_t{w} * h > int64_t{largest.first} * largest.second) largest = {w, h};
    }
  }
  if (largest.first == 0) largest = MaxOutputSize();
  return largest;
}

void CMainWnd::OnKillFocus(TNotifyUI& msg) {
  auto* edit = dynamic_cast<CEditUI*>(msg.pSender);
  if (edit == nullptr || (edit != m_pWidthEdit && edit != m_pHeightEdit)) return;
  const bool isWidth = edit == m_pWidthEdit;
  const auto [maxWidth, maxHeight] = LargestListedSize();
  int& side = isWidth ? m_iManualWidth : m_iManualHeight;
  const std::optional<int> typed = TypedSide(edit->GetText(), isWidth ? maxWidth : maxHeight);
  if (!typed) {
    // Anything but an even size the account offers keeps the size as it was.
    edit->SetText(std::to_wstring(side));
    return;
  }
  side = *typed;
  // A typed size is the output size while "手动设置" is shown, as a chosen one is under the list.
  if (m_bManualSize) {
    ApplyOutputSize(std::to_wstring(m_iManualWidth) + L"x" + std::to_wstring(m_iManualHeight));
  }
  if (m_bSizeLock) ResizeCaptureFrame(m_iManualWidth, m_iManualHeight);
}

void CMainWnd::OnValueChanged(TNotifyUI& msg) {
  if (msg.pSender == nullptr || msg.pSender != m_pSliderVolume) return;
  const int volume = m_pSliderVolume->GetValue();
  if (IVornManager* engine = Engine()) engine->SetVolume(volume, volume < 1 || volume > 100);
  UserInfo::GetInstance()->_iVolume = volume;
  if (m_pLabelVolume != nullptr) m_pLabelVolume->SetText(std::to_wstring(volume));
}

// ---- Sources and sizes

void CMainWnd::SwitchSource(int sourceType) {
  ClearSourceFailure();
  m_iSourceType = sourceType;
  IVornManager* engine = Engine();
  if (sourceType == PROXY_SOURCE_DESKTOP) {
    if (m_pProxy) m_pProxy->UseDesktopSource();
    const bool windowCapture = engine != nullptr && engine->IsWindowCapture();
    if (!windowCapture && !m_bFullScreen) ShowCaptureFrame();
    return;
  }
  if (m_pCaptureDlg != nullptr) m_pCaptureDlg->ShowWindow(false);
  if (!m_pProxy) return;
  if (sourceType == PROXY_SOURCE_CAMERA) {
    m_pProxy->UseCameraSource(UserInfo::GetInstance()->_camIndex);
  } else if (sourceType == PROXY_SOURCE_FILE && !m_vecMediaFiles.empty()) {
    m_pProxy->UseFileSource(Utf8ToWide(m_vecMediaFiles.front()));
    const bool playing = engine != nullptr && engine->PlayFile();
    if (!playing && m_bLive) ShowSourceFailure(L"文件播放失败,请重试！");
  }
}

void CMainWnd::UseDesktopSteps() { SwitchSource(PROXY_SOURCE_DESKTOP); }

void CMainWnd::ReapplySource() {
  if (m_iSourceType != PROXY_SOURCE_DESKTOP) SwitchSource(m_iSourceType);
  if (m_pLabeContainer != nullptr) m_pLabeContainer->SetVisible(false);
  if (m_pWndMedia != nullptr) m_pWndMedia->SetVisible(true);
}

void CMainWnd::ApplyCaptureSize(const std::wstring& text) {
  if (text == kFullScreen) {
    // The monitor nearest to the frame.
    QWidget* frame = m_pCaptureDlg != nullptr ? m_pCaptureDlg->GetWidget() : nullptr;
    QScreen* screen = frame != nullptr && frame->screen() != nullptr
                          ? frame->screen()
                          : QGuiApplication::primaryScreen();
    if (screen == nullptr || !m_pProxy) return;
    // The proxy takes a frame's rectangle and drops its ring: grown by the ring, the captured
    // area is the whole monitor.
    const QRect g = screen->geometry();
    m_pProxy->OnFrameRectChanged(RECT{g.left() - kCaptureBorder, g.top() - kCaptureBorder,
                                      g.left() + g.width() + kCaptureBorder,
                                      g.top() + g.height() + kCaptureBorder});
    if (m_pCaptureDlg != nullptr) m_pCaptureDlg->ShowWindow(false);
    m_bFullScreen = true;
    return;
  }
  const auto [width, height] = ParseResolution(text, L"x", 0, 0);
  if (width >= 1 && height >= 1) {
    ResizeCaptureFrame(width, height);
    m_bFullScreen = false;
  }
}

void CMainWnd::ResizeCaptureFrame(int width, int height) {
  if (m_pCaptureDlg == nullptr) return;
  // The frame's new rectangle is reported below: the whole screen's capture ends with it.
  const bool wholeScreen = std::exchange(m_bFullScreen, false);
  ShowCaptureFrame();
  // Before the login the size is set all the same, for the frame to come.
  SetWindowPos(m_pCaptureDlg->GetHWND(), 0, 0, 0, width + kFrameExtraWidth,
               height + kFrameExtraHeight,
               SWP_NOMOVE | SWP_NOZORDER | (frameReleased_ ? SWP_SHOWWINDOW : 0));
  m_pCaptureDlg->ReportCaptureRect();
  if (wholeScreen) KeepFrameAsCaptureChoice();
}

void CMainWnd::FillResolutionList() {
  if (m_pResolutionList == nullptr) return;
  const UserInfo* account = UserInfo::GetInstance();
  m_pResolutionList->RemoveAll();
  const auto [maxWidth, maxHeight] = MaxOutputSize();
  for (const std::wstring& entry : account->_vecResolution) {
    const auto [w, h] = ParseResolution(entry, L"x", 0, 0);
    if (w == 0 || h == 0) continue;
    if (int64_t{w} * h > int64_t{maxWidth} * maxHeight) break;
    auto* item = new CListLabelElementUI;
    item->SetText(entry);
    m_pResolutionList->Add(item);
  }
}

void CMainWnd::RestoreOutputSize() {
  // The list first: its entries and every choice from it take the same bound as the size below.
  FillResolutionList();
  const UserInfo* account = UserInfo::GetInstance();
  const auto [storedWidth, storedHeight] = ParseResolution(account->GetOutResolution(), L"x", 0, 0);
  if (storedWidth <= 0 || storedHeight <= 0) return;
  // Bounded as a typed size is, and as a choice from the list is.
  const auto [listedWidth, listedHeight] = LargestListedSize();
  const auto [maxWidth, maxHeight] = MaxOutputSize();
  const int width = std::min({storedWidth, listedWidth, maxWidth});
  const int height = std::min({storedHeight, listedHeight, maxHeight});
  const int listed = ListIndexOf(std::to_wstring(width) + L"x" + std::to_wstring(height));
  if (account->_bManualResolution || listed < 0) {
    m_iManualWidth = width;
    m_iManualHeight = height;
    if (m_pWidthEdit != nullptr) m_pWidthEdit->SetText(std::to_wstring(width));
    if (m_pHeightEdit != nullptr) m_pHeightEdit->SetText(std::to_wstring(height));
    // The option's change shows the edits and makes the typed size the output size (shown
    // already, the size is applied again); the list then keeps its entry without sending it out.
    if (m_pManSetting != nullptr && !m_pManSetting->IsSelected()) {
      m_pManSetting->Selected(true);
    } else {
      SetManualOutputSize(true);
    }
    if (listed >= 0 && m_pResolutionList != nullptr) m_pResolutionList->SelectItem(listed, false);
  } else {
    // Only the size's own entry is selected: any other would replace the size that goes out.
    if (m_pResolutionList != nullptr) m_pResolutionList->SelectItem(listed, false);
    if (m_pSySetting != nullptr && !m_pSySetting->IsSelected()) {
      m_pSySetting->Selected(true);
    } else {
      SetManualOutputSize(false);
    }
  }
  if (width != storedWidth || height != storedHeight) PostMessage(WM_RESOLUTION_TOO_LARGE);
}

void CMainWnd::ApplyStoredSettings() {
  const UserInfo* account = UserInfo::GetInstance();
  if (m_pUserNameLabel != nullptr) m_pUserNameLabel->SetText(account->strUserID);
  if (m_pSliderVolume != nullptr) m_pSliderVolume->SetValue(account->_iVolume);
  if (m_pLabelVolume != nullptr) m_pLabelVolume->SetText(std::to_wstring(account->_iVolume));
  // The options tell their change, which reaches OnSelectChanged.
  if (m_pMixOpen != nullptr) m_pMixOpen->Selected(account->_audioMix);
  if (m_pNsOpen != nullptr) m_pNsOpen->Selected(account->_antiNoise);
}

// ---- Dialogs

void CMainWnd::ShowCaptureSizeDialog() {
  auto* dialog = new CCapResSelectDlg(this);
  if (dialog->Create(GetHWND(), L"CCapResSelectDlg", kDialogStyle, 0) == 0) {
    delete dialog;
    return;
  }
  dialog->CenterWindow();
  dialog->ShowModal();  // the dialog deletes itself with its window
}

void CMainWnd::ShowCameraChooser() {
  m_hCameraDevWnd = ShowCameraWindow(GetHWND(), new CCameraDevWnd(m_pProxy), L"CameraDev");
}

void CMainWnd::ShowCameraLayoutWindow() {
  // A layout window still open from before goes: one is shown at a time.
  if (IsWindow(m_hCameraInWnd)) DestroyWindow(m_hCameraInWnd);
  m_hCameraInWnd = ShowCameraWindow(GetHWND(), new CCameraInWnd(m_pProxy), L"CameraIn");
}

void CMainWnd::ShowWindowChooser() {
  auto* chooser = new CCapSoftDlg(m_pProxy, this);
  if (chooser->Create(GetHWND(), L"SOFTDLG", kDialogStyle, 0) == 0) {
    delete chooser;
    return;
  }
  chooser->CenterWindow();
  chooser->ShowModal();
}

void CMainWnd::OnCameraLayout(WPARAM layout) {
  if (m_pPreviewDlg != nullptr) m_pPreviewDlg->ShowWindow(true, true);
  SwitchSource(PROXY_SOURCE_CAMERA);
  if (IVornManager* engine = Engine()) engine->SetScreenPublish(layout == 1);
}

// ---- Files and recording

void CMainWnd::ChooseMediaFile() {
  const std::optional<std::wstring> path =
      Dialogs().OpenFile(GetHWND(), L"Movie Files(*.rmvb,*.flv,*.mp4)", L"*.rm;*.rmvb;*.flv;*.mp4");
  if (!path) return;
  Event("PutClick", L"VideoPath", Segmentation{{"path", WideToAnsi(*path)}});
  // The path stays in UTF-8 on its way to the engine: code page 936 cannot hold every name.
  m_vecMediaFiles = {WideToUtf8(*path)};
  SwitchSource(PROXY_SOURCE_FILE);
}

void CMainWnd::ChooseRecordFolder() {
  const std::optional<std::wstring> folder = Dialogs().BrowseFolder(
      GetHWND(), L"请选择文件夹", UserInfo::GetInstance()->GetRecordFilePath());
  if (!folder) return;
  // A folder no recording could be written to is refused now, not at the next press of "录制";
  // the folder before stays.
  if (!RecordFolderReady(std::filesystem::path(WideToUtf8(*folder)))) {
    MessageBox(GetHWND(), kRecordFolderRefused, L"提示");
    return;
  }
  if (m_pRecoderPathEdit != nullptr) m_pRecoderPathEdit->SetText(*folder);
  UserInfo::GetInstance()->SetRecordFilePath(*folder);
  Event("PubClick", L"RecPath", Segmentation{{"Path", WideToAnsi(*folder)}});
}

void CMainWnd::StartRecord() {
  if (!m_bLive) {
    Event("PutClick", L"StartRecFailed");
    MessageBox(GetHWND(), L"开启直播之后才能录制视频!", L"提示");
    return;
  }
  // A name taken by a recording of the same second is not overwritten: the engine then writes
  // under another name.
  const std::filesystem::path folder(WideToUtf8(UserInfo::GetInstance()->GetRecordFilePath()));
  const std::filesystem::path file =
      folder / WideToUtf8(FormatLocalTime(L"%Y-%m-%d %H_%M_%S") + L".flv");
  if (!RecordFolderReady(folder) || !m_pProxy) {
    ShowNotice(kRecordFolderRefused, kColorRed);
    return;
  }
  // Recording before the engine is asked: a file it cannot open is said at once, from inside
  // the call, and puts the button back.
  m_bRecording = true;
  SetRecordButtonImages(L"wnd_Main/stoprecord1.png", L"wnd_Main/stoprecord2.png");
  if (!m_pProxy->StartRecording(Utf8ToWide(file.string()))) {
    m_bRecording = false;
    SetRecordButtonImages(L"wnd_Main/record1a.png", L"wnd_Main/record1b.png");
    ShowNotice(kRecordFolderRefused, kColorRed);
    return;
  }
  if (m_bRecording) Event("PutClick", L"StartRecSuc");
}

void CMainWnd::StopRecord() {
  Event("PutClick", L"StopRec");
  if (IVornManager* engine = Engine()) engine->EnableRecord(false);
  m_bRecording = false;
  SetRecordButtonImages(L"wnd_Main/record1a.png", L"wnd_Main/record1b.png");
}

void CMainWnd::ShowNotice(const std::wstring& text, DWORD color) {
  if (m_pPubMsgLabelDown == nullptr) return;
  m_pPubMsgLabelDown->SetText(text);
  m_pPubMsgLabelDown->SetTextColor(color);
}
