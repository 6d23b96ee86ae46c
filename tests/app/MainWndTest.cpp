// Castora's windows offscreen: start-up, the login against the development server (in process),
// going live and stopping with a recording engine, the status table, engine messages, the account
// refresh, the tray, the exit dialog and the shutdown. Each test has a program folder of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ExitDlg.h"
#include "app/LoginWnd.h"
#include "app/MainWnd.h"
#include "app/skin/Controls.h"
#include "app/skin/Dialogs.h"
#include "app/skin/HotKey.h"
#include "app/skin/Registry.h"
#include "common/AppConfig.h"
#include "common/FileUtil.h"
#include "common/IniFile.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "engine/IDataAnalysis.h"
#include "platform/dataprotect/DataProtector.h"
#include "tests/app/MainWndFixture.h"
#include "tests/app/RecordingEngine.h"
#include "tests/support/PipeSourceFeed.h"
#include "tests/support/PulseServer.h"
#include "tests/support/RtmpServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/X11Scene.h"
#include "tests/support/XvfbServer.h"
#include "tools/devserver/DevServer.h"

using namespace skin;
using namespace apptest;
using namespace std::chrono_literals;

namespace {

TEST_F(MainWndTest, StartsInOrderWithOnlyTheLoginWindowShown) {
  UserInfo::GetInstance()->_audioIndex = 1;
  {
    // A stored account whose record folder has gone since.
    UserInfo stored;
    stored.Flag = 100;
    stored.user = L"demo";
    stored.pwd = L"demo";
    stored._audioIndex = 1;
    stored._strRecordFilePath = Utf8ToWide(dir / "gone");
    std::filesystem::create_directories(dir / "gone");
    ASSERT_EQ(stored.SaveUserInfo(Utf8ToWide(dir / "user.json")), L"");
    std::filesystem::remove(dir / "gone");
  }
  CMainWnd& w = Open();
  EXPECT_EQ(journal,
            (std::vector<std::string>{"setupCrashReport 1", "OpenCpuCounter", "startAnalytics",
                                      "setupCrashReport 0", "createEngine"}));
  ASSERT_NE(w.GetLoginWnd(), nullptr);
  EXPECT_TRUE(IsWindowVisible(Login().GetHWND()));
  EXPECT_FALSE(IsWindowVisible(w.GetHWND()));
  EXPECT_EQ(FindWindowByTitle(L"CastoraV" + GetExeVersionW()), Login().GetHWND());
  EXPECT_EQ(FindWindowByTitle(L"CastoraL"), w.GetHWND());
  EXPECT_TRUE(HasEvent("LoadAppIni", ""));
  EXPECT_TRUE(HasEvent("LoadUserInfo", ""));

  // The stored account is in the login window, the password masked.
  EXPECT_EQ(Text(Login(), "editUser"), "demo");
  EXPECT_TRUE(Control<CEditUI>(Login(), "editPwd")->IsPasswordMode());
  EXPECT_EQ(Text(Login(), "loginVersion"), "V" + GetExeVersion());

  // Devices, record folder, version, the disabled camera layout.
  auto* list = Control<CListUI>(w, "audiodevList");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCount(), 2);
  EXPECT_EQ(list->GetCurSel(), 1);
  EXPECT_EQ(Text(w, "recoderPathEdit"), dir / "record");
  EXPECT_EQ(Text(w, "upgradePathEdit"), "当前版本： V" + GetExeVersion());
  EXPECT_FALSE(Control(w, "camein")->IsEnabled());
  SaveScreenshot(Login().GetWidget(), "login-window");

  // Closing the login window ends the program with 2; the shutdown still saves the account.
  std::filesystem::remove(dir / "user.json");
  Click(Login(), "closebtn");
  EXPECT_EQ(CPaintManagerUI::MessageLoop(), 2);
  journal.clear();
  window.reset();
  EXPECT_EQ(journal, (std::vector<std::string>{"CloseCpuCounter", "stopAnalytics"}));
  EXPECT_EQ(calls.back(), "Release");
  EXPECT_TRUE(std::filesystem::exists(dir / "user.json"));
}

TEST_F(MainWndTest, RefusedAndFailedLoginsSayWhyAndLetThePresenterTryAgain) {
  Open();
  struct Case {
    const char* name;
    std::wstring user, pwd;
    std::string box;
    bool requests;
    std::string pwdAfter;
  };
  const Case cases[] = {
      {"no name", L"", L"demo", "提示: 请输入用户名！", false, "demo"},
      {"no password", L"demo", L"", "提示: 请输入密码！", false, ""},
      {"wrong password", L"demo", L"nope", "提示: 用户名或密码错误", true, ""},
      {"stopped account", L"stopped", L"demo", "提示: 该账号已停用", true, ""},
      {"service fails", L"broken", L"demo", "提示: 网络连接失败", true, "demo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.boxes.clear();
    const size_t requests = server.Requests().size();
    LogIn(c.user, c.pwd);
    ASSERT_EQ(dialogs.boxes, std::vector<std::string>{c.box});
    EXPECT_EQ(server.Requests().size() > requests, c.requests);
    EXPECT_EQ(Text(Login(), "editPwd"), c.pwdAfter);
    EXPECT_TRUE(Control(Login(), "login")->IsEnabled());
    EXPECT_EQ(WideToUtf8(Control<CButtonUI>(Login(), "login")->GetNormalImage()),
              "wnd_Login/loginBtn_n.png");
    EXPECT_FALSE(IsWindowVisible(window->GetHWND()));
  }
  EXPECT_TRUE(HasEvent("PutClick", "LoginFail"));
  EXPECT_TRUE(HasEvent("Click"));
  EXPECT_FALSE(std::filesystem::exists(dir / "user.json"));
}

TEST_F(MainWndTest, TheLoginButtonAnimatesWhileWaiting) {
  Open();
  std::vector<std::wstring> frames;
  for (int i = 0; i < 5; ++i) {
    Login().OnAnimationTimer();
    frames.push_back(Control<CButtonUI>(Login(), "login")->GetNormalImage());
  }
  // The frame number runs for the whole run: five ticks show four frames in turn.
  for (int i = 0; i < 4; ++i) EXPECT_NE(frames[i], frames[(i + 1) % 4]) << i;
  EXPECT_EQ(frames[0], frames[4]);
  EXPECT_FALSE(Control(Login(), "login")->IsEnabled());
}

TEST_F(MainWndTest, AGoodLoginGoesLiveStopsAndExits) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  ASSERT_TRUE(dialogs.boxes.empty()) << dialogs.boxes.front();
  EXPECT_TRUE(IsWindowVisible(w.GetHWND()));
  EXPECT_FALSE(IsWindowVisible(Login().GetHWND()));
  EXPECT_TRUE(std::filesystem::exists(dir / "user.json"));
  EXPECT_TRUE(HasEvent("PutClick", "LoginSuc"));
  EXPECT_TRUE(HasEvent("GetHostByName"));
  EXPECT_EQ(UserInfo::GetInstance()->Uin, L"1001");
  EXPECT_EQ(DumpStatus(), "NoPub");

  // Going live.
  Click(w, "startPubBtn");
  EXPECT_TRUE(w.IsLive());
  EXPECT_TRUE(HasEvent("NetConnection.Connect.Success"));
  EXPECT_TRUE(HasEvent("PubState", "ConnectSuccess"));
  EXPECT_EQ(Text(w, "pubmsgLabel"), "连接成功");
  EXPECT_EQ(WideToUtf8(Control<CButtonUI>(w, "startPubBtn")->GetNormalImage()),
            "wnd_Main/btn2a.png");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Start"), calls.end());
  // The stream's picture takes the placeholder's place.
  EXPECT_FALSE(Control(w, "labeContainer")->IsVisible());
  EXPECT_TRUE(Control(w, "wndMedia")->IsVisible());
  // The clock runs on its own timer.
  EXPECT_TRUE(PumpUntil([&] { return Text(w, "pubtimeLabel") != "00:00:00"; }, 5s));
  w.m_iPublishSeconds = 3724;
  w.OnTimer(TIMER_PUBLISH_CLOCK);
  EXPECT_EQ(Text(w, "pubtimeLabel"), "01:02:05");
  // Statistics and processor samples while live.
  journal.clear();
  w.OnTimer(TIMER_VIDEO_STATS);
  w.OnTimer(TIMER_CPU_SAMPLE);
  EXPECT_EQ(journal, (std::vector<std::string>{"GetStats", "ResetCounters", "SampleCpu"}));
  EXPECT_TRUE(HasEvent("VideoParameter"));
  SaveScreenshot(w.GetWidget(), "main-window-live");

  // The exit dialog while live asks with the live text; cancel keeps everything.
  std::string question;
  QTimer::singleShot(0, [&] {
    auto* dialog = dynamic_cast<CExitDlg*>(detail::Find(FindWindowByTitle(L"EDLG")));
    ASSERT_NE(dialog, nullptr);
    question = Text(*dialog, "exitText");
    SaveScreenshot(dialog->GetWidget(), "exit-dialog");
    Click(*dialog, "cancel");
  });
  Click(w, "closebtn");
  EXPECT_EQ(question, "正在直播中，确定退出程序结束直播？");
  EXPECT_TRUE(HasEvent("PutClick", "CloseWin"));
  EXPECT_TRUE(IsWindowVisible(w.GetHWND()));
  EXPECT_TRUE(w.IsLive());

  // Stopping: said to analytics with the local time, and the placeholder comes back.
  events.clear();
  Click(w, "startPubBtn");
  EXPECT_FALSE(w.IsLive());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().key, "PutClick");
  ASSERT_EQ(events.front().segmentation.count("StopPubTime"), 1u);
  EXPECT_TRUE(testsupport::Regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")
                  .Matches(events.front().segmentation.at("StopPubTime")))
      << events.front().segmentation.at("StopPubTime");
  EXPECT_TRUE(HasEvent("NetConnection.Connect.Closed"));
  EXPECT_TRUE(Control(w, "labeContainer")->IsVisible());
  EXPECT_FALSE(Control(w, "wndMedia")->IsVisible());
  EXPECT_EQ(Text(w, "pubmsgLabel"), "连接关闭");
  EXPECT_EQ(Text(w, "pubtimeLabel"), "00:00:00");
  EXPECT_EQ(DumpStatus(), "NoPub");
  journal.clear();
  w.OnTimer(TIMER_VIDEO_STATS);
  w.OnTimer(TIMER_CPU_SAMPLE);
  EXPECT_EQ(journal, std::vector<std::string>{"ResetFrameBase"});
  SaveScreenshot(w.GetWidget(), "main-window-idle");

  // A close from the window manager asks too; confirming ends the loop with 18.
  w.PostMessage(WM_CLOSE);
  QTimer::singleShot(0, [&] {
    auto* dialog = dynamic_cast<CExitDlg*>(detail::Find(FindWindowByTitle(L"EDLG")));
    ASSERT_NE(dialog, nullptr);
    question = Text(*dialog, "exitText");
    Click(*dialog, "comfirm");
  });
  EXPECT_EQ(CPaintManagerUI::MessageLoop(), kQuitCodeExit);
  EXPECT_EQ(question, "确定退出程序？");
  EXPECT_TRUE(IsWindow(w.GetHWND()));

  calls.clear();
  std::filesystem::remove(dir / "user.json");
  window.reset();
  EXPECT_EQ(calls, (Calls{"Stop", "Release"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "user.json"));
}

TEST_F(MainWndTest, EachStatusShowsItsTextsAndOnlyTwoChangeLive) {
  CMainWnd& w = Open();
  struct Case {
    const char* code;
    std::string status, notice, pubState;
    DWORD statusColor, noticeColor;
    bool live;
    std::string event = "";  // the first event's key when not the code: a device's name is left out
  };
  const std::string kKeep = "(kept)";
  const Case cases[] = {
      {"NetConnection.Connect.Success", "连接成功", "", "ConnectSuccess", kColorGreen, kColorGreen,
       true},
      {"NetStream.Publish.PublisherExists", kKeep, "发布实例被占用", "ConnectFailedOccupy", 0,
       kColorRed, true},
      {"NetStream.Publish.Start", "视频发布成功", kKeep, "", kColorGreen, 0, true},
      {"Audio.Capture.Error", kKeep, "音频设备启动错误", "ConnectFailedAudio", 0, kColorRed, true},
      {"Video.Capture.Error", kKeep, "视频设备启动错误", "ConnectFailedVideo", 0, kColorRed, true},
      {"NetConnection.Connect.Failed", "连接关闭", "连接服务器失败，请检测网络或防火墙设置",
       "ConnectFailedNet", kColorRed, kColorRed, true},
      {"Some.Unknown.Code", kKeep, kKeep, "", 0, 0, true},
      {"NetStream.Play.Start", "视频发布成功", kKeep, "", kColorGreen, 0, true},
      // Devices that go and come back while live.
      {"Audio.Capture.Lost:USB 耳机", kKeep, "音频设备已断开：USB 耳机，重新接入后自动恢复", "", 0,
       kColorRed, true, "Audio.Capture.Lost"},
      {"Audio.Capture.Back:USB 耳机", kKeep, "音频设备已恢复：USB 耳机", "", 0, kColorGreen, true,
       "Audio.Capture.Back"},
      {"Desktop.Audio.Device:Phones", kKeep, kKeep, "", 0, 0, true, "Desktop.Audio.Device"},
      {"Desktop.Audio.NoDevice", kKeep, "没有声音输出设备，桌面声音已中断", "", 0, kColorRed, true},
      {"Desktop.Audio.Device:Phones", kKeep, "桌面声音已恢复：Phones", "", 0, kColorGreen, true,
       "Desktop.Audio.Device"},
      {"NetConnection.Connect.Closed", "连接关闭", kKeep, "", kColorIdle, 0, false},
  };
  // Not connected yet is not drawn as live.
  EXPECT_EQ(Text(w, "pubmsgLabel"), "未连接");
  EXPECT_EQ(Control<CLabelUI>(w, "pubmsgLabel")->GetTextColor(), kColorIdle);
  std::string status = Text(w, "pubmsgLabel");
  std::string notice = Text(w, "pubmsgLabeldown");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    events.clear();
    w.OnProxyStatus(c.code);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().key, c.event.empty() ? c.code : c.event);
    EXPECT_EQ(HasEvent("PubState"), !c.pubState.empty());
    if (!c.pubState.empty()) {
      EXPECT_TRUE(HasEvent("PubState", c.pubState));
    }
    if (c.status != kKeep) status = c.status;
    if (c.notice != kKeep) notice = c.notice;
    EXPECT_EQ(Text(w, "pubmsgLabel"), status);
    EXPECT_EQ(Text(w, "pubmsgLabeldown"), notice);
    if (c.statusColor != 0) {
      EXPECT_EQ(Control<CLabelUI>(w, "pubmsgLabel")->GetTextColor(), c.statusColor);
    }
    if (c.noticeColor != 0) {
      EXPECT_EQ(Control<CLabelUI>(w, "pubmsgLabeldown")->GetTextColor(), c.noticeColor);
    }
    EXPECT_EQ(w.IsLive(), c.live);
  }
  EXPECT_EQ(DumpStatus(), "NoPub");

  // From an engine thread the status arrives on the UI thread.
  std::thread([&] { w.OnProxyStatus("NetConnection.Connect.Success"); }).join();
  EXPECT_FALSE(w.IsLive());
  EXPECT_TRUE(PumpUntil([&] { return w.IsLive(); }));
  EXPECT_EQ(Text(w, "pubmsgLabel"), "连接成功");
}

TEST_F(MainWndTest, EngineMessagesBecomeEvents) {
  CMainWnd& w = Open();
  struct Case {
    const char* json;
    std::vector<std::string> want;  // key/message/count
  };
  const Case cases[] = {
      {R"({"cmd":"BufferStatus","params":{"type":"BufferFramesLow"}})", {"BufferFramesLow/-/1"}},
      {R"({"cmd":"OnAudioPercent","params":null})", {"OnAudioPercent/-/1"}},
      {R"({"RtmpSerIP":"1.2.3.4","DNSAnylzeTime":12,"ReconnTimes":3})",
       {"RtmpSerIP/1.2.3.4/1", "DNSAnylzeTime/-/12", "ReconnTimes/-/1"}},
      // Counts are the number's integer value; one beyond the int range is refused, not cast.
      {R"({"MaxSendBuffSize":2147483647,"ConnUntilSuccessTime":-2147483648})",
       {"ConnUntilSuccessTime/-/-2147483648", "MaxSendBuffSize/-/2147483647"}},
      {R"({"DNSAnylzeTime":12.7,"MaxSendBuffSize":-0.5})",
       {"DNSAnylzeTime/-/12", "MaxSendBuffSize/-/0"}},
      {R"({"DNSAnylzeTime":4294967296,"ConnUntilSuccessTime":-2147483649,)"
       R"("MaxSendBuffSize":1e300,"ReconnTimes":1})",
       {"ReconnTimes/-/1"}},
      {R"({"cmd":"BufferStatus","params":{"type":7}})", {}},
      {"not json", {}},
      {R"(["cmd"])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    events.clear();
    w.PostMessage(WM_PROXY_NOTIFY, PROXY_NOTIFY_MESSAGE, 0, std::make_unique<TextPayload>(c.json));
    QCoreApplication::sendPostedEvents();
    std::vector<std::string> got;
    for (const Event& e : events) {
      got.push_back(e.key + "/" + e.message + "/" + std::to_string(e.count));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(MainWndTest, WithoutAMicrophoneTheStartButtonOnlySaysSo) {
  audio.clear();
  CMainWnd& w = Open();
  Click(w, "startPubBtn");
  EXPECT_TRUE(HasEvent("PubState", "NoAudio"));
  EXPECT_EQ(Text(w, "pubmsgLabeldown"), "没有音频设置,请插入麦克风");
  EXPECT_EQ(Control<CLabelUI>(w, "pubmsgLabeldown")->GetTextColor(), kColorRed);
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "Start"), calls.end());
  EXPECT_FALSE(w.IsLive());
}

TEST_F(MainWndTest, AStopTheEngineRefusesLeavesTheWindowLive) {
  stopResult = false;
  CMainWnd& w = Open();
  w.OnProxyStatus("NetConnection.Connect.Success");
  Click(w, "startPubBtn");
  EXPECT_TRUE(w.IsLive());
  EXPECT_FALSE(HasEvent("NetConnection.Connect.Closed"));
  EXPECT_EQ(WideToUtf8(Control<CButtonUI>(w, "recoderBtn")->GetNormalImage()),
            "wnd_Main/recordgray.png");
}

TEST_F(MainWndTest, ARefreshThatChangesTheSettingsRestartsTheStreamWithThem) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  ASSERT_TRUE(IsWindowVisible(w.GetHWND()));

  // Unchanged: only said.
  Click(w, "reflash");
  ASSERT_TRUE(PumpUntil([&] { return HasEvent("PutClick", "RefreshInvariability"); }));

  // Changed while idle: the next start publishes to the new stream.
  std::string config = kServerConfig;
  config.replace(config.find("\"StrKey\""), 0, "\"stream\": \"second\", ");
  ASSERT_EQ(server.Configure(config), "");
  Click(w, "reflash");
  ASSERT_TRUE(PumpUntil([&] { return HasEvent("PutClick", "RefreshChange"); }));
  Click(w, "startPubBtn");
  ASSERT_TRUE(w.IsLive());
  auto lastUrl = [&] {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->rfind("SetRtmpUrl", 0) == 0) return *it;
    }
    return std::string();
  };
  EXPECT_NE(lastUrl().find("second"), std::string::npos) << lastUrl();

  // Changed while live: stopped, and started again a moment later with the new settings.
  config.replace(config.find("second"), 6, "third");
  ASSERT_EQ(server.Configure(config), "");
  events.clear();
  calls.clear();
  Click(w, "reflash");
  ASSERT_TRUE(PumpUntil([&] { return HasEvent("PutClick", "RefreshChange"); }));
  EXPECT_TRUE(HasEvent("NetConnection.Connect.Closed"));
  ASSERT_TRUE(PumpUntil([&] { return w.IsLive(); }, 5s));
  EXPECT_NE(lastUrl().find("third"), std::string::npos) << lastUrl();
}

TEST_F(MainWndTest, TrayHotKeyAndMenu) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  ASSERT_TRUE(IsWindowVisible(w.GetHWND()));

  // Offscreen there is no system tray: "—" minimises the ordinary way and keeps the task-bar entry
  // (with a tray, under X: MainWndOnX).
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  Click(w, "minbtn");
  EXPECT_TRUE(HasEvent("PubClick", "MinBtn"));
  EXPECT_TRUE(IsWindowVisible(w.GetHWND()));
  EXPECT_TRUE(w.GetWidget()->isMinimized());
  EXPECT_FALSE(w.GetExStyle() & WS_EX_TOOLWINDOW);
  w.ShowWindow(true, true);
  EXPECT_FALSE(w.GetWidget()->isMinimized());

  // The hot key turns following the mouse over, also while hidden.
  const bool before = UserInfo::GetInstance()->_iMouseFollow;
  w.PostMessage(WM_HOTKEY, 0, MakeLParam(MOD_ALT, VK_F1));
  QCoreApplication::sendPostedEvents();
  EXPECT_NE(UserInfo::GetInstance()->_iMouseFollow, before);
  EXPECT_EQ(Control<COptionUI>(w, "mouseFollow")->IsSelected(), !before);
  w.PostMessage(WM_HOTKEY, 0, MakeLParam(MOD_ALT, VK_F1));
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(UserInfo::GetInstance()->_iMouseFollow, before);

  // WM_COMMAND 4 asks as the close button does; cancelled, the window stays.
  bool asked = false;
  w.PostMessage(WM_COMMAND, 4);
  QTimer::singleShot(0, [&] {
    auto* dialog = dynamic_cast<CExitDlg*>(detail::Find(FindWindowByTitle(L"EDLG")));
    ASSERT_NE(dialog, nullptr);
    asked = true;
    Click(*dialog, "cancel");
  });
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(HasEvent("PutClick", "CloseWin"));

  // The tray menu's exit asks; confirming ends the loop.
  w.PostMessage(WM_MENU_ITEM_CLICK, 0, 0, std::make_unique<MenuItemPayload>("menu_exit"));
  QTimer::singleShot(0, [&] {
    auto* dialog = dynamic_cast<CExitDlg*>(detail::Find(FindWindowByTitle(L"EDLG")));
    ASSERT_NE(dialog, nullptr);
    Click(*dialog, "comfirm");
  });
  EXPECT_EQ(CPaintManagerUI::MessageLoop(), kQuitCodeExit);
}

// A close of the capture-area frame from outside (the window manager's, as with Alt+F4) is the
// close button's: the exit question, live text included; only confirming ends the program.
TEST_F(MainWndTest, ClosingTheFrameFromOutsideAsksBeforeTheProgramEnds) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  Click(w, "startPubBtn");
  ASSERT_TRUE(w.IsLive());
  const HWND frame = w.CaptureFrameWindow();
  struct Case {
    const char* press;
    bool ends;
  };
  for (const Case& c : {Case{"cancel", false}, Case{"comfirm", true}}) {
    SCOPED_TRACE(c.press);
    std::string question;
    // The question's own loop runs this timer.
    QTimer answer;
    answer.callOnTimeout([&] {
      auto* dialog = dynamic_cast<CExitDlg*>(detail::Find(FindWindowByTitle(L"EDLG")));
      if (dialog == nullptr || !question.empty()) return;
      question = Text(*dialog, "exitText");
      Click(*dialog, c.press);
    });
    answer.start(10);
    detail::Find(frame)->GetWidget()->close();
    if (c.ends) {
      EXPECT_EQ(CPaintManagerUI::MessageLoop(), kQuitCodeExit);
    } else {
      EXPECT_TRUE(
          PumpUntil([&] { return !question.empty() && !IsWindow(FindWindowByTitle(L"EDLG")); }));
      EXPECT_FALSE(detail::QuitPending());
    }
    EXPECT_EQ(question, "正在直播中，确定退出程序结束直播？");
    EXPECT_TRUE(IsWindow(frame));
    EXPECT_TRUE(w.IsLive());
  }
}

// A login failure's box is modal to the login window: further presses of "登 录" and Enter reach
// nothing while it is open, so one login is sent and one box shown.
TEST_F(MainWndTest, ALoginFailureBoxBlocksTheLoginWindowUntilItCloses) {
  Open();
  SetDialogs(nullptr);  // Qt's own boxes
  Control<CEditUI>(Login(), "editUser")->SetText(L"demo");
  Control<CEditUI>(Login(), "editPwd")->SetText(L"nope");
  QWindow* login = Login().GetWidget()->windowHandle();
  QWidget* button = Control(Login(), "login")->GetWidget();
  const QPoint onButton = button->mapTo(Login().GetWidget(), button->rect().center());
  auto boxes = [] {
    std::vector<QMessageBox*> shown;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* b = qobject_cast<QMessageBox*>(top); b != nullptr && b->isVisible()) {
        shown.push_back(b);
      }
    }
    return shown;
  };
  const size_t before = server.Requests().size();
  size_t requests = 0, shown = 0;
  QTimer press;
  press.callOnTimeout([&] {
    if (boxes().empty()) return;
    press.stop();
    EXPECT_EQ(boxes().front()->parentWidget(), Login().GetWidget());
    // Through the window system, as the presenter's presses come.
    for (int i = 0; i < 3; ++i) {
      QTest::mouseClick(login, Qt::LeftButton, {}, onButton);
      QTest::keyClick(login, Qt::Key_Return);
    }
    QTest::qWait(300);
    requests = server.Requests().size() - before;
    shown = boxes().size();
    boxes().front()->button(QMessageBox::Ok)->click();
  });
  press.start(20);
  QTest::mouseClick(login, Qt::LeftButton, {}, onButton);
  ASSERT_TRUE(PumpUntil([&] { return shown != 0; }));
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(shown, 1u);
  // Closed, the box gives the window back.
  EXPECT_TRUE(Control(Login(), "login")->IsEnabled());
}

TEST_F(MainWndTest, ShutdownWithALoginStillRunningTouchesNothingFreed) {
  Open();
  LogIn(L"slow", L"demo", false);
  const auto start = std::chrono::steady_clock::now();
  window.reset();
  // The shutdown waited for the continuation (bounded); its post found no window.
  EXPECT_LT(std::chrono::steady_clock::now() - start, CMainWnd::kPendingHttpDeadline + 2s);
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(dialogs.boxes.empty());
}

// A login whose reply comes only after the shutdown's wait for it: the shutdown goes on when the
// wait ends, and the reply, when it comes, finds nothing to touch.
TEST_F(MainWndTest, ShutdownGoesOnWhenALoginOutlivesItsWait) {
  Open();
  LogIn(L"stalled", L"demo", false);
  const std::shared_ptr<PendingRequests> pending = window->PendingShared();
  const auto start = std::chrono::steady_clock::now();
  window.reset();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, CMainWnd::kPendingHttpDeadline);
  EXPECT_LT(waited, CMainWnd::kPendingHttpDeadline + 2s);
  EXPECT_FALSE(pending->WaitIdle(0ms));
  // The server's end answers the held request: the continuation runs now, after the window.
  server.Stop();
  EXPECT_TRUE(pending->WaitIdle(kDeadline));
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(dialogs.boxes.empty());
}

// A service's text (a refusal's "FlagString") in Qt's own message box is shown as the text it is,
// never as markup.
TEST_F(MainWndTest, AServiceTextInAMessageBoxIsPlainText) {
  Open();
  SetDialogs(nullptr);
  const std::string refusal = "<b>已停用</b><img src=\"x.png\"> &amp;";
  std::optional<Qt::TextFormat> format;
  std::string shown;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(top);
      if (box == nullptr || !box->isVisible()) continue;
      const auto* label = box->findChild<QLabel*>("qt_msgbox_label");
      ASSERT_NE(label, nullptr);
      format = label->textFormat();
      shown = label->text().toStdString();
      SaveScreenshot(box, "message-box-service-text");
      box->done(QMessageBox::Ok);
    }
  });
  watch.start(20);
  LogIn(L"marked", L"demo", false);
  ASSERT_TRUE(PumpUntil([&] { return format.has_value(); }));
  EXPECT_EQ(*format, Qt::PlainText);
  EXPECT_EQ(shown, refusal);
}

// The update check through the windows: automatic at the login window when AUTO_UPDATE asks for
// it (only a newer version is said), and on demand from "upgradePathBtn" (also "up to date").
TEST_F(MainWndTest, UpdateChecksFromTheLoginWindowAndTheUpgradeButton) {
  struct Case {
    const char* name;
    int autoUpdate;
    bool newer;
    bool button;
    int requests;            // update checks the service saw
    std::string boxCaption;  // "" for no box
  };
  const Case cases[] = {
      {"automatic, up to date", 1, false, false, 1, ""},
      {"automatic, newer", 1, true, false, 1, "软件更新"},
      {"off, then the button, up to date", 0, false, true, 1, "系统提醒"},
      {"button, newer", 0, true, true, 1, "软件更新"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(
        dir / "HtmlURL.ini",
        "[PARAMS]\nURL=" + server.LoginUrl() + "\nUPDATE_URL=" + server.UpdateUrl() +
            "\nAUTO_UPDATE=" + std::to_string(c.autoUpdate) + "\nSHOW_ABOUT=1\n");
    const std::string ver = c.newer ? "99.0.0.0" : GetExeVersion();
    std::string config = kServerConfig;
    config.replace(config.rfind('}'), 1,
                   R"(, "update": {"ver": ")" + ver +
                       R"(", "url": "https://downloads.castora.invalid/setup.exe"}})");
    ASSERT_EQ(server.Configure(config), "");
    dialogs.boxes.clear();
    const int before = UpdateChecks();
    CMainWnd& w = Open();
    LogIn(L"demo", L"demo");
    // An automatic check leaves with the login window's start, before the login's request.
    if (c.autoUpdate == 0) {
      EXPECT_EQ(UpdateChecks() - before, 0);
    }
    if (c.button) Click(w, "upgradePathBtn");
    ASSERT_TRUE(PumpUntil([&] { return UpdateChecks() - before == c.requests; }));
    if (c.boxCaption.empty()) {
      // The reply is taken before the login's: give it the same time to say anything.
      PumpUntil([&] { return !dialogs.boxes.empty(); }, 500ms);
      EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxes.front();
    } else {
      ASSERT_TRUE(PumpUntil([&] { return !dialogs.boxes.empty(); }));
      EXPECT_EQ(dialogs.boxes.front().rfind(c.boxCaption + ": ", 0), 0u) << dialogs.boxes.front();
    }
    EXPECT_EQ(UpdateChecks() - before, c.requests);
    window.reset();
    *AppConfig::GetInstance() = AppConfig();
  }
}

// Alt+F1 on a real X display: taken by another program, Castora starts without it; held by
// Castora, it turns following the mouse over.
TEST_F(MainWndTest, AltF1FollowsTheMouseOrIsLeftToTheProgramHoldingIt) {
  for (const char* program : {"Xvfb", "xdotool"}) {
    if (!testsupport::HaveProgram(program)) GTEST_SKIP() << program << " is not installed";
  }
  testsupport::XvfbServer x;
  ASSERT_TRUE(x.Start(640, 480));
  setenv("DISPLAY", x.display().c_str(), 1);
  {
    HotKey another;
    ASSERT_TRUE(another.Register(0, 1, MOD_ALT, VK_F1));
    Open();
    EXPECT_FALSE(window->HasHotKey());
    EXPECT_TRUE(IsWindowVisible(Login().GetHWND()));
    window.reset();
  }
  CMainWnd& w = Open();
  ASSERT_TRUE(w.HasHotKey());
  const bool before = UserInfo::GetInstance()->_iMouseFollow;
  x.Run({"xdotool", "key", "alt+F1"});
  EXPECT_TRUE(PumpUntil([&] { return UserInfo::GetInstance()->_iMouseFollow != before; }));
  EXPECT_EQ(Control<COptionUI>(w, "mouseFollow")->IsSelected(), !before);
  window.reset();
  unsetenv("DISPLAY");
}

// ---- On a private X server (no window manager, no tray unless one is played): the windows in a
// child of this test binary whose Qt speaks xcb to it, driven with xdotool as a presenter would.

bool OnX() { return std::getenv("CASTORA_MAIN_ON_X") != nullptr; }

TEST(MainWndOnX, MinimiseFrameCloseAndLoginBoxOnARealDisplay) {
  if (OnX()) GTEST_SKIP() << "the child itself";
  for (const char* program : {"Xvfb", "xdotool", "xwininfo", "ffmpeg"}) {
    if (!testsupport::HaveProgram(program)) GTEST_SKIP() << program << " is not installed";
  }
  testsupport::XvfbServer x;
  ASSERT_TRUE(x.Start(1280, 800));
  int code = -1;
  const std::string out =
      x.RunQtTestsInChild("MainWndOnXTest", "CASTORA_MAIN_ON_X", &code, std::chrono::seconds(180));
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
}

class MainWndOnXTest : public MainWndTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OnX());
    ASSERT_EQ(QGuiApplication::platformName(), QString("xcb"));
    MainWndTest::SetUp();
    scene = std::make_unique<testsupport::X11Scene>(std::getenv("DISPLAY"));
    ASSERT_TRUE(scene->ok());
  }
  // Up on the server: mapped and drawn.
  static bool Shown(QWidget* widget) {
    return widget != nullptr && widget->isVisible() && widget->windowHandle() != nullptr &&
           widget->windowHandle()->isExposed();
  }
  // The window's X id as the server knows it now (a change of flags makes the window anew).
  static uint32_t XId(QWidget* widget) {
    return static_cast<uint32_t>(widget->windowHandle()->winId());
  }
  static bool Viewable(QWidget* widget) {
    const std::string info = testsupport::RunCommand(
        {"xwininfo", "-id", std::to_string(XId(widget))}, nullptr, std::chrono::seconds(30));
    return info.find("Map State: IsViewable") != std::string::npos;
  }
  // Does what opens a dialog, then runs answer inside the dialog's loop once shown() finds it up
  // (a modal dialog's loop runs nested in whatever the test was doing); true once answer has run.
  static bool AnswerWhenShown(const std::function<void()>& open, const std::function<bool()>& shown,
                              const std::function<void()>& answer) {
    bool done = false;
    QTimer poll;
    poll.callOnTimeout([&] {
      if (done || !shown()) return;
      poll.stop();
      answer();
      done = true;
    });
    poll.start(20);
    open();
    return PumpUntil([&] { return done; });
  }
  // The presenter's click at a point of the screen; unless told otherwise, the events are let
  // through before it returns.
  static void ClickAt(const QPoint& at, bool letThrough = true) {
    int code = -1;
    // One client's requests are served in order: the click comes where the pointer went.
    testsupport::RunCommand(
        {"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"},
        &code, std::chrono::seconds(30));
    EXPECT_EQ(code, 0);
    if (letThrough) QTest::qWait(100);
  }
  static void ClickOn(CControlUI* control, bool letThrough = true) {
    QWidget* w = control->GetWidget();
    ClickAt(w->mapToGlobal(w->rect().center()), letThrough);
  }
  // The whole screen as the presenter sees it.
  static void ScreenShot(const std::string& name) {
    const std::string folder = std::string(CASTORA_ARTIFACTS_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    int code = -1;
    testsupport::RunCommand(
        {"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-i", std::getenv("DISPLAY"), "-frames:v",
         "1", folder + "/" + name + ".png"},
        &code, std::chrono::seconds(60));
    EXPECT_EQ(code, 0) << name;
  }
  static std::vector<QMessageBox*> Boxes() {
    std::vector<QMessageBox*> shown;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(top); box != nullptr && box->isVisible()) {
        shown.push_back(box);
      }
    }
    return shown;
  }

  std::unique_ptr<testsupport::X11Scene> scene;
};

TEST_F(MainWndOnXTest, DISABLED_MinimiseKeepsTheWindowWithinReach) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  ASSERT_TRUE(PumpUntil([&] { return Shown(w.GetWidget()); }));

  // No tray: "—" leaves the window where the presenter can reach it, and it still answers.
  ClickOn(Control(w, "minbtn"));
  ASSERT_TRUE(PumpUntil([&] { return HasEvent("PubClick", "MinBtn"); }));
  EXPECT_TRUE(Viewable(w.GetWidget()));
  EXPECT_FALSE(w.GetExStyle() & WS_EX_TOOLWINDOW);
  ClickOn(Control(w, "setting_tab"));
  EXPECT_TRUE(
      PumpUntil([&] { return Control<CTabLayoutUI>(w, "top_tab_switch")->GetCurSel() == 1; }));
  ScreenShot("minimised-without-tray");

  // With a tray, "—" hides the window into it, and the icon's click brings it back.
  scene->PlaySystemTray();
  ASSERT_TRUE(PumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  ClickOn(Control(w, "minbtn"));
  EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(w.GetHWND()); }));
  EXPECT_TRUE(w.GetExStyle() & WS_EX_TOOLWINDOW);
  w.PostMessage(WM_TRAY_NOTIFY, 0, WM_LBUTTONDOWN);
  EXPECT_TRUE(PumpUntil([&] { return Shown(w.GetWidget()) && Viewable(w.GetWidget()); }));
}

// A window manager's close (Alt+F4) of the capture-area frame or of the main window while live:
// each one asks, also one that comes together with the "取消" of the question before, as on a busy
// machine where both wait for the UI thread; cancelled, everything stays live.
TEST_F(MainWndOnXTest, DISABLED_EveryWindowManagerCloseWhileLiveAsks) {
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  Click(w, "startPubBtn");
  ASSERT_TRUE(w.IsLive());
  QWidget* frame = detail::Find(w.CaptureFrameWindow())->GetWidget();
  ASSERT_TRUE(PumpUntil([&] { return Shown(frame) && Shown(w.GetWidget()); }));

  // Cancels in the same breath as the next close this many times, then cancels alone.
  constexpr int kCloseAfterCancel = 3;
  struct Case {
    const char* name;
    QWidget* window;
  };
  for (const Case& c : {Case{"frame", frame}, Case{"main-window", w.GetWidget()}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> questions;
    HWND last = 0;
    bool done = false;
    QTimer answer;  // runs in each question's own loop
    answer.callOnTimeout([&] {
      auto* dialog = dynamic_cast<WindowImplBase*>(detail::Find(FindWindowByTitle(L"EDLG")));
      if (done || dialog == nullptr || dialog->GetHWND() == last || !Shown(dialog->GetWidget())) {
        return;
      }
      last = dialog->GetHWND();
      questions.push_back(Text(*dialog, "exitText"));
      if (questions.size() == 1) ScreenShot(std::string("closed-while-live-") + c.name);
      // Both reach the program only once this returns, in one batch.
      ClickOn(Control(*dialog, "cancel"), false);
      if (questions.size() <= kCloseAfterCancel) {
        scene->CloseWindow(XId(c.window));
      } else {
        done = true;
      }
    });
    answer.start(20);
    scene->CloseWindow(XId(c.window));
    EXPECT_TRUE(PumpUntil([&] { return done && !IsWindow(FindWindowByTitle(L"EDLG")); }, 30s));
    EXPECT_EQ(questions, std::vector<std::string>(kCloseAfterCancel + 1,
                                                  "正在直播中，确定退出程序结束直播？"));
    EXPECT_FALSE(detail::QuitPending());
    EXPECT_TRUE(Viewable(frame));
    EXPECT_TRUE(Viewable(w.GetWidget()));
    EXPECT_TRUE(w.IsLive());
  }
}

TEST_F(MainWndOnXTest, DISABLED_AFailedLoginShowsOneBoxWhateverIsPressedBehindIt) {
  Open();
  SetDialogs(nullptr);  // Qt's own boxes
  ASSERT_TRUE(PumpUntil([&] { return Shown(Login().GetWidget()); }));
  Control<CEditUI>(Login(), "editUser")->SetText(L"demo");
  Control<CEditUI>(Login(), "editPwd")->SetText(L"nope");
  const size_t before = server.Requests().size();
  QWidget* button = Control(Login(), "login")->GetWidget();
  size_t requests = 0, boxes = 0;
  bool boxGone = false;
  EXPECT_TRUE(AnswerWhenShown(
      [&] { ClickOn(Control(Login(), "login")); },
      [] { return Boxes().size() == 1 && Shown(Boxes().front()); },
      [&] {
        // Three more presses on "登 录", where the box leaves it uncovered.
        const QRect box = Boxes().front()->frameGeometry();
        const QRect target(button->mapToGlobal(QPoint(0, 0)), button->size());
        QPoint free;
        for (int x = target.left() + 2; x < target.right() && free.isNull(); x += 4) {
          if (!box.contains(x, target.center().y())) free = QPoint(x, target.center().y());
        }
        ASSERT_FALSE(free.isNull()) << "the box covers the button";
        for (int i = 0; i < 3; ++i) ClickAt(free);
        QTest::qWait(500);
        requests = server.Requests().size() - before;
        boxes = Boxes().size();
        ScreenShot("login-failure-box");
        // Its button answers it.
        QWidget* ok = Boxes().front()->button(QMessageBox::Ok);
        ClickAt(ok->mapToGlobal(ok->rect().center()));
        boxGone = PumpUntil([] { return Boxes().empty(); });
      }));
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(boxes, 1u);
  EXPECT_TRUE(boxGone);
  // The window is the presenter's again.
  EXPECT_TRUE(Control(Login(), "login")->IsEnabled());
}

// The real engine's peers, for the tests through the windows: a private desktop (made this
// process's DISPLAY), sound server and RTMP server, and the development server's account
// publishing to it.
struct LivePeers {
  testsupport::XvfbServer x;
  testsupport::PulseServer pulse;
  testsupport::RtmpServer rtmp;
};
void StartLivePeers(LivePeers* peers, DevServer* server, int width, int height,
                    const testsupport::PulseServer::Options& sound) {
  testsupport::EngineLogDir();
  ASSERT_TRUE(peers->x.Start(width, height));
  setenv("DISPLAY", peers->x.display().c_str(), 1);
  ASSERT_TRUE(peers->pulse.Start(sound));
  peers->pulse.ApplyToProcessEnv();
  ASSERT_TRUE(peers->rtmp.Start());
  std::string config = kServerConfig;
  config.replace(config.find("1935"), 4, std::to_string(peers->rtmp.port()));
  ASSERT_EQ(server->Configure(config), "");
}

// The whole chain: the real engine on a private desktop, microphone and RTMP server, driven
// through the windows as the presenter does.
TEST_F(MainWndTest, GoesLiveWithTheRealEngineAndTheServerRecordsDesktopAndSound) {
  for (const char* program : {"Xvfb", "pulseaudio", "nginx", "ffmpeg"}) {
    if (!testsupport::HaveProgram(program)) GTEST_SKIP() << program << " is not installed";
  }
  LivePeers peers;
  ASSERT_NO_FATAL_FAILURE(StartLivePeers(&peers, &server, 1280, 720, {}));
  testsupport::X11Scene scene(peers.x.display());
  ASSERT_TRUE(scene.ok());
  constexpr uint32_t kDesktop = 0x2a70c8;
  scene.PaintDesktop([](int, int) { return kDesktop; });
  scene.WarpPointer(1270, 710);
  testsupport::RtmpServer& rtmp = peers.rtmp;

  realEngine = true;
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  ASSERT_TRUE(IsWindowVisible(w.GetHWND())) << (dialogs.boxes.empty() ? "" : dialogs.boxes[0]);
  // The capture-area frame, moved and sized through the main window, reports where it lies
  // (Castora's own windows are offscreen, clear of the desktop).
  const HWND frame = w.CaptureFrameWindow();
  ASSERT_TRUE(IsWindowVisible(frame));
  SetWindowPos(frame, 0, 94, 63, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  w.ApplyCaptureSize(L"640x480");
  RECT placed{};
  GetWindowRect(frame, &placed);
  EXPECT_EQ(placed.left, 94);
  EXPECT_EQ(placed.right - placed.left, 646);
  Click(w, "startPubBtn");
  ASSERT_TRUE(w.IsLive()) << Text(w, "pubmsgLabeldown");

  // Two recordings started in the same second: the second takes another name, and every file
  // stays. A start slow enough to let the second pass is tried again.
  const testsupport::Regex timeName(R"(\d{4}-\d\d-\d\d \d\d_\d\d_\d\d\.flv)");
  const testsupport::Regex secondsName(R"(\d+(-\d+)?\.flv)");
  std::vector<std::string> recorded;
  int pairs = 0;
  bool sameSecond = false;
  while (pairs < 3 && !sameSecond) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::this_thread::sleep_for(1s - now % 1s);
    for (int i = 0; i < 4; ++i) {
      Click(w, "recoderBtn");
      // Each file gets a picture or two (one that got none is not kept).
      if (i % 2 == 0) std::this_thread::sleep_for(400ms);
    }
    ++pairs;
    recorded.clear();
    for (const auto& entry : std::filesystem::directory_iterator(dir / "record")) {
      recorded.push_back(entry.path().filename().string());
      sameSecond = sameSecond || secondsName.Matches(recorded.back());
    }
  }
  EXPECT_TRUE(sameSecond);
  EXPECT_EQ(recorded.size(), 2u * pairs);
  for (const std::string& name : recorded) {
    EXPECT_TRUE(timeName.Matches(name) || secondsName.Matches(name)) << name;
  }

  EXPECT_TRUE(PumpUntil([&] { return w.PublishSeconds() >= 3; }, 15s));
  Click(w, "startPubBtn");
  EXPECT_FALSE(w.IsLive());
  window.reset();

  const std::string flv = rtmp.WaitForRecording("demo");
  ASSERT_FALSE(flv.empty()) << rtmp.errorLog();
  // The middle of a picture a second in: the painted desktop.
  const std::string pixel = testsupport::RunCommand(
      {"ffmpeg", "-v", "error", "-ss", "1", "-i", flv, "-frames:v", "1", "-vf",
       "crop=64:64:(iw-64)/2:(ih-64)/2,scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(pixel.size(), 3u) << pixel
                              << testsupport::RunCommand({"ffprobe", "-v", "error", "-show_format",
                                                          "-show_streams", flv},
                                                         nullptr, std::chrono::seconds(60), {},
                                                         true);
  const int want[3] = {(kDesktop >> 16) & 0xff, (kDesktop >> 8) & 0xff, kDesktop & 0xff};
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(static_cast<uint8_t>(pixel[c]), want[c], 24) << c;
  // The microphone's tone: far above silence (about -91 dB).
  const std::string volume = testsupport::RunCommand(
      {"ffmpeg", "-hide_banner", "-i", flv, "-af", "volumedetect", "-f", "null", "-"}, nullptr,
      std::chrono::seconds(60), {}, true);
  const size_t at = volume.find("mean_volume:");
  ASSERT_NE(at, std::string::npos) << volume;
  EXPECT_GT(std::stod(volume.substr(at + 12)), -40.0) << volume.substr(at, 40);
}

// A microphone that drops out for 10 s while live, through the windows with the real engine: the
// notice line names it as it goes and as it comes back, and the stream has its sound again at
// once.
TEST_F(MainWndTest, AMicrophoneThatDropsOutIsSaidAndItsSoundComesBack) {
  for (const char* program : {"Xvfb", "pulseaudio", "nginx", "ffmpeg"}) {
    if (!testsupport::HaveProgram(program)) GTEST_SKIP() << program << " is not installed";
  }
  LivePeers peers;
  testsupport::PulseServer::Options options;
  options.pipeSource = true;
  ASSERT_NO_FATAL_FAILURE(StartLivePeers(&peers, &server, 640, 480, options));
  testsupport::PulseServer& pulse = peers.pulse;
  // The headset is the only microphone: the first in the list.
  pulse.Pactl({"unload-module", pulse.ModuleWith("module-sine-source")});
  testsupport::PipeSourceFeed headset;
  ASSERT_TRUE(headset.Start({pulse.pipePath(), options.rate, 0, 440, 8000}));
  testsupport::RtmpServer& rtmp = peers.rtmp;

  realEngine = true;
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  ASSERT_TRUE(IsWindowVisible(w.GetHWND()));
  Click(w, "startPubBtn");
  ASSERT_TRUE(w.IsLive()) << Text(w, "pubmsgLabeldown");
  const auto live = std::chrono::steady_clock::now();
  const auto since = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t - live).count();
  };
  PumpUntil([] { return false; }, 3s);

  // Unplugged: said at once, with its name; the stream goes on.
  ASSERT_TRUE(pulse.Pactl({"unload-module", pulse.ModuleWith("module-pipe-source")}).empty());
  const auto unplugged = std::chrono::steady_clock::now();
  const std::string lost = "音频设备已断开：PipeMicrophone，重新接入后自动恢复";
  EXPECT_TRUE(PumpUntil([&] { return Text(w, "pubmsgLabeldown") == lost; }, 5s))
      << Text(w, "pubmsgLabeldown");
  std::printf("lost said %.2f s after the source went\n",
              since(std::chrono::steady_clock::now()) - since(unplugged));
  SaveScreenshot(w.GetWidget(), "microphone-lost");
  EXPECT_TRUE(w.IsLive());
  EXPECT_EQ(Text(w, "pubmsgLabel"), "连接成功");
  PumpUntil([] { return false; }, 10s);

  // Plugged in again: opened again by its name, and said so.
  std::vector<std::string> load = {"load-module"};
  for (const std::string& word : pulse.pipeSourceModule()) load.push_back(word);
  ASSERT_FALSE(pulse.Pactl(load).empty());
  const auto plugged = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      PumpUntil([&] { return Text(w, "pubmsgLabeldown") == "音频设备已恢复：PipeMicrophone"; }, 5s))
      << Text(w, "pubmsgLabeldown");
  SaveScreenshot(w.GetWidget(), "microphone-back");
  PumpUntil([] { return false; }, 4s);
  Click(w, "startPubBtn");
  EXPECT_FALSE(w.IsLive());
  window.reset();
  EXPECT_TRUE(HasEvent("Audio.Capture.Lost"));
  EXPECT_TRUE(HasEvent("Audio.Capture.Back"));

  // The stream: the tone, silence from when the headset went to when it came back, the tone again.
  const std::string flv = rtmp.WaitForRecording("demo");
  ASSERT_FALSE(flv.empty()) << rtmp.errorLog();
  const std::string raw = dir / "sound.raw";
  int code = -1;
  testsupport::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", flv, "-map", "0:a:0",
                           "-f", "s16le", "-ac", "1", "-ar", "44100", raw},
                          &code);
  ASSERT_EQ(code, 0);
  const std::string bytes = testsupport::ReadFile(raw);
  // Each 10 ms of the stream: the tone's, or silence.
  constexpr size_t kWindow = 441;
  std::vector<bool> tone;
  for (size_t at = 0; at + kWindow * 2 <= bytes.size(); at += kWindow * 2) {
    int peak = 0;
    for (size_t i = at; i < at + kWindow * 2; i += 2) {
      const int16_t v = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                             static_cast<uint8_t>(bytes[i + 1]) << 8);
      peak = std::max(peak, std::abs(int{v}));
    }
    tone.push_back(peak > 2000);
  }
  const size_t wentAt = static_cast<size_t>(since(unplugged) * 100);
  ASSERT_LT(wentAt + 300, tone.size());
  EXPECT_TRUE(tone[wentAt - 100]);  // a second before it went
  const auto gone = std::find(tone.begin() + static_cast<long>(wentAt - 100), tone.end(), false);
  const auto back = std::find(gone, tone.end(), true);
  ASSERT_NE(back, tone.end()) << "the tone never came back";
  const double backIn = static_cast<double>(back - tone.begin()) / 100 - since(plugged);
  std::printf(
      "tone gone at %.2f s (went at %.2f s), back at %.2f s: %.2f s after it was plugged in\n",
      static_cast<double>(gone - tone.begin()) / 100, since(unplugged),
      static_cast<double>(back - tone.begin()) / 100, backIn);
  EXPECT_LT(backIn, 2.0);
  // And it stays: no silence after it came back.
  EXPECT_EQ(std::find(back, tone.end() - 50, false), tone.end() - 50);
}

// A recording whose disk fills while live (a file-size limit stands in for a full disk): the
// engine ends it, the window says why and puts the record button back, and the stream goes on;
// the file plays cleanly to its end, and the button records again once there is room.
TEST_F(MainWndTest, ARecordingTheDiskStopsTakingIsSaidAndTheButtonComesBack) {
  for (const char* program : {"Xvfb", "pulseaudio", "nginx", "ffmpeg"}) {
    if (!testsupport::HaveProgram(program)) GTEST_SKIP() << program << " is not installed";
  }
  // Room for a second or two more once the file has got going.
  constexpr int64_t kRoomLeftBytes = 16 * 1024;
  LivePeers peers;
  ASSERT_NO_FATAL_FAILURE(StartLivePeers(&peers, &server, 1280, 720, {}));
  realEngine = true;
  CMainWnd& w = Open();
  LogIn(L"demo", L"demo");
  ASSERT_TRUE(IsWindowVisible(w.GetHWND())) << (dialogs.boxes.empty() ? "" : dialogs.boxes[0]);
  w.ApplyCaptureSize(L"640x480");
  Click(w, "startPubBtn");
  ASSERT_TRUE(w.IsLive()) << Text(w, "pubmsgLabeldown");

  auto recordButton = [&] {
    return WideToUtf8(Control<CButtonUI>(w, "recoderBtn")->GetNormalImage());
  };
  Click(w, "recoderBtn");
  ASSERT_EQ(recordButton(), "wnd_Main/stoprecord1.png");
  std::string file;
  auto size = [&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "record", ec)) {
      file = entry.path().string();
    }
    const auto bytes = std::filesystem::file_size(file, ec);
    return ec ? int64_t{0} : static_cast<int64_t>(bytes);
  };
  const int recordFrom = w.PublishSeconds();
  ASSERT_TRUE(PumpUntil([&] { return w.PublishSeconds() >= recordFrom + 2 && size() > 1000; },
                        testsupport::Scaled(20s)));
  const int64_t room = size() + kRoomLeftBytes;
  {
    testsupport::FileSizeLimit limit(room);
    ASSERT_TRUE(limit.ok());
    EXPECT_TRUE(
        PumpUntil([&] { return Text(w, "pubmsgLabeldown") != ""; }, testsupport::Scaled(30s)));
  }
  EXPECT_EQ(Text(w, "pubmsgLabeldown"), "录制已停止：File too large");
  EXPECT_EQ(Control<CLabelUI>(w, "pubmsgLabeldown")->GetTextColor(), kColorRed);
  EXPECT_EQ(recordButton(), "wnd_Main/record1a.png");
  EXPECT_TRUE(HasEvent("NetStream.Record.Failed"));
  // Live goes on: the clock runs and the status stays.
  const int failedAt = w.PublishSeconds();
  EXPECT_TRUE(PumpUntil([&] { return w.PublishSeconds() >= failedAt + 2; }, 15s));
  EXPECT_TRUE(w.IsLive());
  EXPECT_EQ(Text(w, "pubmsgLabel"), "连接成功");
  SaveScreenshot(w.GetWidget(), "main-window-record-stopped");

  // The button records again, into a file of its own.
  const std::string failed = file;
  Click(w, "recoderBtn");
  EXPECT_EQ(recordButton(), "wnd_Main/stoprecord1.png");
  Click(w, "recoderBtn");
  EXPECT_EQ(recordButton(), "wnd_Main/record1a.png");
  const int liveSeconds = w.PublishSeconds();
  Click(w, "startPubBtn");
  EXPECT_FALSE(w.IsLive());
  window.reset();

  // The file ends at its last whole tag, its header saying so.
  EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(failed)), room);
  int code = -1;
  EXPECT_EQ(testsupport::DecoderErrors(testsupport::RunCommand(
                {"ffmpeg", "-nostdin", "-v", "error", "-i", failed, "-f", "null", "-"}, &code,
                std::chrono::seconds(60), {}, true)),
            "");
  const double header =
      std::atof(testsupport::RunCommand({"ffprobe", "-v", "error", "-show_entries",
                                         "format=duration", "-of", "csv=p=0", failed})
                    .c_str());
  std::istringstream packets(testsupport::RunCommand(
      {"ffprobe", "-v", "error", "-show_entries", "packet=pts_time", "-of", "csv=p=0", failed}));
  double last = 0;
  for (std::string line; std::getline(packets, line);)
    last = std::max(last, std::atof(line.c_str()));
  EXPECT_GT(last, 1.0);
  EXPECT_NEAR(header, last, 0.5);
  // The server got the stream throughout.
  const std::string flv = peers.rtmp.WaitForRecording("demo");
  ASSERT_FALSE(flv.empty()) << peers.rtmp.errorLog();
  const double streamed =
      std::atof(testsupport::RunCommand({"ffprobe", "-v", "error", "-show_entries",
                                         "format=duration", "-of", "csv=p=0", flv})
                    .c_str());
  EXPECT_GT(streamed, liveSeconds - 2.0);
}

}  // namespace
