// The main window's sources and settings offscreen, against a recording engine behind the real
// engine proxy: the option table, tabs, devices and volume, the resolution list and typed sizes,
// the frame's modes and sizes, source switches, recording and the source dialogs. Each test has a
// program folder of its own (the fixture of MainWndTest).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QImage>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/CameraWnd.h"
#include "app/CapResSelectDlg.h"
#include "app/CaptureDlg.h"
#include "app/MainWnd.h"
#include "app/PreviewDlg.h"
#include "app/skin/Controls.h"
#include "app/skin/Lists.h"
#include "app/skin/Registry.h"
#include "common/AppConfig.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "tests/app/MainWndFixture.h"
#include "tests/support/TestSupport.h"

using namespace skin;
using namespace apptest;

namespace {

class MainWndSettingsTest : public MainWndTest {
 protected:
  // The engine calls since the last Take.
  Calls Take() { return std::exchange(calls, {}); }
  // The calls of a kind since the last Take (the rest is kept).
  Calls Taken(const std::string& prefix) {
    Calls out;
    for (const std::string& c : Take()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  static void Activate(WindowImplBase& w, const char* name) {
    auto* option = Control<COptionUI>(w, name);
    ASSERT_NE(option, nullptr) << name;
    option->Activate();
  }
  // The sources the engine was given since the last Take: mode, device and path.
  Calls Sources() {
    Calls out;
    for (const std::string& c : Taken("SetSource ")) {
      size_t end = 0;
      for (int field = 0; field < 4 && end != std::string::npos; ++field)
        end = c.find(' ', end + 1);
      out.push_back(c.substr(0, end));
    }
    return out;
  }
  static bool Selected(WindowImplBase& w, const char* name) {
    return Control<COptionUI>(w, name)->IsSelected();
  }
  static int Page(WindowImplBase& w, const char* layout) {
    return Control<CTabLayoutUI>(w, layout)->GetCurSel();
  }
  static std::vector<std::string> Texts(CListUI* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->GetCount(); ++i) {
      out.push_back(WideToUtf8(list->GetItemAt(i)->GetText()));
    }
    return out;
  }
  CCaptureDlg& Frame() {
    return *dynamic_cast<CCaptureDlg*>(detail::Find(window->CaptureFrameWindow()));
  }
  bool FrameShown() { return IsWindowVisible(window->CaptureFrameWindow()); }
  std::pair<LONG, LONG> FrameSize() {
    RECT r{};
    GetWindowRect(window->CaptureFrameWindow(), &r);
    return {r.right - r.left, r.bottom - r.top};
  }
  // The captured area the frame reported last (its rectangle without the ring): width x height.
  std::string CaptureArea() {
    const RECT r = Frame().GetLastRect();
    return std::to_string(r.right - r.left - 2 * kCaptureBorder) + "x" +
           std::to_string(r.bottom - r.top - 2 * kCaptureBorder);
  }
  // The last capture area the engine was given: width height x y.
  std::string EngineCaptureArea() {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->rfind("setCaptrueArea ", 0) == 0) return it->substr(15);
    }
    return "none";
  }
  // Types into an edit and leaves it.
  void Type(const char* edit, const std::wstring& text) {
    auto* e = Control<CEditUI>(*window, edit);
    e->SetText(text);
    window->GetPaintManager().SendNotify(e, "killfocus");
  }
  void GoLive() {
    Click(*window, "startPubBtn");
    ASSERT_TRUE(window->IsLive());
  }
  // Runs the UI thread's posted messages.
  static void Settle() { QCoreApplication::sendPostedEvents(); }
  // Chooses an entry of the capture-size dialog by its text and confirms it.
  void ChooseCaptureSize(const std::wstring& size) {
    QTimer::singleShot(0, [&] {
      auto* dialog =
          dynamic_cast<WindowImplBase*>(detail::Find(FindWindowByTitle(L"CCapResSelectDlg")));
      ASSERT_NE(dialog, nullptr);
      auto* list = Control<CListUI>(*dialog, "resolutionList");
      for (int i = 0; i < list->GetCount(); ++i) {
        if (list->GetItemAt(i)->GetText() == size) list->UserSelected(i);
      }
      EXPECT_EQ(list->GetText(), size);
      Click(*dialog, "comfirm");
    });
    Click(*window, "shareDeskBtn");
  }
  // The login replies name this largest output size ("" for none).
  void ServeLargestSize(const std::string& largest) {
    std::string config = kServerConfig;
    config.replace(config.find("\"Uin\": \"1001\""), 0,
                   R"("MaxOutResolution": ")" + largest + "\", ");
    ASSERT_EQ(server.Configure(config), "");
  }
  // Starts the next run of the program: the account as this process would read it anew.
  void NextRun() {
    window.reset();
    *UserInfo::GetInstance() = UserInfo();
  }
};

// Every option of the sound and picture settings: what reaches the engine, the account and
// analytics. The option groups deliver the cleared partner's change first.
TEST_F(MainWndSettingsTest, OptionsReachTheEngineTheAccountAndAnalytics) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  UserInfo* account = UserInfo::GetInstance();
  struct Case {
    const char* option;
    Calls engine;
    std::vector<std::string> events;  // PubClick messages
    std::function<bool()> account;
  };
  const Case cases[] = {
      {"nsopen", {"SetDenoise 0", "SetDenoise 1"}, {"NsOpen"}, [&] { return account->_antiNoise; }},
      {"nsclose",
       {"SetDenoise 0", "SetDenoise 0"},
       {"NsClose"},
       [&] { return !account->_antiNoise; }},
      {"mixopen",
       {"EnableDesktopAudio 0", "EnableDesktopAudio 1"},
       {"MixOpen"},
       [&] { return account->_audioMix; }},
      {"mixclose",
       {"EnableDesktopAudio 0", "EnableDesktopAudio 0"},
       {"MixClose"},
       [&] { return !account->_audioMix; }},
      {"mirrorImage", {"SetMirrorImage 1"}, {}, [] { return true; }},
      {"mirrorImage", {"SetMirrorImage 0"}, {}, [] { return true; }},
      {"mouseFollow",
       {},
       {},
       [&] { return account->_iMouseFollow == Selected(*window, "mouseFollow"); }},
      {"smoothZoom",
       {},
       {},
       [&] {
         return account->_iSmoothZoom == Selected(*window, "smoothZoom") &&
                Frame().IsSmooth() == account->_iSmoothZoom;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Take();
    events.clear();
    Activate(w, c.option);
    EXPECT_EQ(Take(), c.engine);
    std::vector<std::string> pubClicks;
    for (const Event& e : events) {
      if (e.key == "PubClick") pubClicks.push_back(e.message);
    }
    EXPECT_EQ(pubClicks, c.events);
    EXPECT_TRUE(c.account());
  }

  // Devices and volume: the microphone is the engine's at the next start; 0 mutes.
  Control<CListUI>(w, "audiodevList")->UserSelected(0);
  EXPECT_EQ(w.GetProxy()->m_iAudioDevice, 0);
  EXPECT_EQ(account->_audioIndex, 0);
  EXPECT_EQ(account->_audioDevice, L"Mic A");
  auto* volume = Control<CSliderUI>(w, "slidervolume");
  for (const auto& [value, call] :
       {std::pair{0, "SetVolume 0 1"}, std::pair{100, "SetVolume 100 0"},
        std::pair{35, "SetVolume 35 0"}}) {
    volume->UserValue(value);
    EXPECT_EQ(Take(), Calls{call});
    EXPECT_EQ(account->_iVolume, value);
    EXPECT_EQ(Text(w, "labelvolume"), std::to_string(value));
  }

  // The stored settings come back after the next login, and the options tell the engine.
  account->_iVolume = 20;
  account->_audioMix = true;
  account->_antiNoise = true;
  Take();
  w.ApplyStoredSettings();
  EXPECT_EQ(volume->GetValue(), 20);
  EXPECT_EQ(Text(w, "labelvolume"), "20");
  EXPECT_TRUE(Selected(w, "mixopen"));
  EXPECT_TRUE(Selected(w, "nsopen"));
  EXPECT_EQ(Take(), (Calls{"EnableDesktopAudio 0", "EnableDesktopAudio 1", "SetDenoise 0",
                           "SetDenoise 1"}));
}

// The tabs of the sources and of the settings, each source page kept as a screenshot; without
// SHOW_ABOUT the upgrade page's tab goes at the first change.
TEST_F(MainWndSettingsTest, TabsShowTheirPages) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  const char* sources[] = {"desk_tab", "camera_tab", "file_tab", "set_tab"};
  const char* shots[] = {"main-window-desktop", "main-window-camera", "main-window-file",
                         "main-window-sound"};
  for (int page : {1, 2, 3, 0}) {
    Activate(w, sources[page]);
    EXPECT_EQ(Page(w, "tab_switch"), page) << sources[page];
    SaveScreenshot(w.GetWidget(), shots[page]);
  }
  Activate(w, "setting_tab");
  EXPECT_EQ(Page(w, "top_tab_switch"), 1);
  const char* settings[] = {"video_tab", "audio_tab", "recoder_tab", "upgrade_tab"};
  for (int page : {3, 2, 1, 0}) {
    Activate(w, settings[page]);
    EXPECT_EQ(Page(w, "setting_tab_switch"), page) << settings[page];
  }
  EXPECT_TRUE(Control(w, "upgrade_tab")->IsVisible());
  Activate(w, "recoder_tab");
  SaveScreenshot(w.GetWidget(), "main-window-settings-recording");
  Activate(w, "live_tab");
  EXPECT_EQ(Page(w, "top_tab_switch"), 0);

  AppConfig::GetInstance()->SHOW_ABOUT = 0;
  Activate(w, "setting_tab");
  EXPECT_FALSE(Control(w, "upgrade_tab")->IsVisible());

  // Drawn as tabs: no round marks, and the chosen one in its own colours.
  Activate(w, "live_tab");
  Activate(w, "camera_tab");
  const QImage shot = w.GetWidget()->grab().toImage();
  auto corner = [&](const char* tab) {
    QWidget* widget = Control(w, tab)->GetWidget();
    return shot.pixel(widget->mapTo(w.GetWidget(), QPoint(3, 3))) | 0xFF000000u;
  };
  auto* camera = Control<COptionUI>(w, "camera_tab");
  EXPECT_TRUE(camera->IsTab());
  EXPECT_EQ(corner("camera_tab"), camera->GetSelectedBkColor());
  EXPECT_EQ(corner("desk_tab"), Control<COptionUI>(w, "desk_tab")->GetBkColor());
  EXPECT_NE(corner("camera_tab"), corner("desk_tab"));
  SaveScreenshot(w.GetWidget(), "main-window-tabs");
}

// The list stops at the account's largest size; a choice is the output size, refused beyond the
// largest, and sizes the frame while the size is locked.
TEST_F(MainWndSettingsTest, TheResolutionListStopsAtTheLargestAndAChoiceIsTheOutputSize) {
  UserInfo* account = UserInfo::GetInstance();
  ServeLargestSize("1280*720");
  account->SetOutResolution(L"640x480");
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  auto* list = Control<CListUI>(w, "ResolutionList");
  EXPECT_EQ(Texts(list),
            (std::vector<std::string>{"320x240", "480x270", "480x360", "640x360", "640x480",
                                      "720x480", "720x540", "960x540", "960x720", "1280x720"}));
  EXPECT_EQ(WideToUtf8(list->GetText()), "640x480");

  events.clear();
  list->UserSelected(7);
  EXPECT_EQ(w.GetProxy()->m_iOutWidth, 960);
  EXPECT_EQ(w.GetProxy()->m_iOutHeight, 540);
  EXPECT_EQ(account->GetOutResolution(), L"960x540");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().key, "PutClick");
  EXPECT_EQ(events.back().segmentation,
            (CMainWnd::Segmentation{{"msg", "ChangeResolution"}, {"Resolution", "960x540"}}));

  // Locked, a choice sizes the frame around it.
  Activate(w, "lockResolution");
  list->UserSelected(5);
  EXPECT_EQ(FrameSize(), (std::pair<LONG, LONG>{726, 517}));
  EXPECT_EQ(CaptureArea(), "720x480");

  // Beyond the account's largest: the warning, nothing else.
  account->MaxOutResolution = L"640*480";
  dialogs.boxes.clear();
  list->UserSelected(9);
  Settle();
  EXPECT_EQ(dialogs.boxes, std::vector<std::string>{"警告: 超出最大输出分辨率范围"});
  EXPECT_EQ(account->GetOutResolution(), L"720x480");
  EXPECT_EQ(WideToUtf8(list->GetText()), "720x480");  // the list shows what goes out
  EXPECT_EQ(w.GetProxy()->m_iOutWidth, 720);
  EXPECT_EQ(FrameSize(), (std::pair<LONG, LONG>{726, 517}));
}

// Typed sizes: even numbers from 16 up to the largest listed size; anything else restores the
// edit. A size taken is the output size, and sizes the frame while locked.
TEST_F(MainWndSettingsTest, TypedSizesAreEvenAndWithinTheListedSizes) {
  ServeLargestSize("1280*720");
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  UserInfo* account = UserInfo::GetInstance();
  Activate(w, "mansetting");
  EXPECT_TRUE(Control(w, "resolutionContainer")->IsVisible());
  EXPECT_FALSE(Control(w, "ResolutionList")->IsVisible());
  EXPECT_FALSE(Selected(w, "lockResolution"));
  struct Case {
    const char* edit;
    std::wstring typed;
    std::string shown;  // the edit afterwards
    int width, height;  // the output size afterwards
  };
  const Case cases[] = {
      {"widthEdit", L"800", "800", 800, 360},   {"widthEdit", L"99", "800", 800, 360},
      {"widthEdit", L"2560", "800", 800, 360},  {"widthEdit", L"1282", "800", 800, 360},
      {"widthEdit", L"641", "800", 800, 360},   {"widthEdit", L"abc", "800", 800, 360},
      {"widthEdit", L"-64", "800", 800, 360},   {"widthEdit", L"14", "800", 800, 360},
      {"widthEdit", L"", "800", 800, 360},      {"widthEdit", L"1280", "1280", 1280, 360},
      {"heightEdit", L"722", "360", 1280, 360}, {"heightEdit", L"0", "360", 1280, 360},
      {"heightEdit", L"16", "16", 1280, 16},    {"heightEdit", L"720", "720", 1280, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit + (" " + WideToUtf8(c.typed)));
    Type(c.edit, c.typed);
    EXPECT_EQ(Text(w, c.edit), c.shown);
    EXPECT_EQ(w.GetProxy()->m_iOutWidth, c.width);
    EXPECT_EQ(w.GetProxy()->m_iOutHeight, c.height);
    EXPECT_EQ(account->GetOutResolution(),
              std::to_wstring(c.width) + L"x" + std::to_wstring(c.height));
  }
  Activate(w, "lockResolution");
  Type("widthEdit", L"640");
  Type("heightEdit", L"480");
  EXPECT_EQ(FrameSize(), (std::pair<LONG, LONG>{646, 517}));
  EXPECT_EQ(CaptureArea(), "640x480");

  Activate(w, "sysetting");
  EXPECT_FALSE(Control(w, "resolutionContainer")->IsVisible());
  EXPECT_TRUE(Control(w, "ResolutionList")->IsVisible());
  EXPECT_TRUE(Selected(w, "lockResolution"));
  EXPECT_EQ(Page(w, "tab_switch"), 0);
}

// The frame's modes; the stored lock holds the frame back until the login, which shows it at the
// stored capture size.
TEST_F(MainWndSettingsTest, LockAndRatioSetTheFramesModeAndTheLoginShowsIt) {
  UserInfo* account = UserInfo::GetInstance();
  account->_iLockMode = 1;
  account->_iResolutionIndex = 1;  // "480x360"
  CMainWnd& w = Open();
  EXPECT_TRUE(Selected(w, "lockResolution"));
  EXPECT_FALSE(FrameShown());
  LogIn(L"demo", L"demo");
  ASSERT_TRUE(FrameShown());
  EXPECT_EQ(FrameSize(), (std::pair<LONG, LONG>{486, 397}));
  EXPECT_EQ(CaptureArea(), "480x360");
  EXPECT_EQ(Frame().GetMode(), CAPTURE_MODE_LOCKED);
  EXPECT_EQ(Frame().GetStyle() & WS_THICKFRAME, 0u);

  // Ratio while locked: the lock goes, the frame takes the output size and may be resized.
  const int outWidth = w.GetProxy()->m_iOutWidth, outHeight = w.GetProxy()->m_iOutHeight;
  Activate(w, "ratioResolution");
  EXPECT_FALSE(Selected(w, "lockResolution"));
  EXPECT_EQ(Frame().GetMode(), CAPTURE_MODE_RATIO);
  EXPECT_EQ(Frame().GetStyle(), WS_THICKFRAME);
  EXPECT_EQ(account->_iLockMode, 1);
  EXPECT_EQ(FrameSize(), (std::pair<LONG, LONG>{outWidth + 6, outHeight + 37}));
  Activate(w, "ratioResolution");
  EXPECT_EQ(Frame().GetMode(), CAPTURE_MODE_FREE);
  EXPECT_EQ(account->_iLockMode, 0);
  EXPECT_TRUE(FrameShown());
}

// Capture sizes: a size is the frame's inside; the whole screen hides the frame, and the desktop
// source keeps it hidden until a size comes again.
TEST_F(MainWndSettingsTest, CaptureSizesAndTheWholeScreen) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  w.ApplyCaptureSize(L"800x600");
  EXPECT_TRUE(FrameShown());
  EXPECT_EQ(FrameSize(), (std::pair<LONG, LONG>{806, 637}));
  EXPECT_EQ(CaptureArea(), "800x600");
  EXPECT_EQ(Text(Frame(), "widthLabel"), "800");

  // The whole screen, as the engine takes it while live.
  GoLive();
  w.ApplyCaptureSize(L"全屏");
  EXPECT_FALSE(FrameShown());
  const QRect screen = Frame().GetWidget()->screen()->geometry();
  EXPECT_EQ(EngineCaptureArea(),
            std::to_string(screen.width()) + " " + std::to_string(screen.height()) + " " +
                std::to_string(screen.left()) + " " + std::to_string(screen.top()));
  w.SwitchSource(PROXY_SOURCE_DESKTOP);
  EXPECT_FALSE(FrameShown());
  w.ApplyCaptureSize(L"nonsense");
  EXPECT_FALSE(FrameShown());
  w.ApplyCaptureSize(L"640x360");
  EXPECT_TRUE(FrameShown());
  EXPECT_EQ(CaptureArea(), "640x360");
}

// Source switches against the engine: the camera, the media file (its failure while live said once
// and kept over the connection's texts until the next switch), the camera layout message, and the
// source applied again on a connection.
TEST_F(MainWndSettingsTest, SourceSwitchesReachTheEngine) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  UserInfo::GetInstance()->_camIndex = 1;
  Take();
  w.PostMessage(WM_SWITCH_SOURCE, PROXY_SOURCE_CAMERA);
  Settle();
  EXPECT_FALSE(FrameShown());
  EXPECT_EQ(Sources(), Calls{"SetSource 2 1 null"});

  // A picker cancelled changes nothing.
  w.ChooseMediaFile();
  EXPECT_EQ(dialogs.pickers,
            std::vector<std::string>{"Movie Files(*.rmvb,*.flv,*.mp4) *.rm;*.rmvb;*.flv;*.mp4"});
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(w.m_iSourceType, PROXY_SOURCE_CAMERA);

  // Idle, a file that does not play is silent.
  const std::string movie = dir / "片子.mp4";
  dialogs.file = Utf8ToWide(movie);
  w.ChooseMediaFile();
  EXPECT_EQ(w.m_iSourceType, PROXY_SOURCE_FILE);
  EXPECT_EQ(Sources(), Calls{"SetSource 1 0 \"" + movie + "\""});
  EXPECT_TRUE(HasEvent("PutClick", "VideoPath"));
  EXPECT_NE(Text(w, "pubmsgLabel"), "文件播放失败,请重试！");

  // Live, the connection applies it again; it fails, said once in red; the texts of the
  // connection leave it.
  GoLive();
  EXPECT_EQ(Text(w, "pubmsgLabel"), "文件播放失败,请重试！");
  EXPECT_EQ(Control<CLabelUI>(w, "pubmsgLabel")->GetTextColor(), kColorRed);
  EXPECT_EQ(Taken("PlayFile"), Calls{"PlayFile"});
  w.OnProxyStatus("NetStream.Publish.Start");
  EXPECT_EQ(Text(w, "pubmsgLabel"), "文件播放失败,请重试！");
  engine->playResult = true;
  w.SwitchSource(PROXY_SOURCE_FILE);
  w.OnProxyStatus("NetStream.Publish.Start");
  EXPECT_EQ(Text(w, "pubmsgLabel"), "视频发布成功");

  // The file played to its end: the engine's message starts it again from its beginning.
  Take();
  w.PostMessage(
      WM_PROXY_NOTIFY, PROXY_NOTIFY_MESSAGE, 0,
      std::make_unique<TextPayload>(R"({"cmd":"OnTuvoCapturePlayComplete","params":null})"));
  Settle();
  const Calls replay = Take();
  EXPECT_EQ(std::count(replay.begin(), replay.end(), "PlayFile"), 1) << replay.size();
  calls = replay;
  EXPECT_EQ(Sources(), Calls{"SetSource 1 0 \"" + movie + "\""});

  // The camera layout: picture in picture or the camera alone.
  for (const auto& [layout, call] :
       {std::pair{1, "SetScreenPublish 1"}, std::pair{0, "SetScreenPublish 0"}}) {
    Take();
    w.PostMessage(WM_CAMERA_LAYOUT, layout);
    Settle();
    EXPECT_EQ(Taken("SetScreenPublish"), Calls{call});
    EXPECT_EQ(w.m_iSourceType, PROXY_SOURCE_CAMERA);
    EXPECT_TRUE(IsWindowVisible(FindWindowByTitle(L"PreviewDlg")));
  }

  // Back to the desktop: the frame comes back.
  w.UseDesktopSteps();
  EXPECT_TRUE(FrameShown());
  EXPECT_EQ(Sources(), Calls{"SetSource 0 0 null"});
}

// Recording: refused while idle; live, into the record folder (made when missing) under the local
// time, and off again; a folder that cannot be made refuses it with a notice. The folder picker.
TEST_F(MainWndSettingsTest, RecordingOnAndOffAndTheRecordFolder) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  auto* button = Control<CButtonUI>(w, "recoderBtn");
  Click(w, "recoderBtn");
  EXPECT_EQ(dialogs.boxes, std::vector<std::string>{"提示: 开启直播之后才能录制视频!"});
  EXPECT_TRUE(HasEvent("PutClick", "StartRecFailed"));
  EXPECT_FALSE(w.m_bRecording);

  GoLive();
  ASSERT_FALSE(std::filesystem::exists(dir / "record"));
  Take();
  Click(w, "recoderBtn");
  EXPECT_TRUE(w.m_bRecording);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "record"));
  Calls record = Take();
  ASSERT_EQ(record.size(), 2u);
  const testsupport::Regex name("SetRecordFile \"" + (dir / "record") +
                                R"(/\d{4}-\d\d-\d\d \d\d_\d\d_\d\d\.flv")");
  EXPECT_TRUE(name.Matches(record[0])) << record[0];
  EXPECT_EQ(record[1], "EnableRecord 1");
  EXPECT_TRUE(HasEvent("PutClick", "StartRecSuc"));
  EXPECT_EQ(WideToUtf8(button->GetNormalImage()), "wnd_Main/stoprecord1.png");
  EXPECT_EQ(WideToUtf8(button->GetHotImage()), "wnd_Main/stoprecord2.png");
  Click(w, "recoderBtn");
  EXPECT_FALSE(w.m_bRecording);
  EXPECT_EQ(Take(), Calls{"EnableRecord 0"});
  EXPECT_TRUE(HasEvent("PutClick", "StopRec"));
  EXPECT_EQ(WideToUtf8(button->GetNormalImage()), "wnd_Main/record1a.png");

  // The folder picker, opened in the record folder: cancelled, nothing; chosen, the edit and the
  // account take it (made when missing).
  w.ChooseRecordFolder();
  EXPECT_EQ(dialogs.pickers.back(), "请选择文件夹 " + (dir / "record"));
  EXPECT_EQ(Text(w, "recoderPathEdit"), dir / "record");
  dialogs.folder = Utf8ToWide(dir / "drive");
  w.ChooseRecordFolder();
  EXPECT_EQ(Text(w, "recoderPathEdit"), dir / "drive");
  EXPECT_EQ(UserInfo::GetInstance()->GetRecordFilePath(), Utf8ToWide(dir / "drive"));
  EXPECT_TRUE(HasEvent("PubClick", "RecPath"));

  // The folder went away, and a file took its name: refused, said, and not recording.
  std::filesystem::remove(dir / "drive");
  testsupport::WriteFile(dir / "drive", "not a folder");
  Click(w, "recoderBtn");
  EXPECT_FALSE(w.m_bRecording);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(Control<CLabelUI>(w, "pubmsgLabeldown")->GetTextColor(), kColorRed);
  EXPECT_FALSE(Text(w, "pubmsgLabeldown").empty());
  SaveScreenshot(w.GetWidget(), "main-window-record-refused");
}

// Without a camera the chooser says so and confirms nothing; a camera source that cannot run
// while live (the engine's camera reports) is on the status line in red, not "连接成功", until the
// source changes.
TEST_F(MainWndSettingsTest, ACameraThatCannotRunSaysSoInsteadOfSuccess) {
  video.clear();
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  Take();
  Click(w, "camedevBtn");
  auto* chooser = dynamic_cast<WindowImplBase*>(detail::Find(FindWindowByTitle(L"CameraDev")));
  ASSERT_NE(chooser, nullptr);
  EXPECT_TRUE(Control(*chooser, "noCameraLabel")->IsVisible());
  EXPECT_FALSE(Control(*chooser, "comfirm")->IsEnabled());
  SaveScreenshot(chooser->GetWidget(), "camera-chooser-no-camera");
  Click(*chooser, "comfirm");
  Click(*chooser, "closebtn");
  Settle();
  EXPECT_EQ(Sources(), Calls{});
  EXPECT_TRUE(FrameShown());  // still the desktop

  const std::string kMissing = "未找到摄像头,直播没有画面！";
  struct Case {
    const char* name;
    std::vector<std::string> reports;  // as the engine's camera start sends them
    std::string status;
  };
  const Case cases[] = {
      {"no such camera", {"Cam ID wrong, ID:0, Cam sum:0"}, kMissing},
      {"camera does not start", {"Start.Video.Capture.Error"}, "摄像头启动失败,请重试！"},
  };
  GoLive();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->cameraStatuses = c.reports;
    w.PostMessage(WM_SWITCH_SOURCE, PROXY_SOURCE_CAMERA);
    Settle();
    EXPECT_EQ(Text(w, "pubmsgLabel"), c.status);
    EXPECT_EQ(Control<CLabelUI>(w, "pubmsgLabel")->GetTextColor(), kColorRed);
    // Back to the desktop: the connection's state again.
    w.SwitchSource(PROXY_SOURCE_DESKTOP);
    EXPECT_EQ(Text(w, "pubmsgLabel"), "连接成功");
    EXPECT_EQ(Control<CLabelUI>(w, "pubmsgLabel")->GetTextColor(), kColorGreen);
  }

  // Going live on a camera that is not there: the failure, not "连接成功".
  Click(w, "startPubBtn");
  engine->cameraStatuses = cases[0].reports;
  w.SwitchSource(PROXY_SOURCE_CAMERA);
  GoLive();
  EXPECT_EQ(Text(w, "pubmsgLabel"), kMissing);
  EXPECT_EQ(Control<CLabelUI>(w, "pubmsgLabel")->GetTextColor(), kColorRed);
  SaveScreenshot(w.GetWidget(), "main-window-camera-failure");
}

// The camera windows hold the engine proxy too: at shutdown the engine is still stopped and
// released first, while the preview it paints into and the analytics it reports to are there.
TEST_F(MainWndSettingsTest, ShutdownReleasesTheEngineBeforeThePreviewWhateverHoldsTheProxy) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  GoLive();
  Click(w, "camedevBtn");
  Activate(w, "camein");
  ASSERT_TRUE(IsWindow(FindWindowByTitle(L"CameraDev")));
  ASSERT_TRUE(IsWindow(FindWindowByTitle(L"CameraIn")));
  bool released = false, previewThere = false, analyticsOn = false;
  engine->onRelease = [&] {
    released = true;
    previewThere = IsWindow(FindWindowByTitle(L"PreviewDlg"));
    analyticsOn = std::find(journal.begin(), journal.end(), "stopAnalytics") == journal.end();
  };
  window.reset();
  EXPECT_TRUE(released);
  EXPECT_TRUE(previewThere);
  EXPECT_TRUE(analyticsOn);
  EXPECT_FALSE(IsWindow(FindWindowByTitle(L"CameraDev")));
  EXPECT_FALSE(IsWindow(FindWindowByTitle(L"CameraIn")));
}

// "摄像头画中画" while live without a camera: as the camera chooser does, the layout window says so
// and confirms nothing; the option goes back and no empty preview opens.
TEST_F(MainWndSettingsTest, PictureInPictureWithoutACameraSaysSoAndStaysClear) {
  video.clear();
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  GoLive();
  Take();
  Activate(w, "camera_tab");
  Activate(w, "camein");
  EXPECT_FALSE(Selected(w, "camein"));
  EXPECT_FALSE(IsWindowVisible(FindWindowByTitle(L"PreviewDlg")));
  auto* layout = dynamic_cast<WindowImplBase*>(detail::Find(FindWindowByTitle(L"CameraIn")));
  ASSERT_NE(layout, nullptr);
  EXPECT_TRUE(IsWindowVisible(layout->GetHWND()));
  EXPECT_TRUE(Control(*layout, "noCameraLabel")->IsVisible());
  EXPECT_EQ(Text(*layout, "noCameraLabel"), "未检测到摄像头，请连接摄像头后再试");
  EXPECT_FALSE(Control(*layout, "comfirm")->IsEnabled());
  SaveScreenshot({w.GetWidget(), layout->GetWidget()}, "picture-in-picture-no-camera");
  Click(*layout, "closebtn");
  Settle();
  EXPECT_EQ(Sources(), Calls{});
  EXPECT_EQ(w.m_iSourceType, PROXY_SOURCE_DESKTOP);
  EXPECT_TRUE(FrameShown());
}

// The source dialogs opened from the main window: the capture size chosen sizes the frame and its
// confirmation makes the desktop the source; the camera chooser's confirmation switches to the
// chosen camera; "camein" opens the camera layout window and the preview, and clearing hides both.
TEST_F(MainWndSettingsTest, TheDialogsChoicesReachTheEngine) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  w.SwitchSource(PROXY_SOURCE_CAMERA);
  Take();
  QTimer::singleShot(0, [&] {
    auto* dialog =
        dynamic_cast<WindowImplBase*>(detail::Find(FindWindowByTitle(L"CCapResSelectDlg")));
    ASSERT_NE(dialog, nullptr);
    auto* list = Control<CListUI>(*dialog, "resolutionList");
    ASSERT_GT(list->GetCount(), 4);
    list->UserSelected(4);  // "960x540"
    Click(*dialog, "comfirm");
  });
  Click(w, "shareDeskBtn");
  EXPECT_TRUE(HasEvent("PutClick", "windowsWnd"));
  EXPECT_EQ(CaptureArea(), "960x540");
  EXPECT_TRUE(FrameShown());
  EXPECT_EQ(Sources(), Calls{"SetSource 0 0 null"});

  Click(w, "camedevBtn");
  auto* chooser = dynamic_cast<WindowImplBase*>(detail::Find(FindWindowByTitle(L"CameraDev")));
  ASSERT_NE(chooser, nullptr);
  Control<CListUI>(*chooser, "cameraList")->UserSelected(1);
  Click(*chooser, "comfirm");
  Settle();
  EXPECT_EQ(Sources(), Calls{"SetSource 2 1 null"});
  EXPECT_FALSE(FrameShown());

  GoLive();  // "camein" is open to the presenter while live
  Activate(w, "camein");
  auto* layout = dynamic_cast<WindowImplBase*>(detail::Find(FindWindowByTitle(L"CameraIn")));
  ASSERT_NE(layout, nullptr);
  const HWND preview = FindWindowByTitle(L"PreviewDlg");
  EXPECT_TRUE(IsWindowVisible(layout->GetHWND()));
  EXPECT_TRUE(IsWindowVisible(preview));
  Activate(w, "camein");
  EXPECT_FALSE(IsWindowVisible(layout->GetHWND()));
  EXPECT_FALSE(IsWindowVisible(preview));

  // A close from outside (the window manager's) only hides the preview: the window the engine
  // paints into stays, and "camein" brings it back.
  const WindowHandle painted = w.PreviewNativeWindow();
  ASSERT_NE(painted, 0u);
  Activate(w, "camein");
  ASSERT_TRUE(IsWindowVisible(preview));
  detail::Find(preview)->GetWidget()->close();
  Settle();
  EXPECT_TRUE(IsWindow(preview));
  EXPECT_FALSE(IsWindowVisible(preview));
  EXPECT_EQ(w.PreviewNativeWindow(), painted);
  Activate(w, "camein");
  Activate(w, "camein");
  EXPECT_TRUE(IsWindowVisible(preview));
}

// The output size and its mode as they were left come back at the next start, and are what is
// streamed: a typed size (also one the list holds), and a size chosen from the list.
TEST_F(MainWndSettingsTest, TheOutputSizeAndItsModeComeBackAtTheNextStart) {
  struct Case {
    const char* name;
    std::function<void(CMainWnd&)> choose;
    std::string size;
    bool manual;
  };
  const Case cases[] = {
      {"typed",
       [&](CMainWnd& w) {
         Activate(w, "mansetting");
         Type("widthEdit", L"1000");
         Type("heightEdit", L"562");
       },
       "1000x562", true},
      {"typed as the list has it",
       [&](CMainWnd& w) {
         Activate(w, "mansetting");
         Type("widthEdit", L"640");
         Type("heightEdit", L"360");
       },
       "640x360", true},
      {"chosen", [&](CMainWnd& w) { Control<CListUI>(w, "ResolutionList")->UserSelected(7); },
       "960x540", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMainWnd& first = Open();
    LogIn(L"demo", L"demo");
    c.choose(first);
    window.reset();  // the exit's shutdown saves the account
    EXPECT_NE(testsupport::ReadFile(dir / "user.json").find("\"_outResoluton\":\"" + c.size + "\""),
              std::string::npos);

    *UserInfo::GetInstance() = UserInfo();  // the next run
    CMainWnd& w = Open();
    LogIn(L"demo", L"demo");
    EXPECT_EQ(Selected(w, "mansetting"), c.manual);
    EXPECT_EQ(Control(w, "resolutionContainer")->IsVisible(), c.manual);
    if (c.manual) {
      EXPECT_EQ(Text(w, "widthEdit") + "x" + Text(w, "heightEdit"), c.size);
    } else {
      EXPECT_EQ(WideToUtf8(Control<CListUI>(w, "ResolutionList")->GetText()), c.size);
    }
    Take();
    GoLive();
    const Calls video = Taken("SetVideoParams");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].rfind("SetVideoParams " + c.size.substr(0, c.size.find('x')) + " " +
                                 c.size.substr(c.size.find('x') + 1) + " ",
                             0),
              0u)
        << video[0];
    window.reset();
    *UserInfo::GetInstance() = UserInfo();
    std::filesystem::remove(dir / "user.json");
  }
}

// Whichever mode is shown, its size is the output size: the list's entry, or the typed size.
TEST_F(MainWndSettingsTest, TheModeShownBringsItsSize) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  auto* list = Control<CListUI>(w, "ResolutionList");
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string out;
  };
  const Step steps[] = {
      {"an entry chosen", [&] { list->UserSelected(7); }, "960x540"},
      {"manual: the edits' size", [&] { Activate(w, "mansetting"); }, "480x360"},
      {"a size typed",
       [&] {
         Type("widthEdit", L"800");
         Type("heightEdit", L"450");
       },
       "800x450"},
      {"back to the list", [&] { Activate(w, "sysetting"); }, "960x540"},
      {"manual again", [&] { Activate(w, "mansetting"); }, "800x450"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(std::to_string(w.GetProxy()->m_iOutWidth) + "x" +
                  std::to_string(w.GetProxy()->m_iOutHeight),
              step.out);
    EXPECT_EQ(WideToUtf8(UserInfo::GetInstance()->GetOutResolution()), step.out);
  }
  EXPECT_EQ(WideToUtf8(list->GetText()), "960x540");
}

// While live the stream keeps its size: another one chosen or typed is announced for the next
// start, which then streams it; choosing the stream's own size again takes the notice away.
TEST_F(MainWndSettingsTest, ASizeChosenWhileLiveIsAnnouncedForTheNextStart) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  auto* list = Control<CListUI>(w, "ResolutionList");
  list->UserSelected(4);  // "640x480"
  GoLive();
  auto* notice = Control<CLabelUI>(w, "pubmsgLabeldown");
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string next;  // "" for no notice
  };
  const Step steps[] = {
      {"another entry", [&] { list->UserSelected(7); }, "960x540"},
      {"the stream's own", [&] { list->UserSelected(4); }, ""},
      {"typed",
       [&] {
         Activate(w, "mansetting");
         Type("widthEdit", L"800");
         Type("heightEdit", L"450");
       },
       "800x450"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(w.GetProxy()->m_iOutWidth, 640);
    if (step.next.empty()) {
      EXPECT_EQ(Text(w, "pubmsgLabeldown"), "");
    } else {
      EXPECT_EQ(Text(w, "pubmsgLabeldown"),
                "输出分辨率 " + step.next + " 将在下次开播时生效（本次直播仍为 640x480）");
      EXPECT_EQ(notice->GetTextColor(), kColorAmber);
    }
  }
  SaveScreenshot(w.GetWidget(), "main-window-size-at-next-start");

  Click(w, "startPubBtn");  // stopped: nothing is announced against a stream any more
  EXPECT_EQ(Text(w, "pubmsgLabeldown"), "");
  Take();
  GoLive();
  const Calls video = Taken("SetVideoParams");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].rfind("SetVideoParams 800 450 ", 0), 0u) << video[0];
}

// A largest size without "*" (none given, or written with "x") bounds the list and every choice
// from it alike at 1920 x 1080: no entry is refused, and no warning comes at start.
TEST_F(MainWndSettingsTest, AnAccountWithoutALargestSizeIsBoundAt1920x1080) {
  for (const char* largest : {"", "1920x1080", "*720"}) {
    SCOPED_TRACE(std::string("MaxOutResolution ") + largest);
    ServeLargestSize(largest);
    UserInfo::GetInstance()->MaxOutResolution = Utf8ToWide(largest);  // as stored at the last run
    CMainWnd& w = Open();
    LogIn(L"demo", L"demo");
    ASSERT_EQ(WideToUtf8(UserInfo::GetInstance()->MaxOutResolution), largest);
    auto* list = Control<CListUI>(w, "ResolutionList");
    ASSERT_EQ(list->GetCount(), 12);
    for (int i = 0; i < list->GetCount(); ++i) {
      list->UserSelected(i);
      EXPECT_EQ(UserInfo::GetInstance()->GetOutResolution(), list->GetItemAt(i)->GetText());
    }
    Settle();
    EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxes.front();
    window.reset();
    *UserInfo::GetInstance() = UserInfo();
    std::filesystem::remove(dir / "user.json");
  }
}

// After the whole screen, anything that shows the frame again makes the frame's area the one that
// goes out, also after a later switch back to the desktop.
TEST_F(MainWndSettingsTest, AFrameShownAgainEndsTheWholeScreen) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  GoLive();
  auto frameArea = [&] {
    const RECT r = Frame().GetLastRect();
    return std::to_string(r.right - r.left - 2 * kCaptureBorder) + " " +
           std::to_string(r.bottom - r.top - 2 * kCaptureBorder) + " " +
           std::to_string(r.left + kCaptureBorder) + " " + std::to_string(r.top + kCaptureBorder);
  };
  struct Case {
    const char* name;
    const char* before;  // an option selected before the whole screen, or null
    std::function<void()> show;
  };
  const Case cases[] = {
      {"lock", nullptr, [&] { Activate(w, "lockResolution"); }},
      {"ratio", nullptr, [&] { Activate(w, "ratioResolution"); }},
      {"ratio cleared", "ratioResolution", [&] { Activate(w, "ratioResolution"); }},
      {"typed while locked", "lockResolution", [&] { Type("widthEdit", L"720"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* option : {"lockResolution", "ratioResolution"}) {
      if (Selected(w, option) != (c.before != nullptr && std::string(c.before) == option)) {
        Activate(w, option);
      }
    }
    w.ApplyCaptureSize(L"全屏");
    ASSERT_FALSE(FrameShown());
    ASSERT_NE(EngineCaptureArea(), frameArea());
    c.show();
    EXPECT_TRUE(FrameShown());
    EXPECT_EQ(EngineCaptureArea(), frameArea());
    w.SwitchSource(PROXY_SOURCE_CAMERA);
    w.SwitchSource(PROXY_SOURCE_DESKTOP);
    EXPECT_TRUE(FrameShown());
    EXPECT_EQ(EngineCaptureArea(), frameArea());
  }
}

// The whole screen, then the frame shown again by the size lock: the frame's area went out, and it
// is what the next start streams (for a size the list lacks, its largest entry inside the frame).
TEST_F(MainWndSettingsTest, TheWholeScreenEndedByTheFrameIsNotWhatComesBack) {
  struct Case {
    const char* name;
    std::function<void(CMainWnd&)> showFrame;
    std::string area;  // the next start's
  };
  const Case cases[] = {
      {"locked at the output size", [](CMainWnd& w) { Activate(w, "lockResolution"); }, "640x480"},
      {"locked at a typed size, then free",
       [this](CMainWnd& w) {
         Activate(w, "mansetting");
         Type("widthEdit", L"1000");
         Type("heightEdit", L"562");
         Activate(w, "lockResolution");
         Activate(w, "lockResolution");
       },
       "960x540"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMainWnd& first = Open();
    LogIn(L"demo", L"demo");
    ChooseCaptureSize(L"全屏");
    ASSERT_FALSE(FrameShown());
    c.showFrame(first);
    ASSERT_TRUE(FrameShown());

    NextRun();
    Open();
    LogIn(L"demo", L"demo");
    EXPECT_TRUE(FrameShown());
    EXPECT_EQ(CaptureArea(), c.area);
    GoLive();
    const RECT r = Frame().GetLastRect();
    EXPECT_EQ(EngineCaptureArea(), std::to_string(r.right - r.left - 2 * kCaptureBorder) + " " +
                                       std::to_string(r.bottom - r.top - 2 * kCaptureBorder) + " " +
                                       std::to_string(r.left + kCaptureBorder) + " " +
                                       std::to_string(r.top + kCaptureBorder));
    NextRun();
    std::filesystem::remove(dir / "user.json");
  }
}

// A record folder that cannot be made (or, for a user without rights to it, written) is refused
// when chosen, with the text the record button gives; the folder before stays and records.
TEST_F(MainWndSettingsTest, ARecordFolderThatCannotBeWrittenIsRefusedWhenChosen) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  Activate(w, "setting_tab");
  Activate(w, "recoder_tab");
  testsupport::WriteFile(dir / "file", "not a folder");
  std::vector<std::string> folders = {(dir / "file") + "/record"};
  if (geteuid() != 0) folders.push_back("/usr");  // root may write there
  dialogs.showBoxes = true;
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    dialogs.folder = Utf8ToWide(folder);
    std::string shown;
    QTimer answer;  // runs in the box's own loop
    answer.callOnTimeout([&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(top);
        if (box == nullptr || !box->isVisible()) continue;
        shown = box->text().toStdString();
        SaveScreenshot({w.GetWidget(), box}, "record-folder-refused");
        box->button(QMessageBox::Ok)->click();
      }
    });
    answer.start(20);
    w.ChooseRecordFolder();
    answer.stop();
    EXPECT_EQ(shown, "录制文件夹无法创建或写入，请另选文件夹");
    EXPECT_EQ(Text(w, "recoderPathEdit"), dir / "record");
    EXPECT_EQ(UserInfo::GetInstance()->GetRecordFilePath(), Utf8ToWide(dir / "record"));
  }
  EXPECT_FALSE(HasEvent("PubClick", "RecPath"));
  GoLive();
  Click(w, "recoderBtn");
  EXPECT_TRUE(w.m_bRecording);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "record"));
}

// The account's largest output size after the login bounds the list, a choice from it and the
// stored size alike: a stored size beyond it comes back clamped, in its mode, and said as a choice
// beyond it is; it is what goes out.
TEST_F(MainWndSettingsTest, AStoredSizeBeyondTheAccountsLargestComesBackWithinIt) {
  ServeLargestSize("1280*720");
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "typed" : "chosen");
    // As stored at the last run, under no largest size of the account's.
    UserInfo* stored = UserInfo::GetInstance();
    stored->MaxOutResolution.clear();
    stored->SetOutResolution(L"1920x1080");
    stored->_bManualResolution = manual;
    CMainWnd& w = Open();
    LogIn(L"demo", L"demo");
    Settle();
    EXPECT_EQ(dialogs.boxes, std::vector<std::string>{"警告: 超出最大输出分辨率范围"});
    auto* list = Control<CListUI>(w, "ResolutionList");
    ASSERT_GT(list->GetCount(), 0);
    EXPECT_EQ(Texts(list).back(), "1280x720");
    EXPECT_EQ(Selected(w, "mansetting"), manual);
    EXPECT_EQ(
        manual ? Text(w, "widthEdit") + "x" + Text(w, "heightEdit") : WideToUtf8(list->GetText()),
        "1280x720");
    Take();
    GoLive();
    const Calls video = Taken("SetVideoParams");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].rfind("SetVideoParams 1280 720 ", 0), 0u) << video[0];
    // Every entry of the list is a choice the window takes.
    for (int i = 0; i < list->GetCount(); ++i) list->UserSelected(i);
    Settle();
    EXPECT_EQ(dialogs.boxes.size(), 1u);
    dialogs.boxes.clear();
    NextRun();
    std::filesystem::remove(dir / "user.json");
  }
}

}  // namespace
