// CMainWnd: start-up, going live, statuses, engine messages, timers, tray, hot key, the account
// refresh, the exit confirmation and the shutdown. UI thread, except OnProxyStatus's first step
// and the HTTP continuations, which only post to the UI thread.
#include "app/MainWnd.h"

#include <QCursor>
#include <QWidget>

#include <cpprest/json.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "app/ExitDlg.h"
#include "app/LoginWnd.h"
#include "app/UpdateCheck.h"
#include "app/skin/Dialogs.h"
#include "app/skin/Menu.h"
#include "common/AppConfig.h"
#include "common/CountlyManager.h"
#include "common/CrashContext.h"
#include "common/FileUtil.h"
#include "common/TextConvert.h"
#include "common/TextUtil.h"
#include "common/UserInfo.h"
#include "common/UserInfoFields.h"
#include "engine/IDataAnalysis.h"
#include "platform/text/FormatString.h"

using namespace skin;

namespace {

// The hot key's id among the window's hot keys (the Windows form's global atom "ZelHotKey").
constexpr int kHotKeyId = 0xC0DE;
// The login flag and result code of an accepted login, and of a failed request.
constexpr int kLoginAccepted = 100;
constexpr DWORD kMainStyle = WS_VISIBLE | WS_OVERLAPPEDWINDOW;
constexpr DWORD kDialogStyle = 0x96C80000u;  // popup, visible, clipping, caption, system menu
constexpr int kMainWidth = 990;
constexpr int kMainHeight = 690;
constexpr UINT kClockPeriodMs = 1000;
constexpr UINT kStatsPeriodMs = 10000;
constexpr UINT kCpuPeriodMs = 1000;
// Where the tray menu opens from the cursor: to the left and upwards.
constexpr DWORD kTrayMenuAlign = 0x12;

// Statuses the window knows beyond the engine's own (StatusCode).
constexpr const char* kPublishStart = "NetStream.Publish.Start";
constexpr const char* kPlayStart = "NetStream.Play.Start";
constexpr const char* kPublisherExists = "NetStream.Publish.PublisherExists";
// The engine's text for a camera position outside its list (StatusCode::kCamIdWrongFormat), up to
// the numbers it fills in.
constexpr std::string_view kCamIdWrongPrefix = "Cam ID wrong,";
// A camera source that cannot run while live, on the status line.
constexpr const wchar_t* kCameraMissingText = L"未找到摄像头,直播没有画面！";
constexpr const wchar_t* kCameraFailedText = L"摄像头启动失败,请重试！";
// Devices that go and come back while live, on the notice line; %ls is the device's name.
constexpr const wchar_t* kMicrophoneLostText = L"音频设备已断开：%ls，重新接入后自动恢复";
constexpr const wchar_t* kMicrophoneBackText = L"音频设备已恢复：%ls";
constexpr const wchar_t* kNoOutputDeviceText = L"没有声音输出设备，桌面声音已中断";
constexpr const wchar_t* kDesktopSoundBackText = L"桌面声音已恢复：%ls";
// A record file the engine could not write: the recording has ended; the system's reason follows.
constexpr const wchar_t* kRecordStoppedText = L"录制已停止：";

// The engine's statuses that carry a text (a device's name, a reason) after the fixed part of
// their format (up to its ':').
constexpr const char* kNamedStatuses[] = {
    StatusCode::kAudioCaptureLostFormat, StatusCode::kAudioCaptureBackFormat,
    StatusCode::kDesktopAudioDeviceFormat, StatusCode::kRecordFailedFormat};

// The text a status of that format carries, when it is one.
std::optional<std::wstring> TextAfter(const std::string& code, const char* format) {
  const std::string_view fixed(format, std::strchr(format, ':') + 1 - format);
  if (code.compare(0, fixed.size(), fixed) != 0) return std::nullopt;
  return Utf8ToWide(code.substr(fixed.size()));
}

// What the status is recorded as: one that carries a text by its fixed part, without the text.
std::string EventKeyOf(const std::string& code) {
  for (const char* format : kNamedStatuses) {
    if (TextAfter(code, format)) return std::string(format, std::strchr(format, ':'));
  }
  return code;
}

// The integer value of a JSON number (a fraction cut off), when it lies in the int range. A value
// that is no number throws, as every other wrong type of an engine message does.
std::optional<int> IntegerValue(const web::json::value& value) {
  const web::json::number& number = value.as_number();
  if (number.is_int32()) return number.to_int32();
  if (number.is_integral()) return std::nullopt;
  const double real = number.to_double();
  if (!(real > double{INT_MIN} - 1 && real < double{INT_MAX} + 1)) return std::nullopt;
  return static_cast<int>(real);
}

std::wstring NoTrailingSlash(std::wstring path) {
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  return path;
}

CMainWnd::Services Completed(CMainWnd::Services s) {
  if (!s.record) {
    s.record = [](const std::string& key, const std::string* message,
                  const CMainWnd::Segmentation& seg, int count) {
      CountlyManager* countly = CountlyManager::GetInstance();
      if (message != nullptr) {
        countly->RecordEvent(key, *message, seg, count);
      } else {
        countly->RecordEvent(key, seg, count);
      }
    };
  }
  if (!s.startAnalytics) {
    s.startAnalytics = [](const std::wstring& store) {
      CountlyManager::GetInstance()->Start(store, AppConfig::GetInstance());
    };
  }
  if (!s.stopAnalytics) s.stopAnalytics = [] { CountlyManager::GetInstance()->Stop(); };
  if (!s.setupCrashReport) s.setupCrashReport = [](int install) { ::SetupCrashReport(install); };
  if (!s.statistics) {
    s.statistics = []() -> IDataAnalysis* {
      IDataAnalysis* stats = LoadDataAnalysis();
      if (stats != nullptr)
        stats->AttachHostRecords(AppConfig::GetInstance(), UserInfo::GetInstance());
      return stats;
    };
  }
  // The proxy's events go through the same record as the window's.
  if (!s.proxy.record) {
    auto record = s.record;
    s.proxy.record = [record](const std::string& key, const std::string* message,
                              const CMainWnd::Segmentation& seg) { record(key, message, seg, 1); };
  }
  CScreenCaptureProxy::Services d = CScreenCaptureProxy::DefaultServices(0);
  if (!s.proxy.resolve) s.proxy.resolve = d.resolve;
  if (!s.proxy.dnsServer) s.proxy.dnsServer = d.dnsServer;
  if (!s.proxy.createEngine) s.proxy.createEngine = d.createEngine;
  return s;
}

}  // namespace

void PendingRequests::Begin() {
  std::lock_guard lock(mu_);
  ++count_;
}

void PendingRequests::End() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) idle_.notify_all();
}

bool PendingRequests::WaitIdle(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, deadline, [this] { return count_ <= 0; });
}

void TakeServerSettings(const UserInfo& reply, UserInfo& record) {
  namespace f = userinfo_fields;
  for (const f::Text& t : f::kServerTexts) record.*t.member = reply.*t.member;
  for (const f::Number& n : f::kServerNumbers) record.*n.member = reply.*n.member;
  for (const f::Text& t : f::kMethods) record.*t.member = reply.*t.member;
  record.Flag = reply.Flag;
  record.PublishIdentity();
}

CMainWnd::CMainWnd() : CMainWnd(Services{}) {}

CMainWnd::CMainWnd(Services services) : services_(Completed(std::move(services))) {
  // The crash handler is in place before any window exists.
  SetupCrashReport(1);
}

CMainWnd::~CMainWnd() { ShutDown(); }

std::wstring CMainWnd::ExeDir() { return CPaintManagerUI::GetInstancePath(); }

bool CMainWnd::Start() {
  if (Create(0, L"CastoraL", kMainStyle, 0, 0, 0, kMainWidth, kMainHeight) == 0) {
    std::fprintf(stderr, "CMainWnd::Start: the main window's skin cannot be loaded\n");
    return false;
  }
  CenterWindow();
  ShowWindow(false, true);
  return true;
}

int CMainWnd::Run() { return Start() ? CPaintManagerUI::MessageLoop() : 0; }

void CMainWnd::InitWindow() {
  // 1. Alt+F1 toggles following the mouse; without it (no X display, or another program holds
  // the key) the program goes on.
  hotKeyRegistered_ = hotKey_.Register(GetHWND(), kHotKeyId, MOD_ALT, VK_F1);

  // 2. Statistics.
  if (IDataAnalysis* stats = services_.statistics()) stats->OpenCpuCounter();

  // 3-8. Configuration, analytics, account, crash context, record folder.
  AppConfig* config = AppConfig::GetInstance();
  const std::wstring iniResult = config->LoadAppIni(ExeDir() + L"HtmlURL.ini");
  services_.startAnalytics(ExeDir() + L"countly_log.sqlite");
  Event("LoadAppIni", iniResult, config->ToMap());
  UserInfo* account = UserInfo::GetInstance();
  const std::wstring userResult = account->LoadUserInfo(ExeDir() + L"user.json");
  SetupCrashReport(0);
  if (account->GetRecordFilePath().empty() || !IsDirExist(account->GetRecordFilePath())) {
    account->SetRecordFilePath(ExeDir() + L"record");
  }
  Event("LoadUserInfo", userResult, account->ToMap());

  // 9. The skin draws caption and buttons.
  SetStyle(WS_THICKFRAME);

  // 10. Controls.
  CPaintManagerUI& pm = m_PaintManager;
  m_pCloseBtn = pm.FindControl("closebtn");
  m_pMinBtn = pm.FindControl("minbtn");
  m_pReflashBtn = pm.FindControl("reflash");
  m_pCamedevBtn = pm.FindControl("camedevBtn");
  m_pShareDeskBtn = pm.FindControl("shareDeskBtn");
  m_pMediaBtn = pm.FindControl("mediaBtn");
  m_pStartPubBtn = pm.FindControl<CButtonUI>("startPubBtn");
  m_pRecoderBtn = pm.FindControl<CButtonUI>("recoderBtn");
  m_pPubTimeLabel = pm.FindControl<CLabelUI>("pubtimeLabel");
  m_pSliderVolume = pm.FindControl<CSliderUI>("slidervolume");
  m_pLabelVolume = pm.FindControl<CLabelUI>("labelvolume");
  m_pNsOpen = pm.FindControl<COptionUI>("nsopen");
  m_pNsClose = pm.FindControl<COptionUI>("nsclose");
  m_pMixOpen = pm.FindControl<COptionUI>("mixopen");
  m_pMixClose = pm.FindControl<COptionUI>("mixclose");
  m_pCameIn = pm.FindControl<COptionUI>("camein");
  m_pMirrorImage = pm.FindControl<COptionUI>("mirrorImage");
  m_pLabeContainer = pm.FindControl("labeContainer");
  m_pWndMedia = pm.FindControl("wndMedia");
  m_pPubMsgLabel = pm.FindControl<CLabelUI>("pubmsgLabel");
  m_pPubMsgLabelDown = pm.FindControl<CLabelUI>("pubmsgLabeldown");
  m_pUserNameLabel = pm.FindControl<CLabelUI>("usernameLabel");
  if (m_pPubMsgLabel != nullptr) {
    m_strStatus = m_pPubMsgLabel->GetText();
    m_dwStatusColor = m_pPubMsgLabel->GetTextColor();
  }
  if (m_pCameIn != nullptr) m_pCameIn->SetEnabled(false);

  // 11. The login window, the only one shown until a login is accepted.
  m_pLoginWnd = new CLoginWnd(this);
  m_pLoginWnd->Create(0, L"CastoraV" + GetExeVersionW(), kMainStyle, 0);
  m_pLoginWnd->CenterWindow();
  m_pLoginWnd->ShowWindow(true, true);

  // 12-14. The capture-area frame and the preview dialog (hidden), then the engine.
  CreateCaptureFrameAndPreview();
  CreateProxy();

  // 15-16. Resolution and audio device lists.
  m_pSySetting = pm.FindControl<COptionUI>("sysetting");
  m_pManSetting = pm.FindControl<COptionUI>("mansetting");
  m_pResolutionList = pm.FindControl<CListUI>("ResolutionList");
  m_pResolutionContainer = pm.FindControl("resolutionContainer");
  m_pWidthEdit = pm.FindControl<CEditUI>("widthEdit");
  m_pHeightEdit = pm.FindControl<CEditUI>("heightEdit");
  // The stored output size comes back after the login, under the account's bound of then.
  FillResolutionList();
  m_pMouseFollow = pm.FindControl<COptionUI>("mouseFollow");
  m_pSmoothZoom = pm.FindControl<COptionUI>("smoothZoom");
  m_pLockResolution = pm.FindControl<COptionUI>("lockResolution");
  m_pRatioResolution = pm.FindControl<COptionUI>("ratioResolution");
  m_pAudioDevList = pm.FindControl<CListUI>("audiodevList");
  if (m_pAudioDevList != nullptr && m_pProxy) {
    m_pAudioDevList->RemoveAll();
    for (const std::wstring& name : m_pProxy->m_vecAudioDevices) {
      auto* item = new CListLabelElementUI;
      item->SetText(name);
      m_pAudioDevList->Add(item);
    }
    m_pAudioDevList->SelectItem(account->_audioIndex);
  }

  // 17. Stored options.
  if (account->_iLockMode != 0 && m_pLockResolution != nullptr) m_pLockResolution->Selected(true);
  if (m_pSmoothZoom != nullptr) m_pSmoothZoom->Selected(account->_iSmoothZoom);
  if (m_pMouseFollow != nullptr) m_pMouseFollow->Selected(account->_iMouseFollow);

  // 18-19. Record folder and version.
  m_pRecoderPathEdit = pm.FindControl<CEditUI>("recoderPathEdit");
  m_pRecoderPathBtn = pm.FindControl("recoderPathBtn");
  if (m_pRecoderPathEdit != nullptr) m_pRecoderPathEdit->SetText(account->GetRecordFilePath());
  m_pUpgradePathEdit = pm.FindControl<CEditUI>("upgradePathEdit");
  m_pUpgradePathBtn = pm.FindControl("upgradePathBtn");
  if (m_pUpgradePathEdit != nullptr) {
    m_pUpgradePathEdit->SetText(L"当前版本： V" + GetExeVersionW());
  }
}

void CMainWnd::CreateProxy() {
  if (m_bLive) {
    StopPublish();
    m_bLive = false;
  }
  if (m_pProxy) return;
  CScreenCaptureProxy::Services proxyServices = services_.proxy;
  const HWND self = GetHWND();
  proxyServices.post = [self](int code, std::string payload) {
    std::unique_ptr<MessagePayload> text;
    if (!payload.empty()) text = std::make_unique<TextPayload>(std::move(payload));
    return skin::PostMessage(self, WM_PROXY_NOTIFY, static_cast<WPARAM>(code), 0, std::move(text));
  };
  m_pProxy = std::make_shared<CScreenCaptureProxy>(this, std::move(proxyServices));
  m_pProxy->Init(CaptureFrameWindow(), PreviewNativeWindow());
  if (m_pCaptureDlg != nullptr) m_pCaptureDlg->SetProxy(m_pProxy);
  if (!m_pProxy->m_vecAudioDevices.empty()) m_bAudioDevice = true;
}

CControlUI* CMainWnd::CreateControl(std::string_view className) {
  return EqualsNoCase(Utf8ToWide(std::string(className)), L"WndMediaDisplay") ? NewMediaDisplay()
                                                                              : nullptr;
}

const NotifyMap* CMainWnd::GetMessageMap() const {
  static const NotifyMap map = NotifyMap::Of<CMainWnd>(
      WindowImplBase::GetMessageMap(), {{"selectchanged", &CMainWnd::OnSelectChanged},
                                        {"itemclick", &CMainWnd::OnItemClick},
                                        {"itemselect", &CMainWnd::OnItemSelect},
                                        {"killfocus", &CMainWnd::OnKillFocus},
                                        {"valuechanged", &CMainWnd::OnValueChanged}});
  return &map;
}

void CMainWnd::OnItemClick(TNotifyUI&) {}

void CMainWnd::OnClick(TNotifyUI& msg) {
  if (msg.pSender == nullptr) return;
  const std::string& name = msg.pSender->GetName();
  if (name == "closebtn") {
    Event("PutClick", L"CloseWin");
    ConfirmExit();
  } else if (name == "minbtn") {
    MinimizeToTray();
  } else if (name == "mediaBtn") {
    ChooseMediaFile();
  } else if (name == "shareDeskBtn") {
    Event("PutClick", L"windowsWnd");
    ShowCaptureSizeDialog();
  } else if (name == "camedevBtn") {
    Event("PubClick", L"CamedevBtn");
    ShowCameraChooser();
  } else if (name == "startPubBtn") {
    TogglePublish();
  } else if (name == "recoderBtn") {
    m_bRecording ? StopRecord() : StartRecord();
  } else if (name == "recoderPathBtn") {
    ChooseRecordFolder();
  } else if (name == "upgradePathBtn") {
    CheckForUpdate(false);
  } else if (name == "reflash") {
    RefreshAccount();
  }
}

void CMainWnd::TogglePublish() {
  if (!m_pProxy) return;
  if (!m_bAudioDevice) {
    Event("PubState", L"NoAudio");
    ShowNotice(L"没有音频设置,请插入麦克风", kColorRed);
    return;
  }
  if (m_bLive) {
    Event("PutClick",
          Segmentation{{"StopPubTime", WideToAnsi(FormatLocalTime(L"%Y-%m-%d %H:%M:%S"))}});
    StopPublish();
    return;
  }
  ApplyDesktopSound();
  Event("PushClick", L"StartBro");
  m_pProxy->StartPublish();
}

void CMainWnd::ApplyDesktopSound() {
  if (UserInfo::GetInstance()->_audioMix && m_pProxy && m_pProxy->m_pEngine != nullptr) {
    m_pProxy->m_pEngine->EnableDesktopAudio(true);
  }
}

void CMainWnd::StopPublish() {
  IVornManager* engine = m_pProxy ? m_pProxy->m_pEngine : nullptr;
  if (m_bRecording) {
    if (engine != nullptr) engine->EnableRecord(false);
    SetRecordButtonImages(L"wnd_Main/record1a.png", L"wnd_Main/record1b.png");
    m_bRecording = false;
  }
  SetRecordButtonImages(L"wnd_Main/recordgray.png", L"wnd_Main/recordgray.png");
  if (engine != nullptr) {
    if (m_pProxy->m_iSourceType == PROXY_SOURCE_FILE) engine->PauseFile();
    if (engine->Stop()) m_pProxy->OnStatus(0, StatusCode::kConnectClosed);
  }
  if (m_pLabeContainer != nullptr) m_pLabeContainer->SetVisible(true);
  if (m_pWndMedia != nullptr) m_pWndMedia->SetVisible(false);
  m_iPublishSeconds = 0;
}

void CMainWnd::OnProxyStatus(const char* code) {
  if (code == nullptr) return;
  // From an engine thread the work is posted; from the UI thread (the proxy's start and stop) it
  // runs at once, as those callers expect the window to be live or closed when they return.
  RunOnUi(GetHWND(), [this, status = std::string(code)] { HandleProxyStatus(status); });
}

void CMainWnd::ShowStatus(const std::wstring& text, DWORD color) {
  m_strStatus = text;
  m_dwStatusColor = color;
  if (m_bSourceFailureShown || m_pPubMsgLabel == nullptr) return;
  m_pPubMsgLabel->SetText(text);
  m_pPubMsgLabel->SetTextColor(color);
}

void CMainWnd::ClearSourceFailure() {
  if (!std::exchange(m_bSourceFailureShown, false)) return;
  ShowStatus(m_strStatus, m_dwStatusColor);
}

void CMainWnd::ShowSourceFailure(const std::wstring& text) {
  m_bSourceFailureShown = true;
  if (m_pPubMsgLabel == nullptr) return;
  m_pPubMsgLabel->SetText(text);
  m_pPubMsgLabel->SetTextColor(kColorRed);
}

void CMainWnd::SetStartButtonImages(const wchar_t* normal, const wchar_t* hot) {
  if (m_pStartPubBtn == nullptr) return;
  m_pStartPubBtn->SetNormalImage(normal);
  m_pStartPubBtn->SetHotImage(hot);
}

void CMainWnd::SetRecordButtonImages(const wchar_t* normal, const wchar_t* hot) {
  if (m_pRecoderBtn == nullptr) return;
  m_pRecoderBtn->SetNormalImage(normal);
  m_pRecoderBtn->SetHotImage(hot);
}

void CMainWnd::HandleProxyStatus(const std::string& code) {
  Event(EventKeyOf(code));
  if (code == StatusCode::kConnectClosed) {
    ShowStatus(L"连接关闭", kColorIdle);
    SetStartButtonImages(L"wnd_Main/btn1a.png", L"wnd_Main/btn1b.png");
    m_iPublishSeconds = 0;
    if (m_pPubTimeLabel != nullptr) m_pPubTimeLabel->SetText(L"00:00:00");
    KillTimer(GetHWND(), TIMER_PUBLISH_CLOCK);
    m_bLive = false;
    ShowNextStartSizeNotice();  // the next start is no longer announced against a stream
    SetDumpStatus(L"NoPub");
    PostMessage(WM_PROXY_NOTIFY, PROXY_NOTIFY_CLOSED, 0);
  } else if (code == StatusCode::kConnectSuccess) {
    Event("PubState", L"ConnectSuccess");
    ShowNotice(L"", kColorGreen);
    ShowStatus(L"连接成功", kColorGreen);
    m_bLive = true;
    SetStartButtonImages(L"wnd_Main/btn2a.png", L"wnd_Main/btn2b.png");
    SetRecordButtonImages(L"wnd_Main/record1a.png", L"wnd_Main/record1b.png");
    SetTimer(GetHWND(), TIMER_PUBLISH_CLOCK, kClockPeriodMs);
    SetTimer(GetHWND(), TIMER_VIDEO_STATS, kStatsPeriodMs);
    SetTimer(GetHWND(), TIMER_CPU_SAMPLE, kCpuPeriodMs);
    ReapplySource();
    if (m_pCameIn != nullptr) m_pCameIn->SetEnabled(true);
  } else if (code == StatusCode::kConnectFailed) {
    Event("PubState", L"ConnectFailedNet");
    ShowNotice(L"连接服务器失败，请检测网络或防火墙设置", kColorRed);
    ShowStatus(L"连接关闭", kColorRed);
  } else if (code == kPublishStart) {
    ShowStatus(L"视频发布成功", kColorGreen);
    // What going live leaves to the moment the stream is published.
    UserInfo* account = UserInfo::GetInstance();
    if (m_pUserNameLabel != nullptr) m_pUserNameLabel->SetText(account->strUserID);
    if (m_pSliderVolume != nullptr) m_pSliderVolume->SetValue(account->_iVolume);
    if (m_pLabelVolume != nullptr) m_pLabelVolume->SetText(IntToWString(account->_iVolume));
    if (IVornManager* engine = m_pProxy ? m_pProxy->m_pEngine : nullptr) {
      if (account->_audioMix) engine->EnableDesktopAudio(true);
      if (account->_antiNoise) engine->SetDenoise(true);
    }
    SetDumpStatus(L"OnPub");
  } else if (code == kPlayStart) {
    ShowStatus(L"视频发布成功", kColorGreen);
  } else if (code == StatusCode::kAudioCaptureError) {
    Event("PubState", L"ConnectFailedAudio");
    ShowNotice(L"音频设备启动错误", kColorRed);
  } else if (code == StatusCode::kVideoCaptureError) {
    Event("PubState", L"ConnectFailedVideo");
    ShowNotice(L"视频设备启动错误", kColorRed);
  } else if (code == kPublisherExists) {
    Event("PubState", L"ConnectFailedOccupy");
    ShowNotice(L"发布实例被占用", kColorRed);
  } else if (code.rfind(kCamIdWrongPrefix, 0) == 0) {
    // The chosen camera is not among the engine's: the stream goes out without pictures.
    ShowSourceFailure(kCameraMissingText);
  } else if (code == StatusCode::kStartVideoCaptureError) {
    ShowSourceFailure(kCameraFailedText);
  } else if (const auto lost = TextAfter(code, StatusCode::kAudioCaptureLostFormat)) {
    ShowNotice(FormatWString(kMicrophoneLostText, lost->c_str()), kColorRed);
  } else if (const auto back = TextAfter(code, StatusCode::kAudioCaptureBackFormat)) {
    ShowNotice(FormatWString(kMicrophoneBackText, back->c_str()), kColorGreen);
  } else if (code == StatusCode::kDesktopAudioNoDevice) {
    ShowNotice(kNoOutputDeviceText, kColorRed);
  } else if (const auto device = TextAfter(code, StatusCode::kDesktopAudioDeviceFormat)) {
    // A device the presenter switched to needs no word; one that ends the silence does.
    if (m_pPubMsgLabelDown != nullptr && m_pPubMsgLabelDown->GetText() == kNoOutputDeviceText) {
      ShowNotice(FormatWString(kDesktopSoundBackText, device->c_str()), kColorGreen);
    }
  } else if (const auto reason = TextAfter(code, StatusCode::kRecordFailedFormat)) {
    // The engine has ended the recording as if it had been switched off; live goes on.
    if (m_bRecording) {
      m_bRecording = false;
      if (m_bLive) SetRecordButtonImages(L"wnd_Main/record1a.png", L"wnd_Main/record1b.png");
    }
    ShowNotice(kRecordStoppedText + *reason, kColorRed);
  }
}

void CMainWnd::OnTimer(UINT id) {
  IDataAnalysis* stats = services_.statistics();
  if (id == TIMER_PUBLISH_CLOCK) {
    const int s = ++m_iPublishSeconds;
    wchar_t clock[32];
    std::swprintf(clock, 32, L"%.2d:%.2d:%.2d", s / 3600, (s % 3600) / 60, s % 60);
    if (m_pPubTimeLabel != nullptr) m_pPubTimeLabel->SetText(clock);
  } else if (id == TIMER_VIDEO_STATS && stats != nullptr) {
    if (m_bLive) {
      const std::map<std::string, std::string> values = stats->GetStats();
      Event("VideoParameter", values);
      stats->ResetCounters();
    } else {
      stats->ResetFrameBase();
    }
  } else if (id == TIMER_CPU_SAMPLE && stats != nullptr) {
    if (m_bLive) stats->SampleCpu();
  } else if (id == TIMER_REFRESH_RESTART) {
    KillTimer(GetHWND(), TIMER_REFRESH_RESTART);
    if (!m_bLive) TogglePublish();
  }
}

LRESULT CMainWnd::HandleCustomMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
  switch (message) {
    case WM_MENU_ITEM_CLICK:
      if (const auto* item = GetMessagePayload<MenuItemPayload>()) {
        if (item->name == "windowsWnd") {
          ShowCaptureSizeDialog();
        } else if (item->name == "software") {
          Event("PutClick", L"software");
          ShowWindowChooser();
        } else if (item->name == "menu_exit") {
          m_PaintManager.SendNotify(m_pCloseBtn, "click");
        }
      }
      break;
    case WM_TIMER:
      OnTimer(static_cast<UINT>(wParam));
      break;
    case WM_SWITCH_SOURCE:
      SwitchSource(static_cast<int>(wParam));
      break;
    case WM_TRAY_NOTIFY:
      if (lParam == WM_LBUTTONDOWN) {
        SetExStyle(GetExStyle() | WS_EX_TOOLWINDOW);
        ShowWindow(true, true);
        SetWindowPos(GetHWND(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
      } else if (lParam == WM_RBUTTONDOWN) {
        const QPoint at = QCursor::pos();
        CMenuWnd::CreateMenu(L"ui_TrayMenu.xml", POINT{at.x(), at.y()}, &m_PaintManager,
                             &m_TrayMenuChecks, kTrayMenuAlign);
      }
      break;
    case WM_PROXY_NOTIFY:
      if (wParam == PROXY_NOTIFY_CLOSED) {
        handled = true;
        if (m_pCameIn != nullptr) {
          m_pCameIn->SetEnabled(false);
          m_pCameIn->Selected(false);
        }
        return 1;
      }
      if (wParam == PROXY_NOTIFY_MESSAGE) {
        if (const auto* text = GetMessagePayload<TextPayload>()) HandleEngineMessage(text->text);
      }
      break;
    case WM_COMMAND:
      if (wParam == 4) m_PaintManager.SendNotify(m_pCloseBtn, "click");
      break;
    case WM_CAMERA_LAYOUT:
      OnCameraLayout(wParam);
      break;
    case WM_KEYDOWN:
      if (wParam == VK_RETURN || wParam == VK_SPACE) handled = true;
      break;
    case WM_HOTKEY:
      ToggleMouseFollow();
      break;
    case WM_RESOLUTION_TOO_LARGE:
      MessageBox(GetHWND(), L"超出最大输出分辨率范围", L"警告", MB_OK);
      break;
    case WM_CLOSE:
      // A close from the window manager asks as the close button does: the main window is never
      // destroyed with the program left running.
      handled = true;
      m_PaintManager.SendNotify(m_pCloseBtn, "click");
      break;
    default:
      break;
  }
  return 0;
}

void CMainWnd::HandleEngineMessage(const std::string& json) {
  using web::json::value;
  try {
    const value object = value::parse(json);
    const std::string command = object.has_string_field("cmd") ? object.at("cmd").as_string() : "";
    if (command == "OnTuvoCapturePlayComplete") {
      SwitchSource(PROXY_SOURCE_FILE);
    } else if (command == "BufferStatus") {
      const value& params = object.at("params");
      if (params.at("type").as_string() == "BufferFramesLow") Event("BufferFramesLow");
    } else if (command == "OnAudioPercent") {
      Event("OnAudioPercent");
    }
    if (object.has_field("RtmpSerIP")) {
      Event("RtmpSerIP", Utf8ToWide(object.at("RtmpSerIP").as_string()));
    }
    for (const char* key : {"DNSAnylzeTime", "ConnUntilSuccessTime", "MaxSendBuffSize"}) {
      if (!object.has_field(key)) continue;
      // A count beyond the int range is refused: cast, it would arrive as some other number.
      if (const std::optional<int> count = IntegerValue(object.at(key))) Event(key, *count);
    }
    if (object.has_field("ReconnTimes")) Event("ReconnTimes");
  } catch (const std::exception&) {
    // Not a JSON object, or a key of another type: the rest of the message is ignored.
  }
}

void CMainWnd::ToggleMouseFollow() {
  if (!mouseFollowKnown_) {
    mouseFollow_ = m_pMouseFollow != nullptr && m_pMouseFollow->IsSelected();
    mouseFollowKnown_ = true;
  }
  mouseFollow_ = !mouseFollow_;
  if (m_pMouseFollow != nullptr) m_pMouseFollow->Selected(mouseFollow_);
  UserInfo::GetInstance()->_iMouseFollow = mouseFollow_;
}

void CMainWnd::OnLoginSucceeded() {
  UserInfo* account = UserInfo::GetInstance();
  ProbePublishHost(WideToAnsi(account->PubUrlPub + account->Domain), services_.proxy);
  ShowWindow(true, true);
  RestoreOutputSize();
  ShowCaptureFrameAfterLogin();
  ApplyStoredSettings();
  AddTrayIcon();
  WriteDumpIni();
}

bool CMainWnd::AddTrayIcon() {
  return tray_.Add(GetHWND(), WM_TRAY_NOTIFY, 0, L"wnd_Main/tray.png", L"Castora");
}

void CMainWnd::MinimizeToTray() {
  Event("PubClick", L"MinBtn");
  // Without a system tray nothing would bring a hidden window back: it is minimised the ordinary
  // way, keeping its task-bar entry.
  if (!AddTrayIcon()) {
    if (QWidget* widget = GetWidget()) widget->showMinimized();
    return;
  }
  ShowWindow(false);
  SetExStyle(GetExStyle() ^ WS_EX_TOOLWINDOW);
  ShowWindow(false);
}

void CMainWnd::ConfirmExit() {
  if (exitDialogOpen_) {
    // While the question is up it answers this close too. Once it is answered, its window is gone
    // but its loop may still be handling what came with the answer (a close right after "取消"
    // on a busy machine): that close is the presenter's next one, asked as soon as this ends.
    if (!IsWindow(exitDialog_)) exitAskAgain_ = true;
    return;
  }
  exitDialogOpen_ = true;
  UINT answer = 0;
  do {
    exitAskAgain_ = false;
    CExitDlg dialog;
    const HWND owner = IsWindow(GetHWND()) ? GetHWND() : 0;
    exitDialog_ = dialog.Create(owner, L"EDLG", kDialogStyle, 0);
    if (exitDialog_ == 0) break;
    if (m_bLive) dialog.SetText(L"正在直播中，确定退出程序结束直播？");
    dialog.CenterWindow();
    answer = dialog.ShowModal();
  } while (exitAskAgain_ && answer != IDOK);
  exitDialog_ = 0;
  exitDialogOpen_ = false;
}

void CMainWnd::OnFinalMessage(HWND window) {
  // Only reached when something destroyed the window directly: ask as the close button does.
  if (!shutDown_ && m_pCloseBtn != nullptr) m_PaintManager.SendNotify(m_pCloseBtn, "click");
  WindowImplBase::OnFinalMessage(window);
}

void CMainWnd::RefreshAccount() {
  UserInfo* account = UserInfo::GetInstance();
  if (account->user.empty() || account->pwd.empty()) return;
  const std::wstring before = account->GetPublishJson();
  // The request fills a copy on its own thread; the UI thread takes it over.
  auto reply = std::make_shared<UserInfo>(*account);
  const HWND self = GetHWND();
  std::shared_ptr<PendingRequests> pending = pending_;
  pending->Begin();
  reply->Login(AppConfig::GetInstance()->URL, reply->user, reply->pwd,
               [this, self, pending, reply, before](int32_t code, std::wstring message, UserInfo*) {
                 PostTask(self, [this, code, message, reply, before] {
                   OnRefreshResult(code, message, *reply, before);
                 });
                 pending->End();
               });
}

void CMainWnd::OnRefreshResult(int code, const std::wstring& message, const UserInfo& reply,
                               const std::wstring& publishBefore) {
  if (code != kLoginAccepted || !message.empty()) return;
  UserInfo* account = UserInfo::GetInstance();
  TakeServerSettings(reply, *account);
  if (account->GetPublishJson() == publishBefore) {
    Event("PutClick", L"RefreshInvariability");
    return;
  }
  Event("PutClick", L"RefreshChange", account->ToMap());
  // The next start must use the new settings whether live or not; a live stream is started again
  // a moment later, and only when it did stop.
  const bool wasLive = m_bLive;
  if (wasLive) StopPublish();
  if (m_pProxy) m_pProxy->ApplyAccountSettings();
  // A new largest output size bounds the list and the size from now on.
  RestoreOutputSize();
  if (wasLive && !m_bLive) SetTimer(GetHWND(), TIMER_REFRESH_RESTART, kRefreshRestartMs);
  account->SaveUserInfo(ExeDir() + L"user.json");
}

void CMainWnd::CheckForUpdate(bool automatic) {
  // The check carries what it needs and reaches this window only by handle, so nothing here
  // waits for it: a reply that comes after the window is gone is dropped.
  CUpdateCheck(GetHWND()).CheckForUpdate(automatic);
}

void CMainWnd::SetupCrashReport(int install) { services_.setupCrashReport(install); }

void CMainWnd::WriteDumpIni() {
  WriteDumpIniIn(NoTrailingSlash(ExeDir()), *UserInfo::GetInstance());
}

void CMainWnd::SetDumpStatus(const wchar_t* status) {
  SetDumpStatusIn(NoTrailingSlash(ExeDir()), status);
}

void CMainWnd::Event(const std::string& key, int count) {
  services_.record(key, nullptr, {}, count);
}

void CMainWnd::Event(const std::string& key, const std::wstring& message, int count) {
  Event(key, message, {}, count);
}

void CMainWnd::Event(const std::string& key, const Segmentation& segmentation, int count) {
  services_.record(key, nullptr, segmentation, count);
}

void CMainWnd::Event(const std::string& key, const std::wstring& message,
                     const Segmentation& segmentation, int count) {
  const std::string narrow = WideToAnsi(message);
  services_.record(key, &narrow, segmentation, count);
}

void CMainWnd::ShutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  // No HTTP continuation may run while the objects it reaches are destroyed.
  if (!pending_->WaitIdle(kPendingHttpDeadline)) {
    std::fprintf(stderr, "CMainWnd::ShutDown: HTTP requests still running after %lld ms\n",
                 static_cast<long long>(kPendingHttpDeadline.count()));
  }
  if (IDataAnalysis* stats = services_.statistics()) stats->CloseCpuCounter();
  IVornManager* engine = m_pProxy ? m_pProxy->m_pEngine : nullptr;
  if (m_bRecording) {
    if (engine != nullptr) engine->EnableRecord(false);
    SetRecordButtonImages(L"wnd_Main/record1a.png", L"wnd_Main/record1b.png");
    m_bRecording = false;
  }
  if (m_bLive) StopPublish();
  UserInfo::GetInstance()->SaveUserInfo(ExeDir() + L"user.json");
  delete m_pLoginWnd;
  m_pLoginWnd = nullptr;
  DeleteCaptureFrame();
  tray_.Remove();
  m_vecMediaFiles.clear();
  // The camera windows hold the proxy too: they go first, and the engine is released here
  // whoever still holds the proxy, while this window it reports to is whole.
  DestroyWindow(m_hCameraDevWnd);
  DestroyWindow(m_hCameraInWnd);
  if (m_pProxy) m_pProxy->ReleaseEngine();
  m_pProxy.reset();
  // The engine painted into the preview's window: the dialog goes once the engine has.
  DeletePreviewDialog();
  hotKey_.Unregister(kHotKeyId);
  services_.stopAnalytics();
}
