// CMainWnd: Castora's main window. It starts the program's services (statistics, configuration,
// analytics, the account, the crash context), makes the login window, the capture-area frame, the
// preview dialog and the engine proxy, drives going live and shows the connection's states, the
// engine's messages, the timers, the tray icon and the exit confirmation, and tears it all down in
// its destructor. The source and settings part of the window lives in MainWndSettings.cpp.
// Threads: everything runs on the UI thread. The proxy's statuses may come from engine threads:
// OnProxyStatus carries them to the UI thread. HTTP continuations (login, account refresh) reach
// the windows by handle through posted tasks, so a window that is gone is never touched.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/CaptureDlg.h"
#include "app/ScreenCaptureProxy.h"
#include "app/SourceHost.h"
#include "app/skin/HotKey.h"
#include "app/skin/Lists.h"
#include "app/skin/TrayIcon.h"
#include "app/skin/Window.h"

class IDataAnalysis;
class CLoginWnd;
class PreviewDlg;
struct UserInfo;

// The main window's timers.
inline constexpr UINT TIMER_PUBLISH_CLOCK = 2;
inline constexpr UINT TIMER_VIDEO_STATS = 4;
inline constexpr UINT TIMER_CPU_SAMPLE = 5;
// The restart after an account refresh changed the settings while live (one tick).
inline constexpr UINT TIMER_REFRESH_RESTART = 6;
inline constexpr UINT TIMER_LOGIN_ANIMATION = 10;  // the login window's
// The tray icon's clicks: lParam WM_LBUTTONDOWN or WM_RBUTTONDOWN.
inline constexpr UINT WM_TRAY_NOTIFY = 0x8001;

// Colours of the status and notice labels: live, failed, and neither (not connected, closed).
inline constexpr DWORD kColorGreen = 0xFF00FF00;
inline constexpr DWORD kColorRed = 0xFFF13B3B;
inline constexpr DWORD kColorIdle = 0xFF8A939C;
// A notice that is neither success nor failure: a setting that waits for the next start.
inline constexpr DWORD kColorAmber = 0xFFE6A23C;

// HTTP requests whose continuations have not finished: shutdown waits for them (bounded), so no
// continuation runs while the program's objects are being destroyed. Safe from any thread.
class PendingRequests {
 public:
  void Begin();
  void End();
  // True when none is left within the deadline.
  bool WaitIdle(std::chrono::milliseconds deadline);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int count_ = 0;
};

class CMainWnd : public skin::WindowImplBase,
                 public CCaptureDlg::CCaptureNotify,
                 public CScreenCaptureProxy::ScreenCaptureProxyNotify,
                 public ISourceHost {
 public:
  using Segmentation = std::map<std::string, std::string>;
  // What the window reaches beyond itself. An empty member takes its default.
  struct Services {
    // The engine, the host lookup and the DNS server, as the proxy takes them (its post is always
    // the main window, its record the one below).
    CScreenCaptureProxy::Services proxy;
    // An analytics event, count as given; texts in code page 936; message may be null.
    // Default: CountlyManager.
    std::function<void(const std::string& key, const std::string* message,
                       const Segmentation& segmentation, int count)>
        record;
    // Starts analytics with its store and the configuration; stops it. Default: CountlyManager.
    std::function<void(const std::wstring& storePath)> startAnalytics;
    std::function<void()> stopAnalytics;
    // Installs (1) or refreshes (0) the crash handler. Default: SetupCrashReport.
    std::function<void(int install)> setupCrashReport;
    // The engine's statistics object. Default: LoadDataAnalysis.
    std::function<IDataAnalysis*()> statistics;
  };
  // Shutdown waits this long for HTTP continuations still running.
  static constexpr std::chrono::milliseconds kPendingHttpDeadline{3000};
  // After an account refresh stopped a live stream, it starts again this much later.
  static constexpr UINT kRefreshRestartMs = 800;

  CMainWnd();
  explicit CMainWnd(Services services);
  ~CMainWnd() override;

  // Makes the main window (hidden, centred), which makes the login window and the engine; false
  // when its skin cannot be loaded.
  bool Start();
  // The program: Start, then the message loop until a quit; returns the quit code. The caller then
  // deletes the window object.
  int Run();

  // ISourceHost.
  void ApplyCaptureSize(const std::wstring& text) override;
  void UseDesktopSteps() override;
  std::shared_ptr<CScreenCaptureProxy> GetProxy() const override { return m_pProxy; }
  void RecordEvent(const std::string& key, const std::string* message,
                   const Segmentation& segmentation) override {
    services_.record(key, message, segmentation, 1);
  }

  // ScreenCaptureProxyNotify: from any thread; the work is done on the UI thread.
  void OnProxyStatus(const char* code) override;

  // Start button, stop, and the rest of going live.
  void TogglePublish();
  void StopPublish();
  virtual void ApplyDesktopSound();
  void OnTimer(UINT id);
  void OnLoginSucceeded();
  // False when the desktop has no system tray.
  bool AddTrayIcon();
  void RefreshAccount();
  // The update check (automatic: from the login window).
  void CheckForUpdate(bool automatic);
  void SetupCrashReport(int install);
  void WriteDumpIni();
  void SetDumpStatus(const wchar_t* status);

  // Records an analytics event through the services.
  void Event(const std::string& key, int count = 1);
  void Event(const std::string& key, const std::wstring& message, int count = 1);
  void Event(const std::string& key, const Segmentation& segmentation, int count = 1);
  void Event(const std::string& key, const std::wstring& message, const Segmentation& segmentation,
             int count = 1);

  // The program folder with a trailing "/" (the skin toolkit's instance path).
  static std::wstring ExeDir();
  PendingRequests& Pending() const { return *pending_; }
  std::shared_ptr<PendingRequests> PendingShared() const { return pending_; }
  CLoginWnd* GetLoginWnd() const { return m_pLoginWnd; }
  bool IsLive() const { return m_bLive; }
  int PublishSeconds() const { return m_iPublishSeconds; }
  bool HasHotKey() const { return hotKeyRegistered_; }
  skin::TrayIcon& Tray() { return tray_; }

  // The source and settings part (MainWndSettings.cpp).
  void Notify(skin::TNotifyUI& msg) override;
  void OnSelectChanged(skin::TNotifyUI& msg);
  void OnItemClick(skin::TNotifyUI& msg);
  void OnItemSelect(skin::TNotifyUI& msg);
  void OnKillFocus(skin::TNotifyUI& msg);
  void OnValueChanged(skin::TNotifyUI& msg);
  // CCaptureNotify: the frame's capture rectangle goes to the proxy; a close of the frame asks as
  // the close button does.
  void OnCaptureRectChanged(const RECT& rect) override;
  void OnCaptureClose() override;
  void SwitchSource(int sourceType);
  void ReapplySource();
  void ResizeCaptureFrame(int width, int height);
  void ApplyStoredSettings();
  void ChooseMediaFile();
  void ChooseRecordFolder();
  void StartRecord();
  void StopRecord();
  void ShowNotice(const std::wstring& text, DWORD color);
  void FillResolutionList();
  // After a login: the resolution list under the account's largest output size, and the stored
  // output size in the mode it was left in ("手动设置" also for a size the list lacks), clamped to
  // that bound side by side and then said as a choice beyond it is.
  void RestoreOutputSize();
  void CreateCaptureFrameAndPreview();
  void DeleteCaptureFrame();
  void DeletePreviewDialog();
  HWND CaptureFrameWindow() const;
  WindowHandle PreviewNativeWindow() const;
  void ShowCaptureFrameAfterLogin();
  void ShowCaptureSizeDialog();
  void ShowCameraChooser();
  // The camera layout window ("camein"), centred; one at a time.
  void ShowCameraLayoutWindow();
  void ShowWindowChooser();
  void OnCameraLayout(skin::WPARAM layout);
  skin::CControlUI* NewMediaDisplay();

  // Controls by skin name (null when the skin lacks one).
  skin::CControlUI* m_pCloseBtn = nullptr;
  skin::CControlUI* m_pMinBtn = nullptr;
  skin::CControlUI* m_pReflashBtn = nullptr;
  skin::CControlUI* m_pCamedevBtn = nullptr;
  skin::CControlUI* m_pShareDeskBtn = nullptr;
  skin::CControlUI* m_pMediaBtn = nullptr;
  skin::CButtonUI* m_pStartPubBtn = nullptr;
  skin::CButtonUI* m_pRecoderBtn = nullptr;
  skin::CLabelUI* m_pPubTimeLabel = nullptr;
  skin::CSliderUI* m_pSliderVolume = nullptr;
  skin::CLabelUI* m_pLabelVolume = nullptr;
  skin::COptionUI* m_pNsOpen = nullptr;
  skin::COptionUI* m_pNsClose = nullptr;
  skin::COptionUI* m_pMixOpen = nullptr;
  skin::COptionUI* m_pMixClose = nullptr;
  skin::COptionUI* m_pCameIn = nullptr;
  skin::COptionUI* m_pMirrorImage = nullptr;
  skin::CControlUI* m_pLabeContainer = nullptr;
  skin::CControlUI* m_pWndMedia = nullptr;
  skin::CLabelUI* m_pPubMsgLabel = nullptr;
  skin::CLabelUI* m_pPubMsgLabelDown = nullptr;
  skin::CLabelUI* m_pUserNameLabel = nullptr;
  skin::COptionUI* m_pSySetting = nullptr;
  skin::COptionUI* m_pManSetting = nullptr;
  skin::CListUI* m_pResolutionList = nullptr;
  skin::CControlUI* m_pResolutionContainer = nullptr;
  skin::CEditUI* m_pWidthEdit = nullptr;
  skin::CEditUI* m_pHeightEdit = nullptr;
  skin::COptionUI* m_pMouseFollow = nullptr;
  skin::COptionUI* m_pSmoothZoom = nullptr;
  skin::COptionUI* m_pLockResolution = nullptr;
  skin::COptionUI* m_pRatioResolution = nullptr;
  skin::CListUI* m_pAudioDevList = nullptr;
  skin::CEditUI* m_pRecoderPathEdit = nullptr;
  skin::CControlUI* m_pRecoderPathBtn = nullptr;
  skin::CEditUI* m_pUpgradePathEdit = nullptr;
  skin::CControlUI* m_pUpgradePathBtn = nullptr;

  // The tray menu's check marks by item name.
  std::map<std::string, bool> m_TrayMenuChecks;
  // The camera chooser and the camera layout window delete themselves with their windows: only
  // their handles are kept.
  HWND m_hCameraDevWnd = 0;
  HWND m_hCameraInWnd = 0;
  CLoginWnd* m_pLoginWnd = nullptr;               // owned
  CCaptureDlg* m_pCaptureDlg = nullptr;           // owned
  PreviewDlg* m_pPreviewDlg = nullptr;            // owned; outlives the engine
  std::shared_ptr<CScreenCaptureProxy> m_pProxy;  // the frame holds a second one

  bool m_bLive = false;
  bool m_bFullScreen = false;
  int m_iPublishSeconds = 0;
  bool m_bRecording = false;
  std::vector<std::string> m_vecMediaFiles;  // at most one narrow path
  bool m_bSizeLock = false;
  int m_iSourceType = PROXY_SOURCE_DESKTOP;
  // The status label holds why the picture source does not run (a media file that does not play,
  // a camera that cannot be captured): connection texts leave it there until the next switch.
  bool m_bSourceFailureShown = false;
  // The connection's state as the status label shows it when no source failure holds it.
  std::wstring m_strStatus;
  DWORD m_dwStatusColor = kColorIdle;
  bool m_bAudioDevice = false;
  int m_iManualWidth = 480;
  int m_iManualHeight = 360;
  // "手动设置" is shown: the typed size goes out, else the list's entry.
  bool m_bManualSize = false;

 protected:
  std::string GetWindowClassName() const override { return "PubMainWnd"; }
  std::wstring GetSkinFile() override { return L"wnd_Main.xml"; }
  void InitWindow() override;
  void OnClick(skin::TNotifyUI& msg) override;
  const skin::NotifyMap* GetMessageMap() const override;
  skin::LRESULT HandleCustomMessage(UINT message, skin::WPARAM wParam, skin::LPARAM lParam,
                                    bool& handled) override;
  skin::CControlUI* CreateControl(std::string_view className) override;
  void OnFinalMessage(HWND window) override;

 private:
  void CreateProxy();
  void HandleProxyStatus(const std::string& code);
  void HandleEngineMessage(const std::string& json);
  void OnRefreshResult(int code, const std::wstring& message, const UserInfo& reply,
                       const std::wstring& publishBefore);
  void MinimizeToTray();
  void ConfirmExit();
  void ToggleMouseFollow();
  // The connection's state on the status label, unless a source failure holds it.
  void ShowStatus(const std::wstring& text, DWORD color);
  // The status label shows why the source does not run, in red, until the next source switch,
  // which puts the connection's state back.
  void ShowSourceFailure(const std::wstring& text);
  void ClearSourceFailure();
  void SetStartButtonImages(const wchar_t* normal, const wchar_t* hot);
  void SetRecordButtonImages(const wchar_t* normal, const wchar_t* hot);
  void ShutDown();
  // The proxy's engine; null before it exists.
  IVornManager* Engine() const;
  // The frame's mode after "lockResolution" or "ratioResolution" changed.
  void ApplyFrameMode(const std::string& sender, bool selected);
  // The largest size in the resolution list (the account's largest output size when it is empty).
  std::pair<int, int> LargestListedSize() const;
  // The index of the list's entry for size; -1 when the list lacks it.
  int ListIndexOf(const std::wstring& size) const;
  // The bound of the list and of a choice from it: the account's largest output size, 1920 x 1080
  // when it names none.
  std::pair<int, int> MaxOutputSize() const;
  // Shows the output size mode and makes its size the output size.
  void SetManualOutputSize(bool manual);
  // The output size from now on (the next start's, while live), in the account and the proxy.
  void ApplyOutputSize(const std::wstring& size);
  // While live the stream keeps the size it started with: a different one chosen is announced as
  // the next start's, and the notice goes once the choice matches the stream again.
  void ShowNextStartSizeNotice();
  // Shows the frame with focus, once the login has let it be shown.
  void ShowCaptureFrame();
  // The whole screen ended with the frame shown again: the stored capture choice becomes the
  // frame's size, so the next start streams what goes out now.
  void KeepFrameAsCaptureChoice();

  Services services_;
  std::shared_ptr<PendingRequests> pending_ = std::make_shared<PendingRequests>();
  skin::HotKey hotKey_;
  bool hotKeyRegistered_ = false;
  skin::TrayIcon tray_;
  bool mouseFollowKnown_ = false;
  bool mouseFollow_ = false;
  bool shutDown_ = false;
  // The exit question on screen: its window, while its loop runs (0 otherwise).
  HWND exitDialog_ = 0;
  bool exitDialogOpen_ = false;
  // A close that came once the question was answered, while its loop was still ending.
  bool exitAskAgain_ = false;
  // Set by the after-login routine: until then the frame stays hidden.
  bool frameReleased_ = false;
  // The list's selection is being put back after a refused choice.
  bool revertingSizeChoice_ = false;
  // The text of the next-start notice last shown, so that only it is ever cleared.
  std::wstring sizeNotice_;
};

// Takes an accepted login's server settings and flag from reply into record, keeping the
// presenter's local choices, and publishes the record's identity. UI thread.
void TakeServerSettings(const UserInfo& reply, UserInfo& record);
