// Ctrl-C (SIGINT), SIGTERM and a closed terminal (SIGHUP) end Castora as the exit dialog's
// confirmation does: in process, the window's shutdown after a signal stops recording and the
// stream and saves the settings of the run; the program itself, started in a folder laid out as
// installed, shuts down on each signal within its deadline, saving its account; and on a real
// display, live and recording with the real engine, a closed terminal loses nothing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "app/ExitDlg.h"
#include "app/MainWnd.h"
#include "app/skin/Controls.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "platform/process/ShutdownSignals.h"
#include "tests/app/MainWndFixture.h"
#include "tests/support/PulseServer.h"
#include "tests/support/RtmpServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbServer.h"

using namespace skin;
using namespace apptest;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Castora's deadline after a signal (10 s), and a little more for the process to go.
constexpr auto kSignalDeadline = 15s;

// The program, its skins and a configuration for the development server in a folder of its own,
// laid out as installed; returns the folder.
std::string InstallProgram(const testsupport::TempDir& dir, const std::string& ini) {
  const std::string folder = fs::canonical(dir.path()).string() + "/program";
  fs::create_directories(folder);
  fs::copy_file(CASTORA_PROGRAM, folder + "/Castora");
  fs::copy(CASTORA_SKIN_DIR, folder + "/zel_skin", fs::copy_options::recursive);
  EXPECT_TRUE(testsupport::WriteFile(folder + "/HtmlURL.ini", ini));
  return folder;
}

TEST_F(MainWndTest, ASignalWhileLiveStopsTheStreamAndSavesTheSettings) {
  // What the program does with a signal: the loop ends as the exit dialog's confirmation ends it.
  ASSERT_TRUE(platform::WatchShutdownSignals([](int) { PostQuitMessage(kQuitCodeExit); }));
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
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

TEST_F(MainWndTest, TheProgramShutsDownOnSIGINTSIGTERMAndSIGHUP) {
  const std::string folder =
      InstallProgram(dir, "[PARAMS]\nURL=" + server.LoginUrl() +
                              "\nUPDATE_URL=" + server.UpdateUrl() + "\nAUTO_UPDATE=1\n");
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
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
    EXPECT_EQ(castora.Wait(kSignalDeadline), 0) << testsupport::ReadFile(dir / "castora.log");
    EXPECT_NE(testsupport::ReadFile(folder + "/user.json")
                  .find("\"_strRecordFilePath\":\"" + folder + "/record\""),
              std::string::npos)
        << testsupport::ReadFile(folder + "/user.json");
  }
}

// The terminal that ran Castora closes (SIGHUP) while it is live and recording: on a private
// display, with the real engine, microphone and RTMP server, driven as the presenter drives it, the
// program ends within its deadline as its exit button ends it: the recording closed and playable,
// the stream ended, the volume changed in this run saved.
TEST_F(MainWndTest, AClosedTerminalWhileLiveAndRecordingLosesNothing) {
  for (const char* program : {"Xvfb", "xdotool", "pulseaudio", "nginx", "ffmpeg", "ffprobe"}) {
    if (!testsupport::HaveProgram(program)) GTEST_SKIP() << program << " is not installed";
  }
  constexpr int kScreenWidth = 1920;
  testsupport::XvfbServer x;
  ASSERT_TRUE(x.Start(kScreenWidth, 1080));
  testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.Start());
  testsupport::RtmpServer rtmp;
  ASSERT_TRUE(rtmp.Start());
  std::string config = kServerConfig;
  config.replace(config.find("1935"), 4, std::to_string(rtmp.port()));
  ASSERT_EQ(server.Configure(config), "");
  const std::string folder =
      InstallProgram(dir, "[PARAMS]\nURL=" + server.LoginUrl() + "\nAUTO_UPDATE=0\n");

  // Where the controls lie inside their windows: the same skins, laid out here.
  std::map<std::string, QPoint> at;
  {
    CMainWnd& w = Open();
    Control<COptionUI>(w, "set_tab")->Activate();  // the volume's page
    auto place = [&](WindowImplBase& window, const char* name) {
      QWidget* c = Control(window, name)->GetWidget();
      at[name] = c->mapTo(window.GetWidget(), c->rect().center());
    };
    for (const char* name : {"editUser", "editPwd", "login"}) place(Login(), name);
    for (const char* name : {"set_tab", "startPubBtn", "recoderBtn"}) place(w, name);
    QWidget* slider = Control(w, "slidervolume")->GetWidget();
    // Near its right end: a press there raises the volume by a step.
    at["slidervolume"] =
        slider->mapTo(w.GetWidget(), QPoint(slider->width() - 4, slider->height() / 2));
    window.reset();
  }

  testsupport::ChildProcess castora;
  testsupport::ChildProcess::Options options;
  options.env = x.QtEnv({{"PULSE_SERVER", pulse.server()},
                         {"HOME", dir / "home"},
                         {"XDG_CONFIG_HOME", dir / "home"},
                         {"STREAMCORE_LOG_DIR", dir / "RtmpLog"}});
  options.stderrPath = dir / "castora.log";
  ASSERT_TRUE(castora.Start({folder + "/Castora"}, options));
  auto log = [&] { return testsupport::ReadFile(dir / "castora.log"); };
  // A shown window by its title: its id and where it lies.
  auto shown = [&](const std::string& title, std::string* id, QPoint* origin) {
    return testsupport::WaitUntil(
        [&] {
          int code = -1;
          const std::string found =
              x.Run({"xdotool", "search", "--onlyvisible", "--name", title}, &code);
          if (code != 0 || found.empty()) return false;
          *id = found.substr(0, found.find('\n'));
          const std::string where = x.Run({"xdotool", "getwindowgeometry", "--shell", *id});
          const size_t xAt = where.find("X="), yAt = where.find("Y=");
          if (xAt == std::string::npos || yAt == std::string::npos) return false;
          *origin = QPoint(std::stoi(where.substr(xAt + 2)), std::stoi(where.substr(yAt + 2)));
          return true;
        },
        30s);
  };
  auto click = [&](const QPoint& origin, const std::string& name) {
    const QPoint p = origin + at.at(name);
    x.Run({"xdotool", "mousemove", std::to_string(p.x()), std::to_string(p.y()), "click", "1"});
  };

  std::string id;
  QPoint origin;
  ASSERT_TRUE(shown("^CastoraV", &id, &origin)) << log();
  for (const char* edit : {"editUser", "editPwd"}) {
    click(origin, edit);
    x.Run({"xdotool", "type", "demo"});
  }
  click(origin, "login");
  ASSERT_TRUE(shown("^CastoraL$", &id, &origin)) << log();
  // The capture-area frame opens at the screen's corner, over the main window: it goes to the
  // other side.
  std::string frame;
  QPoint frameAt;
  ASSERT_TRUE(shown("^CaptureDlg$", &frame, &frameAt)) << log();
  const std::string frameGeometry = x.Run({"xdotool", "getwindowgeometry", "--shell", frame});
  const int frameWidth = std::stoi(frameGeometry.substr(frameGeometry.find("WIDTH=") + 6));
  x.Run({"xdotool", "windowmove", frame, std::to_string(kScreenWidth - frameWidth), "0"});
  // The volume, then live: once the server has the stream, every press before it was taken.
  click(origin, "set_tab");
  click(origin, "slidervolume");
  click(origin, "startPubBtn");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !rtmp.Recordings("demo").empty(); }, 30s))
      << log();
  click(origin, "recoderBtn");
  std::string recording;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder + "/record", ec)) {
          recording = entry.path().string();
        }
        return !recording.empty();
      },
      30s))
      << log();
  std::this_thread::sleep_for(3s);  // something to play back

  castora.Signal(SIGHUP);
  EXPECT_EQ(castora.Wait(kSignalDeadline), 0) << log();
  // The stream was ended: the server finished its copy.
  EXPECT_FALSE(rtmp.WaitForRecording("demo").empty()) << rtmp.errorLog();
  // The recording is closed: whole, both kinds, and decodes without an error.
  const std::string probe = testsupport::RunCommand({"ffprobe", "-v", "error", "-show_entries",
                                                     "stream=codec_name:format=duration", "-of",
                                                     "default=noprint_wrappers=1", recording});
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  const size_t duration = probe.find("duration=");
  ASSERT_NE(duration, std::string::npos) << probe;
  EXPECT_GT(std::stod(probe.substr(duration + 9)), 2.0) << probe;
  EXPECT_EQ(
      testsupport::DecoderErrors(testsupport::RunCommand(
          {"ffmpeg", "-v", "error", "-i", recording, "-f", "null", "-"}, nullptr, 60s, {}, true)),
      "");
  // The volume of this run, raised from its start value.
  const std::string saved = testsupport::ReadFile(folder + "/user.json");
  const size_t volume = saved.find("\"_iVolume\":");
  ASSERT_NE(volume, std::string::npos) << saved;
  EXPECT_GT(std::stoi(saved.substr(volume + 11)), UserInfo()._iVolume) << saved;
}

}  // namespace
