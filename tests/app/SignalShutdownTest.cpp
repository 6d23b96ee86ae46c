// Ctrl-C (SIGINT) and SIGTERM end Castora as the exit dialog's confirmation does: in process, the
// window's shutdown after a signal stops recording and the stream and saves the settings of the
// run; and the program itself, started in a folder laid out as installed, shuts down on either
// signal within its deadline, saving its account.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <filesystem>
#include <string>

#include "app/ExitDlg.h"
#include "app/MainWnd.h"
#include "app/skin/Controls.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "platform/process/ShutdownSignals.h"
#include "tests/app/MainWndFixture.h"
#include "tests/support/TestSupport.h"

using namespace skin;
using namespace apptest;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

TEST_F(MainWndTest, ASignalWhileLiveStopsTheStreamAndSavesTheSettings) {
  // What the program does with a signal: the loop ends as the exit dialog's confirmation ends it.
  ASSERT_TRUE(platform::WatchShutdownSignals([](int) { PostQuitMessage(kQuitCodeExit); }));
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    CMainWnd& w = Open();
    LogIn(L"demo", L"demo");
    Click(w, "startPubBtn");
    ASSERT_TRUE(w.IsLive());
    Click(w, "recoderBtn");
    ASSERT_TRUE(w.m_bRecording);
    Control<CSliderUI>(w, "slidervolume")->UserValue(25 + signo);

    calls.clear();
    std::raise(signo);
    QTimer::singleShot(kDeadline, [] { PostQuitMessage(-1); });  // a signal lost ends the test
    EXPECT_EQ(CPaintManagerUI::MessageLoop(), kQuitCodeExit);
    window.reset();
    EXPECT_EQ(calls, (Calls{"EnableRecord 0", "Stop", "Stop", "Release"}));
    EXPECT_TRUE(HasEvent("NetConnection.Connect.Closed"));
    EXPECT_NE(testsupport::ReadFile(dir / "user.json")
                  .find("\"_iVolume\":" + std::to_string(25 + signo) + ","),
              std::string::npos);
    *UserInfo::GetInstance() = UserInfo();
  }
  // From here on a signal ends the test process as it would have before.
  platform::WatchShutdownSignals([](int signo) {
    std::signal(signo, SIG_DFL);
    std::raise(signo);
  });
}

TEST_F(MainWndTest, TheProgramShutsDownOnSIGINTAndSIGTERM) {
  const std::string folder = fs::canonical(dir.path()).string() + "/program";
  fs::create_directories(folder);
  fs::copy_file(CASTORA_PROGRAM, folder + "/Castora");
  fs::copy(CASTORA_SKIN_DIR, folder + "/zel_skin", fs::copy_options::recursive);
  ASSERT_TRUE(testsupport::WriteFile(
      folder + "/HtmlURL.ini", "[PARAMS]\nURL=" + server.LoginUrl() +
                                   "\nUPDATE_URL=" + server.UpdateUrl() + "\nAUTO_UPDATE=1\n"));
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    // An accepted login of an earlier run whose record folder is not set: this run sets it, and
    // only the shutdown writes it down.
    UserInfo stored;
    stored.Flag = 100;
    stored.user = L"demo";
    ASSERT_EQ(stored.SaveUserInfo(Utf8ToWide(folder + "/user.json")), L"");
    const int before = UpdateChecks();

    testsupport::ChildProcess castora;
    testsupport::ChildProcess::Options options;
    options.env = {{"QT_QPA_PLATFORM", "offscreen"},
                   {"DISPLAY", ""},
                   {"HOME", dir / "home"},
                   {"XDG_CONFIG_HOME", dir / "home"},
                   {"PULSE_SERVER", "unix:" + (dir / "no-sound-server")},
                   {"STREAMCORE_LOG_DIR", dir / "RtmpLog"}};
    options.stderrPath = dir / "castora.log";
    ASSERT_TRUE(castora.Start({folder + "/Castora"}, options));
    // The login window's update check tells that the windows are up.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return UpdateChecks() > before; }, kDeadline))
        << testsupport::ReadFile(dir / "castora.log");
    castora.Signal(signo);
    EXPECT_EQ(castora.Wait(15s), 0) << testsupport::ReadFile(dir / "castora.log");
    EXPECT_NE(testsupport::ReadFile(folder + "/user.json")
                  .find("\"_strRecordFilePath\":\"" + folder + "/record\""),
              std::string::npos)
        << testsupport::ReadFile(folder + "/user.json");
  }
}

}  // namespace
